// The device's reported facts and its kept state (scopes, discovery mode,
// endpoint reference). The state file is a GKeyFile written whole to a
// temporary file, flushed and renamed over the old one.
#include "device_state.h"
#include "glib_ptr.h"

#include "wsd.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

// Keeps the device's identity, scopes and discovery mode in memory and mirrors the changeable part
// to a state file. wsd_device_state_open must run first: it takes the settings, derives the fixed
// scopes and loads what an earlier run kept. Scope changes are checked on a copy and go through
// commit, which writes the file before it touches memory, so a refused or failed change leaves
// both lists as they were. The public functions that use the changeable state hold state_lock for
// their whole duration, while the helpers expect the caller to hold it.
constexpr char DEVICE_GROUP[] = "device";
constexpr char ONVIF_SCOPE[] = "onvif://www.onvif.org/";

// Not recursive: a helper called under it, such as save, commit or extend, must not lock again or
// call one of the public functions that do.
std::mutex state_lock;
wsd_device_settings config;
// Rebuilt from the settings at each open and not written to the file, so a changed setting takes
// effect at the next start.
std::vector<std::string> fixed;
// Holds no duplicates and nothing that is also in fixed; loading and extend both check this.
std::vector<std::string> configurable;
std::string endpoint;
bool discoverable = true;
// Goes up by one with each stored scope change, which lets discovery clients notice that what they
// cached is out of date. A change of discovery mode does not raise it.
unsigned metadata_version = 1;
std::string state_file; // empty: kept in memory only

// A missing key leaves *out untouched, so whatever the caller put there beforehand acts as the
// default.
bool read_string(GKeyFile *kf, const char *key, std::string *out)
{
    gchar_ptr v(g_key_file_get_string(kf, DEVICE_GROUP, key, nullptr));
    if (v)
        *out = v.get();
    return true;
}

// A missing key leaves the list as it was; a present one replaces it, without its empty entries.
void read_list(GKeyFile *kf, const char *key, std::vector<std::string> *out)
{
    gstrv_ptr v(g_key_file_get_string_list(kf, DEVICE_GROUP, key, nullptr, nullptr));
    if (!v)
        return;
    out->clear();
    for (gchar **p = v.get(); *p; p++)
        if (**p)
            out->push_back(*p);
}

// onvif://www.onvif.org/<kind>/<value>, the value percent-encoded (a
// location may name a path such as country/sweden).
std::string onvif_uri(const char *kind, const std::string &value, bool keep_slashes)
{
    // With slashes kept, "country/sweden" stays two path segments; otherwise "a b/c" becomes
    // "a%20b%2Fc" and remains one. Non-ASCII characters are escaped as well.
    gchar_ptr escaped(g_uri_escape_string(value.c_str(), keep_slashes ? "/" : nullptr, FALSE));
    return std::string(ONVIF_SCOPE) + kind + "/" + escaped.get();
}

// The length limit comes from config, which must therefore be set before the first check. A
// relative reference has no scheme and is refused.
bool valid_scope(const std::string &uri)
{
    return !uri.empty() && static_cast<int>(uri.size()) <= config.max_scope_length &&
           g_uri_is_valid(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
}

bool contains(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Notes for the request being served why its change was not stored
// (wsd_note_failure), so that its fault tells the cause; without the file's
// path, which is no business of the client's.
void note_not_stored(const GError *err)
{
    const char *cause = "it cannot be written";
    // Error codes have meaning only within their domain, so codes from another domain keep the
    // general text. err must be set, which holds after a failed write.
    if (err->domain == G_FILE_ERROR) {
        switch (err->code) {
        case G_FILE_ERROR_NOSPC:
            cause = "no space left on the device";
            break;
        case G_FILE_ERROR_ROFS:
            cause = "it is on a read-only file system";
            break;
        case G_FILE_ERROR_ACCES:
        case G_FILE_ERROR_PERM:
            cause = "permission denied";
            break;
        case G_FILE_ERROR_NOENT:
            cause = "the folder is missing";
            break;
        default:
            break;
        }
    }
    wsd_note_failure(WSD_FAILURE_NOT_STORED, (std::string("the device's state folder: ") + cause).c_str());
}

// Writes the state (with the proposed scopes and mode); false, with the
// reason in *error, when it could not be written.
bool save(const std::vector<std::string> &scopes, bool mode, unsigned version, std::string *error)
{
    // Without a state directory there is nothing to write, and the change counts as stored.
    if (state_file.empty())
        return true;
    // The file is built from nothing rather than edited, so a new kept value must be added here
    // and in wsd_device_state_open, or the next write loses it.
    gkey_file_ptr kf(g_key_file_new());
    g_key_file_set_string(kf.get(), DEVICE_GROUP, "endpoint_reference", endpoint.c_str());
    g_key_file_set_string(kf.get(), DEVICE_GROUP, "discovery_mode", mode ? "Discoverable" : "NonDiscoverable");
    g_key_file_set_integer(kf.get(), DEVICE_GROUP, "metadata_version", static_cast<int>(version));
    // These pointers borrow from scopes, which stays unchanged until the key file has copied them.
    std::vector<const gchar *> items;
    for (const auto &s : scopes)
        items.push_back(s.c_str());
    g_key_file_set_string_list(kf.get(), DEVICE_GROUP, "scopes", items.data(), items.size());
    gsize length = 0;
    gchar_ptr text(g_key_file_to_data(kf.get(), &length, nullptr));
    gerror_holder err;
    // With these flags a crash during the write leaves the old or the new file, not a mixture.
    // Mode 0600 lets only the daemon's user read it.
    bool ok = g_file_set_contents_full(
        state_file.c_str(), text.get(), static_cast<gssize>(length),
        static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE), 0600,
        &err.e);
    if (!ok) {
        *error = "device state " + state_file + " not written: " + err.message();
        note_not_stored(err.e);
    }
    return ok;
}

// Stores the new list under the next version number and only then takes it over. If the write
// fails at version 4, the version and the list stay as they are; if it succeeds, both move on
// together to 5. A list equal to the current one is also written and counted.
wsd_scope_result commit(std::vector<std::string> scopes)
{
    unsigned version = metadata_version + 1;
    std::string error;
    if (!save(scopes, discoverable, version, &error)) {
        g_warning("%s", error.c_str());
        return WSD_SCOPES_NOT_KEPT;
    }
    configurable.swap(scopes);
    metadata_version = version;
    return WSD_SCOPES_OK;
}

} // namespace

bool wsd_device_state_open(const std::string &state_dir, const wsd_device_settings &settings, std::string *error)
{
    std::lock_guard<std::mutex> guard(state_lock);
    // Comes first because valid_scope below reads its limits from config.
    config = settings;
    fixed.clear();
    configurable.clear();
    for (const auto &t : config.scope_types)
        fixed.push_back(onvif_uri("type", t, false));
    // Hardware and name fall back to the model when the settings leave them empty, so both scopes
    // are present in any case.
    fixed.push_back(
        onvif_uri("hardware", config.scope_hardware.empty() ? config.model : config.scope_hardware, false));
    fixed.push_back(onvif_uri("name", config.scope_name.empty() ? config.model : config.scope_name, false));
    for (const auto &l : config.scope_locations)
        fixed.push_back(onvif_uri("location", l, true));
    for (const auto &s : config.extra_scopes) {
        if (!valid_scope(s)) {
            *error = "setting [device] scopes: \"" + s + "\" is not an absolute URI";
            return false;
        }
        fixed.push_back(s);
    }
    // Defaults are set before the file is read, so they stand for whatever it does not contain.
    endpoint.clear();
    discoverable = true;
    metadata_version = 1;
    state_file.clear();
    if (state_dir.empty()) {
        g_message("no state_dir: scopes, discovery mode and endpoint reference are not kept across restarts");
    } else {
        if (g_mkdir_with_parents(state_dir.c_str(), 0700) != 0) {
            *error = "state_dir " + state_dir + " cannot be created: " + g_strerror(errno);
            return false;
        }
        state_file = state_dir + "/device.state";
        // No file is normal at the first start. A file that exists but cannot be parsed makes
        // opening fail instead of being overwritten, which would give the device a new identity.
        if (g_file_test(state_file.c_str(), G_FILE_TEST_EXISTS)) {
            gkey_file_ptr kf(g_key_file_new());
            gerror_holder err;
            if (!g_key_file_load_from_file(kf.get(), state_file.c_str(), G_KEY_FILE_NONE, &err.e)) {
                *error = "device state " + state_file + ": " + err.message();
                return false;
            }
            read_string(kf.get(), "endpoint_reference", &endpoint);
            std::string mode;
            read_string(kf.get(), "discovery_mode", &mode);
            // Only the exact word turns discovery off; a missing or unknown value means
            // discoverable.
            discoverable = mode != "NonDiscoverable";
            // A missing or unreadable number comes back as 0 and is replaced by 1.
            int version = g_key_file_get_integer(kf.get(), DEVICE_GROUP, "metadata_version", nullptr);
            metadata_version = version > 0 ? static_cast<unsigned>(version) : 1;
            std::vector<std::string> kept;
            read_list(kf.get(), "scopes", &kept);
            // Kept scopes are checked again because the settings may have changed since: one that
            // has become fixed, or is now too long, is dropped from the configurable list.
            for (const auto &s : kept)
                if (valid_scope(s) && !contains(fixed, s) && !contains(configurable, s))
                    configurable.push_back(s);
        }
    }
    // True at the first start, without a state directory, and when the kept value has another
    // form.
    bool fresh = !g_str_has_prefix(endpoint.c_str(), "urn:uuid:");
    if (fresh) {
        endpoint = std::string("urn:uuid:") + gchar_ptr(g_uuid_string_random()).get();
    }
    // A new identity is written at once, so the next start finds the same one. When it was loaded,
    // nothing is written here.
    if (fresh && !save(configurable, discoverable, metadata_version, error))
        return false;
    g_message("device %s, %zu fixed and %zu configurable scopes, %s", endpoint.c_str(), fixed.size(),
              configurable.size(), discoverable ? "discoverable" : "not discoverable");
    return true;
}

// Returns a reference and takes no lock, so wsd_device_state_open, the only writer of config, must
// have finished before requests are served.
const wsd_device_settings &wsd_device_config(void)
{
    return config;
}

std::vector<wsd_scope> wsd_device_scopes(void)
{
    // Copies are returned, here and in the getters below, because a reference would be read after
    // the lock is released. Fixed scopes come first.
    std::lock_guard<std::mutex> guard(state_lock);
    std::vector<wsd_scope> all;
    for (const auto &s : fixed)
        all.push_back({s, true});
    for (const auto &s : configurable)
        all.push_back({s, false});
    return all;
}

std::string wsd_device_endpoint(void)
{
    std::lock_guard<std::mutex> guard(state_lock);
    return endpoint;
}

bool wsd_device_discoverable(void)
{
    std::lock_guard<std::mutex> guard(state_lock);
    return discoverable;
}

unsigned wsd_device_metadata_version(void)
{
    std::lock_guard<std::mutex> guard(state_lock);
    return metadata_version;
}

namespace {

// The scopes added to a list, duplicates once; refused whole when one is
// invalid or fixed, or there would be too many.
wsd_scope_result extend(std::vector<std::string> next, const std::vector<std::string> &scopes)
{
    // next is the caller's starting list, passed by value, so returning halfway through changes
    // nothing.
    for (const auto &s : scopes) {
        if (!valid_scope(s))
            return WSD_SCOPES_INVALID;
        if (contains(fixed, s))
            return WSD_SCOPES_OVERWRITE;
        if (!contains(next, s))
            next.push_back(s);
    }
    // The limit counts configurable scopes only, after duplicates are dropped. With a limit of 3
    // and a, b present, adding b and c passes with three; adding c and d makes four and is
    // refused.
    if (static_cast<int>(next.size()) > config.max_scopes)
        return WSD_SCOPES_TOO_MANY;
    return commit(std::move(next));
}

} // namespace

wsd_scope_result wsd_device_set_scopes(const std::vector<std::string> &scopes)
{
    std::lock_guard<std::mutex> guard(state_lock);
    // Starting from an empty list replaces the configurable scopes, whereas add starts from the
    // current ones.
    return extend({}, scopes);
}

wsd_scope_result wsd_device_add_scopes(const std::vector<std::string> &scopes)
{
    std::lock_guard<std::mutex> guard(state_lock);
    return extend(configurable, scopes);
}

wsd_scope_result wsd_device_remove_scopes(const std::vector<std::string> &scopes)
{
    std::lock_guard<std::mutex> guard(state_lock);
    // Entries are erased from a copy, so an unknown or fixed scope later in the list undoes the
    // earlier removals. Naming the same scope twice fails the second time as not found.
    std::vector<std::string> next = configurable;
    for (const auto &s : scopes) {
        if (contains(fixed, s))
            return WSD_SCOPES_FIXED;
        auto it = std::find(next.begin(), next.end(), s);
        if (it == next.end())
            return WSD_SCOPES_NOT_FOUND;
        next.erase(it);
    }
    return commit(std::move(next));
}

bool wsd_device_set_discoverable(bool mode)
{
    std::lock_guard<std::mutex> guard(state_lock);
    // An unchanged mode needs no write and succeeds even when the file could not be written.
    if (mode == discoverable)
        return true;
    std::string error;
    if (!save(configurable, mode, metadata_version, &error)) {
        g_warning("%s", error.c_str());
        return false;
    }
    // Set only after the write succeeded, so memory does not run ahead of the file.
    discoverable = mode;
    return true;
}
