// The device's kept state: scope changes apply whole, survive a restart,
// and a change that cannot be written changes nothing.
#include "device_state.h"
#include "settings.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the device state that is kept on disk, with a temporary directory of its own for each
// test. The wsd_device calls that change or read the state take no handle, so they work on
// whatever was opened last; a test has to open its own directory before it uses them. Opening the
// same directory a second time stands in for a restart. Scope lists are compared through
// configurable(), which leaves out the fixed scopes that clients cannot change.
struct StateDir : ::testing::Test {
    std::string dir;
    std::string error;
    void SetUp() override
    {
        gchar *d = g_dir_make_tmp("wsd-state-XXXXXX", nullptr);
        // Ends the set-up before a null pointer reaches the std::string assignment below.
        ASSERT_NE(d, nullptr);
        dir = d;
        g_free(d);
    }
    void TearDown() override
    {
        std::string file = dir + "/device.state";
        // The path can be a file or, after one of the tests, a folder. Both removals are tried and
        // the failure of the wrong one is ignored; the directory itself can only be removed once
        // it is empty.
        g_rmdir(file.c_str());
        g_unlink(file.c_str());
        g_rmdir(dir.c_str());
    }
    static std::vector<std::string> configurable()
    {
        std::vector<std::string> out;
        for (const auto &s : wsd_device_scopes())
            if (!s.fixed)
                out.push_back(s.uri);
        return out;
    }
};

TEST_F(StateDir, ScopesAndModeSurviveARestart)
{
    wsd_device_settings settings;
    settings.model = "Cam 1";
    ASSERT_TRUE(wsd_device_state_open(dir, settings, &error)) << error;
    std::string endpoint = wsd_device_endpoint();
    EXPECT_TRUE(g_str_has_prefix(endpoint.c_str(), "urn:uuid:"));
    auto scopes = wsd_device_scopes();
    ASSERT_FALSE(scopes.empty());
    // The model "Cam 1" in percent-encoded form: the space becomes %20.
    EXPECT_EQ(scopes[1].uri, "onvif://www.onvif.org/hardware/Cam%201");

    // A semicolon is GLib's default list separator in key files, so this scope shows that one
    // holding it is stored and read back whole.
    const std::string a = "onvif://www.onvif.org/location/a;b", b = "onvif://www.onvif.org/location/b";
    // The repeated scope is accepted but kept once: the list read back below is a, then b.
    EXPECT_EQ(wsd_device_add_scopes({a, b, a}), WSD_SCOPES_OK);
    EXPECT_TRUE(wsd_device_set_discoverable(false));
    // Taken after both changes, so the comparison below shows that opening the state again does
    // not move the version.
    unsigned version = wsd_device_metadata_version();

    ASSERT_TRUE(wsd_device_state_open(dir, settings, &error)) << error;
    EXPECT_EQ(wsd_device_endpoint(), endpoint);
    EXPECT_EQ(configurable(), (std::vector<std::string>{a, b}));
    EXPECT_FALSE(wsd_device_discoverable());
    EXPECT_EQ(wsd_device_metadata_version(), version);

    // Refused changes change nothing.
    EXPECT_EQ(wsd_device_remove_scopes({b, "onvif://www.onvif.org/location/none"}), WSD_SCOPES_NOT_FOUND);
    // The removable scope b stands first in the list, so finding it still present afterwards shows
    // that a refused list is not applied in part.
    EXPECT_EQ(wsd_device_remove_scopes({b, scopes[0].uri}), WSD_SCOPES_FIXED);
    EXPECT_EQ(wsd_device_add_scopes({"relative/path"}), WSD_SCOPES_INVALID);
    EXPECT_EQ(wsd_device_set_scopes({scopes[0].uri}), WSD_SCOPES_OVERWRITE);
    EXPECT_EQ(configurable(), (std::vector<std::string>{a, b}));
    EXPECT_EQ(wsd_device_remove_scopes({a}), WSD_SCOPES_OK);
    EXPECT_EQ(configurable(), (std::vector<std::string>{b}));
}

TEST_F(StateDir, TooManyScopes)
{
    wsd_device_settings settings;
    settings.max_scopes = 2;
    ASSERT_TRUE(wsd_device_state_open(dir, settings, &error)) << error;
    // Setting replaces the configurable scopes, so only the new list counts: 3 is over the limit
    // of 2, and 2 just fits. Adding counts the kept ones as well, so 2 plus 1 is refused.
    EXPECT_EQ(wsd_device_set_scopes({"a:1", "a:2", "a:3"}), WSD_SCOPES_TOO_MANY);
    EXPECT_EQ(wsd_device_set_scopes({"a:1", "a:2"}), WSD_SCOPES_OK);
    EXPECT_EQ(wsd_device_add_scopes({"a:3"}), WSD_SCOPES_TOO_MANY);
    EXPECT_EQ(configurable(), (std::vector<std::string>{"a:1", "a:2"}));
}

TEST_F(StateDir, AChangeThatCannotBeWrittenIsNotMade)
{
    ASSERT_TRUE(wsd_device_state_open(dir, wsd_device_settings(), &error)) << error;
    ASSERT_EQ(wsd_device_add_scopes({"a:1"}), WSD_SCOPES_OK);
    // The state file's place is taken by a folder: the rename over it fails.
    std::string file = dir + "/device.state";
    // Asserted because the folder can take this name only after the state file is gone.
    ASSERT_EQ(g_unlink(file.c_str()), 0);
    ASSERT_EQ(g_mkdir(file.c_str(), 0700), 0);
    EXPECT_EQ(wsd_device_add_scopes({"a:2"}), WSD_SCOPES_NOT_KEPT);
    EXPECT_EQ(wsd_device_remove_scopes({"a:1"}), WSD_SCOPES_NOT_KEPT);
    EXPECT_FALSE(wsd_device_set_discoverable(false));
    // The scopes in memory still match the last state that was written: neither the addition nor
    // the removal shows.
    EXPECT_EQ(configurable(), (std::vector<std::string>{"a:1"}));
    EXPECT_TRUE(wsd_device_discoverable());
}

TEST_F(StateDir, UnreadableStateIsRefused)
{
    std::string file = dir + "/device.state";
    ASSERT_TRUE(g_file_set_contents(file.c_str(), "not a key file", -1, nullptr));
    // Content that cannot be parsed makes the open fail instead of starting over with defaults,
    // and the message has to name the file.
    EXPECT_FALSE(wsd_device_state_open(dir, wsd_device_settings(), &error));
    EXPECT_NE(error.find(file), std::string::npos) << error;
    g_unlink(file.c_str());
}

// A device that cannot be set up says why, for the daemon to log once.
TEST_F(StateDir, SetupFailuresSayWhy)
{
    const std::string settings_file = dir + "/settings", blocked = dir + "/blocked";
    // A plain file where a folder would be needed: nothing can be created beneath it, which the
    // last case uses for its state_dir.
    ASSERT_TRUE(g_file_set_contents(blocked.c_str(), "", -1, nullptr));
    struct test_case {
        const char *settings_text; // the settings file read first (the daemon's table); null: defaults
        std::vector<std::string> extra_scopes;
        std::string state_dir;
        std::string expected; // in the error
    };
    // Cases with a null text skip the settings file, so their failure has to come from opening the
    // state.
    const test_case cases[] = {
        {"[device]\nmax_scopes=0\n", {}, dir, "setting [device] max_scopes: 0 is out of range (1 to"},
        {"[device]\nmax_scope_length=x\n", {}, dir, "setting [device] max_scope_length"},
        {"[device\n", {}, dir, "settings " + settings_file},
        {nullptr, {"relative"}, dir, "setting [device] scopes: \"relative\" is not an absolute URI"},
        {nullptr, {}, blocked + "/state", "state_dir " + blocked + "/state cannot be created"},
    };
    for (const auto &c : cases) {
        error.clear();
        wsd_device_settings settings;
        bool ok = true;
        if (c.settings_text) {
            ASSERT_TRUE(g_file_set_contents(settings_file.c_str(), c.settings_text, -1, nullptr));
            wsd_settings all;
            ok = wsd_settings_load(settings_file.c_str(), &all, &error);
            settings = all.device;
        }
        settings.extra_scopes.insert(settings.extra_scopes.end(), c.extra_scopes.begin(), c.extra_scopes.end());
        // After a failed load the open is not tried, so error still holds the message of the load.
        ok = ok && wsd_device_state_open(c.state_dir, settings, &error);
        EXPECT_FALSE(ok) << c.expected;
        // Searched for as a part, since an expected text may stop short, as "is out of range (1
        // to" does before the upper limit.
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
    // TearDown removes only device.state, and the directory must be empty before it can go, so
    // these two files are deleted here.
    g_unlink(settings_file.c_str());
    g_unlink(blocked.c_str());
}

} // namespace
