// The daemon's settings table: what a value of the [wsd] group sets, what
// is refused and how the refusal names the key, and that the documentation
// names every setting with the default the daemon runs with.
#include "settings.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads the whole file into a string. A file that cannot be opened gives an empty string and no
// error, so callers have to check that they got some text.
std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A settings file in a folder of its own, removed at the end.
struct settings_file {
    std::string dir;
    std::string path;
    // Writes the text to wsd.conf in a fresh temporary folder. The length of -1 makes GLib measure
    // the text up to its first NUL. g_dir_make_tmp hands over an allocated string, which is copied
    // into dir and then freed.
    explicit settings_file(const std::string &text)
    {
        gchar *d = g_dir_make_tmp("wsd-settings-XXXXXX", nullptr);
        dir = d;
        g_free(d);
        path = dir + "/wsd.conf";
        g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr);
    }
    // The file goes first, as g_rmdir removes only an empty folder.
    ~settings_file()
    {
        g_unlink(path.c_str());
        g_rmdir(dir.c_str());
    }
};

// The second cell of the markdown table row whose first cell is `key`.
bool table_cell(const std::string &doc, const std::string &key, std::string *cell)
{
    // The row must be spaced exactly like this, with the key in backticks. For a row "| `k` | 5 |
    // text |" the cell is "5"; backticks around the second cell stay in it for the caller to
    // strip.
    const std::string start = "| `" + key + "` | ";
    size_t at = doc.find(start);
    if (at == std::string::npos)
        return false;
    at += start.size();
    // The search starts behind the opening of the second cell, so the first " |" found is the one
    // that closes it.
    size_t end = doc.find(" |", at);
    if (end == std::string::npos)
        return false;
    *cell = doc.substr(at, end - at);
    return true;
}

// One key and value handed to wsd_settings_set. The error is looked for inside the message, so an
// entry may leave off the range at the end where that is of no interest.
struct set_case {
    const char *key;
    const char *value;
    const char *error; // a part of the error, or null when the value is taken
};

TEST(Settings, EachValueIsTakenOrRefusedNamingItsKey)
{
    // 5000000000 is above 4294967295, the most a 32-bit size_t holds. There max_array has to
    // refuse it, while a 64-bit size_t takes it.
    const bool wide_size = SIZE_MAX >= 5000000000ull;
    // Two refusals are told apart: text that is no run of digits, such as "-1", "12ab" or nothing
    // at all, is "not a whole number", while digits beyond the limits are "out of range". Blanks
    // around a number are accepted. Keys are case-sensitive, so "Port" is unknown though "port" is
    // a setting.
    const set_case cases[] = {
        {"port", "8081", nullptr},
        {"port", " 8082 ", nullptr},
        {"port", "65535", nullptr},
        {"port", "65536", "setting port: 65536 is out of range (0 to 65535)"},
        {"port", "abc", "setting port: \"abc\" is not a whole number"},
        {"port", "-1", "setting port: \"-1\" is not a whole number"},
        {"port", "", "setting port: \"\" is not a whole number"},
        {"port", "12ab", "setting port: \"12ab\" is not a whole number"},
        {"workers", "0", nullptr}, // four per usable CPU
        {"workers", "2147483648", "setting workers: 2147483648 is out of range"},
        {"failure_delay_ms", "-5", "setting failure_delay_ms: \"-5\" is not a whole number"},
        // Sizes are read as sizes, not through int.
        {"max_array", "5000000000", wide_size ? nullptr : "setting max_array: 5000000000 is out of range"},
        {"nonce_memory_total", "3000000000", nullptr},
        {"max_xml_depth", "5000000000", "setting max_xml_depth: 5000000000 is out of range (0 to 4294967295)"},
        {"max_attributes", "99999999999999999999999",
         "setting max_attributes: 99999999999999999999999 is out of range"},
        {"discovery", "true", nullptr},
        {"discovery", "maybe", "setting discovery: not true or false"},
        {"discovery_source_rate", "0", "setting discovery_source_rate: 0 is out of range (1 to 1000000)"},
        {"discovery_burst", "1000000", nullptr},
        {"address", "::1", nullptr},
        {"modules", "a.so;;b.so", nullptr},
        {"no_such_setting", "1", "unknown setting no_such_setting"},
        {"Port", "1", "unknown setting Port"},
    };
    for (const set_case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Fresh settings and a fresh error text for each case, so that nothing left by an earlier
        // one can make it pass.
        wsd_settings s;
        std::string error;
        bool ok = wsd_settings_set(&s, c.key, c.value, &error);
        if (!c.error) {
            EXPECT_TRUE(ok) << error;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

// Sets several keys on one object and reads the fields behind them, since a true result alone
// would not show that a value reached the right place.
TEST(Settings, ValuesLandInTheirFields)
{
    wsd_settings s;
    std::string error;
    ASSERT_TRUE(wsd_settings_set(&s, "port", "8081", &error));
    ASSERT_TRUE(wsd_settings_set(&s, "modules", "a.so;;b.so", &error));
    ASSERT_TRUE(wsd_settings_set(&s, "nonce_memory_total", "3000000000", &error));
    ASSERT_TRUE(wsd_settings_set(&s, "discovery", "true", &error));
    ASSERT_TRUE(wsd_settings_set(&s, "max_pre_auth_bytes", "0", &error));
    ASSERT_TRUE(wsd_settings_set(&s, "log_burst", "7", &error));
    EXPECT_EQ(s.http.port, 8081);
    // The empty item between the two semicolons is dropped, which leaves two files and not three.
    EXPECT_EQ(s.modules.files, (std::vector<std::string>{"a.so", "b.so"}));
    // 3000000000 is above 2147483647, so a value read through a 32-bit int could not arrive whole.
    EXPECT_EQ(s.auth.nonce_memory_total, 3000000000u);
    EXPECT_TRUE(s.device.discovery);
    EXPECT_EQ(s.soap.limits.max_pre_auth_bytes, 0u);
    EXPECT_EQ(s.log.limits.burst, 7u);
    // A refused value leaves the field as it was.
    EXPECT_FALSE(wsd_settings_set(&s, "port", "70000", &error));
    EXPECT_EQ(s.http.port, 8081);
}

// Loads one file with both known groups and a foreign one. Keys of [elsewhere] do not stop the
// load, and a semicolon list such as scope_location becomes one entry for each item.
TEST(Settings, FileSetsWhatItNamesAndKeepsTheRest)
{
    settings_file f("# comment\n[wsd]\naddress=0.0.0.0\nport=9000\nusers=/etc/wsd/users\nmax_string=4096\n"
                    "log=stderr\nworker_stack_kib=2048\nstate_dir=/var/lib/wsd\n"
                    "[device]\nmanufacturer=Other\nscope_location=country/sweden;city/lund\nmax_scopes=8\n"
                    "[elsewhere]\nanything=1\n");
    wsd_settings s;
    std::string error;
    ASSERT_TRUE(wsd_settings_load(f.path.c_str(), &s, &error)) << error;
    EXPECT_EQ(s.http.address, "0.0.0.0");
    EXPECT_EQ(s.http.port, 9000);
    EXPECT_EQ(s.auth.users_file, "/etc/wsd/users");
    EXPECT_EQ(s.soap.max_string, 4096);
    EXPECT_EQ(s.log.target, "stderr");
    EXPECT_EQ(s.http.worker_stack_kib, 2048u);
    EXPECT_EQ(s.device.state_dir, "/var/lib/wsd");
    EXPECT_EQ(s.device.manufacturer, "Other");
    EXPECT_EQ(s.device.scope_locations, (std::vector<std::string>{"country/sweden", "city/lund"}));
    EXPECT_EQ(s.device.max_scopes, 8);
    // Compared with default-constructed settings rather than written-out values, so a changed
    // default needs no change here.
    const wsd_settings defaults;
    EXPECT_EQ(s.device.model, defaults.device.model);
    EXPECT_EQ(s.http.workers, defaults.http.workers);
    EXPECT_EQ(s.auth.digest_realm, defaults.auth.digest_realm);
}

// While wsd_settings_set fails on an unknown key, the load succeeds and adds a warning. Keys are
// judged by their group: manufacturer is a setting of [device], so in [wsd] it is unknown and the
// device's default stays.
TEST(Settings, UnknownKeysArePassedOverWithAWarningNamingThem)
{
    settings_file f(
        "[wsd]\nport=8081\nworkrs=4\nmanufacturer=X\n[device]\nmanufactuer=Y\nmodel=M\n[other]\nx=1\n");
    wsd_settings s, defaults;
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(wsd_settings_load(f.path.c_str(), &s, &error, &warnings)) << error;
    EXPECT_EQ(s.http.port, 8081);
    EXPECT_EQ(s.http.workers, defaults.http.workers);
    EXPECT_EQ(s.device.model, "M");
    EXPECT_EQ(s.device.manufacturer, defaults.device.manufacturer);
    // Three and not four: the key x in [other] gives no warning, as the group itself is not one of
    // the daemon's. The warnings come in the order of the file.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "unknown setting workrs in [wsd] ignored");
    EXPECT_EQ(warnings[1], "unknown setting manufacturer in [wsd] ignored");
    EXPECT_EQ(warnings[2], "unknown setting manufactuer in [device] ignored");
}

// Unlike an unknown key, a bad value makes the load fail. Keys of [device] are named with their
// group in the message, those of [wsd] without it. For text that is no key file, only the start of
// the message and the path are pinned, not the words that follow.
TEST(Settings, FileErrorsNameTheFileAndTheKey)
{
    struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"[wsd]\nport=80x\n", ": setting port: \"80x\" is not a whole number"},
        {"[wsd]\nmax_request_bytes=-1\n", ": setting max_request_bytes: \"-1\" is not a whole number"},
        {"[wsd]\ndiscovery=yes\n", ": setting discovery: not true or false"},
        {"[device]\nmax_scopes=0\n", ": setting [device] max_scopes: 0 is out of range (1 to 2147483647)"},
        {"[device]\nmax_scope_length=big\n",
         ": setting [device] max_scope_length: \"big\" is not a whole number"},
        {"not a key file\n", "settings "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        settings_file f(c.text);
        wsd_settings s;
        std::string error;
        EXPECT_FALSE(wsd_settings_load(f.path.c_str(), &s, &error));
        // rfind from position 0 can match only at the very start, so the message has to begin with
        // "settings " and the path.
        EXPECT_EQ(error.rfind("settings " + f.path, 0), 0u) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    wsd_settings s;
    std::string error;
    EXPECT_FALSE(wsd_settings_load("/nonexistent/wsd.conf", &s, &error));
    EXPECT_NE(error.find("/nonexistent/wsd.conf"), std::string::npos);
}

// The README lists every setting of [wsd], docs/device.md those of
// [device]; where their tables give a number or a `value` as the default, it
// is the one the daemon runs with. The installed settings file names known
// keys.
TEST(Settings, DocumentationMatchesTheTable)
{
    const std::string readme = read_text(std::string(WSD_SOURCE_DIR) + "/README.md");
    const std::string device_doc = read_text(std::string(WSD_SOURCE_DIR) + "/docs/device.md");
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(device_doc.empty());
    std::set<std::string> keys;
    // Walks the daemon's own table, so a setting added there fails here until the document of its
    // group names it in backticks. Only [wsd] keys are collected, because the installed file is
    // checked against that group.
    for (const wsd_setting_info &info : wsd_settings_table()) {
        SCOPED_TRACE("[" + info.group + "] " + info.key);
        const std::string &doc = info.group == "wsd" ? readme : device_doc;
        if (info.group == "wsd")
            keys.insert(info.key);
        EXPECT_NE(doc.find("`" + info.key + "`"), std::string::npos) << "not documented";
        std::string cell;
        // A key may be documented outside a table; then there is no default to compare.
        if (!table_cell(doc, info.key, &cell))
            continue;
        // Longer than 2 means that something stands between the backticks, which are cut off
        // before comparing: a cell of 6 characters leaves the 4 in the middle. A cell without
        // backticks counts as a default only for numbers, any other is taken as prose.
        if (cell.size() > 2 && cell.front() == '`' && cell.back() == '`') {
            EXPECT_EQ(cell.substr(1, cell.size() - 2), info.default_value) << "documented default";
        } else if (info.type == "number") {
            EXPECT_EQ(cell, info.default_value) << "documented default";
        }
    }
    const std::string conf = read_text(std::string(WSD_SOURCE_DIR) + "/install/wsd.conf.in");
    std::istringstream lines(conf);
    int named = 0;
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        // Comments, group headings, lines starting with '@' and lines without '=' name no key.
        if (line.empty() || line[0] == '#' || line[0] == '[' || line[0] == '@' || eq == std::string::npos)
            continue;
        // The key is all the text before '=', with nothing trimmed, so a blank in front of the '='
        // would make it unknown. The value is not looked at.
        EXPECT_TRUE(keys.count(line.substr(0, eq))) << line << ": in wsd.conf.in, not a setting";
        named++;
    }
    // An empty or unreadable file would pass the loop without one check; this makes it fail.
    EXPECT_GT(named, 0);
}

} // namespace
