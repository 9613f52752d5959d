// The fault calls: each fault kind becomes the ONVIF SOAP fault it stands
// for (code, subcodes, reason, and the detail a module gives). A fault is
// recorded in the request state and written in the SOAP version of the
// request when the answer goes out.
//
// The failure noted for the serving thread (wsd_note_failure: why a rule
// provider refused, or that it is not there) chooses the fault of the codes
// it can explain: the device's own failures become env:Receiver faults that
// name their cause, the client's mistakes keep their env:Sender fault with
// the reason the provider gave. Without a note the code alone decides.
#include "wsd_host.h"

#include "wsdH.h"

#include <glib.h>

#include <cstring>
#include <string>

namespace {

// Turns fault codes and toolkit errors into SOAP faults with ONVIF subcodes, and builds the header
// that goes with an answer. The fault calls look up a row in a table or take the caller's own
// subcodes, and wsd_set_fault records the result in the request state and also writes it on the
// context. Before the answer goes out, wsd_prepare_fault settles which fault applies, writes it in
// the request's SOAP version and adds the header. What is put on the context lives in the
// context's own memory, so it must be used before soap_end.
struct fault_kind {
    int code;
    bool sender;            // env:Sender, else env:Receiver
    const char *subcode;    // first-level subcode
    const char *subsubcode; // second-level subcode, or null
    const char *reason;     // reason when the caller gives none
};

constexpr fault_kind GENERIC_FAULTS[] = {
    {GENERIC_FAULT_NOT_AUTHORIZED, true, "ter:NotAuthorized", nullptr, "Sender not Authorized"},
    {GENERIC_FAULT_NOT_SUPPORTED, false, "ter:ActionNotSupported", nullptr, "Optional Action Not Implemented"},
    {GENERIC_FAULT_WITH_REASON, false, "ter:Action", nullptr, "Action Failed"},
};

constexpr fault_kind ANALYTICS_FAULTS[] = {
    {ANALYTICS_FAULT_RULE_NOT_STORED, false, "ter:Action", "ter:TooManyRules",
     "There is not enough space in the device to add the rules to the configuration"},
    {ANALYTICS_FAULT_NO_CONFIG, true, "ter:InvalidArgVal", "ter:NoConfig",
     "The VideoAnalyticsConfiguration does not exist"},
    {ANALYTICS_FAULT_RULE_REJECTED, true, "ter:InvalidArgVal", "ter:InvalidRule",
     "The suggested rules configuration is not valid on the device"},
    {ANALYTICS_FAULT_NO_PROVIDER, true, "ter:InvalidArgVal", "ter:InvalidRule",
     "No rule provider serves the rule type"},
    {ANALYTICS_FAULT_RULE_EXISTS, true, "ter:InvalidArgVal", "ter:RuleAlreadyExistent",
     "The same rule name exists already in the configuration"},
    {ANALYTICS_FAULT_RULE_NOT_FOUND, true, "ter:InvalidArgVal", "ter:RuleNotExistent",
     "The rule name or names do not exist"},
};

// Stands in for codes that a table does not list. Its own code of -1 is not compared with
// anything, since find_kind returns this row directly.
constexpr fault_kind ACTION_FAILED = {-1, false, "ter:Action", nullptr, "Action Failed"};

// The failure noted for the thread, and the most of its reason kept (a
// reason may quote what the client sent).
struct noted_failure {
    wsd_failure_cause cause = WSD_FAILURE_NONE;
    std::string reason;
};
thread_local noted_failure noted;
constexpr size_t NOTED_REASON_BYTES = 512;

noted_failure take_failure()
{
    noted_failure f = std::move(noted);
    noted = noted_failure();
    return f;
}

bool device_side(wsd_failure_cause cause)
{
    return cause == WSD_FAILURE_NOT_STORED || cause == WSD_FAILURE_NOT_RUNNING ||
           cause == WSD_FAILURE_NOT_ANSWERING;
}

// The reason of a device-side fault with the cause of the device's failure
// noted for the thread added (taking the note), in request memory; the
// reason as it is without such a note.
const char *with_noted_cause(struct soap *soap, const char *reason)
{
    if (!reason || !device_side(noted.cause))
        return reason;
    noted_failure f = take_failure();
    if (f.reason.empty())
        return reason;
    return soap_strdup(soap, (std::string(reason) + " (" + f.reason + ")").c_str());
}

// "text: detail", or text alone without a detail.
std::string with_detail(const char *text, const std::string &detail)
{
    return detail.empty() ? std::string(text) : std::string(text) + ": " + detail;
}

constexpr char SOAP12_ENVELOPE[] = "http://www.w3.org/2003/05/soap-envelope";
constexpr char WSA_2004[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing";

// The reference points into a constant table or at ACTION_FAILED, so it stays valid after the
// return.
const fault_kind &find_kind(const fault_kind *kinds, size_t n, int code)
{
    for (size_t i = 0; i < n; i++)
        if (kinds[i].code == code)
            return kinds[i];
    return ACTION_FAILED;
}

int set_fault(struct soap *soap, const fault_kind &kind, const char *reason)
{
    // Subcodes are listed outermost first. write_fault depends on that order: it nests them as
    // listed for SOAP 1.2 and takes the last one for SOAP 1.1.
    std::vector<std::string> subcodes{kind.subcode};
    if (kind.subsubcode)
        subcodes.push_back(kind.subsubcode);
    return wsd_set_fault(soap, kind.sender ? WSD_FAULT_SENDER : WSD_FAULT_RECEIVER, subcodes,
                         reason ? reason : kind.reason);
}

// The memory comes from the context and is released with it, so nobody frees it singly. It is
// zeroed because a null pointer in these structs means an element that is left out. No constructor
// runs, so T must be a plain struct.
template <typename T>
T *request_new(struct soap *soap)
{
    void *p = soap_malloc(soap, sizeof(T));
    if (!p)
        return nullptr;
    memset(p, 0, sizeof(T));
    return static_cast<T *>(p);
}

const char *code_qname(wsd_fault_code code, int version)
{
    switch (code) {
    case WSD_FAULT_VERSION_MISMATCH:
        return "SOAP-ENV:VersionMismatch";
    case WSD_FAULT_MUST_UNDERSTAND:
        return "SOAP-ENV:MustUnderstand";
    case WSD_FAULT_RECEIVER:
        // SOAP 1.1 and 1.2 use different names for the same two roles; the codes above are spelled
        // alike in both.
        return version == 1 ? "SOAP-ENV:Server" : "SOAP-ENV:Receiver";
    default:
        return version == 1 ? "SOAP-ENV:Client" : "SOAP-ENV:Sender";
    }
}

// Writes the recorded fault into soap->fault in the request's SOAP version.
// SOAP 1.2: code, subcode chain, reason, env:Detail. SOAP 1.1 has no
// subcodes: the innermost ONVIF subcode is the faultcode (a qualified name of
// its own namespace, as SOAP 1.1 allows), the reason the faultstring, the
// detail element `detail`.
void write_fault(struct soap *soap, const wsd_fault &fault, int version)
{
    auto *f = request_new<struct SOAP_ENV__Fault>(soap);
    if (!f)
        return;
    struct SOAP_ENV__Detail *detail = nullptr;
    if (!fault.detail.empty()) {
        detail = request_new<struct SOAP_ENV__Detail>(soap);
        if (detail)
            detail->__any = soap_strdup(soap, fault.detail.c_str());
    }
    if (version == 1) {
        const char *code = code_qname(fault.code, 1);
        if ((fault.code == WSD_FAULT_SENDER || fault.code == WSD_FAULT_RECEIVER) && !fault.subcodes.empty())
            code = fault.subcodes.back().c_str();
        f->faultcode = soap_strdup(soap, code);
        f->faultstring = soap_strdup(soap, fault.reason.c_str());
        f->detail = detail;
    } else {
        f->SOAP_ENV__Code = request_new<struct SOAP_ENV__Code>(soap);
        f->SOAP_ENV__Reason = request_new<struct SOAP_ENV__Reason>(soap);
        if (!f->SOAP_ENV__Code || !f->SOAP_ENV__Reason)
            return;
        f->SOAP_ENV__Code->SOAP_ENV__Value = soap_strdup(soap, code_qname(fault.code, 2));
        struct SOAP_ENV__Code *outer = f->SOAP_ENV__Code;
        for (const auto &sub : fault.subcodes) {
            auto *c = request_new<struct SOAP_ENV__Code>(soap);
            if (!c)
                break;
            c->SOAP_ENV__Value = soap_strdup(soap, sub.c_str());
            outer->SOAP_ENV__Subcode = c;
            outer = c;
        }
        f->SOAP_ENV__Reason->SOAP_ENV__Text = soap_strdup(soap, fault.reason.c_str());
        f->SOAP_ENV__Detail = detail;
    }
    soap->fault = f;
}

// A fault put on the context with the toolkit's own calls, as a record.
wsd_fault fault_of_context(struct soap *soap)
{
    wsd_fault fault;
    fault.code = WSD_FAULT_SENDER;
    const struct SOAP_ENV__Fault *f = soap->fault;
    if (!f)
        return fault;
    const struct SOAP_ENV__Detail *detail = f->SOAP_ENV__Detail ? f->SOAP_ENV__Detail : f->detail;
    if (detail && detail->__any)
        fault.detail = detail->__any;
    const char *code = nullptr;
    if (f->SOAP_ENV__Code) {
        code = f->SOAP_ENV__Code->SOAP_ENV__Value;
        for (const struct SOAP_ENV__Code *sub = f->SOAP_ENV__Code->SOAP_ENV__Subcode; sub;
             sub = sub->SOAP_ENV__Subcode)
            if (sub->SOAP_ENV__Value)
                fault.subcodes.push_back(sub->SOAP_ENV__Value);
        if (f->SOAP_ENV__Reason && f->SOAP_ENV__Reason->SOAP_ENV__Text)
            fault.reason = f->SOAP_ENV__Reason->SOAP_ENV__Text;
    } else {
        code = f->faultcode;
        if (f->faultstring)
            fault.reason = f->faultstring;
        // SOAP 1.1 form: the toolkit writes a subcode in place of the code.
        if (code && strncmp(code, "SOAP-ENV:", 9) != 0) {
            fault.subcodes.push_back(code);
            return fault;
        }
    }
    const char *local = code ? strchr(code, ':') : nullptr;
    local = local ? local + 1 : code ? code : "";
    if (!strcmp(local, "Receiver") || !strcmp(local, "Server"))
        fault.code = WSD_FAULT_RECEIVER;
    else if (!strcmp(local, "VersionMismatch"))
        fault.code = WSD_FAULT_VERSION_MISMATCH;
    else if (!strcmp(local, "MustUnderstand"))
        fault.code = WSD_FAULT_MUST_UNDERSTAND;
    return fault;
}

} // namespace

int wsd_set_fault(struct soap *soap, wsd_fault_code code, std::vector<std::string> subcodes,
                  const std::string &reason, const std::string &detail)
{
    wsd_request_state *state = wsd_request(soap);
    wsd_fault fault;
    fault.code = code;
    fault.subcodes = std::move(subcodes);
    fault.reason = reason;
    fault.detail = detail;
    if (state) {
        fault.not_understood_ns = state->fault.not_understood_ns;
        fault.not_understood_name = state->fault.not_understood_name;
        state->fault = fault;
        state->fault_set = true;
    }
    // Also on the context at once, for whoever reads it before the answer.
    write_fault(soap, fault, state ? state->soap_version : 2);
    soap->error = SOAP_FAULT;
    return SOAP_FAULT;
}

void wsd_failure_clear()
{
    noted = noted_failure();
}

extern "C" void wsd_note_failure(wsd_failure_cause cause, const char *reason)
{
    noted.cause = cause;
    noted.reason.clear();
    if (cause == WSD_FAILURE_NONE || !reason)
        return;
    // Cut on a character boundary (an invalid text is dropped: a fault's
    // reason is UTF-8).
    if (!g_utf8_validate(reason, -1, nullptr))
        return;
    size_t n = strlen(reason);
    if (n > NOTED_REASON_BYTES) {
        const char *end = g_utf8_find_prev_char(reason, reason + NOTED_REASON_BYTES + 1);
        noted.reason.assign(reason, size_t(end - reason));
        noted.reason += "...";
    } else {
        noted.reason.assign(reason, n);
    }
}

extern "C" int soap_fault_generic(struct soap *soap, int code, const char *reason)
{
    // A refused login may say why (a nonce too long, too many logins).
    wsd_request_state *state = wsd_request(soap);
    if (code == GENERIC_FAULT_NOT_AUTHORIZED && !reason && state && !state->refusal.empty())
        reason = soap_strdup(soap, state->refusal.c_str());
    if (code == GENERIC_FAULT_WITH_REASON)
        reason = with_noted_cause(soap, reason);
    return set_fault(soap, find_kind(GENERIC_FAULTS, G_N_ELEMENTS(GENERIC_FAULTS), code), reason);
}

extern "C" int soap_fault_analytics_service(struct soap *soap, int code, const char *reason)
{
    const fault_kind &kind = find_kind(ANALYTICS_FAULTS, G_N_ELEMENTS(ANALYTICS_FAULTS), code);
    const bool explained = code == ANALYTICS_FAULT_RULE_REJECTED || code == ANALYTICS_FAULT_NO_PROVIDER ||
                           code == ANALYTICS_FAULT_RULE_NOT_FOUND;
    if (reason || !explained || noted.cause == WSD_FAILURE_NONE)
        return set_fault(soap, kind, reason);
    const noted_failure f = take_failure();
    switch (f.cause) {
    case WSD_FAILURE_INVALID:
    case WSD_FAILURE_OVER_BOUND:
        // The client's own mistake: its fault, with the provider's reason.
        if (code != ANALYTICS_FAULT_RULE_REJECTED)
            break;
        return set_fault(soap, kind, soap_strdup(soap, with_detail(kind.reason, f.reason).c_str()));
    case WSD_FAILURE_FULL: {
        if (code != ANALYTICS_FAULT_RULE_REJECTED)
            break;
        const fault_kind &full = find_kind(ANALYTICS_FAULTS, G_N_ELEMENTS(ANALYTICS_FAULTS),
                                           ANALYTICS_FAULT_RULE_NOT_STORED);
        return set_fault(soap, full, soap_strdup(soap, with_detail(full.reason, f.reason).c_str()));
    }
    case WSD_FAILURE_NOT_STORED:
    case WSD_FAILURE_NOT_RUNNING:
    case WSD_FAILURE_NOT_ANSWERING:
        // The device's failure, not the client's: it may try again later.
        return set_fault(soap, ACTION_FAILED,
                         soap_strdup(soap, f.reason.empty() ? ACTION_FAILED.reason : f.reason.c_str()));
    case WSD_FAILURE_NONE:
        break;
    }
    return set_fault(soap, kind, reason);
}

extern "C" int soap_fault_onvif(struct soap *soap, int sender, const char *subcode, const char *subsubcode,
                                const char *reason)
{
    if (!subcode)
        return soap_fault_generic(soap, GENERIC_FAULT_WITH_REASON, reason);
    if (!sender)
        reason = with_noted_cause(soap, reason);
    fault_kind kind = {-1, sender != 0, subcode, subsubcode, "Action Failed"};
    return set_fault(soap, kind, reason ? soap_strdup(soap, reason) : nullptr);
}

extern "C" int soap_fault_with_detail(struct soap *soap, int sender, const char *subcode, const char *reason,
                                      const char *detail_xml)
{
    std::vector<std::string> subcodes;
    if (subcode)
        subcodes.push_back(subcode);
    return wsd_set_fault(soap, sender ? WSD_FAULT_SENDER : WSD_FAULT_RECEIVER, std::move(subcodes),
                         reason ? reason : "Action Failed", detail_xml ? detail_xml : "");
}

int wsd_fault_action_not_supported(struct soap *soap)
{
    return soap_fault_generic(soap, GENERIC_FAULT_NOT_SUPPORTED, NULL);
}

void wsd_answer_header(struct soap *soap, bool fault)
{
    wsd_request_state *state = wsd_request(soap);
    // The context may still hold the request's header, which would otherwise be written into the
    // answer.
    soap->header = nullptr;
    if (!state)
        return;
    // The three parts are independent of each other: addressing needs a message id to relate to,
    // Upgrade goes with a version mismatch, and NotUnderstood goes with a SOAP 1.2 request whose
    // refused block is known by name. If none applies, the answer has no header.
    bool reply = !state->message_id.empty();
    bool upgrade = fault && state->fault.code == WSD_FAULT_VERSION_MISMATCH;
    bool not_understood = fault && state->fault.code == WSD_FAULT_MUST_UNDERSTAND && state->soap_version == 2 &&
                          !state->fault.not_understood_name.empty();
    if (!reply && !upgrade && !not_understood)
        return;
    auto *h = request_new<struct SOAP_ENV__Header>(soap);
    if (!h)
        return;
    if (reply) {
        h->wsa5__RelatesTo = request_new<struct wsa5__RelatesToType>(soap);
        if (h->wsa5__RelatesTo)
            h->wsa5__RelatesTo->__item = soap_strdup(soap, state->message_id.c_str());
        const bool old_wsa = state->wsa_ns == WSA_2004;
        // A fault gets the fault action of the addressing version the request used. A normal
        // answer takes the recorded response action, and the element is left out when that is
        // empty.
        std::string action = fault ? (old_wsa ? std::string(WSA_2004) + "/fault"
                                              : std::string("http://www.w3.org/2005/08/addressing/soap/fault"))
                                   : state->response_action;
        if (!action.empty())
            h->wsa5__Action = soap_strdup(soap, action.c_str());
    }
    if (upgrade) {
        h->SOAP_ENV__Upgrade = request_new<struct SOAP_ENV__Upgrade>(soap);
        if (h->SOAP_ENV__Upgrade) {
            auto *env = request_new<struct SOAP_ENV__SupportedEnvelope>(soap);
            // The toolkit reads a qualified name written as a quoted namespace, a colon and a
            // local name, and chooses a prefix for it when writing.
            if (env)
                env->qname = soap_strdup(soap, (std::string("\"") + SOAP12_ENVELOPE + "\":Envelope").c_str());
            h->SOAP_ENV__Upgrade->SOAP_ENV__SupportedEnvelope = env;
        }
    }
    if (not_understood) {
        h->SOAP_ENV__NotUnderstood = request_new<struct SOAP_ENV__NotUnderstood>(soap);
        if (h->SOAP_ENV__NotUnderstood) {
            // A block "Security" in namespace "urn:x" becomes "urn:x":Security with the quotes
            // kept; a block without a namespace is named by its local name alone.
            std::string qname = state->fault.not_understood_ns.empty()
                                    ? state->fault.not_understood_name
                                    : "\"" + state->fault.not_understood_ns +
                                          "\":" + state->fault.not_understood_name;
            h->SOAP_ENV__NotUnderstood->qname = soap_strdup(soap, qname.c_str());
        }
    }
    soap->header = h;
}

void wsd_prepare_fault(struct soap *soap, bool in_operation)
{
    wsd_request_state *state = wsd_request(soap);
    const int version = state ? state->soap_version : 2;
    if (state && state->fault_set) {
        if (state->fault.code == WSD_FAULT_NONE)
            state->fault = fault_of_context(soap);
        write_fault(soap, state->fault, version);
        wsd_answer_header(soap, true);
        return;
    }
    if (!soap->error)
        return;
    // What the toolkit recorded, as the reason of the fault it becomes.
    soap->fault = NULL;
    soap_set_fault(soap);
    const char *recorded = soap->fault ? *soap_faultstring(soap) : NULL;
    std::string reason = recorded && *recorded ? recorded : "";
    int err = soap->error;
    soap->fault = NULL;
    if (in_operation) {
        // The operation failed without a fault of its own.
        wsd_set_fault(soap, WSD_FAULT_RECEIVER, {"ter:Action"}, reason.empty() ? "Action Failed" : reason);
    } else if (err == SOAP_NO_METHOD) {
        soap_fault_generic(soap, GENERIC_FAULT_NOT_SUPPORTED, NULL);
    } else if (err == SOAP_VERSIONMISMATCH) {
        wsd_set_fault(soap, WSD_FAULT_VERSION_MISMATCH, {},
                      "The message is not a SOAP envelope of a version this device speaks (SOAP 1.2, SOAP 1.1)");
    } else if (err == SOAP_MUSTUNDERSTAND) {
        std::string name = state ? state->fault.not_understood_name : std::string();
        wsd_set_fault(soap, WSD_FAULT_MUST_UNDERSTAND, {},
                      "The header block " + (name.empty() ? std::string("sent") : "'" + name + "'") +
                          " must be understood but is not processed by this device");
    } else if (err == SOAP_SYNTAX_ERROR || err == SOAP_UTF_ERROR || err == SOAP_EOF) {
        wsd_set_fault(soap, WSD_FAULT_SENDER, {"ter:WellFormed"},
                      reason.empty() ? "The request is not well-formed XML" : reason);
    } else {
        // A request the toolkit could not take: wrong elements, values or
        // sizes. Where a size may be the cause, the reason names the bound.
        if (reason.empty())
            reason = "Invalid request";
        if (err == SOAP_LENGTH && soap->maxlength > 0)
            reason += " (a string holds at most " + std::to_string(soap->maxlength) + " characters)";
        else if (err == SOAP_OCCURS && soap->maxoccurs > 0)
            reason += " (a list holds at most " + std::to_string(soap->maxoccurs) + " elements)";
        wsd_set_fault(soap, WSD_FAULT_SENDER, {"ter:InvalidArgs"}, reason);
    }
    if (state)
        write_fault(soap, state->fault, version);
    wsd_answer_header(soap, true);
}
