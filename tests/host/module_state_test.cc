// What modules keep across restarts (wsd_state_text, wsd_state_change): a
// change is on disk before it is taken, survives a new start, and one that
// cannot be written, or a file that cannot be read, changes nothing.
#include "wsd_host.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>

namespace {

struct ModuleState : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        gchar *d = g_dir_make_tmp("wsd-module-state-XXXXXX", nullptr);
        ASSERT_NE(d, nullptr);
        dir = d;
        g_free(d);
        wsd_state_set_folder(dir);
    }
    void TearDown() override
    {
        wsd_state_set_folder("");
        for (const char *name : {"a.state", "b.state"}) {
            std::string file = dir + "/" + name;
            g_rmdir(file.c_str());
            g_unlink(file.c_str());
        }
        g_rmdir(dir.c_str());
    }
    static std::string text(const char *name)
    {
        char *t = wsd_state_text(name);
        std::string s = t ? t : "(none)";
        g_free(t);
        return s;
    }
    static int set(const char *name, const char *value)
    {
        return wsd_state_change(
            name,
            [](const char *, void *v) -> char * {
                return v ? g_strdup(static_cast<const char *>(v)) : nullptr;
            },
            const_cast<char *>(value));
    }
};

TEST_F(ModuleState, ChangesAreKeptOnDiskAndReadAgain)
{
    EXPECT_EQ("(none)", text("a.state"));
    EXPECT_EQ(0, set("a.state", "one"));
    EXPECT_EQ(0, set("a.state", nullptr)); // left as it is
    EXPECT_EQ("one", text("a.state"));
    // The callback sees the current text.
    EXPECT_EQ(0, wsd_state_change(
                     "a.state",
                     [](const char *current, void *) -> char * {
                         return g_strconcat(current, " two", nullptr);
                     },
                     nullptr));
    wsd_state_set_folder(dir); // as at the next start
    EXPECT_EQ("one two", text("a.state"));
    gchar *on_disk = nullptr;
    ASSERT_TRUE(g_file_get_contents((dir + "/a.state").c_str(), &on_disk, nullptr, nullptr));
    EXPECT_STREQ("one two", on_disk);
    g_free(on_disk);
    // Without a folder, texts last while the process runs.
    wsd_state_set_folder("");
    EXPECT_EQ(0, set("b.state", "memory"));
    EXPECT_EQ("memory", text("b.state"));
    EXPECT_FALSE(g_file_test((dir + "/b.state").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(ModuleState, NamesThatAreNoPlainFileNameAreRefused)
{
    for (const char *name : {"", ".hidden", "../x", "a/b", "sp ace", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(name ? name : "(null)");
        EXPECT_EQ(-1, set(name, "x"));
        EXPECT_EQ("(none)", text(name));
    }
    EXPECT_EQ(-1, set(std::string(65, 'n').c_str(), "x"));
}

TEST_F(ModuleState, WhatCannotBeWrittenOrReadChangesNothing)
{
    ASSERT_EQ(0, set("a.state", "kept"));
    // The file's place is taken by a folder: the rename over it fails.
    std::string file = dir + "/a.state";
    ASSERT_EQ(0, g_unlink(file.c_str()));
    ASSERT_EQ(0, g_mkdir(file.c_str(), 0700));
    EXPECT_EQ(-1, set("a.state", "lost"));
    EXPECT_EQ("kept", text("a.state"));
    // What cannot be read is never written over (at the next start the
    // folder in its place is no text it may replace).
    wsd_state_set_folder(dir);
    EXPECT_EQ("(none)", text("a.state"));
    EXPECT_EQ(-1, set("a.state", "ours"));
    EXPECT_TRUE(g_file_test(file.c_str(), G_FILE_TEST_IS_DIR));
}

} // namespace
