/* The provider's state file and journal, called directly: replay, a record
 * cut short, compaction, and a state file written before the journal. */
#include "rule_store.h"

#include "bus_harness.h"
#include "outcome.h"

#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using harness::outcome;
using harness::read_file;
using harness::temp_dir;
using harness::write_file;

namespace {

/* The store's calls, each seen as "" or the reason it failed. */
std::string put(rule_store *s, const rule_record &r)
{
    // A token and name already held make this a change of that rule, which keeps its place; any
    // other pair is added at the end.
    return outcome([&](GError **e) {
        return store_put(s, r, e);
    });
}

// Names are looked up under the one token. Unknown or repeated names are no error, and removed
// tells how many rules really went, which may be 0 for a call that succeeds.
std::string del(rule_store *s, int token, const std::vector<std::string> &names, size_t *removed)
{
    return outcome([&](GError **e) {
        return store_delete(s, token, names, removed, e);
    });
}

// Opening also changes the files: it replays the journal, folds it into the state file and removes
// it. missing tells whether there was no state file, and replayed, which may be null, receives the
// number of journal records applied.
std::string open_rules(rule_store *s, const std::string &state, bool *missing, size_t *replayed = nullptr)
{
    return outcome([&](GError **e) {
        return open_store(s, state, missing, replayed, e);
    });
}

// Reads the state file alone and leaves the journal aside, so it shows what has been folded in,
// where open_rules() shows both together.
std::string load(const std::string &path, std::vector<rule_record> *rules, bool *missing)
{
    return outcome([&](GError **e) {
        return load_rules(path, rules, missing, e);
    });
}

// Writes a state file without a store, which lets a test set up the files that an interrupted
// compaction leaves behind.
std::string save(const std::string &path, const std::vector<rule_record> &rules)
{
    return outcome([&](GError **e) {
        return save_rules(path, rules, e);
    });
}

// The type is fixed, as the store does not check rules. Parameters left out become "<tt:X/>", so a
// rule with empty parameters has to pass "" itself.
rule_record rule(int token, const std::string &name, const std::string &params = "<tt:X/>")
{
    return rule_record{token, name, "tt:LineDetector", params};
}

// Compares position by position, so the order of the rules counts as much as their four fields.
bool same(const std::vector<rule_record> &a, const std::vector<rule_record> &b)
{
    // Has to come first: the loop runs over a and would read past the end of a shorter b.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].token != b[i].token || a[i].name != b[i].name || a[i].type != b[i].type ||
            a[i].parameters != b[i].parameters)
            return false;
    return true;
}

// Text for failure messages only, such as "1:a=<tt:X/> " for one rule.
std::string names(const std::vector<rule_record> &rules)
{
    std::string s;
    for (const rule_record &r : rules)
        s += std::to_string(r.token) + ":" + r.name + "=" + r.parameters + " ";
    return s;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* What a fresh start reads from the files. */
std::vector<rule_record> reopen(const std::string &state, size_t *replayed = nullptr)
{
    rule_store s;
    bool missing = false;
    std::string e = open_rules(&s, state, &missing, replayed);
    // An expectation and not an assertion, since ASSERT_EQ returns without a value and so cannot
    // be used in a function that returns one.
    EXPECT_EQ(e, "");
    return s.rules;
}

/* Changes that stay in the journal (no compaction): the journal's bytes. */
std::string journal_of(const std::string &state, const std::vector<rule_record> &puts)
{
    // The puts have to stay few and small. If they reached the compaction threshold, records would
    // move to the state file and the bytes returned would no longer hold all of them.
    rule_store s;
    bool missing = false;
    EXPECT_EQ(open_rules(&s, state, &missing), "");
    for (const rule_record &r : puts)
        EXPECT_EQ(put(&s, r), "");
    return read_file(s.journal_path);
}

// Follows a set of changes through its whole life: into the journal, replayed by the next start,
// folded into the state file, and read from there by the start after that.
TEST(RuleStore, ChangesAreReplayedAtStartAndFoldedIntoTheStateFile)
{
    temp_dir dir;
    std::string state = dir.file("rules.ini");
    std::vector<rule_record> want;
    {
        // The inner block ends this store before the files are opened again, as a provider that
        // stops and starts would.
        rule_store s;
        bool missing = false;
        ASSERT_EQ(open_rules(&s, state, &missing), "");
        EXPECT_TRUE(missing);
        EXPECT_TRUE(exists(state)) << "a new provider leaves an (empty) state file";
        const std::string empty_state = read_file(state);
        ASSERT_EQ(put(&s, rule(1, "a")), "");
        ASSERT_EQ(put(&s, rule(1, "b")), "");
        // The same name under another token is a rule of its own. A negative token and empty
        // parameters have to survive the journal and the state file as well.
        ASSERT_EQ(put(&s, rule(-2, "a", "")), "");
        ASSERT_EQ(put(&s, rule(1, "a", "<tt:Changed/>")), "") << "a modify";
        // Characters with a meaning in a key file: brackets, "=", a backslash followed by n, ";",
        // and a leading blank and line break. They must come back unchanged from both formats.
        ASSERT_EQ(put(&s, rule(3, "\xc3\xa9t\xc3\xa9 [x]=\\n", " \n<!-- ; -->")), "");
        // A value the call cannot give, so the check below fails if removed is never set.
        size_t removed = 9;
        // Of the three names only "b" is held, and naming it twice must not count it twice, so 1
        // is expected.
        ASSERT_EQ(del(&s, 1, {"b", "nosuch", "b"}, &removed), "");
        EXPECT_EQ(removed, 1u);
        ASSERT_EQ(del(&s, 7, {"a"}, &removed), "");
        EXPECT_EQ(removed, 0u);
        want = s.rules;
        EXPECT_EQ(read_file(state), empty_state) << "changes go to the journal only";
        EXPECT_TRUE(exists(s.journal_path));
    }
    std::vector<rule_record> expect = {rule(1, "a", "<tt:Changed/>"), rule(-2, "a", ""),
                                       rule(3, "\xc3\xa9t\xc3\xa9 [x]=\\n", " \n<!-- ; -->")};
    EXPECT_TRUE(same(want, expect)) << names(want);
    size_t replayed = 0;
    EXPECT_TRUE(same(reopen(state, &replayed), expect));
    // Five puts and the one delete that removed a rule make 6 records.
    EXPECT_EQ(replayed, 6u) << "the delete of nothing held wrote no record";
    EXPECT_FALSE(exists(state + ".journal")) << "the start folded the journal in";
    std::vector<rule_record> in_file;
    bool missing = false;
    EXPECT_EQ(load(state, &in_file, &missing), "");
    EXPECT_TRUE(same(in_file, expect)) << names(in_file);
    // Set to a wrong value again: with the journal gone, the second start has to write 0 itself.
    replayed = 9;
    EXPECT_TRUE(same(reopen(state, &replayed), expect));
    EXPECT_EQ(replayed, 0u);
}

// A damaged second record must vanish whole while the first stays. Each damaged journal starts
// with the intact bytes of the first record, so the only right answer is the first rule alone.
TEST(RuleStore, RecordCutShortOrGarbledIsDroppedNeverHalfApplied)
{
    temp_dir dir;
    std::string state = dir.file("rules.ini");
    const std::string one = journal_of(dir.file("one.ini"), {rule(1, "a")});
    const std::string two = journal_of(state, {rule(1, "a"), rule(1, "b", "<tt:Long>xxxx</tt:Long>")});
    // Shows that the first record has the same bytes in both journals. The offsets below depend on
    // it, as one.size() is taken as the place where the second record begins.
    ASSERT_EQ(two.compare(0, one.size(), one), 0);
    // The store leaves its changes in the journal, so this is still the state file of a provider
    // without rules.
    const std::string empty_state = read_file(state);
    const std::vector<rule_record> first = {rule(1, "a")};

    std::vector<std::string> damaged;
    // Starts one byte into the second record and stops one byte before its end. A cut at either
    // limit would leave a journal of whole records.
    for (size_t cut = one.size() + 1; cut < two.size(); cut++)
        damaged.push_back(two.substr(0, cut)); /* power cut mid-write */
    // Flips one bit at the start of the second record, at several places within it and in its last
    // byte. The length stays right, so only the record's content can give the damage away.
    for (size_t at : {one.size(), one.size() + 5, one.size() + 12, one.size() + 20, two.size() - 1}) {
        std::string garbled = two; /* a block written wrong */
        garbled[at] = char(garbled[at] ^ 0x40);
        damaged.push_back(garbled);
    }
    damaged.push_back(one + std::string(200, '\0')); /* the size grew, the data never came */
    for (const std::string &j : damaged) {
        // Written again for each journal, because reopen() folds the first rule into the state
        // file. From then on that rule would be found even if the journal were not read at all.
        write_file(state, empty_state);
        write_file(state + ".journal", j);
        EXPECT_TRUE(same(reopen(state), first)) << j.size() << " bytes";
    }

    /* After a dropped tail, what follows is kept: the next start sees it. */
    write_file(state, empty_state);
    // Three bytes short, so the record of "b" is incomplete and has to be dropped when the store
    // opens.
    write_file(state + ".journal", two.substr(0, two.size() - 3));
    {
        rule_store s;
        bool missing = false;
        ASSERT_EQ(open_rules(&s, state, &missing), "");
        ASSERT_EQ(put(&s, rule(1, "c")), "");
    }
    // If the remains of "b" were still in front of the record of "c", a replay that ends at the
    // first damaged record would never reach "c".
    EXPECT_TRUE(same(reopen(state), {rule(1, "a"), rule(1, "c")}));
}

TEST(RuleStore, JournalIsCompactedInTheBackground)
{
    temp_dir dir;
    std::string state = dir.file("rules.ini");
    std::vector<rule_record> want;
    {
        rule_store s;
        // Lowered before the store opens, so that 200 small changes are enough to cause
        // compactions.
        s.compact_bytes = 2048;
        bool missing = false;
        ASSERT_EQ(open_rules(&s, state, &missing), "");
        for (int i = 0; i < 200; i++) {
            // Names are unique, tokens go round 0, 1 and 2, and the parameters grow by one byte a
            // round, so records of many sizes pass through.
            ASSERT_EQ(put(&s, rule(i % 3, "r" + std::to_string(i), std::string(size_t(i), 'p'))), "");
            if (i % 4 == 3) {
                size_t removed = 0;
                // Removes the rule put in the round before: with i at 3 that is "r2" under token
                // 2. It is held each time, so exactly one goes.
                ASSERT_EQ(del(&s, (i - 1) % 3, {"r" + std::to_string(i - 1)}, &removed), "");
                ASSERT_EQ(removed, 1u);
            }
            /* The compactions run beside the changes; every tenth change
             * waits for the one running to end, when the journal holds no
             * more than its bound and the changes made meanwhile. */
            if (i % 10 == 9) {
                store_wait(&s);
                // The bound follows the state file once that is larger than 2048 bytes: at 5000
                // bytes the journal may have 2 * 5000 + 1024 = 11024.
                EXPECT_LE(s.journal_bytes, 2 * std::max<size_t>(2048, s.state_bytes) + 1024) << i;
            }
        }
        want = s.rules;
        // The last compaction may still be running, and the files can be judged only after it
        // ends.
        store_wait(&s);
        EXPECT_FALSE(exists(s.old_journal_path)) << "the old journal goes once folded in";
        std::vector<rule_record> in_file;
        EXPECT_EQ(load(state, &in_file, &missing), "");
        // Not all 150 rules need to be in the state file, as the latest changes may still be in
        // the journal alone.
        EXPECT_GT(in_file.size(), 100u) << "compactions wrote the state file";
        EXPECT_LT(read_file(s.journal_path).size(), 2 * std::max<size_t>(2048, s.state_bytes) + 1024);
    }
    // 200 puts less one delete in every fourth round, 50 in all.
    EXPECT_EQ(want.size(), 150u);
    EXPECT_TRUE(same(reopen(state), want));

    /* A compaction interrupted after its state file was written, or before:
     * the old journal replayed on either state file gives the same rules. */
    std::string log = journal_of(dir.file("log.ini"), {rule(1, "a"), rule(1, "b"), rule(1, "a", "<tt:New/>")});
    // The log adds "a" and "b" and then changes "a", which keeps its first place.
    std::vector<rule_record> final_rules = {rule(1, "a", "<tt:New/>"), rule(1, "b")};
    std::string tail = journal_of(dir.file("tail.ini"), {rule(2, "c")});
    for (bool state_written : {false, true}) {
        std::string st = dir.file(state_written ? "after.ini" : "before.ini");
        // Replaying the log over rules that already include it must change nothing in the end. "a"
        // goes back to its first parameters for a moment and the later record sets the new ones
        // again.
        ASSERT_EQ(save(st, state_written ? final_rules : std::vector<rule_record>{}), "");
        write_file(st + ".journal.old", log);
        write_file(st + ".journal", tail);
        std::vector<rule_record> expect = final_rules;
        // The current journal is newer than the old one and is replayed after it, so "c" comes
        // last.
        expect.push_back(rule(2, "c"));
        EXPECT_TRUE(same(reopen(st), expect)) << state_written << ": " << names(reopen(st));
        EXPECT_FALSE(exists(st + ".journal.old"));
    }
}

TEST(RuleStore, StateFileOfAnEarlierProviderIsReadInPlace)
{
    temp_dir dir;
    std::string state = dir.file("rules.ini");
    /* As providers without a journal wrote it. */
    write_file(state, "[SampleProvider]\nVersion=1\n\n[Rule 0]\nToken=3\nName=old one\nType=tt:LineDetector\n"
                      "Parameters=<tt:ElementItem Name=\"Segments\"/>\n\n[Rule 1]\nToken=-1\nName=two\n"
                      "Type=tt:CellMotionDetector\nParameters=\n");
    std::vector<rule_record> old = {
        rule_record{3, "old one", "tt:LineDetector", "<tt:ElementItem Name=\"Segments\"/>"},
        rule_record{-1, "two", "tt:CellMotionDetector", ""}};
    {
        rule_store s;
        // Both start with wrong values, so that the open has to set them.
        bool missing = true;
        size_t replayed = 9;
        ASSERT_EQ(open_rules(&s, state, &missing, &replayed), "");
        EXPECT_FALSE(missing);
        EXPECT_EQ(replayed, 0u);
        // No upgrade_v1 is set on this store, so rules of a version 1 file are taken over as they
        // stand.
        EXPECT_TRUE(same(s.rules, old)) << names(s.rules);
        ASSERT_EQ(put(&s, rule(3, "new")), "");
    }
    old.push_back(rule(3, "new"));
    EXPECT_TRUE(same(reopen(state), old));
    std::vector<rule_record> in_file;
    bool missing = false;
    // The state file alone now holds the new rule too, since the reopen above folded the journal
    // in.
    EXPECT_EQ(load(state, &in_file, &missing), "") << "the format is the one it was";
    EXPECT_TRUE(same(in_file, old));
}

/* Rules stored before motion regions were given in the video source's
 * pixels (a version 1 state file, "SPJ1" journal records) are brought to
 * the current form once, as they are read; what is written since is of the
 * current version and read as it is. */
TEST(RuleStore, RulesOfTheFirstVersionAreUpgradedOnce)
{
    temp_dir dir;
    std::string state = dir.file("rules.ini");
    write_file(state, "[SampleProvider]\nVersion=1\n\n[Rule 0]\nToken=0\nName=in state\n"
                      "Type=tt:MotionRegionDetector\nParameters=<tt:Point x=\"0\"/>\n");
    /* a journal of one version 1 put: a current record with the magic of
     * the first version (the checksum covers the payload only) */
    std::string v1_journal = journal_of(dir.file("scratch.ini"),
                                        {rule_record{0, "in journal", "tt:MotionRegionDetector", "<old/>"}});
    // Makes sure that the next line changes the version digit of the magic and not some other
    // byte, should the record's layout change.
    ASSERT_EQ(v1_journal.substr(0, 4), "SPJ2");
    v1_journal[3] = '1';
    write_file(state + ".journal", v1_journal);

    // Wraps the parameters, so a second upgrade would show as one wrapper inside another.
    auto upgrade = [](rule_record *r) {
        r->parameters = "<upgraded>" + r->parameters + "</upgraded>";
    };
    const std::vector<rule_record> upgraded = {
        rule_record{0, "in state", "tt:MotionRegionDetector", "<upgraded><tt:Point x=\"0\"/></upgraded>"},
        rule_record{0, "in journal", "tt:MotionRegionDetector", "<upgraded><old/></upgraded>"}};
    {
        rule_store s;
        // Has to be set before the store is opened, because the rules are upgraded while they are
        // read.
        s.upgrade_v1 = upgrade;
        bool missing = true;
        ASSERT_EQ(open_rules(&s, state, &missing), "");
        EXPECT_TRUE(same(s.rules, upgraded)) << names(s.rules);
        // A record written now carries the current version, so the next start must leave "<new/>"
        // unwrapped although the hook is set.
        ASSERT_EQ(put(&s, rule_record{0, "new", "tt:MotionRegionDetector", "<new/>"}), "");
    }
    std::vector<rule_record> want = upgraded;
    want.push_back(rule_record{0, "new", "tt:MotionRegionDetector", "<new/>"});
    rule_store again;
    again.upgrade_v1 = upgrade;
    bool missing = true;
    ASSERT_EQ(open_rules(&again, state, &missing), "");
    EXPECT_TRUE(same(again.rules, want)) << "nothing upgraded twice: " << names(again.rules);
    // The version in the folded state file is what keeps later starts from upgrading its rules
    // again.
    EXPECT_NE(read_file(state).find("Version=2"), std::string::npos);
}

// Uses the process limit on file size to make a write stop part way, then checks that file and
// memory are as before and that the store can still be used.
TEST(RuleStore, FailedAppendIsCutOffAndRefused)
{
    temp_dir dir;
    std::string state = dir.file("rules.ini");
    rule_store s;
    bool missing = false;
    ASSERT_EQ(open_rules(&s, state, &missing), "");
    ASSERT_EQ(put(&s, rule(1, "a")), "");
    const std::string journal = read_file(s.journal_path);
    /* Writes past a few more bytes fail (EFBIG): the record is half written. */
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write fails
    // with EFBIG and the store gets to handle it.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit low = saved;
    // Leaves room for 40 bytes more, while the record carries 300 bytes of parameters, so it
    // cannot fit. Only the soft limit is lowered, which lets the process raise it again.
    low.rlim_cur = journal.size() + 40;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    std::string refused = put(&s, rule(1, "b", std::string(300, 'x')));
    std::string after = read_file(s.journal_path);
    // Limit and handler are put back before the first expectation, so that no failure can leave
    // them in force for other tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_NE(refused.find("journal"), std::string::npos) << refused;
    EXPECT_EQ(after, journal) << "the part written is cut off again";
    // The rule refused must not be held in memory either, or it would be served until the next
    // start and then be gone.
    EXPECT_TRUE(same(s.rules, {rule(1, "a")}));
    size_t removed = 0;
    ASSERT_EQ(del(&s, 1, {"a"}, &removed), "");
    EXPECT_EQ(removed, 1u);
    ASSERT_EQ(put(&s, rule(1, "c")), "");
    // The reopen folds the journal that s still has open, so s must not be changed after this
    // point.
    EXPECT_TRUE(same(reopen(state), {rule(1, "c")})) << names(reopen(state));
}

/* The store finds its rules without a walk over them: after every kind of
 * change, and after a start that replays the journal, it finds exactly the
 * rules held, where they are, in the order they were added. */
TEST(RuleStore, FindsItsRulesAfterEveryChange)
{
    temp_dir dir;
    std::string state = dir.file("rules.ini");
    // The pairs to look up. 1 with an empty name is never added, and the others are absent at
    // times, so lookups that must fail are tried as well.
    const std::vector<std::pair<int, std::string>> universe = {{1, "a"},  {1, "b"}, {2, "a"}, {1, "c"},
                                                               {-3, "d"}, {1, ""},  {2, "b"}};
    // Finds the expected index by a plain walk over the rules, -1 if there is none, and compares
    // store_find() with it.
    auto check = [&](const rule_store &s, const std::string &when) {
        for (const auto &k : universe) {
            int want = -1;
            for (size_t i = 0; i < s.rules.size(); i++)
                if (s.rules[i].token == k.first && s.rules[i].name == k.second)
                    want = int(i);
            EXPECT_EQ(store_find(&s, k.first, k.second), want)
                << when << ": " << k.first << ":" << k.second << " in " << names(s.rules);
        }
    };
    rule_store s;
    bool missing = false;
    ASSERT_EQ(open_rules(&s, state, &missing), "");
    check(s, "empty");
    size_t removed = 0;
    // Each entry is a sign, a token, a colon and a name: "+-3:d" puts "d" under token -3 and
    // "--3:d" deletes it. The second "-2:a" deletes a rule that is already gone.
    const char *ops[] = {"+1:a", "+1:b", "+2:a", "+1:c", "-1:b", "+1:b", "+-3:d", "-1:a",
                         "+2:a", "-2:a", "-2:a", "+2:b", "-1:c", "+1:a", "--3:d", "+1:c"};
    std::vector<rule_record> expect;
    int n = 0;
    for (const char *op : ops) {
        std::string text = op + 1;
        size_t colon = text.rfind(':');
        int token = std::stoi(text.substr(0, colon));
        std::string name = text.substr(colon + 1);
        if (op[0] == '+') {
            // The number makes the parameters of each put differ, so a put that failed to replace
            // the held rule would show.
            rule_record r = rule(token, name, "<tt:V" + std::to_string(n++) + "/>");
            ASSERT_EQ(put(&s, r), "");
            // The expected list is kept by the simplest means: replace in place if held, else
            // append.
            auto it = std::find_if(expect.begin(), expect.end(), [&](const rule_record &e) {
                return e.token == token && e.name == name;
            });
            if (it != expect.end())
                *it = r;
            else
                expect.push_back(r);
        } else {
            ASSERT_EQ(del(&s, token, {name}, &removed), "");
            expect.erase(std::remove_if(expect.begin(), expect.end(),
                                        [&](const rule_record &e) {
                                            return e.token == token && e.name == name;
                                        }),
                         expect.end());
        }
        EXPECT_TRUE(same(s.rules, expect)) << op << ": " << names(s.rules);
        // Looks up all pairs after each change, since a delete moves the rules behind it and their
        // indexes have to follow.
        check(s, op);
    }
    rule_store again;
    ASSERT_EQ(open_rules(&again, state, &missing), "");
    EXPECT_TRUE(same(again.rules, expect)) << names(again.rules);
    check(again, "after a start");
    // The rules are now 1:b, 2:b, 1:a and 1:c. Deleting the first and third in one call moves 2:b
    // from index 1 to 0 and 1:c from 3 to 1.
    ASSERT_EQ(del(&again, 1, {"b", "a"}, &removed), "");
    EXPECT_EQ(removed, 2u);
    check(again, "two deleted at once");
}

} // namespace
