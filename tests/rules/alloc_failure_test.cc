// Every allocation a rule operation makes fails in turn: malloc and strdup
// (the records the cache takes) and soap_malloc and soap_strdup (request
// memory), through link-time wrappers (-Wl,--wrap, see CMakeLists.txt) that
// fail only on the test's own thread and only while armed. g_malloc aborts
// by design and is left alone. Each operation must then end without a
// crash or a leak (LeakSanitizer under ASan), with a fault or a success
// that matches what the cache and the provider hold.
#include "rules_test_util.h"

#include <set>

#if defined(__SANITIZE_ADDRESS__)
// Runs each rule operation once to count its allocations, then once more per allocation with that
// one failing, and checks that the outcome is consistent. A test supplies a setup that fills the
// fakes, a prepare step that builds the request, and a check that compares the result with the
// cache and the logged provider calls. The wrappers ask fail_now whether to fail, and it works
// from three thread-local variables that each run sets just before the call. Arming must cover
// only the call itself, or the test's own allocations would be counted too.
extern "C" int __lsan_do_recoverable_leak_check(void);
#endif

namespace {

thread_local bool armed = false;
// Numbering starts at 1, so a `fail_at` of 0 or -1 matches no allocation.
thread_local long seen = 0;
thread_local long fail_at = -1;

// Fails one allocation per run, because `seen` passes `fail_at` once. With `fail_at` 3, the first
// two succeed, the third fails and the fourth succeeds again, so the operation's cleanup can still
// allocate.
bool fail_now()
{
    if (!armed)
        return false;
    return ++seen == fail_at;
}

} // namespace

extern "C" {
// With --wrap, the linker sends calls of malloc to __wrap_malloc and resolves __real_malloc to the
// real function. The wrappers must call the __real_ names, or they would call themselves without
// end.
void *__real_malloc(size_t size);
char *__real_strdup(const char *text);
void *__real_soap_malloc(struct soap *soap, size_t size);
char *__real_soap_strdup(struct soap *soap, const char *text);

void *__wrap_malloc(size_t size)
{
    return fail_now() ? nullptr : __real_malloc(size);
}

char *__wrap_strdup(const char *text)
{
    return fail_now() ? nullptr : __real_strdup(text);
}

// As the toolkit does when memory runs out: the context records it.
void *__wrap_soap_malloc(struct soap *soap, size_t size)
{
    if (fail_now()) {
        soap->error = SOAP_EOM;
        return nullptr;
    }
    return __real_soap_malloc(soap, size);
}

char *__wrap_soap_strdup(struct soap *soap, const char *text)
{
    // A null text is tested first, so it is passed on without being counted or failed.
    if (text && fail_now()) {
        soap->error = SOAP_EOM;
        return nullptr;
    }
    return __real_soap_strdup(soap, text);
}
}

namespace {

using namespace rules_test;

// The names cached under a token, with their type and parameters.
std::map<std::string, std::pair<std::string, std::string>> cache_of(int token)
{
    std::map<std::string, std::pair<std::string, std::string>> out;
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, rule_hash);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        auto *r = static_cast<const ruleconfig *>(value);
        // Rules of other configurations are left out, and a null type or parameters reads as an
        // empty text. The walk takes no lock, so use it only after the operation has returned.
        if (r->token == token)
            out[r->name] = {r->type ? r->type : "", r->parameters ? r->parameters : ""};
    }
    return out;
}

// The names of the rules in the documents of the calls named `call`.
std::set<std::string> names_sent(const char *call)
{
    std::set<std::string> names;
    for (const auto &c : fakes::calls_named(call)) {
        std::string doc = c.text(2);
        // Skips the six characters of `Name="` and reads up to the next quote, so `Name="r1"`
        // gives r1. The first Name attribute in the document has to be the rule's own.
        size_t at = doc.find("Name=\"") + 6;
        names.insert(doc.substr(at, doc.find('"', at) - at));
    }
    return names;
}

// A failed request allocation may show only as an error on the context, so that counts as a fault
// as well as the two logged fault calls.
bool fault_raised(struct soap *soap)
{
    return !fakes::calls_named("soap_fault_analytics_service").empty() ||
           !fakes::calls_named("soap_fault_generic").empty() || soap->error != SOAP_OK;
}

using alloc_call = std::function<int()>;

// Builds a CreateRules or ModifyRules request, then calls the operation.
template <class Req, class Resp>
std::function<alloc_call(struct soap *)> rules_call(int (*op)(struct soap *, Req *, Resp *), const char *token,
                                                    std::vector<rule_spec> rules)
{
    // Two stages keep the request out of the count: the outer lambda builds it while nothing
    // fails, and the inner one only makes the call. Both capture by value because they run after
    // rules_call has returned. For `token` that copies just the pointer, so the text must outlive
    // the test's runs.
    return [=](struct soap *soap) -> alloc_call {
        Req *req = rules_request<Req>(soap, token, rules);
        return [=] {
            Resp response{};
            return op(soap, req, &response);
        };
    };
}

// Holds the loop over failing allocations and a provider setup that several tests share.
class AllocFailureTest : public fakes::Test {
protected:
    // prepare(soap) builds the request (nothing fails yet) and returns the
    // operation's call; check(result, soap) judges what it left.
    void each_allocation_fails(const std::function<void()> &setup,
                               const std::function<alloc_call(struct soap *)> &prepare,
                               const std::function<void(int, struct soap *)> &check)
    {
#if defined(__SANITIZE_ADDRESS__)
        // Leaks that exist already would be reported again at the end and blamed on this
        // operation, so the final check counts only if none are found here. The recoverable
        // variant returns a result instead of ending the process.
        bool leaks_before = __lsan_do_recoverable_leak_check() != 0;
#endif
        // Runs the operation with allocation `failing` failing (0: none);
        // returns how many allocations it made.
        auto run = [&](long failing) {
            // Each run starts from the same state, so allocation number i is reached along the
            // same path as in the counting run.
            fakes::reset();
            setup();
            fakes::Request req;
            alloc_call call = prepare(req.soap);
            armed = true;
            seen = 0;
            fail_at = failing;
            int result = call();
            // Disarmed before any check, so the allocations of the checks neither fail nor change
            // `seen`, which is returned below.
            armed = false;
            // The counting run has to succeed, otherwise the total would not cover the operation's
            // full path.
            if (failing == 0) {
                EXPECT_EQ(SOAP_OK, result) << "nothing failing";
            }
            EXPECT_TRUE(result == SOAP_OK || result == SOAP_FAULT) << result;
            if (result == SOAP_FAULT) {
                EXPECT_TRUE(fault_raised(req.soap));
            }
            check(result, req.soap);
            EXPECT_FALSE(fakes::cache_mutex_held());
            return seen;
        };
        // The total comes from the run in which nothing fails, since a run that fails early may
        // make fewer allocations. With a total of 5, runs 1 to 5 follow.
        long total = run(0);
        for (long i = 1; i <= total; i++) {
            SCOPED_TRACE("allocation " + std::to_string(i) + " of " + std::to_string(total) + " fails");
            run(i);
        }
        RecordProperty("allocations", int(total));
#if defined(__SANITIZE_ADDRESS__)
        if (!leaks_before) {
            EXPECT_EQ(0, __lsan_do_recoverable_leak_check()) << "leaks (reported above)";
        }
#endif
    }

    // With two providers, an allocation can fail after the first one has been dealt with, which is
    // where partial results arise.
    void two_providers()
    {
        fakes::set_conf_tokens({"0"});
        fakes::add_provider(LINE, "<tt:RuleDescription Name=\"tt:LineDetector\"/>",
                            "<tt:IntRange><tt:Min>2</tt:Min></tt:IntRange>", "Segments", "tt:IntRange");
        fakes::add_provider(FIELD, "<tt:RuleDescription Name=\"tt:FieldDetector\"/>",
                            "<tt:IntRange><tt:Min>3</tt:Min></tt:IntRange>", "Field", "tt:IntRange", ":1.9");
    }
};

TEST_F(AllocFailureTest, CreateRules)
{
    each_allocation_fails(
        [&] {
            two_providers();
        },
        rules_call(__tan1__CreateRules, "0", {{"r1", LINE, SEGMENTS}, {"r2", FIELD, FIELD3}}),
        [](int result, struct soap *) {
            // What the providers hold (created and not taken back) is what
            // the cache holds.
            std::set<std::string> held = names_sent("wsanalytics_dbus_create_rules"), cached;
            // The names in a delete call start at argument 2, after the provider and the token. If
            // r2 was sent but could not be cached, it must also be deleted, which leaves {r1} on
            // both sides.
            for (const auto &c : fakes::calls_named("wsanalytics_dbus_delete_rules"))
                for (size_t i = 2; i < c.args.size(); i++)
                    held.erase(c.text(i));
            for (const auto &r : cache_of(0))
                cached.insert(r.first);
            EXPECT_EQ(held, cached);
            // Success requires both rules, while a fault may leave fewer as long as both sides
            // agree.
            if (result == SOAP_OK) {
                EXPECT_EQ((std::set<std::string>{"r1", "r2"}), cached);
            }
            for (const auto &r : cache_of(0)) {
                EXPECT_EQ(r.first == "r1" ? SEGMENTS : FIELD3, r.second.second);
            }
        });
}

TEST_F(AllocFailureTest, ModifyRules)
{
    each_allocation_fails(
        [&] {
            two_providers();
            fakes::add_provider("tt:CellMotionDetector", "<tt:RuleDescription Name=\"tt:CellMotionDetector\"/>");
            fakes::add_cached_rule("r1_0", 0, "r1", LINE, "old1");
            // This rule starts with another type than the request gives it, so its type and
            // parameters must change together or not at all.
            fakes::add_cached_rule("r2_0", 0, "r2", "tt:CellMotionDetector", "old2");
            fakes::clear_calls();
        },
        // r2 also changes its type, within its provider application.
        rules_call(__tan1__ModifyRules, "0", {{"r1", LINE, SEGMENTS}, {"r2", LINE, SEGMENTS}}),
        [](int result, struct soap *) {
            std::set<std::string> changed = names_sent("wsanalytics_dbus_modify_rules");
            auto cache = cache_of(0);
            // Stops here if a rule is gone, because `cache["r1"]` below would otherwise insert an
            // empty entry.
            ASSERT_EQ(2u, cache.size());
            // What was sent decides what the cache must show. If only r1 was sent, r1 has SEGMENTS
            // while r2 keeps "old2" and its old type.
            EXPECT_EQ(changed.count("r1") ? SEGMENTS : "old1", cache["r1"].second);
            EXPECT_EQ(changed.count("r2") ? SEGMENTS : "old2", cache["r2"].second);
            EXPECT_EQ(changed.count("r2") ? LINE : "tt:CellMotionDetector", cache["r2"].first);
            if (result == SOAP_OK) {
                EXPECT_EQ((std::set<std::string>{"r1", "r2"}), changed);
            }
        });
}

TEST_F(AllocFailureTest, DeleteRules)
{
    each_allocation_fails(
        [&] {
            two_providers();
            fakes::add_cached_rule("a_0", 0, "a", LINE, SEGMENTS);
            fakes::add_cached_rule("b_0", 0, "b", FIELD, FIELD3);
            fakes::clear_calls();
        },
        [](struct soap *soap) -> alloc_call {
            auto *req = delete_request(soap, "0", {"a", "b"});
            return [soap, req] {
                _tan__DeleteRulesResponse response{};
                return __tan1__DeleteRules(soap, req, &response);
            };
        },
        [](int result, struct soap *) {
            std::set<std::string> deleted, cached;
            for (const auto &c : fakes::calls_named("wsanalytics_dbus_delete_rules"))
                for (size_t i = 2; i < c.args.size(); i++)
                    deleted.insert(c.text(i));
            for (const auto &r : cache_of(0)) {
                cached.insert(r.first);
                // No rule may be both deleted at the provider and still cached.
                EXPECT_EQ(0u, deleted.count(r.first)) << r.first;
            }
            // Together with the check above, this puts each rule on exactly one side. After a
            // fault that follows the first deletion, one name is deleted and one cached. A rule
            // dropped from the cache without a delete call would make the sum 1.
            EXPECT_EQ(2u, deleted.size() + cached.size());
            if (result == SOAP_OK) {
                EXPECT_TRUE(cached.empty());
            }
        });
}

TEST_F(AllocFailureTest, GetRules)
{
    each_allocation_fails(
        [&] {
            fakes::add_cached_rule("a_0", 0, "a", LINE, SEGMENTS);
            fakes::add_cached_rule("b_0", 0, "b", FIELD, FIELD3);
            // Belongs to configuration 1, so the answer for token "0" must hold two rules, not
            // three.
            fakes::add_cached_rule("c_1", 1, "c", FIELD, FIELD3);
        },
        [](struct soap *soap) -> alloc_call {
            auto *req = static_cast<_tan__GetRules *>(xsoap_malloc0(soap, sizeof(_tan__GetRules)));
            req->ConfigurationToken = xsoap_strdup(soap, "0");
            auto *response =
                static_cast<_tan__GetRulesResponse *>(xsoap_malloc0(soap, sizeof(_tan__GetRulesResponse)));
            return [soap, req, response] {
                int result = __tan1__GetRules(soap, req, response);
                // Judged inside the call because `check` receives only the result and the context,
                // not the response.
                if (result == SOAP_OK) {
                    // A success is the whole answer.
                    EXPECT_EQ(2, response->__sizeRule);
                    for (int i = 0; i < response->__sizeRule; i++) {
                        EXPECT_TRUE(response->Rule[i].Name && response->Rule[i].Type &&
                                    response->Rule[i].Parameters);
                    }
                }
                return result;
            };
        },
        [](int, struct soap *) {
            // Reading must leave both rules cached, whichever allocation failed.
            EXPECT_EQ(2u, cache_of(0).size());
        });
}

TEST_F(AllocFailureTest, GetSupportedRules)
{
    each_allocation_fails(
        [&] {
            two_providers();
        },
        [](struct soap *soap) -> alloc_call {
            auto *req =
                static_cast<_tan__GetSupportedRules *>(xsoap_malloc0(soap, sizeof(_tan__GetSupportedRules)));
            req->ConfigurationToken = xsoap_strdup(soap, "0");
            auto *response = static_cast<_tan__GetSupportedRulesResponse *>(
                xsoap_malloc0(soap, sizeof(_tan__GetSupportedRulesResponse)));
            return [soap, req, response] {
                int result = __tan1__GetSupportedRules(soap, req, response);
                if (result == SOAP_OK) {
                    // Two providers are registered, so a success without a record would hide a
                    // failed allocation.
                    EXPECT_NE(nullptr, response->SupportedRules);
                    if (response->SupportedRules) {
                        EXPECT_EQ(2, response->SupportedRules->__sizeRuleDescription);
                        // A description that could not be copied must turn the result into a
                        // fault, not leave a null entry in a list of the right size.
                        for (int i = 0; i < response->SupportedRules->__sizeRuleDescription; i++) {
                            EXPECT_NE(nullptr, response->SupportedRules->__RuleDescription[i]);
                        }
                    }
                }
                return result;
            };
        },
        [](int, struct soap *) {});
}

TEST_F(AllocFailureTest, GetRuleOptions)
{
    // A null type leaves RuleType unset in the request, which asks for the options of both
    // providers, so the expected count is 2 instead of 1.
    for (const char *rule_type : {LINE, static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(rule_type ? rule_type : "every rule type");
        each_allocation_fails(
            [&] {
                two_providers();
            },
            [rule_type](struct soap *soap) -> alloc_call {
                auto *req =
                    static_cast<_tan__GetRuleOptions *>(xsoap_malloc0(soap, sizeof(_tan__GetRuleOptions)));
                req->ConfigurationToken = xsoap_strdup(soap, "0");
                req->RuleType = rule_type ? xsoap_strdup(soap, rule_type) : nullptr;
                auto *response = static_cast<_tan__GetRuleOptionsResponse *>(
                    xsoap_malloc0(soap, sizeof(_tan__GetRuleOptionsResponse)));
                return [soap, req, response, rule_type] {
                    int result = __tan1__GetRuleOptions(soap, req, response);
                    if (result == SOAP_OK) {
                        EXPECT_EQ(rule_type ? 1 : 2, response->__sizeRuleOptions);
                        for (int i = 0; i < response->__sizeRuleOptions; i++) {
                            const tan__ConfigOptions &o = response->RuleOptions[i];
                            // A success needs every one of these pointers in each record, so a
                            // half-filled record doesn't pass.
                            EXPECT_TRUE(o.RuleType && o.Name && o.Type && o.__any.name);
                        }
                    }
                    return result;
                };
            },
            [](int, struct soap *) {});
    }
}

} // namespace
