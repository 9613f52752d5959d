// The rule document: one rule inside the operation's root element.
#include "rules_test_util.h"

#include "cache_lock.h"

#include <string>

namespace {

using namespace rules_test;

class RuleDocumentTest : public fakes::Test {};

TEST_F(RuleDocumentTest, OneDocumentPerRuleThroughOneContext)
{
    rule_context ctx(rule_document_context_new());
    ASSERT_NE(nullptr, ctx);
    const rule_spec rules[] = {{"r1", LINE, SEGMENTS}, {"r&2", FIELD, FIELD3}, {"r3", LINE, ""}};
    for (const char *root : {"CreateRules", "ModifyRules"}) {
        for (const rule_spec &r : rules) {
            SCOPED_TRACE(std::string(root) + " " + r.name);
            tt__Config rule = make_rule(r.name, r.type, r.parameters);
            gchar_ptr doc(rule_document_build(ctx.get(), &rule, root));
            ASSERT_NE(nullptr, doc);
            expect_rule_document(doc.get(), root, r.name, r.type);
            EXPECT_EQ(r.parameters, document_parameters(doc.get()));
            gchar_ptr params(rule_document_parameters(doc.get()));
            ASSERT_NE(nullptr, params);
            EXPECT_STREQ(r.parameters, params.get());
        }
    }
}

TEST_F(RuleDocumentTest, RuleThatDoesNotSerializeHasNoDocumentAndIsLogged)
{
    fakes::LogCapture log;
    failing_serializer failing({"bad"});
    rule_context ctx(rule_document_context_new());
    tt__Config bad = make_rule("bad", LINE, "");
    EXPECT_EQ(nullptr, rule_document_build(ctx.get(), &bad, "CreateRules"));
    auto entries = log.entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_FALSE(entries[0].has_domain);
    EXPECT_EQ(G_LOG_LEVEL_WARNING, entries[0].level & G_LOG_LEVEL_MASK);
    EXPECT_EQ("Failed to serialize rule bad\n", entries[0].message);
    // The capture ended: the next rule gets a document of its own.
    tt__Config good = make_rule("good", LINE, "");
    gchar_ptr doc(rule_document_build(ctx.get(), &good, "CreateRules"));
    ASSERT_NE(nullptr, doc);
    expect_rule_document(doc.get(), "CreateRules", "good", LINE);
}

// A put that writes the rule and then reports a failure: the context is left
// with output and an error, as a serializer failing part way leaves it.
int put_then_fail(struct soap *soap, const struct tt__Config *rule, const char *tag, const char *type)
{
    soap_put_tt__Config(soap, rule, tag, type);
    return soap->error = SOAP_EOM;
}

TEST_F(RuleDocumentTest, KeptContextGivesEveryRequestTheDocumentsOfAFreshOne)
{
    cache_lock lock;
    const rule_spec rules[] = {
        {"r1", LINE, SEGMENTS}, {"r\xc3\xa9-\xe2\x82\xac", FIELD, FIELD3}, {"r&3", LINE, ""}};
    for (int request = 0; request < 4; request++) {
        struct soap *kept = rule_document_context_kept();
        ASSERT_NE(nullptr, kept);
        if (request == 1) {
            // This request's rule fails part way; the next request is not
            // affected by what it left.
            fakes::LogCapture log;
            rule_document_put = put_then_fail;
            tt__Config rule = make_rule("half", LINE, SEGMENTS);
            gchar_ptr none(rule_document_build(kept, &rule, "CreateRules"));
            rule_document_put = soap_put_tt__Config;
            EXPECT_EQ(nullptr, none);
            continue;
        }
        // As a context made for this request alone would give them.
        rule_context fresh(rule_document_context_new());
        for (const rule_spec &r : rules) {
            SCOPED_TRACE("request " + std::to_string(request) + " " + r.name);
            const char *root = request == 2 ? "ModifyRules" : "CreateRules";
            tt__Config rule = make_rule(r.name, r.type, r.parameters);
            gchar_ptr want(rule_document_build(fresh.get(), &rule, root));
            gchar_ptr got(rule_document_build(kept, &rule, root));
            ASSERT_NE(nullptr, want);
            ASSERT_NE(nullptr, got);
            EXPECT_STREQ(want.get(), got.get());
            expect_rule_document(got.get(), root, r.name, r.type);
        }
    }
}

TEST_F(RuleDocumentTest, DocumentWithoutParametersElementHasNoParametersText)
{
    rule_context ctx(rule_document_context_new());
    tt__Config rule = make_rule("r", LINE, nullptr);
    gchar_ptr doc(rule_document_build(ctx.get(), &rule, "CreateRules"));
    ASSERT_NE(nullptr, doc);
    EXPECT_EQ(nullptr, rule_document_parameters(doc.get())) << doc.get();
}

} // namespace
