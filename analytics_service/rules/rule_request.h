// What the rule operations share: the configuration a request names (the
// media configuration it must exist in, its token's value), the cached rule
// of a name, ownership of the records they make, and the one way they raise
// a fault.
#ifndef RULES_RULE_REQUEST_H
#define RULES_RULE_REQUEST_H

#include "analytics.h"
#include "glib_ptr.h"
#include "rule_key.h"
#include "wsd.h"

#include <stdsoap2.h>

#include <cstdlib>
#include <memory>

// The media configuration file and the group family that holds the video
// analytics configurations, one group per configuration token.
inline constexpr char MEDIA_CONF_FILE[] = "/etc/ws/onvif/media/media.conf";
inline constexpr char VIDEO_ANALYTICS_GROUP[] = "WS.ONVIF.Media.VideoAnalytics";

// Whether a video analytics configuration has that token: by its group
// (ws_conf_find_grp_by_token, the group name released at once), or by the
// store's own test (ws_conf_exists_token).
bool analytics_group_found(const char *token);
bool analytics_configuration_exists(const char *token);

// The cached rule `name` of the configuration `token_text`, or null. A token
// whose text is not a 32-bit decimal number (rule_token_parse) names no
// cached rule.
ruleconfig *cached_rule(const char *name, const char *token_text);

// Raises a fault on the request and returns SOAP_FAULT: an analytics fault
// by its code, or the generic "action failed" fault with a reason.
int rule_fault(struct soap *soap, int analytics_code);
int rule_fault(struct soap *soap, const char *reason);

// A ruleconfig record held by one owner until it is handed to the cache.
struct ruleconfig_deleter {
    void operator()(ruleconfig *record) const { free_ruleconfig(record); }
};
using ruleconfig_ptr = std::unique_ptr<ruleconfig, ruleconfig_deleter>;

// A text from malloc/strdup.
struct free_deleter {
    void operator()(void *p) const { free(p); }
};
using malloc_char_ptr = std::unique_ptr<char, free_deleter>;

#endif
