/* Module-side lookups under cache_mutex on several threads while providers
 * come and go and the library changes both tables. Meant to be run under
 * ThreadSanitizer as well (-DSANITIZE=thread). */
#include "library_fixture.h"

#include <atomic>
#include <thread>

using namespace harness;

namespace {

// Four reader threads look up and change the module's tables while the main thread starts and
// stops providers, so both sides contend for the same lock. A seed provider first writes five
// rules to a state file, which the provider started in each round reuses. The main thread waits on
// has_type and cached until the library has taken in each change, and only then goes on. The
// readers run until done is set and are joined before the count is checked.
TEST_F(LibraryTest, ModuleLookupsAndLibraryChangesShareTheLock)
{
    temp_dir states;
    {
        // The rules are numbered 0 to 4, so the last one is later awaited as "r_4".
        sample_provider seed;
        ASSERT_TRUE(seed.start(bus, conn, "Sample", states.file("s.ini")));
        for (int i = 0; i < 5; i++)
            ASSERT_TRUE(send_rule(conn, "Sample", "CreateRule", i,
                                  rule_doc("CreateRules", "r", "tt:LineDetector", kSegments)));
        seed.stop();
    }
    start_library();

    std::atomic<bool> done{false};
    std::atomic<long> lookups{0};
    auto reader = [&](int id) {
        while (!done) {
            // Held to the end of each turn, because p and r point into tables that the library may
            // change once the lock is free.
            module_lock l;
            if (rule_provider *p = get_rule_provider("tt:LineDetector")) {
                EXPECT_NE(strlen(p->description), 0u);
            }
            size_t bytes = 0;
            get_foreach_provider(
                [](gpointer key, gpointer value, gpointer n) {
                    auto *p = static_cast<rule_provider *>(value);
                    *static_cast<size_t *>(n) += strlen(static_cast<char *>(key)) + strlen(p->description) +
                                                 (p->options ? strlen(p->options) : 0);
                },
                &bytes);
            if (auto *r = static_cast<ruleconfig *>(g_hash_table_lookup(rule_hash, "r_1"))) {
                EXPECT_STREQ(r->name, "r");
            }
            /* the module's own writes, as CreateRules and DeleteRules make them */
            std::string key = "m" + std::to_string(id) + "_1";
            // Each reader toggles a key of its own, such as "m0_1": one turn adds it and the next
            // removes it.
            if (!cache_contains_rule(key.c_str()))
                add_ruleconfig_to_cache(g_strdup(key.c_str()), make_rule(1, key.c_str(), "tt:Other", ""));
            else
                g_hash_table_remove(rule_hash, key.c_str());
            lookups++;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; i++)
        readers.emplace_back(reader, i);

    for (int round = 0; round < 4; round++) {
        sample_provider a, b;
        ASSERT_TRUE(a.start(bus, conn, "Sample", states.file("s.ini"), {"--types", "tt:LineDetector"}));
        ASSERT_TRUE(b.start(bus, conn, "Fields", states.file("f.ini"), {"--types", "tt:FieldDetector"}));
        EXPECT_TRUE(wait_for([] {
            return has_type("tt:LineDetector") && has_type("tt:FieldDetector");
        }));
        EXPECT_TRUE(wait_for([] {
            return cached("r_4").has_value();
        }));
        a.stop();
        // SIGKILL cannot be caught, so b gets no chance to sign off, unlike a.
        b.proc.signal(SIGKILL);
        b.proc.wait();
        EXPECT_TRUE(wait_for([] {
            return !has_type("tt:LineDetector") && !has_type("tt:FieldDetector");
        }));
    }
    done = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_GT(lookups.load(), 0);
}

} // namespace
