// The start-up check of the daemon's takeover of gSOAP runtime functions
// (host/daemon/gsoap_takeover.cpp), against the linked runtime and against
// fakes of it that fail each check, and the takeover switching off when a
// message enters an id.
#include "gsoap_takeover.h"

#include <stdsoap2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

void *no_definitions(const char *name)
{
    return strcmp(name, "soap_resolve") ? wsd_takeover_linked_runtime().lookup(name) : nullptr;
}

void probe_nothing(struct soap *) {}

void probe_free_temp_only(struct soap *soap)
{
    soap_begin(soap);
    soap_end(soap);
}

// A message's temporary data, an id among it, made and freed as serving does.
void one_message(struct soap *soap, bool with_id)
{
    soap_begin(soap);
    soap_malloc(soap, 64);
    if (with_id) {
        ASSERT_NE(soap_id_enter(soap, "ref-1", nullptr, 1, 16, nullptr, nullptr, nullptr, nullptr), nullptr);
    }
    soap_end(soap);
}

struct check_case {
    const char *what;
    wsd_takeover_runtime runtime;
    wsd_takeover_outcome outcome;
    const char *why; // text the reason holds
};

TEST(GsoapTakeover, StartUpCheckDecidesAndSaysWhy)
{
    const wsd_takeover_runtime linked = wsd_takeover_linked_runtime();
    const check_case cases[] = {
        {"the linked runtime", linked, WSD_TAKEOVER_ON, ""},
        {"a runtime without its own soap_resolve",
         {no_definitions, linked.probe},
         WSD_TAKEOVER_BROKEN,
         "soap_resolve not found"},
        {"calls that reach none of the definitions",
         {linked.lookup, probe_nothing},
         WSD_TAKEOVER_OFF,
         "soap_free_temp do not reach"},
        {"calls that reach only soap_free_temp",
         {linked.lookup, probe_free_temp_only},
         WSD_TAKEOVER_OFF,
         "soap_resolve do not reach"},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_EQ(wsd_takeover_start(c.runtime, &why), c.outcome);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(wsd_takeover_active(), c.outcome == WSD_TAKEOVER_ON);
        // Messages are served whatever the outcome (the sanitizers see
        // what is freed and what is not).
        struct soap *soap = soap_new();
        for (bool with_id : {false, true, false})
            one_message(soap, with_id);
        soap_free(soap);
    }
}

TEST(GsoapTakeover, AnEnteredIdSwitchesItOff)
{
    std::string why;
    ASSERT_EQ(wsd_takeover_start(wsd_takeover_linked_runtime(), &why), WSD_TAKEOVER_ON) << why;
    struct soap *soap = soap_new();
    one_message(soap, false);
    EXPECT_TRUE(wsd_takeover_active());
    one_message(soap, true);
    EXPECT_FALSE(wsd_takeover_active());
    one_message(soap, false);
    soap_free(soap);
}

} // namespace
