// The faults the host answers with: the toolkit's errors mapped onto SOAP
// and ONVIF faults, and each fault written in the SOAP version of the
// request.
#include "wsd_host.h"

#include "wsdH.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct written {
    std::string code;                  // SOAP 1.2 Code/Value or SOAP 1.1 faultcode
    std::vector<std::string> subcodes; // SOAP 1.2 only
    std::string reason;
    bool soap12 = false;
};

written prepared(struct soap *soap, bool in_operation)
{
    wsd_prepare_fault(soap, in_operation);
    written w;
    const struct SOAP_ENV__Fault *f = soap->fault;
    if (!f)
        return w;
    if (f->SOAP_ENV__Code) {
        w.soap12 = true;
        w.code = f->SOAP_ENV__Code->SOAP_ENV__Value ? f->SOAP_ENV__Code->SOAP_ENV__Value : "";
        for (const struct SOAP_ENV__Code *s = f->SOAP_ENV__Code->SOAP_ENV__Subcode; s; s = s->SOAP_ENV__Subcode)
            w.subcodes.push_back(s->SOAP_ENV__Value ? s->SOAP_ENV__Value : "");
        if (f->SOAP_ENV__Reason && f->SOAP_ENV__Reason->SOAP_ENV__Text)
            w.reason = f->SOAP_ENV__Reason->SOAP_ENV__Text;
        EXPECT_EQ(f->faultcode, nullptr);
    } else {
        w.code = f->faultcode ? f->faultcode : "";
        w.reason = f->faultstring ? f->faultstring : "";
    }
    return w;
}

struct context {
    struct soap *soap = soap_new();
    explicit context(int version) { wsd_request(soap)->soap_version = version; }
    ~context()
    {
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
};

} // namespace

TEST(Faults, ToolkitErrorsBecomeTheirSoapFaults)
{
    struct {
        int error;
        bool in_operation;
        const char *code;
        std::vector<std::string> subcodes;
    } cases[] = {
        {SOAP_VERSIONMISMATCH, false, "SOAP-ENV:VersionMismatch", {}},
        {SOAP_MUSTUNDERSTAND, false, "SOAP-ENV:MustUnderstand", {}},
        {SOAP_SYNTAX_ERROR, false, "SOAP-ENV:Sender", {"ter:WellFormed"}},
        {SOAP_EOF, false, "SOAP-ENV:Sender", {"ter:WellFormed"}},
        {SOAP_OCCURS, false, "SOAP-ENV:Sender", {"ter:InvalidArgs"}},
        {SOAP_TAG_MISMATCH, false, "SOAP-ENV:Sender", {"ter:InvalidArgs"}},
        {SOAP_TYPE, false, "SOAP-ENV:Sender", {"ter:InvalidArgs"}},
        {SOAP_NO_METHOD, false, "SOAP-ENV:Receiver", {"ter:ActionNotSupported"}},
        {SOAP_EOM, true, "SOAP-ENV:Receiver", {"ter:Action"}},
    };
    for (const auto &c : cases) {
        context ctx(2);
        ctx.soap->error = c.error;
        written w = prepared(ctx.soap, c.in_operation);
        EXPECT_TRUE(w.soap12) << c.error;
        EXPECT_EQ(w.code, c.code) << c.error;
        EXPECT_EQ(w.subcodes, c.subcodes) << c.error;
        EXPECT_FALSE(w.reason.empty()) << c.error;
        EXPECT_EQ(ctx.soap->error, SOAP_FAULT);
    }
}

TEST(Faults, WrittenInTheRequestsSoapVersion)
{
    struct {
        int version;
        int analytics_code; // -1: generic not authorized
        const char *code;
        std::vector<std::string> subcodes;
    } cases[] = {
        {2, -1, "SOAP-ENV:Sender", {"ter:NotAuthorized"}},
        {1, -1, "ter:NotAuthorized", {}},
        {0, ANALYTICS_FAULT_NO_CONFIG, "SOAP-ENV:Sender", {"ter:InvalidArgVal", "ter:NoConfig"}},
        {1, ANALYTICS_FAULT_NO_CONFIG, "ter:NoConfig", {}},
        {1, ANALYTICS_FAULT_RULE_NOT_STORED, "ter:TooManyRules", {}},
    };
    for (const auto &c : cases) {
        context ctx(c.version);
        if (c.analytics_code < 0)
            soap_fault_generic(ctx.soap, GENERIC_FAULT_NOT_AUTHORIZED, NULL);
        else
            soap_fault_analytics_service(ctx.soap, c.analytics_code, NULL);
        written w = prepared(ctx.soap, true);
        EXPECT_EQ(w.soap12, c.version != 1);
        EXPECT_EQ(w.code, c.code);
        EXPECT_EQ(w.subcodes, c.subcodes);
        EXPECT_FALSE(w.reason.empty());
    }
}

TEST(Faults, FaultSetWithTheToolkitsCallsKeepsItsCodes)
{
    context ctx(1);
    soap_receiver_fault_subcode(ctx.soap, "ter:ActionNotSupported", "not here", NULL);
    wsd_request(ctx.soap)->fault_set = true;
    ctx.soap->error = SOAP_FAULT;
    written w = prepared(ctx.soap, true);
    EXPECT_FALSE(w.soap12);
    EXPECT_EQ(w.code, "ter:ActionNotSupported");
    EXPECT_EQ(w.reason, "not here");
}

TEST(Faults, DetailWrittenAsItStandsInEitherVersion)
{
    const char *detail = "<tev:PullMessagesFaultResponse><tev:MaxTimeout>PT1M</tev:MaxTimeout>"
                         "</tev:PullMessagesFaultResponse>";
    for (int version : {1, 2}) {
        context ctx(version);
        soap_fault_with_detail(ctx.soap, 1, "ter:InvalidArgVal", "out of range", detail);
        written w = prepared(ctx.soap, true);
        const struct SOAP_ENV__Fault *f = ctx.soap->fault;
        const struct SOAP_ENV__Detail *d = version == 1 ? f->detail : f->SOAP_ENV__Detail;
        ASSERT_NE(d, nullptr) << version;
        EXPECT_STREQ(d->__any, detail);
        EXPECT_EQ(version == 1 ? f->SOAP_ENV__Detail : f->detail, nullptr);
        EXPECT_EQ(w.code, version == 1 ? "ter:InvalidArgVal" : "SOAP-ENV:Sender");
        EXPECT_EQ(w.reason, "out of range");
    }
    // A fault without one has none.
    context ctx(2);
    soap_fault_analytics_service(ctx.soap, ANALYTICS_FAULT_NO_CONFIG, NULL);
    prepared(ctx.soap, true);
    EXPECT_EQ(ctx.soap->fault->SOAP_ENV__Detail, nullptr);
}
