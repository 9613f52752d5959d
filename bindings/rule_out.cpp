// Serializer of the rules of a GetRules answer (tt__RuleOut, a tt__Config
// by another name, so that only this answer's rules come here).
//
// An answer of thousands of rules spent most of its time in the toolkit's
// generic element writer: per rule two attribute list searches, two walks of
// the whole attribute list, two element starts and ends, a call per few
// bytes. Here a rule is gathered into one run of bytes and sent in one call
// (values that need escaping are escaped by the toolkit's own
// soap_string_out), with the bytes the generic writer gives in the modes the
// services answer in (no indentation, no canonical form or default
// namespaces, a QName type of one plain name). Any other rule or mode goes
// to the generic writer. tests/rules/rule_out_test.cc compares the two
// writers byte for byte, so that a toolkit whose generic writer writes other
// bytes fails there.
//
// Reading, defaults and the serialize pass are tt__Config's own. Compiled
// once for the host's bindings and once, with RULE_OUT_CLIENT, for the
// client's (its types in the C++ namespace tanc; it reads rules only).
#ifdef RULE_OUT_CLIENT
#include "tancH.h"
using namespace tanc;
#else
#include "tanH.h"
#endif

#include <cstring>

namespace {

#ifndef RULE_OUT_CLIENT
// The modes in which the generic writer writes nothing but the bytes below.
constexpr soap_mode OTHER_BYTES = SOAP_XML_INDENT | SOAP_XML_CANONICAL | SOAP_XML_DEFAULTNS;

// A type the generic writer's QName conversion passes through as it is: one
// name, no namespace URI in quotes, no white space to normalize.
bool plain_qname(const char *type)
{
    if (!type || !*type)
        return false;
    for (const char *c = type; *c; c++)
        if (*c == '"' || (unsigned char)*c <= ' ')
            return false;
    return true;
}

// The bytes an attribute value may hold for the toolkit to write it as it
// is: printable ASCII other than & < > " '. The NUL ends the value.
constexpr struct as_is_table {
    bool byte[256] = {};
    constexpr as_is_table()
    {
        for (int c = 0x20; c <= 0x7e; c++)
            byte[c] = c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
    }
    constexpr bool operator[](unsigned char c) const { return byte[c]; }
} AS_IS;

// The bytes of one rule, gathered so that most rules go to the context in
// one call: a run is sent when the next piece would not fit, a piece larger
// than the run at once.
struct rule_bytes {
    struct soap *soap;
    size_t used = 0;
    char run[2048];

    explicit rule_bytes(struct soap *to) : soap(to) {}

    bool flush()
    {
        if (used && soap_send_raw(soap, run, used))
            return false;
        used = 0;
        return true;
    }

    bool add(const char *s, size_t n)
    {
        if (used + n > sizeof run && !flush())
            return false;
        if (n > sizeof run)
            return soap_send_raw(soap, s, n) == SOAP_OK;
        memcpy(run + used, s, n);
        used += n;
        return true;
    }

    bool add(const char *s) { return add(s, strlen(s)); }

    // An attribute value: as it is when it holds nothing the toolkit's
    // escaping would change, else escaped by it.
    bool add_value(const char *value)
    {
        size_t n = 0;
        while (AS_IS[(unsigned char)value[n]])
            n++;
        if (value[n])
            return flush() && soap_string_out(soap, value, 1) == SOAP_OK;
        return add(value, n);
    }
};
#endif

} // namespace

int soap_out_tt__RuleOut(struct soap *soap, const char *tag, int id, const struct tt__Config *a, const char *type)
{
#ifndef RULE_OUT_CLIENT
    // Past the envelope's start (ns: its declarations written), no element
    // hooks, no id or type attribute to write.
    const bool plain = id <= 0 && (!type || !*type) && tag && *tag && *tag != '-' &&
                       !(soap->mode & OTHER_BYTES) && soap->ns && !soap->feltbegout && !soap->feltendout &&
                       plain_qname(a->Type);
    if (plain) {
        rule_bytes out(soap);
        bool sent = out.add("<", 1) && out.add(tag) && out.add(" Type=\"", 7) && out.add_value(a->Type) &&
                    out.add("\" Name=\"", 8) && out.add_value(a->Name ? a->Name : "") && out.add("\">", 2);
        // The parameters' text is namespace-complete XML (params_xml.cpp).
        if (!a->Parameters)
            sent = sent && out.add("<tt:Parameters/>", 16);
        else
            sent = sent && out.add("<tt:Parameters>", 15) && out.add(a->Parameters) &&
                   out.add("</tt:Parameters>", 16);
        sent = sent && out.add("</", 2) && out.add(tag) && out.add(">", 1) && out.flush();
        return sent ? SOAP_OK : soap->error;
    }
#endif
    return soap_out_tt__Config(soap, tag, id, a, type);
}

struct tt__Config *soap_in_tt__RuleOut(struct soap *soap, const char *tag, struct tt__Config *a, const char *type)
{
    return soap_in_tt__Config(soap, tag, a, type);
}

void soap_default_tt__RuleOut(struct soap *soap, struct tt__Config *a)
{
    soap_default_tt__Config(soap, a);
}

void soap_serialize_tt__RuleOut(struct soap *soap, const struct tt__Config *a)
{
    soap_serialize_tt__Config(soap, a);
}
