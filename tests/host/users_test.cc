// The users file parser, the reading of the file, and the table in force
// read by many threads while it is replaced.
#include "users.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

TEST(UsersFile, ParsesGoodFilesAndRefusesBadLinesWithTheirNumber)
{
    // Both have the right length and only hex digits, 32 for MD5 and 64 for SHA-256. The bad rows
    // below break one of these conditions at a time.
    const std::string md5(32, 'A'), sha(64, 'b');
    struct {
        const char *label;
        std::string text;
        size_t users;      // when it parses
        const char *error; // else the start of the error
    } cases[] = {
        {"one of each level", "admin:Administrator:a\noperator:Operator:o\nuser:User:u\n", 3, nullptr},
        {"comments and blank lines", "# users\n\nadmin:Administrator:a\n\n# end\n", 1, nullptr},
        {"CRLF line ends", "admin:Administrator:a\r\nuser:User:u\r\n", 2, nullptr},
        {"no newline at the end", "admin:Administrator:a", 1, nullptr},
        {"password with colons", "admin:Administrator:a:b:c\n", 1, nullptr},
        {"stored digest hashes", "m:User:{digest-md5}" + md5 + "\ns:User:{digest-sha256}" + sha + "\n", 2,
         nullptr},
        {"empty file", "", 0, nullptr},
        {"a very long line", "admin:Administrator:" + std::string(200000, 'x') + "\n", 1, nullptr},
        {"bad level", "# x\nadmin:Root:a\n", 0, "line 2: not name:level:password"},
        {"anonymous is no level", "a:Anonymous:a\n", 0, "line 1: not name:level:password"},
        {"level in the wrong case", "a:administrator:a\n", 0, "line 1: not name:level:password"},
        {"missing password field", "user:User:u\nadmin:Administrator\n", 0, "line 2: not name:level:password"},
        {"missing name", ":User:u\n", 0, "line 1: not name:level:password"},
        {"no field at all", "admin\n", 0, "line 1: not name:level:password"},
        {"short md5 hash", "m:User:{digest-md5}abc\n", 0, "line 1: {digest-md5} needs 32 hex digits"},
        {"sha-256 hash not hex", "s:User:{digest-sha256}" + std::string(64, 'g') + "\n", 0,
         "line 1: {digest-sha256} needs 64 hex digits"},
        {"error after a very long line", "a:User:" + std::string(100000, 'x') + "\nb:Nobody:x\n", 0,
         "line 2: not name:level:password"},
    };
    for (const auto &c : cases) {
        // The table starts with one entry to show both outcomes. A good parse replaces the whole
        // table, so "empty file" ends with 0 users, and a failed parse must leave "kept" alone.
        wsd_user_table users{{"kept", wsd_user{}}};
        std::string error;
        bool ok = wsd_users_parse(c.text, &users, &error);
        EXPECT_EQ(ok, c.error == nullptr) << c.label << ": " << error;
        if (ok) {
            EXPECT_EQ(users.size(), c.users) << c.label;
        } else {
            // A search backwards from position 0 can match only at the start, so this compares the
            // beginning of the error and lets more text follow.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.label << ": " << error;
            // In "missing password field" a good line comes before the bad one. A parser that
            // added entries while reading would show two users here.
            EXPECT_EQ(users.size(), 1u) << c.label << ": the table is left as it was";
        }
    }
}

TEST(UsersFile, EntriesCarryLevelPasswordOrLowerCaseHash)
{
    wsd_user_table users;
    std::string error;
    // Only the first two colons separate fields, so "se:cret" stays whole, and the carriage return
    // is not part of the password. "op:Operator:" has an empty password field, which is allowed,
    // unlike a line without the second colon.
    ASSERT_TRUE(wsd_users_parse("admin:Administrator:se:cret\r\nop:Operator:\n"
                                "m:User:{digest-md5}0123456789ABCDEF0123456789abcdef\n",
                                &users, &error))
        << error;
    EXPECT_EQ(users["admin"].level, WSD_LEVEL_ADMINISTRATOR);
    EXPECT_EQ(users["admin"].password, "se:cret");
    EXPECT_EQ(users["op"].level, WSD_LEVEL_OPERATOR);
    EXPECT_EQ(users["op"].password, "");
    EXPECT_EQ(users["m"].level, WSD_LEVEL_USER);
    // A stored hash fills the hash field and leaves the password empty.
    EXPECT_EQ(users["m"].password, "");
    // The hash is written in mixed case in the file and held in lower case, so later comparisons
    // need only one form.
    EXPECT_EQ(users["m"].ha1_md5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(users["m"].ha1_sha256, "");
}

TEST(UsersFile, UserNamedTwiceTakesTheLaterLine)
{
    wsd_user_table users;
    std::string error;
    ASSERT_TRUE(wsd_users_parse("a:User:1\nb:User:2\na:Administrator:3\n", &users, &error)) << error;
    // Counted before the look-ups below, since [] on a map adds an entry for a name that is not
    // there.
    EXPECT_EQ(users.size(), 2u);
    EXPECT_EQ(users["a"].level, WSD_LEVEL_ADMINISTRATOR);
    EXPECT_EQ(users["a"].password, "3");
}

TEST(UsersFile, FileMustBeTheOwnersAlone)
{
    gchar *dir = g_dir_make_tmp("wsd-users-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string path = std::string(dir) + "/users";
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "admin:Administrator:a\n", -1, nullptr));
    // Any permission bit for group or others refuses the file: 0640 has 040, 0604 has 004 and 0660
    // has both read and write for the group. 0600 and 0400 have none, and the owner's write bit
    // makes no difference.
    struct {
        int mode;
        bool ok;
    } cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0660, false}};
    for (const auto &c : cases) {
        // Set explicitly because the mode of a newly written file depends on the umask, which does
        // not apply to chmod.
        ASSERT_EQ(g_chmod(path.c_str(), c.mode), 0);
        wsd_user_table users;
        std::string error;
        EXPECT_EQ(wsd_users_load(path, &users, &error), c.ok) << std::oct << c.mode;
        if (!c.ok) {
            EXPECT_NE(error.find("accessible to others than its owner"), std::string::npos) << error;
        } else {
            EXPECT_EQ(users.size(), 1u);
        }
    }
    wsd_user_table users;
    std::string error;
    EXPECT_FALSE(wsd_users_load(path + ".missing", &users, &error));
    EXPECT_NE(error.find(path + ".missing"), std::string::npos) << error;
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "admin:Administrator:a\nbad\n", -1, nullptr));
    ASSERT_EQ(g_chmod(path.c_str(), 0600), 0);
    EXPECT_FALSE(wsd_users_load(path, &users, &error));
    // The loader puts the file's path before the parser's own message.
    EXPECT_EQ(error, "users file " + path + ": line 2: not name:level:password");
    // The file goes first, as rmdir removes only an empty folder.
    g_unlink(path.c_str());
    g_rmdir(dir);
    g_free(dir);
}

// A table set is the one every thread looks up from then on, the setting
// thread at once; threads looking up while tables are replaced see one
// whole table or the next, never a mix, and an entry found stays readable
// until the thread's next look-up.
TEST(UsersTable, ReplacedWhileThreadsLookUp)
{
    // Everything in a table follows from n, so a reader can tell whether its parts belong
    // together. Table 3 has "a" as administrator with "pw3" and also "only-3"; table 4 has "a" as
    // plain user with "pw4" and no extra entry.
    auto table = [](int n) {
        wsd_user_table t;
        const std::string tag = std::to_string(n);
        t["a"] = wsd_user{n % 2 ? WSD_LEVEL_ADMINISTRATOR : WSD_LEVEL_USER, "pw" + tag, "", ""};
        t["b"] = wsd_user{WSD_LEVEL_OPERATOR, "pw" + tag, "", ""};
        if (n % 3 == 0)
            t["only-" + tag] = wsd_user{WSD_LEVEL_USER, "x", "", ""};
        return t;
    };
    wsd_users_set(table(0));
    ASSERT_NE(wsd_users_lookup("only-0"), nullptr);
    wsd_users_set(table(1));
    EXPECT_EQ(wsd_users_lookup("only-0"), nullptr) << "the setting thread sees the new table at once";
    // The pointer is good until this thread looks up again, so both checks use it before any other
    // look-up.
    const wsd_user *a = wsd_users_lookup("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->password, "pw1");
    EXPECT_EQ(a->level, WSD_LEVEL_ADMINISTRATOR);

    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    // Table 1 is in force before the readers start and every later table has an "a", so a missing
    // "a" counts as an error.
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            while (!done.load()) {
                wsd_user b;
                const wsd_user *a = wsd_users_lookup("a");
                // Password and level are copied out before the look-up of "b" below, which may end
                // the life of the entry that a points to.
                const std::string a_password = a ? a->password : "";
                const bool a_admin = a && a->level == WSD_LEVEL_ADMINISTRATOR;
                // The number the password carries tells the level.
                const int n = a ? std::stoi(a_password.substr(2)) : -1;
                // An odd number must come with the administrator level. "pw7" with the user level
                // would mean that fields of two tables were mixed.
                if (!a || a_admin != (n % 2 == 1))
                    mixed++;
                // This second look-up may already see a later table, so "b" is checked only
                // against the level it has in every table, not against the number read from "a".
                // The entry is copied into b, so no pointer is kept.
                if (!wsd_users_find("b", &b) || b.level != WSD_LEVEL_OPERATOR)
                    mixed++;
            }
        });
    for (int n = 2; n < 2000; n++)
        wsd_users_set(table(n));
    // Set after the last replacement, so the readers run through all of them. The joins must come
    // before mixed is judged and before the empty table is set, which the readers would count as
    // errors.
    done = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(mixed.load(), 0);
    // The last table set is number 1999, as the loop stops before 2000.
    EXPECT_EQ(wsd_users_lookup("a")->password, "pw1999");
    // The table in force belongs to the whole process, so an empty one is left for whatever test
    // runs next.
    wsd_users_set(wsd_user_table());
    EXPECT_EQ(wsd_users_lookup("a"), nullptr);
}
