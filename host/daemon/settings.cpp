// The daemon's settings file: the [wsd] and [device] groups of a GKeyFile,
// read through one table per group of keys, the field each one sets and the
// bounds of its value. The defaults are the record's own (settings.h).
#include "settings.h"

#include "glib_ptr.h"

#include <glib.h>

#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>

namespace {

// Turns key file text into fields of a wsd_settings record, and the record's defaults back into
// text, both driven by the same tables. A row ties a key to a function that returns a field_ref,
// which says where the field lies and how its text is to be read. Loading walks the keys the file
// has and passes each known one to read_row; a single override takes the same route through a key
// file made in memory. Values are written straight into the caller's record, so a load that fails
// halfway leaves the earlier keys set.
enum class kind { TEXT, FLAG, LIST, NUMBER };

// A field of the record, whatever its type: numbers are set and read
// through functions made for the field's own type.
struct field_ref {
    // Tells which type p points to; the casts in read_row and info_of rely on it, so the two must
    // be set together, as the ref() overloads do.
    kind k;
    // Points into the record given to the row's function and owns nothing, so it is good only as
    // long as that record.
    void *p;
    // Null for text, flags and lists; called only under kind::NUMBER.
    void (*set_number)(void *, unsigned long long) = nullptr;
    unsigned long long (*get_number)(const void *) = nullptr;
    // The largest value the field's own type can hold, which max_of uses to keep set_number from
    // cutting a number short.
    unsigned long long type_max = 0;
};

// The ref() overloads pick the kind from the declared type of the field, so a table row names the
// field and no type. Changing a field's type in the record changes how its key is parsed, with no
// edit to the table.
field_ref ref(std::string &f)
{
    return {kind::TEXT, &f};
}
field_ref ref(bool &f)
{
    return {kind::FLAG, &f};
}
field_ref ref(std::vector<std::string> &f)
{
    return {kind::LIST, &f};
}
// The cast may narrow, and loses nothing only because read_row has already held v to max_of(),
// which never exceeds the largest T.
template <typename T>
void set_as(void *p, unsigned long long v)
{
    *static_cast<T *>(p) = static_cast<T>(v);
}
// Widens the value for printing. A default must be zero or more: -1 would come out as
// 18446744073709551615.
template <typename T>
unsigned long long get_as(const void *p)
{
    return static_cast<unsigned long long>(*static_cast<const T *>(p));
}
// Takes whole-number types other than bool, which has its own overload. A field of another type,
// such as double, matches no overload and stops the build instead of being read wrongly. For a
// 32-bit int, type_max becomes 2147483647.
template <typename T, typename = std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value>>
field_ref ref(T &f)
{
    return {kind::NUMBER, &f, set_as<T>, get_as<T>,
            static_cast<unsigned long long>(std::numeric_limits<T>::max())};
}

// Marks a row that sets no upper bound itself; the field's type then gives the bound.
constexpr unsigned long long NO_MAX = std::numeric_limits<unsigned long long>::max();

// Rows are written as brace lists in this member order, and the trailing bounds may be left out.
// The bounds matter only for numbers; the other kinds ignore them.
struct setting_row {
    // Compared with strcmp, so upper and lower case differ.
    const char *key;
    // A function instead of a fixed address, so that one constant table serves whichever record is
    // passed in: the caller's when reading, a fresh one when listing defaults. The lambdas capture
    // nothing, which lets them convert to this plain pointer.
    field_ref (*field)(wsd_settings &);
    // Must not be above the result of max_of() for the row, since the GLib parser requires min <=
    // max.
    unsigned long long min = 0;
    unsigned long long max = NO_MAX; // and never past the field's type
};

// clang-format off
// Every setting of the [wsd] group. Numbers are never negative; the bounds
// are what the code that uses a value needs to work at all.
const setting_row WSD_ROWS[] = {
    // Listening, connections, workers.
    {"address", [](wsd_settings &s) { return ref(s.http.address); }},
    {"port", [](wsd_settings &s) { return ref(s.http.port); }, 0, 65535},
    {"backlog", [](wsd_settings &s) { return ref(s.http.backlog); }},
    {"http_threads", [](wsd_settings &s) { return ref(s.http.http_threads); }},
    {"inline_serve_ms", [](wsd_settings &s) { return ref(s.http.inline_serve_ms); }},
    {"malloc_keep_kib", [](wsd_settings &s) { return ref(s.http.malloc_keep_kib); }, 0,
     std::numeric_limits<int>::max() / 1024},
    {"answer_keep_kib", [](wsd_settings &s) { return ref(s.http.answer_keep_kib); }, 0,
     std::numeric_limits<size_t>::max() / 1024},
    {"answer_keep_idle_ms", [](wsd_settings &s) { return ref(s.http.answer_keep_idle_ms); }},
    {"workers", [](wsd_settings &s) { return ref(s.http.workers); }},
    {"worker_stack_kib", [](wsd_settings &s) { return ref(s.http.worker_stack_kib); }, 0,
     std::numeric_limits<size_t>::max() / 1024},
    {"max_request_bytes", [](wsd_settings &s) { return ref(s.http.max_request_bytes); }},
    {"max_header_bytes", [](wsd_settings &s) { return ref(s.http.max_header_bytes); }},
    {"max_connections", [](wsd_settings &s) { return ref(s.http.max_connections); }, 0, 1 << 20},
    {"max_connections_per_address", [](wsd_settings &s) { return ref(s.http.max_connections_per_address); }, 1,
     1 << 20},
    {"first_byte_timeout_s", [](wsd_settings &s) { return ref(s.http.first_byte_timeout_s); }},
    {"idle_timeout_s", [](wsd_settings &s) { return ref(s.http.idle_timeout_s); }},
    {"read_timeout_s", [](wsd_settings &s) { return ref(s.http.read_timeout_s); }},
    {"write_timeout_s", [](wsd_settings &s) { return ref(s.http.write_timeout_s); }},
    {"request_timeout_s", [](wsd_settings &s) { return ref(s.http.request_timeout_s); }},
    {"keepalive_requests", [](wsd_settings &s) { return ref(s.http.keepalive_requests); }},
    {"linger_s", [](wsd_settings &s) { return ref(s.http.linger_s); }},
    {"linger_bytes", [](wsd_settings &s) { return ref(s.http.linger_bytes); }},
    {"max_held_requests", [](wsd_settings &s) { return ref(s.http.max_held_requests); }},
    {"www_root", [](wsd_settings &s) { return ref(s.http.www_root); }},
    {"ready_file", [](wsd_settings &s) { return ref(s.http.ready_file); }},
    // Bounds of one SOAP request.
    {"max_xml_depth", [](wsd_settings &s) { return ref(s.soap.max_xml_depth); }},
    {"max_array", [](wsd_settings &s) { return ref(s.soap.max_array); }},
    {"max_string", [](wsd_settings &s) { return ref(s.soap.max_string); }},
    {"max_attributes", [](wsd_settings &s) { return ref(s.soap.limits.max_attributes); }},
    {"max_element_namespaces", [](wsd_settings &s) { return ref(s.soap.limits.max_element_namespaces); }},
    {"max_namespaces_in_scope", [](wsd_settings &s) { return ref(s.soap.limits.max_namespaces_in_scope); }},
    {"max_namespaces", [](wsd_settings &s) { return ref(s.soap.limits.max_namespaces); }},
    {"max_pre_auth_bytes", [](wsd_settings &s) { return ref(s.soap.limits.max_pre_auth_bytes); }},
    // Users and logins.
    {"users", [](wsd_settings &s) { return ref(s.auth.users_file); }},
    {"max_clock_skew_s", [](wsd_settings &s) { return ref(s.auth.max_clock_skew_s); }},
    {"nonce_memory", [](wsd_settings &s) { return ref(s.auth.nonce_memory); }},
    {"nonce_memory_per_user", [](wsd_settings &s) { return ref(s.auth.nonce_memory_per_user); }},
    {"nonce_memory_total", [](wsd_settings &s) { return ref(s.auth.nonce_memory_total); }},
    {"failure_delay_ms", [](wsd_settings &s) { return ref(s.auth.failure_delay_ms); }},
    {"failure_delay_max_ms", [](wsd_settings &s) { return ref(s.auth.failure_delay_max_ms); }},
    {"failure_window_s", [](wsd_settings &s) { return ref(s.auth.failure_window_s); }},
    {"digest_realm", [](wsd_settings &s) { return ref(s.auth.digest_realm); }},
    {"digest_nonce_lifetime_s", [](wsd_settings &s) { return ref(s.auth.digest_nonce_lifetime_s); }},
    // The log.
    {"log", [](wsd_settings &s) { return ref(s.log.target); }},
    {"log_period_s", [](wsd_settings &s) { return ref(s.log.limits.period_s); }},
    {"log_burst", [](wsd_settings &s) { return ref(s.log.limits.burst); }},
    {"log_sources", [](wsd_settings &s) { return ref(s.log.limits.sources); }},
    // Modules and the configuration store.
    {"modules", [](wsd_settings &s) { return ref(s.modules.files); }},
    {"module_dir", [](wsd_settings &s) { return ref(s.modules.dir); }},
    {"root", [](wsd_settings &s) { return ref(s.modules.root); }},
    // The device.
    {"state_dir", [](wsd_settings &s) { return ref(s.device.state_dir); }},
    {"discovery", [](wsd_settings &s) { return ref(s.device.discovery); }},
    {"discovery_source_rate", [](wsd_settings &s) { return ref(s.discovery_rates.source_rate); }, 1, 1000000},
    {"discovery_source_burst", [](wsd_settings &s) { return ref(s.discovery_rates.source_burst); }, 1, 1000000},
    {"discovery_rate", [](wsd_settings &s) { return ref(s.discovery_rates.rate); }, 1, 1000000},
    {"discovery_burst", [](wsd_settings &s) { return ref(s.discovery_rates.burst); }, 1, 1000000},
};

// The [device] group: what the device service reports, its fixed scopes.
const setting_row DEVICE_ROWS[] = {
    {"manufacturer", [](wsd_settings &s) { return ref(s.device.manufacturer); }},
    {"model", [](wsd_settings &s) { return ref(s.device.model); }},
    {"firmware_version", [](wsd_settings &s) { return ref(s.device.firmware_version); }},
    {"serial_number", [](wsd_settings &s) { return ref(s.device.serial_number); }},
    {"hardware_id", [](wsd_settings &s) { return ref(s.device.hardware_id); }},
    {"scope_type", [](wsd_settings &s) { return ref(s.device.scope_types); }},
    {"scope_hardware", [](wsd_settings &s) { return ref(s.device.scope_hardware); }},
    {"scope_name", [](wsd_settings &s) { return ref(s.device.scope_name); }},
    {"scope_location", [](wsd_settings &s) { return ref(s.device.scope_locations); }},
    {"scopes", [](wsd_settings &s) { return ref(s.device.extra_scopes); }},
    {"wsdl_url", [](wsd_settings &s) { return ref(s.device.wsdl_url); }},
    {"max_scopes", [](wsd_settings &s) { return ref(s.device.max_scopes); }, 1},
    {"max_scope_length", [](wsd_settings &s) { return ref(s.device.max_scope_length); }, 1},
};
// clang-format on

struct setting_group {
    const char *name;
    const setting_row *begin;
    // One past the last row, so an empty range has begin equal to end.
    const setting_row *end;
};
// The "wsd" group has to stay first: wsd_settings_set takes GROUPS[0] for command line overrides.
// A group of the file that is not listed here is not looked at and gives no warning.
const setting_group GROUPS[] = {
    {"wsd", std::begin(WSD_ROWS), std::end(WSD_ROWS)},
    {"device", std::begin(DEVICE_ROWS), std::end(DEVICE_ROWS)},
};

// Goes through the rows in order, so if a key stood twice in a table the first row would win. Null
// means that the group has no such key, which the callers treat differently: a file gets a
// warning, an override an error.
const setting_row *row_of(const setting_group &g, const char *key)
{
    for (const setting_row *r = g.begin; r != g.end; r++)
        if (!strcmp(r->key, key))
            return r;
    return nullptr;
}

// The smaller of the two bounds. On an int field a row maximum of 65535 stays 65535, while a row
// with NO_MAX gets 2147483647.
unsigned long long max_of(const setting_row &r, const field_ref &f)
{
    return r.max < f.type_max ? r.max : f.type_max;
}

// Sets the row's field from its key in the file's group.
bool read_row(GKeyFile *kf, const char *group, const setting_row &r, wsd_settings *s, std::string *error)
{
    // The name that error texts start with: "setting port" for the [wsd] group, "setting [device]
    // max_scopes" for the other.
    const std::string name = std::string("setting ") +
                             (strcmp(group, "wsd") ? "[" + std::string(group) + "] " : "") + r.key;
    field_ref f = r.field(*s);
    gerror_holder err;
    // A case that succeeds returns from inside. The text and list cases break on an error, which
    // leads to the shared message after the switch; the flag and number cases word their own.
    switch (f.k) {
    case kind::TEXT: {
        gchar_ptr v(g_key_file_get_string(kf, group, r.key, &err.e));
        // Has to come before the assignment: on an error v holds null, and a std::string must not
        // be assigned from a null pointer.
        if (err.e)
            break;
        *static_cast<std::string *>(f.p) = v.get();
        return true;
    }
    case kind::FLAG: {
        gboolean v = g_key_file_get_boolean(kf, group, r.key, &err.e);
        // The returned value alone cannot tell: GLib gives FALSE both for a false setting and for
        // text it cannot read.
        if (err.e) {
            *error = name + ": not true or false";
            return false;
        }
        *static_cast<bool *>(f.p) = v;
        return true;
    }
    case kind::LIST: {
        // The null length means that the end is found by the closing null pointer. Items are
        // separated by semicolons, the key file default.
        gstrv_ptr v(g_key_file_get_string_list(kf, group, r.key, nullptr, &err.e));
        if (err.e)
            break;
        auto *list = static_cast<std::vector<std::string> *>(f.p);
        // The file's list replaces the default instead of adding to it, so a key with an empty
        // value leaves an empty list.
        list->clear();
        // Empty items are dropped: "a;;b;" gives "a" and "b".
        for (gchar **m = v.get(); m && *m; m++)
            if (**m)
                list->push_back(*m);
        return true;
    }
    case kind::NUMBER: {
        // Fetches the raw text, since GLib's own integer reader would not apply the row's bounds.
        // No error is asked for: a null result becomes an empty text, which the parser below
        // refuses as not a number.
        gchar_ptr v(g_key_file_get_value(kf, group, r.key, nullptr));
        // g_strstrip trims in place and returns a pointer into v's buffer, so v must live until
        // the messages below are built.
        const char *text = v ? g_strstrip(v.get()) : "";
        unsigned long long max = max_of(r, f);
        guint64 n = 0;
        // Accepts digits only, with no sign and nothing after them, and includes both bounds. For
        // port, "8080" is stored, "70000" fails as out of range (0 to 65535), and "-1" and "80x"
        // fail as not whole numbers.
        if (g_ascii_string_to_unsigned(text, 10, r.min, max, &n, &err.e)) {
            f.set_number(f.p, n);
            return true;
        }
        if (g_error_matches(err.e, G_NUMBER_PARSER_ERROR, G_NUMBER_PARSER_ERROR_OUT_OF_BOUNDS))
            *error = name + ": " + text + " is out of range (" + std::to_string(r.min) + " to " +
                     std::to_string(max) + ")";
        else
            *error = name + ": \"" + text + "\" is not a whole number";
        return false;
    }
    }
    *error = name + ": " + (err.e ? err.e->message : "cannot be read");
    // Reached only by the break of a text or list case.
    return false;
}

// Reads every key of a group that the file has. An unknown key is passed
// over with a warning: a misspelt key leaves its setting at the default, but
// a settings file kept from another version of the daemon still starts it.
bool read_group(GKeyFile *kf, const setting_group &g, wsd_settings *s, std::string *error,
                std::vector<std::string> *warnings)
{
    // Null when the file lacks the group. The k test in the loop then ends it at once, so the
    // group's settings keep their values and the read succeeds.
    gstrv_ptr keys(g_key_file_get_keys(kf, g.name, nullptr, nullptr));
    for (gchar **k = keys.get(); k && *k; k++) {
        const setting_row *r = row_of(g, *k);
        if (!r) {
            // A caller may pass null for warnings; unknown keys are then skipped silently.
            if (warnings)
                warnings->push_back(std::string("unknown setting ") + *k + " in [" + g.name + "] ignored");
            continue;
        }
        // The first bad value ends the reading, and the keys after it are not looked at.
        if (!read_row(kf, g.name, *r, s, error))
            return false;
    }
    return true;
}

// A row as documentation sees it, with the default of the field.
wsd_setting_info info_of(const char *group, const setting_row &r, wsd_settings &defaults)
{
    // Only read from here on; the record is taken as non-const because the row functions ask for
    // that.
    field_ref f = r.field(defaults);
    wsd_setting_info info;
    info.group = group;
    info.key = r.key;
    switch (f.k) {
    case kind::TEXT:
        info.type = "text";
        info.default_value = *static_cast<std::string *>(f.p);
        break;
    case kind::FLAG:
        info.type = "boolean";
        info.default_value = *static_cast<bool *>(f.p) ? "true" : "false";
        break;
    case kind::LIST:
        info.type = "list";
        // Joined with the separator the file uses, so the text could be pasted back as a value:
        // items "a" and "b" give "a;b".
        for (const std::string &v : *static_cast<std::vector<std::string> *>(f.p))
            info.default_value += (info.default_value.empty() ? "" : ";") + v;
        break;
    case kind::NUMBER:
        info.type = "number";
        // Goes through get_number because p alone does not tell the width of the field.
        info.default_value = std::to_string(f.get_number(f.p));
        info.min = r.min;
        // Shows the bound that read_row enforces, not the row's raw maximum, so the listing and
        // the parser agree.
        info.max = max_of(r, f);
        break;
    }
    return info;
}

} // namespace

// Keys that the file leaves out keep what the record held before the call, so the caller passes
// one that already has its defaults.
bool wsd_settings_load(const char *path, wsd_settings *s, std::string *error, std::vector<std::string> *warnings)
{
    gkey_file_ptr kf(g_key_file_new());
    gerror_holder err;
    if (!g_key_file_load_from_file(kf.get(), path, G_KEY_FILE_NONE, &err.e)) {
        *error = std::string("settings ") + path + ": " + err.message();
        return false;
    }
    // read_row names the setting and this loop puts the path in front, giving for example
    // "settings FILE: setting port: 70000 is out of range (0 to 65535)".
    for (const setting_group &g : GROUPS)
        if (!read_group(kf.get(), g, s, error, warnings)) {
            *error = std::string("settings ") + path + ": " + *error;
            return false;
        }
    return true;
}

// Reaches the [wsd] keys only. An unknown key is an error here, while in a file it is just a
// warning.
bool wsd_settings_set(wsd_settings *s, const char *key, const char *value, std::string *error)
{
    const setting_group &g = GROUPS[0];
    const setting_row *r = row_of(g, key);
    if (!r) {
        *error = std::string("unknown setting ") + key;
        return false;
    }
    // The same reading as from a file, so a value means the same in both.
    gkey_file_ptr kf(g_key_file_new());
    // Stores the text unchanged, as if it stood after the equals sign in a file, so read_row does
    // the trimming and the bounds checks.
    g_key_file_set_value(kf.get(), g.name, key, value);
    return read_row(kf.get(), g.name, *r, s, error);
}

std::vector<wsd_setting_info> wsd_settings_table(void)
{
    // A fresh record, so the listing shows the built-in defaults whatever has been loaded. The
    // field_refs made from it do not outlive the call; info_of turns each default into text first.
    wsd_settings defaults;
    std::vector<wsd_setting_info> out;
    for (const setting_group &g : GROUPS)
        for (const setting_row *r = g.begin; r != g.end; r++)
            out.push_back(info_of(g.name, *r, defaults));
    return out;
}
