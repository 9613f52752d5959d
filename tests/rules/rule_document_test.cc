// The rule document: one rule inside the operation's root element.
#include "rules_test_util.h"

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

TEST_F(RuleDocumentTest, DocumentWithoutParametersElementHasNoParametersText)
{
    rule_context ctx(rule_document_context_new());
    tt__Config rule = make_rule("r", LINE, nullptr);
    gchar_ptr doc(rule_document_build(ctx.get(), &rule, "CreateRules"));
    ASSERT_NE(nullptr, doc);
    EXPECT_EQ(nullptr, rule_document_parameters(doc.get())) << doc.get();
}

} // namespace
