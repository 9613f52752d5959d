// The SOAP header and fault side of the client (host bindings).
#include "cli.h"

#include "username_token.h"
#include "wsdH.h"

#include <glib.h>

// Builds the WS-Security header for outgoing requests and turns the outcome of a failed call into
// one line of text. The header structures and their strings are allocated on the soap context, so
// they share its lifetime and the caller frees nothing. The header is attached to the context as
// the last step, so a failed allocation of a structure returns false and leaves the previous
// header in place. The fault text is taken from the most specific source available.
bool cli_set_username_token(struct soap *soap, const char *user, const char *password)
{
    const wsd_token_text text = wsd_token_new(password);
    auto *header = static_cast<SOAP_ENV__Header *>(soap_malloc(soap, sizeof(SOAP_ENV__Header)));
    auto *security = static_cast<_wsse__Security *>(soap_malloc(soap, sizeof(_wsse__Security)));
    auto *token = static_cast<_wsse__UsernameToken *>(soap_malloc(soap, sizeof(_wsse__UsernameToken)));
    auto *pw = static_cast<_wsse__Password *>(soap_malloc(soap, sizeof(_wsse__Password)));
    auto *n = static_cast<_wsse__Nonce *>(soap_malloc(soap, sizeof(_wsse__Nonce)));
    if (!header || !security || !token || !pw || !n)
        return false;
    // Has to come before wsse__Security is assigned, since setting the defaults afterwards would
    // clear it.
    soap_default_SOAP_ENV__Header(soap, header); // no header block but the token
    pw->__item = soap_strdup(soap, text.digest.c_str());
    pw->Type = soap_strdup(soap, WSD_TOKEN_PASSWORD_DIGEST);
    n->__item = soap_strdup(soap, text.nonce_base64.c_str());
    n->EncodingType = soap_strdup(soap, WSD_TOKEN_BASE64_BINARY);
    token->Username = soap_strdup(soap, user);
    token->Password = pw;
    token->Nonce = n;
    token->wsu__Created = soap_strdup(soap, text.created.c_str());
    token->wsu__Id = nullptr;
    security->UsernameToken = token;
    header->wsse__Security = security;
    soap->header = header;
    return true;
}

// Shortens the envelope prefix, whose text with the colon is 9 characters long: SOAP-ENV:Sender
// becomes env:Sender. Other names pass unchanged, and null gives an empty string.
static std::string qname(const char *text)
{
    std::string s = text ? text : "";
    if (g_str_has_prefix(s.c_str(), "SOAP-ENV:"))
        s = "env:" + s.substr(9);
    return s;
}

std::string cli_fault_text(struct soap *soap)
{
    // Tested before any fault, so an HTTP 401 gives this hint even if a fault is present.
    if (soap->error == 401)
        return "HTTP 401 Unauthorized: the operation needs credentials (--user, --password or ONVIF_PASSWORD)";
    const SOAP_ENV__Fault *fault = soap->fault;
    // The SOAP 1.2 form, with nested subcodes. Code env:Sender, subcode ter:InvalidArgVal and
    // reason Bad give "env:Sender / ter:InvalidArgVal: Bad".
    if (fault && fault->SOAP_ENV__Code && fault->SOAP_ENV__Code->SOAP_ENV__Value) {
        std::string text = qname(fault->SOAP_ENV__Code->SOAP_ENV__Value);
        for (const SOAP_ENV__Code *sub = fault->SOAP_ENV__Code->SOAP_ENV__Subcode; sub;
             sub = sub->SOAP_ENV__Subcode)
            if (sub->SOAP_ENV__Value)
                text += " / " + qname(sub->SOAP_ENV__Value);
        const char *reason = fault->SOAP_ENV__Reason && fault->SOAP_ENV__Reason->SOAP_ENV__Text
                                 ? fault->SOAP_ENV__Reason->SOAP_ENV__Text
                                 : nullptr;
        if (reason)
            text += ": " + std::string(reason);
        return text;
    }
    // The SOAP 1.1 form, which has a single code and no subcodes.
    if (fault && fault->faultcode) {
        std::string text = qname(fault->faultcode);
        if (fault->faultstring)
            text += ": " + std::string(fault->faultstring);
        return text;
    }
    // Both calls return the address of a string pointer, and that pointer may be null, so each
    // part is added only if present.
    const char *s = *soap_faultstring(soap);
    const char *d = *soap_faultdetail(soap);
    std::string text = "error " + std::to_string(soap->error);
    if (s)
        text += ": " + std::string(s);
    if (d)
        text += " (" + std::string(d) + ")";
    return text;
}
