// The request prologue of all thirteen operations, and the namespace table.
#include "fakes.h"
#include "namespace_rows.h"

#include "tan_service.h"

#include <climits>
#include <cstring>

namespace {

// Calls one operation with zero-filled request and response records from
// the context (the configuration token "0" where the request has one).
// Reports the response record so the test can check it stayed untouched.
struct outcome {
    int result;
    // This points at the live record, not at a copy of it, so read it only while the request whose
    // context allocated it still exists.
    const void *response;
    size_t size;
};

// Chosen for request types that have a ConfigurationToken: the return type names that member, so
// for other types substitution fails and this overload drops out. Where both overloads fit, the
// literal 0 that invoke passes is already an int and beats the conversion to long.
template <class T>
auto set_token(T *request, int) -> decltype(request->ConfigurationToken = nullptr, void())
{
    // The cast only satisfies the member's type; the literal must never be written to. SetUp
    // registers the same token "0", so the request names a configuration the fakes know.
    request->ConfigurationToken = const_cast<char *>("0");
}
// Does nothing, for requests without the member. It wins only when the overload above has dropped
// out, because 0 must be converted to long.
template <class T>
void set_token(T *, long)
{
}

// The operation is a template argument rather than a parameter, so each instantiation has the same
// signature, outcome(struct soap *), and fits the call pointer of tested_operation whatever its
// record types are.
template <class Req, class Resp, int (*Operation)(struct soap *, Req *, Resp *)>
outcome invoke(struct soap *soap)
{
    auto *request = static_cast<Req *>(xsoap_malloc0(soap, sizeof(Req)));
    // The record has to start as zero bytes, or all_zero could not tell later whether the
    // operation wrote to it.
    auto *response = static_cast<Resp *>(xsoap_malloc0(soap, sizeof(Resp)));
    set_token(request, 0);
    // The operation runs while this list is built. Because the pointer is stored and not the
    // contents, the caller sees whatever was written.
    return {Operation(soap, request, response), response, sizeof(Resp)};
}

struct tested_operation {
    // Must equal the text the operation passes to the access check as argument 1; it also labels
    // failures.
    const char *access_name;
    outcome (*call)(struct soap *);
    // Selects what is expected once access is given: MODULE ends in a not-supported fault,
    // CAPABILITIES succeeds with no further recorded call, and the result of a RULE operation is
    // left open.
    enum { RULE, CAPABILITIES, MODULE } kind;
};

// Both Prologue tests loop over this table, so a row added here is run with access refused and
// with access given. Its kind must match how the operation behaves after the access check.
const tested_operation operations[] = {
    {"tan:CreateRules", invoke<_tan__CreateRules, _tan__CreateRulesResponse, __tan1__CreateRules>,
     tested_operation::RULE},
    {"tan:ModifyRules", invoke<_tan__ModifyRules, _tan__ModifyRulesResponse, __tan1__ModifyRules>,
     tested_operation::RULE},
    {"tan:DeleteRules", invoke<_tan__DeleteRules, _tan__DeleteRulesResponse, __tan1__DeleteRules>,
     tested_operation::RULE},
    {"tan:GetRules", invoke<_tan__GetRules, _tan__GetRulesResponse, __tan1__GetRules>, tested_operation::RULE},
    {"tan:GetSupportedRules",
     invoke<_tan__GetSupportedRules, _tan__GetSupportedRulesResponse, __tan1__GetSupportedRules>,
     tested_operation::RULE},
    {"tan:GetRuleOptions", invoke<_tan__GetRuleOptions, _tan__GetRuleOptionsResponse, __tan1__GetRuleOptions>,
     tested_operation::RULE},
    {"tan:GetServiceCapabilities",
     invoke<_tan__GetServiceCapabilities, _tan__GetServiceCapabilitiesResponse, __tan2__GetServiceCapabilities>,
     tested_operation::CAPABILITIES},
    {"tan:GetSupportedAnalyticsModules",
     invoke<_tan__GetSupportedAnalyticsModules, _tan__GetSupportedAnalyticsModulesResponse,
            __tan2__GetSupportedAnalyticsModules>,
     tested_operation::MODULE},
    {"tan:CreateAnalyticsModules",
     invoke<_tan__CreateAnalyticsModules, _tan__CreateAnalyticsModulesResponse, __tan2__CreateAnalyticsModules>,
     tested_operation::MODULE},
    {"tan:DeleteAnalyticsModules",
     invoke<_tan__DeleteAnalyticsModules, _tan__DeleteAnalyticsModulesResponse, __tan2__DeleteAnalyticsModules>,
     tested_operation::MODULE},
    {"tan:GetAnalyticsModules",
     invoke<_tan__GetAnalyticsModules, _tan__GetAnalyticsModulesResponse, __tan2__GetAnalyticsModules>,
     tested_operation::MODULE},
    {"tan:ModifyAnalyticsModules",
     invoke<_tan__ModifyAnalyticsModules, _tan__ModifyAnalyticsModulesResponse, __tan2__ModifyAnalyticsModules>,
     tested_operation::MODULE},
    {"tan:GetAnalyticsModuleOptions",
     invoke<_tan__GetAnalyticsModuleOptions, _tan__GetAnalyticsModuleOptionsResponse,
            __tan2__GetAnalyticsModuleOptions>,
     tested_operation::MODULE},
};

// Compares raw bytes, so a pointer or a count that was set shows up whatever the record type,
// while a member overwritten with zero does not. A size of 0 gives true.
bool all_zero(const void *p, size_t n)
{
    auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

// The table set_tan_namespaces installs.
const struct Namespace *module_table()
{
    fakes::Request req;
    set_tan_namespaces(req.soap);
    // The request ends with this function, so callers rely on the table outliving the context. One
    // test compares its address, another reads its rows.
    return req.soap->namespaces;
}

class Prologue : public fakes::Test {
protected:
    void SetUp() override
    {
        fakes::Test::SetUp();
        // Something for an operation to work on if it went past a refusal.
        fakes::set_conf_tokens({"0"});
        fakes::add_provider("tt:LineDetector", "<tt:RuleDescription Name=\"tt:LineDetector\"/>",
                            "<tt:RuleOptions/>", "Segments", "tt:Polyline");
        // The refusal test counts on this being the one entry in rule_hash when it ends.
        fakes::add_cached_rule("r_0", 0, "r", "tt:LineDetector", "<tt:SimpleItem Name=\"a\" Value=\"1\"/>");
    }
};

TEST_F(Prologue, RefusedCallerGetsNotAuthorizedAndNothingElseHappens)
{
    // Set once for the whole loop, which relies on clear_calls emptying the log without resetting
    // this result.
    fakes::set_access_result(0);
    for (const tested_operation &op : operations) {
        SCOPED_TRACE(op.access_name);
        // The log is shared between iterations. Without this the second operation would find four
        // entries instead of two.
        fakes::clear_calls();
        fakes::Request req;
        outcome out{};
        // The helper returns its own verdict, so the operation's outcome leaves the lambda through
        // the captured reference.
        EXPECT_TRUE(fakes::runs_without_cache_mutex([&] {
            out = op.call(req.soap);
        }));
        EXPECT_EQ(SOAP_FAULT, out.result);
        EXPECT_EQ(SOAP_FAULT, req.soap->error);
        EXPECT_TRUE(all_zero(out.response, out.size));

        std::vector<fakes::Call> log = fakes::calls();
        // An ASSERT, because log[0] and log[1] are read below and a shorter log would be indexed
        // out of range.
        ASSERT_EQ(2u, log.size()) << ::testing::PrintToString(log);
        EXPECT_EQ("wssecurity_uh_allowed_access", log[0].name);
        EXPECT_EQ(req.soap, log[0].ptr(0));
        EXPECT_EQ(op.access_name, log[0].text(1));
        // The namespace table is already in place when access is asked.
        EXPECT_EQ(module_table(), log[0].ptr(2));
        EXPECT_EQ("soap_fault_generic", log[1].name);
        EXPECT_EQ(req.soap, log[1].ptr(0));
        EXPECT_EQ(GENERIC_FAULT_NOT_AUTHORIZED, log[1].num(1));
        EXPECT_TRUE(log[1].is_null(2));
    }
    // Counted after the loop, when the create, modify and delete operations have all been refused:
    // the rule from SetUp must still be the only one.
    EXPECT_EQ(1u, g_hash_table_size(rule_hash));
}

TEST_F(Prologue, AnyNonZeroAccessResultLetsTheOperationGoOn)
{
    // Only 0 means refusal. The value 2 would expose a comparison with 1, and -1 and INT_MIN would
    // expose a check for a positive result.
    for (int allowed : {1, -1, 2, INT_MIN, INT_MAX}) {
        fakes::set_access_result(allowed);
        for (const tested_operation &op : operations) {
            SCOPED_TRACE(std::string(op.access_name) + " allowed=" + std::to_string(allowed));
            fakes::clear_calls();
            fakes::Request req;
            outcome out = op.call(req.soap);
            std::vector<fakes::Call> log = fakes::calls();
            ASSERT_FALSE(log.empty());
            EXPECT_EQ("wssecurity_uh_allowed_access", log[0].name);
            EXPECT_EQ(op.access_name, log[0].text(1));
            // Access is asked exactly once, also by operations that go on to do work.
            EXPECT_EQ(1u, fakes::calls_named("wssecurity_uh_allowed_access").size());
            // A nearly empty request may still be faulted for other reasons, so only the
            // not-authorized code is ruled out.
            for (const fakes::Call &fault : fakes::calls_named("soap_fault_generic"))
                EXPECT_NE(GENERIC_FAULT_NOT_AUTHORIZED, fault.num(1));
            switch (op.kind) {
            case tested_operation::MODULE:
                EXPECT_EQ(SOAP_FAULT, out.result);
                // The access check and the fault are the whole log, so a module operation does no
                // other recorded work before it declines.
                ASSERT_EQ(2u, log.size()) << ::testing::PrintToString(log);
                EXPECT_EQ("soap_fault_generic", log[1].name);
                EXPECT_EQ(GENERIC_FAULT_NOT_SUPPORTED, log[1].num(1));
                EXPECT_TRUE(log[1].is_null(2));
                EXPECT_TRUE(all_zero(out.response, out.size));
                break;
            case tested_operation::CAPABILITIES:
                EXPECT_EQ(SOAP_OK, out.result);
                EXPECT_EQ(1u, log.size());
                break;
            case tested_operation::RULE:
                break;
            }
            // Holds on the fault paths too. A mutex left locked here would still be locked when
            // the next operation starts.
            EXPECT_FALSE(fakes::cache_mutex_held());
        }
    }
}

TEST(NamespaceTable, FourteenRowsInOrderThenTheTerminator)
{
    struct expected_row {
        const char *id, *ns, *in;
    };
    // The first four rows are the ones gSOAP expects at the head of a table, in this order. The
    // third column is the alternative it also accepts on input, with * as a wildcard; SOAP 1.2 is
    // thus the main envelope and SOAP 1.1 the alternative.
    const expected_row expected[] = {
        {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/"},
        {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://schemas.xmlsoap.org/soap/encoding/"},
        {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance"},
        {"xs", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema"},
        {"c14n", "http://www.w3.org/2001/10/xml-exc-c14n#", nullptr},
        {"wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd", nullptr},
        {"ds", "http://www.w3.org/2000/09/xmldsig#", nullptr},
        {"wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
         "http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd"},
        {"wsa5", "http://www.w3.org/2005/08/addressing", "http://schemas.xmlsoap.org/ws/2004/08/addressing"},
        {"tt", "http://www.onvif.org/ver10/schema", nullptr},
        {"tns1", "http://www.onvif.org/ver10/topics", nullptr},
        {"axt", "http://www.onvif.org/ver20/analytics", nullptr},
        {"tan", "http://www.onvif.org/ver20/analytics/wsdl", nullptr},
        {"ter", "http://www.onvif.org/ver10/error", nullptr},
    };
    // Two nulls are equal, and a null differs from any text. The checks before strcmp keep null
    // pointers away from it.
    auto same = [](const char *a, const char *b) {
        return a == b || (a && b && strcmp(a, b) == 0);
    };
    fakes::Request req;
    set_tan_namespaces(req.soap);
    const struct Namespace *table = req.soap->namespaces;
    ASSERT_NE(nullptr, table);
    // Declared outside the loop because its final value, 14, is the index of the terminator
    // checked at the end.
    size_t i = 0;
    for (const expected_row &row : expected) {
        SCOPED_TRACE(row.id);
        // Stops at a terminator that comes too soon, before the loop can read rows beyond it.
        ASSERT_NE(nullptr, table[i].id) << "table ends early at row " << i;
        EXPECT_STREQ(row.id, table[i].id);
        EXPECT_STREQ(row.ns, table[i].ns);
        EXPECT_TRUE(same(row.in, table[i].in)) << (table[i].in ? table[i].in : "NULL");
        EXPECT_EQ(nullptr, table[i].out);
        i++;
    }
    EXPECT_EQ(nullptr, table[i].id);
    EXPECT_EQ(nullptr, table[i].ns);
    EXPECT_EQ(nullptr, table[i].in);
    EXPECT_EQ(nullptr, table[i].out);
}

// The analytics table says each namespace as the one list of rows does
// (bindings/namespaces/namespace_rows.h), so that its rows and the other
// modules' cannot drift apart.
TEST(NamespaceTable, RowsAgreeWithTheSharedList)
{
    // The table binds the schema namespace to xs, so the shared row is taken under that prefix;
    // with its own the id might not match.
    const Namespace shared[] = {NS_SOAP_ENV, NS_SOAP_ENC, NS_XSI,  namespace_row_as(NS_XSD, "xs"),
                                NS_C14N,     NS_WSU,      NS_DS,   NS_WSSE,
                                NS_WSA5,     NS_TT,       NS_TNS1, NS_AXT,
                                NS_TAN,      NS_TER,      NS_END};
    auto same = [](const char *a, const char *b) {
        return a == b || (a && b && strcmp(a, b) == 0);
    };
    const struct Namespace *table = module_table();
    // The count includes NS_END, so 15 rows are compared. A row added only to the module's table
    // would fail at index 14, where a null id is expected.
    for (size_t i = 0; i < sizeof shared / sizeof shared[0]; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(same(shared[i].id, table[i].id));
        EXPECT_TRUE(same(shared[i].ns, table[i].ns));
        EXPECT_TRUE(same(shared[i].in, table[i].in));
    }
}

} // namespace
