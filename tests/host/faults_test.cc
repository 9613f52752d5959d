// The faults the host answers with: the toolkit's errors mapped onto SOAP
// and ONVIF faults, and each fault written in the SOAP version of the
// request.
#include "wsd_host.h"

#include "wsdH.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A prepared fault reduced to plain values, so that one set of comparisons serves both SOAP
// versions. The strings are copies and stay valid after the context is freed.
struct written {
    std::string code;                  // SOAP 1.2 Code/Value or SOAP 1.1 faultcode
    std::vector<std::string> subcodes; // SOAP 1.2 only
    std::string reason;
    // Taken from the form the fault was written in, not from the request, so a test can compare
    // the two.
    bool soap12 = false;
};

// Has the host finish the fault for the error or fault held in the context, then reads it back
// from soap->fault. Call it after the error or the fault has been set.
written prepared(struct soap *soap, bool in_operation)
{
    wsd_prepare_fault(soap, in_operation);
    written w;
    const struct SOAP_ENV__Fault *f = soap->fault;
    // Without a fault the result stays empty, which then fails the callers' comparisons instead of
    // crashing here.
    if (!f)
        return w;
    if (f->SOAP_ENV__Code) {
        w.soap12 = true;
        w.code = f->SOAP_ENV__Code->SOAP_ENV__Value ? f->SOAP_ENV__Code->SOAP_ENV__Value : "";
        // Subcodes are nested, each inside the one before, so the list runs from the outermost to
        // the innermost: ter:InvalidArgVal, then ter:NoConfig.
        for (const struct SOAP_ENV__Code *s = f->SOAP_ENV__Code->SOAP_ENV__Subcode; s; s = s->SOAP_ENV__Subcode)
            w.subcodes.push_back(s->SOAP_ENV__Value ? s->SOAP_ENV__Value : "");
        if (f->SOAP_ENV__Reason && f->SOAP_ENV__Reason->SOAP_ENV__Text)
            w.reason = f->SOAP_ENV__Reason->SOAP_ENV__Text;
        // The two versions use separate fields of the same struct; a SOAP 1.2 fault must leave the
        // SOAP 1.1 code unset.
        EXPECT_EQ(f->faultcode, nullptr);
    } else {
        w.code = f->faultcode ? f->faultcode : "";
        w.reason = f->faultstring ? f->faultstring : "";
    }
    return w;
}

// Owns one gSOAP context for a single fault. Don't copy it, as both copies would free the same
// soap.
struct context {
    struct soap *soap = soap_new();
    // The member initializer has already created soap when this body runs, so the version can be
    // stored in the request data.
    explicit context(int version) { wsd_request(soap)->soap_version = version; }
    ~context()
    {
        // The order matters: first the managed objects, then the other data of the context, and
        // the context itself last. Pointers into the fault are invalid afterwards.
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
};

} // namespace

// Only the error number is set, with no fault behind it, so the codes and the reason have to come
// from the host's own mapping.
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
        // The toolkit's number has been replaced: once the fault is prepared, the context reports
        // SOAP_FAULT whatever the error was.
        EXPECT_EQ(ctx.soap->error, SOAP_FAULT);
    }
}

TEST(Faults, SizeErrorsNameTheBound)
{
    context ctx(2);
    // Both bounds are set, so the reason must pick the one that belongs to the error: 100 for
    // SOAP_LENGTH, not 7.
    ctx.soap->maxlength = 100;
    ctx.soap->maxoccurs = 7;
    ctx.soap->error = SOAP_LENGTH;
    EXPECT_NE(prepared(ctx.soap, false).reason.find("at most 100 characters"), std::string::npos);
    // A fresh context, since the first one already holds a prepared fault.
    context occurs(2);
    occurs.soap->maxoccurs = 7;
    occurs.soap->error = SOAP_OCCURS;
    written w = prepared(occurs.soap, false);
    EXPECT_EQ(w.subcodes, std::vector<std::string>{"ter:InvalidArgs"});
    EXPECT_NE(w.reason.find("at most 7 elements"), std::string::npos) << w.reason;
}

TEST(Faults, WrittenInTheRequestsSoapVersion)
{
    struct {
        // 1 stands for SOAP 1.1 and 2 for SOAP 1.2. With 0, neither of them, the fault is written
        // as SOAP 1.2.
        int version;
        int analytics_code; // -1: generic not authorized
        const char *code;
        // Empty for version 1, because SOAP 1.1 has a single code. The innermost subcode takes
        // that place: ter:InvalidArgVal with ter:NoConfig becomes just ter:NoConfig.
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
    // The fault was built by a gSOAP call, which knows nothing of this host flag, so it is set by
    // hand. Preparing must then keep the codes and the reason as they are.
    wsd_request(ctx.soap)->fault_set = true;
    ctx.soap->error = SOAP_FAULT;
    written w = prepared(ctx.soap, true);
    EXPECT_FALSE(w.soap12);
    EXPECT_EQ(w.code, "ter:ActionNotSupported");
    EXPECT_EQ(w.reason, "not here");
}

// A note changes a fault only where it can explain the code. For a rejected rule, a full or
// failing store moves the blame from Sender to Receiver, while a provider that is not running
// leaves a missing configuration as it was.
TEST(Faults, NotedFailureChoosesTheFaultOfTheCodesItExplains)
{
    const std::vector<std::string> invalid_rule = {"ter:InvalidArgVal", "ter:InvalidRule"};
    struct {
        const char *label;
        wsd_failure_cause cause;
        int analytics_code; // -1: generic with a reason
        const char *code;
        std::vector<std::string> subcodes;
        const char *reason; // what the reason holds
    } cases[] = {
        {"none: as without a note", WSD_FAILURE_NONE, ANALYTICS_FAULT_RULE_REJECTED, "SOAP-ENV:Sender",
         invalid_rule, "not valid on the device"},
        {"invalid", WSD_FAILURE_INVALID, ANALYTICS_FAULT_RULE_REJECTED, "SOAP-ENV:Sender", invalid_rule,
         "not valid on the device: why"},
        {"over a bound", WSD_FAILURE_OVER_BOUND, ANALYTICS_FAULT_RULE_REJECTED, "SOAP-ENV:Sender", invalid_rule,
         ": why"},
        {"full",
         WSD_FAILURE_FULL,
         ANALYTICS_FAULT_RULE_REJECTED,
         "SOAP-ENV:Receiver",
         {"ter:Action", "ter:TooManyRules"},
         "not enough space in the device to add the rules to the configuration: why"},
        {"not stored",
         WSD_FAILURE_NOT_STORED,
         ANALYTICS_FAULT_RULE_REJECTED,
         "SOAP-ENV:Receiver",
         {"ter:Action"},
         "why"},
        {"not running, no provider",
         WSD_FAILURE_NOT_RUNNING,
         ANALYTICS_FAULT_NO_PROVIDER,
         "SOAP-ENV:Receiver",
         {"ter:Action"},
         "why"},
        {"not answering, no such rule",
         WSD_FAILURE_NOT_ANSWERING,
         ANALYTICS_FAULT_RULE_NOT_FOUND,
         "SOAP-ENV:Receiver",
         {"ter:Action"},
         "why"},
        {"the client's mistake explains no missing rule",
         WSD_FAILURE_INVALID,
         ANALYTICS_FAULT_RULE_NOT_FOUND,
         "SOAP-ENV:Sender",
         {"ter:InvalidArgVal", "ter:RuleNotExistent"},
         "do not exist"},
        {"a code no failure explains",
         WSD_FAILURE_NOT_RUNNING,
         ANALYTICS_FAULT_NO_CONFIG,
         "SOAP-ENV:Sender",
         {"ter:InvalidArgVal", "ter:NoConfig"},
         "does not exist"},
        {"generic: the cause added", WSD_FAILURE_NOT_STORED, -1, "SOAP-ENV:Receiver", {"ter:Action"}, "kept (why)"},
        {"generic: the client's mistake is not added",
         WSD_FAILURE_INVALID,
         -1,
         "SOAP-ENV:Receiver",
         {"ter:Action"},
         "kept"},
    };
    for (const auto &c : cases) {
        context ctx(2);
        // Has to come before the fault call, which is where the note is used. The first row notes
        // no cause, so its text "why" must not appear in the reason.
        wsd_note_failure(c.cause, "why");
        if (c.analytics_code < 0)
            soap_fault_generic(ctx.soap, GENERIC_FAULT_WITH_REASON, "kept");
        else
            soap_fault_analytics_service(ctx.soap, c.analytics_code, NULL);
        written w = prepared(ctx.soap, true);
        EXPECT_EQ(w.code, c.code) << c.label;
        EXPECT_EQ(w.subcodes, c.subcodes) << c.label;
        EXPECT_NE(w.reason.find(c.reason), std::string::npos) << c.label << ": " << w.reason;
        // Stricter than the search above: in the last row "kept (why)" contains "kept", but it
        // does not end with it, so a cause added by mistake fails here.
        EXPECT_TRUE(g_str_has_suffix(w.reason.c_str(), c.reason)) << c.label << ": " << w.reason;
        // The note is not tied to a context. One that its fault left unused would otherwise reach
        // the next row.
        wsd_failure_clear();
    }
}

TEST(Faults, DeviceFaultsTellTheNotedCause)
{
    for (int sender : {0, 1}) {
        context ctx(2);
        wsd_note_failure(WSD_FAILURE_NOT_STORED, "folder full");
        soap_fault_onvif(ctx.soap, sender, "ter:Action", nullptr, "not kept");
        // The cause is told only when the device is at fault. With sender 1 the client is blamed,
        // and the full folder stays out of the reason.
        EXPECT_EQ(prepared(ctx.soap, true).reason, sender ? "not kept" : "not kept (folder full)");
        wsd_failure_clear();
    }
}

TEST(Faults, NotedFailureIsUsedOnceAndForgottenWhenARequestStarts)
{
    context ctx(2);
    wsd_note_failure(WSD_FAILURE_NOT_RUNNING, "gone");
    soap_fault_analytics_service(ctx.soap, ANALYTICS_FAULT_NO_PROVIDER, NULL);
    EXPECT_EQ(prepared(ctx.soap, true).code, "SOAP-ENV:Receiver");
    // Taken by the fault that used it.
    context again(2);
    // The same call without a new note. Sender is the plain form of this fault, so the earlier
    // Receiver came from the note.
    soap_fault_analytics_service(again.soap, ANALYTICS_FAULT_NO_PROVIDER, NULL);
    EXPECT_EQ(prepared(again.soap, true).code, "SOAP-ENV:Sender");
    // Forgotten by a new request; a long reason is cut on a character.
    wsd_note_failure(WSD_FAILURE_NOT_RUNNING, "gone");
    // No fault has used this note yet, so the Sender expected below shows that clearing removed
    // it.
    wsd_failure_clear();
    context cleared(2);
    soap_fault_analytics_service(cleared.soap, ANALYTICS_FAULT_NO_PROVIDER, NULL);
    EXPECT_EQ(prepared(cleared.soap, true).code, "SOAP-ENV:Sender");
    std::string long_reason;
    // The character takes two bytes in UTF-8, which makes 1200 bytes, far beyond the limit checked
    // below.
    for (int i = 0; i < 600; i++)
        long_reason += "\u00e9";
    wsd_note_failure(WSD_FAILURE_NOT_STORED, long_reason.c_str());
    context cut(2);
    soap_fault_analytics_service(cut.soap, ANALYTICS_FAULT_RULE_REJECTED, NULL);
    std::string reason = prepared(cut.soap, true).reason;
    // This counts bytes, not characters. Less the three dots, 512 bytes remain, room for at most
    // 256 of these characters.
    EXPECT_LE(reason.size(), 515u);
    EXPECT_TRUE(g_utf8_validate(reason.c_str(), -1, nullptr));
    // The last character before the dots must be whole; a cut between its two bytes would leave
    // invalid UTF-8.
    EXPECT_TRUE(g_str_has_suffix(reason.c_str(), "\u00e9..."));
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
        // Each version has its own detail field; the test below checks that the other one stays
        // null.
        const struct SOAP_ENV__Detail *d = version == 1 ? f->detail : f->SOAP_ENV__Detail;
        // An ASSERT, because the next check reads through the pointer.
        ASSERT_NE(d, nullptr) << version;
        // The text must come back unchanged, with its markup not escaped, since it is XML already.
        EXPECT_STREQ(d->__any, detail);
        EXPECT_EQ(version == 1 ? f->SOAP_ENV__Detail : f->detail, nullptr);
        EXPECT_EQ(w.code, version == 1 ? "ter:InvalidArgVal" : "SOAP-ENV:Sender");
        EXPECT_EQ(w.reason, "out of range");
    }
    // A fault without one has none.
    context ctx(2);
    soap_fault_analytics_service(ctx.soap, ANALYTICS_FAULT_NO_CONFIG, NULL);
    // Called for its effect on soap->fault; the returned summary has no field for the detail.
    prepared(ctx.soap, true);
    EXPECT_EQ(ctx.soap->fault->SOAP_ENV__Detail, nullptr);
}
