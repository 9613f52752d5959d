// The rules of a GetRules answer (bindings/rule_out.cpp) come out byte for
// byte as the toolkit's generic writer writes the same rules, which it still
// does for the rules of a CreateRules request.
#include "rules_test_util.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using rules_test::make_rule;

// The body of a message holding `record`, in an envelope, as the daemon
// writes its answers (plain XML, UTF-8 strings, trees).
template <class T>
std::string in_envelope(const T *record, void (*serialize)(struct soap *, const T *),
                        int (*put)(struct soap *, const T *, const char *, const char *), const char *tag,
                        int extra = 0)
{
    struct soap *ctx = soap_new1(SOAP_XML_TREE | SOAP_C_UTFSTRING | SOAP_ENC_PLAIN | extra);
    set_tan_namespaces(ctx);
    // The generic writer writes attributes in the order of the context's
    // attribute list, that is in the order their names were first set or
    // read on the context. The daemon's contexts have read a password's
    // Type before any Name; the fixed order of the fast writer is theirs.
    soap_set_attr(ctx, "Type", "", 1);
    soap_set_attr(ctx, "Name", "", 1);
    soap_clr_attr(ctx);
    std::string out;
    fsend_start(ctx, 1024);
    serialize(ctx, record);
    if (soap_begin_send(ctx) || soap_envelope_begin_out(ctx) || soap_body_begin_out(ctx) ||
        put(ctx, record, tag, "") || soap_body_end_out(ctx) || soap_envelope_end_out(ctx) || soap_end_send(ctx))
        ADD_FAILURE() << "serializing " << tag << " failed: error " << ctx->error;
    else
        out = fsend_get_buf(ctx);
    fsend_end(ctx);
    soap_destroy(ctx);
    soap_end(ctx);
    soap_free(ctx);
    return out;
}

// The rule elements of a message: from the first rule's start to the last
// one's end.
std::string rules_of(const std::string &xml)
{
    size_t from = xml.find("<tan:Rule");
    size_t to = xml.rfind("</tan:Rule>");
    if (from == std::string::npos || to == std::string::npos)
        return "<no rule in " + xml + ">";
    return xml.substr(from, to + strlen("</tan:Rule>") - from);
}

TEST(RuleOut, RulesOfAnAnswerAreTheBytesOfTheGenericWriter)
{
    char plain[] = "<tt:SimpleItem Name=\"MinCount\" Value=\"7\"/>";
    char empty[] = "";
    std::vector<tt__Config> rules = {
        make_rule("line-1", "tt:LineDetector", plain),
        make_rule("Zählung ☃ 線", "tt:FieldDetector", plain),
        make_rule("a&b<c>d\"e'f", "tt:LineDetector", plain),
        make_rule("tab\there\nnew line\r", "tt:LineDetector", plain),
        make_rule(nullptr, "tt:LineDetector", plain),
        make_rule("no-type", nullptr, plain),
        make_rule("no-parameters", "tt:LineDetector", nullptr),
        make_rule("empty-parameters", "tt:LineDetector", empty),
        make_rule("unknown-prefix", "vendor:Counter", plain),
        make_rule("escaped-type", "tt:a&b", plain),
        // Types the generic writer's QName conversion changes.
        make_rule("uri-type", "\"http://example.com/rules\":Counter", plain),
        make_rule("blank-type", "  tt:LineDetector ", plain),
        make_rule("two-types", "tt:LineDetector tt:FieldDetector", plain),
    };
    for (int mode : {0, SOAP_XML_INDENT, SOAP_XML_CANONICAL}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        for (size_t i = 0; i < rules.size(); i++) {
            SCOPED_TRACE(rules[i].Name ? rules[i].Name : "<null name>");
            _tan__GetRulesResponse answer{};
            answer.__sizeRule = 2; // the rule twice: the second one after the first one's attributes
            tt__Config two[2] = {rules[i], rules[i]};
            answer.Rule = two;
            _tan__CreateRules request{};
            char token[] = "0";
            request.ConfigurationToken = token;
            request.__sizeRule = 2;
            request.Rule = two;
            const std::string fast =
                rules_of(in_envelope(&answer, soap_serialize__tan__GetRulesResponse,
                                     soap_put__tan__GetRulesResponse, "tan:GetRulesResponse", mode));
            const std::string generic = rules_of(in_envelope(
                &request, soap_serialize__tan__CreateRules, soap_put__tan__CreateRules, "tan:CreateRules", mode));
            EXPECT_EQ(fast, generic);
        }
    }
}

} // namespace
