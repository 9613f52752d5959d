// Pieces of the command-line client that live apart from the analytics
// client bindings: the SOAP header and fault (host bindings) and the
// reading of rule files.
#ifndef TOOLS_CLI_CLI_H
#define TOOLS_CLI_CLI_H

#include <string>
#include <vector>

struct soap;

// Puts a WS-Security UsernameToken (password digest, nonce, created time)
// into the header of the next request sent on the context.
bool cli_set_username_token(struct soap *soap, const char *user, const char *password);

// The fault of a failed call as "code / subcode / subcode: reason"
// (prefixes env and ter), or the transport error.
std::string cli_fault_text(struct soap *soap);

// One rule read from a file or from the command line.
struct cli_rule {
    std::string name;
    std::string type;       // a QName with the tt prefix for the ONVIF schema
    std::string parameters; // namespace-complete content of tt:Parameters
};

// Reads rules from an XML file: a <Rule Name=".." Type=".."> element with
// a Parameters child, or any root element holding such Rule elements.
bool cli_read_rule_file(const char *path, std::vector<cli_rule> *rules, std::string *error);

// Escapes a text for an XML attribute value.
std::string cli_xml_escape(const std::string &text);

#endif
