// Scope matching and request reading of the WS-Discovery target.
#include "discovery.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ScopeMatching, Rfc3986AndStrcmp0)
{
    // Under the RFC 3986 rule scheme and host ignore case, and the probe's path must be a run of
    // whole leading segments of the target's: "/name" matches "/name/DemoCam", "/name/Demo"
    // doesn't. A trailing slash and a query make no difference, and a ".." segment prevents the
    // match instead of being resolved.
    struct {
        const char *probe;
        const char *target;
        // The strcmp0 rule needs equal strings, so a mere prefix fails. An unknown rule matches
        // nothing, not even two identical scopes.
        wsd_scope_rule rule;
        bool match;
    } cases[] = {
        {"onvif://www.onvif.org/name/DemoCam", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_RFC3986, true},
        {"onvif://www.onvif.org/name", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_RFC3986, true},
        {"onvif://www.onvif.org/name/", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_RFC3986, true},
        {"onvif://www.onvif.org", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_RFC3986, true},
        {"ONVIF://WWW.ONVIF.ORG/name", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_RFC3986, true},
        // Segments compare whole and case-sensitively.
        {"onvif://www.onvif.org/name/Demo", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_RFC3986, false},
        {"onvif://www.onvif.org/Name", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_RFC3986, false},
        {"onvif://www.onvif.org/name/DemoCam/x", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_RFC3986, false},
        {"onvif://other.org/name", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_RFC3986, false},
        {"http://www.onvif.org/name", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_RFC3986, false},
        {"onvif://www.onvif.org/name/../name", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_RFC3986, false},
        {"onvif://www.onvif.org/name?q=1", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_RFC3986, true},
        {"no-scheme", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_RFC3986, false},
        {"onvif://www.onvif.org/name", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_STRCMP0, false},
        {"onvif://www.onvif.org/name/DemoCam", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_STRCMP0, true},
        {"onvif://www.onvif.org/name/DemoCam", "onvif://www.onvif.org/name/DemoCam", WSD_MATCH_UNKNOWN, false},
    };
    // The order of the arguments matters: the probe may be shorter than the target but not longer,
    // as the case ending in "/x" shows.
    for (const auto &c : cases)
        EXPECT_EQ(wsd_scope_matches(c.probe, c.target, c.rule), c.match) << c.probe << " / " << c.target;
}

// extra_ns is placed inside the Envelope start tag, right after the last declaration, so it must
// begin with a space.
std::string envelope(const std::string &body, const std::string &extra_ns = "")
{
    // The spaces around the message id are intended: the reader has to strip them for the check on
    // message_id to hold.
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
           " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"" +
           extra_ns + "><s:Header><a:MessageID> urn:uuid:1 </a:MessageID></s:Header><s:Body>" + body +
           "</s:Body></s:Envelope>";
}

TEST(DiscoveryRequest, TypesResolveThroughTheRequestsNamespaces)
{
    // Every request is read against this one target. A Resolve matches by its endpoint address,
    // even with spaces around it in the request; a Probe matches by types and scopes.
    wsd_discovery_target t;
    t.endpoint = "urn:uuid:abc";
    t.scopes = {"onvif://www.onvif.org/name/DemoCam"};
    // Binds the prefix on the envelope, while the case with "y" binds it on the Types element
    // itself. Both must resolve, since a type is compared by namespace and local name: x:Device
    // has a known name in the wrong namespace and fails. A Probe without types or scopes matches.
    const std::string dn = " xmlns:x=\"http://www.onvif.org/ver10/network/wsdl\"";
    struct {
        std::string text;
        int kind;
        bool match;
    } cases[] = {
        {envelope("<d:Probe><d:Types>x:NetworkVideoTransmitter</d:Types></d:Probe>", dn),
         wsd_discovery_request::PROBE, true},
        {envelope(
             "<d:Probe><d:Types xmlns:y=\"http://www.onvif.org/ver10/device/wsdl\">y:Device</d:Types></d:Probe>"),
         wsd_discovery_request::PROBE, true},
        {envelope("<d:Probe><d:Types>x:Device</d:Types></d:Probe>", dn), wsd_discovery_request::PROBE, false},
        {envelope("<d:Probe><d:Types>undeclared:NetworkVideoTransmitter</d:Types></d:Probe>"),
         wsd_discovery_request::PROBE, false},
        {envelope("<d:Probe/>"), wsd_discovery_request::PROBE, true},
        {envelope("<d:Probe><d:Scopes MatchBy=\"urn:other-rule\">onvif://www.onvif.org</d:Scopes></d:Probe>"),
         wsd_discovery_request::PROBE, false},
        {envelope("<d:Resolve><a:EndpointReference><a:Address> urn:uuid:abc </a:Address></a:EndpointReference>"
                  "</d:Resolve>"),
         wsd_discovery_request::RESOLVE, true},
        {envelope("<d:Hello/>"), wsd_discovery_request::NONE, false},
        {"<!DOCTYPE s [<!ENTITY e \"x\">]>" + envelope("<d:Probe/>"), wsd_discovery_request::NONE, false},
        {"<s:Envelope", wsd_discovery_request::NONE, false},
        {"", wsd_discovery_request::NONE, false},
    };
    for (const auto &c : cases) {
        // The text is passed with its length, so the empty request is a size of 0. The DOCTYPE
        // case wraps a Probe that is accepted without it, so the declaration alone makes the
        // result NONE.
        wsd_discovery_request r = wsd_discovery_read(c.text.data(), c.text.size(), t);
        EXPECT_EQ(r.kind, c.kind) << c.text;
        EXPECT_EQ(r.matches, c.match) << c.text;
        // The message id is checked only for requests that were recognised; for NONE the test
        // expects nothing of it.
        if (r.kind != wsd_discovery_request::NONE) {
            EXPECT_EQ(r.message_id, "urn:uuid:1");
        }
    }
}

} // namespace
