// The rule cache's key of a rule, and what the rule operations share.
#ifndef RULES_RULE_KEY_H
#define RULES_RULE_KEY_H

#include "wsd.h"

#include <glib.h>
#include <stdsoap2.h>

#include <memory>

// The key of rule `name` of the video analytics configuration `token_text`:
// the name, "_" and the token's base-10 value, so that "07" and "7" name the
// same rule in every operation. Released with g_free.
char *rule_key(const char *name, const char *token_text);

// The base-10 value of a configuration token (strtol, no end pointer).
int rule_token_value(const char *token_text);

// GLib memory held for one scope.
struct GFreeDeleter {
    void operator()(void *p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// Sets an analytics fault on the request; returns SOAP_FAULT.
inline int rule_fault(struct soap *soap, int code)
{
    soap_fault_analytics_service(soap, code, NULL);
    return SOAP_FAULT;
}

#endif
