// The rule cache's key of a rule.
#include "rule_key.h"

#include <cstdlib>

int rule_token_value(const char *token_text)
{
    return (int)strtol(token_text, NULL, 10);
}

char *rule_key(const char *name, const char *token_text)
{
    return g_strdup_printf("%s_%i", name, rule_token_value(token_text));
}
