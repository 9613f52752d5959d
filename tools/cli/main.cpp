// onvif-analytics: drives the rule engine of an ONVIF analytics service
// from the command line.
#include "cli.h"
#include "namespace_rows.h"

#include "tancH.h"
#include "tancStub.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The analytics client bindings are generated into a C++ namespace of their own.
using namespace tanc;

// The client's namespace table (the toolkit's default for its contexts).
struct Namespace namespaces[] = {
    NS_SOAP_ENV, NS_SOAP_ENC, NS_XSI, NS_XSD, NS_WSSE, NS_WSU, NS_TT, NS_TAN, NS_TER, NS_END,
};

namespace {

// The process's exit status. The cmd_ functions return one of these and main passes it on
// unchanged, so the numbers are what scripts see. The closing paragraph of usage() spells out the
// same list, and the two must stay in step. EXIT_FAULT also covers a context that cannot be
// allocated.
enum exit_code { EXIT_OK = 0, EXIT_FAULT = 1, EXIT_USAGE = 2, EXIT_INPUT = 3 };

void usage(FILE *out)
{
    fprintf(out, "usage: onvif-analytics [OPTIONS] COMMAND [ARGS]\n"
                 "\n"
                 "Drives the rule engine of an ONVIF analytics service.\n"
                 "\n"
                 "Commands:\n"
                 "  capabilities                  the service's capabilities\n"
                 "  supported-rules               the rule types the configuration supports\n"
                 "  rule-options [--type T]       the options of one rule type (or of all)\n"
                 "  list                          the rules of the configuration\n"
                 "  create FILE                   create the rules of an XML file\n"
                 "  create --name N --type T [NAME=VALUE...]\n"
                 "                                create one rule; each NAME=VALUE becomes a\n"
                 "                                tt:SimpleItem of its parameters\n"
                 "  modify FILE | modify --name N --type T [NAME=VALUE...]\n"
                 "                                replace the parameters of existing rules\n"
                 "  delete NAME...                delete rules by name\n"
                 "\n"
                 "Options:\n"
                 "  --address URL    the analytics service (default http://127.0.0.1:8080/onvif/services)\n"
                 "  --user NAME      log in with a WS-Security UsernameToken (password digest)\n"
                 "  --password PW    the password; better given in the environment variable\n"
                 "                   ONVIF_PASSWORD, so that it does not show in the process list\n"
                 "  --token T        the video analytics configuration (default 0)\n"
                 "  -h, --help       this text\n"
                 "  --version        the client's version\n"
                 "\n"
                 "A rule file holds a <Rule Name=\"...\" Type=\"tt:LineDetector\"> element with a\n"
                 "<tt:Parameters> child (xmlns:tt=\"http://www.onvif.org/ver10/schema\"), or any root\n"
                 "element with several Rule elements.\n"
                 "\n"
                 "Exit status: 0 done; 1 the service answered with a SOAP fault or could not be\n"
                 "reached (the fault's code, subcodes and reason are printed, e.g.\n"
                 "\"env:Sender / ter:InvalidArgVal / ter:NoConfig: ...\"); 2 wrong usage; 3 a rule\n"
                 "file or parameter that cannot be read.\n");
}

// What the command line asked for, filled in by main and only read by the commands. The
// initializers are the defaults, so an absent option keeps its value from here. create and modify
// use name and type together to describe one rule, rule-options uses type alone, and args holds
// the positional arguments after the command.
struct options {
    std::string address = "http://127.0.0.1:8080/onvif/services";
    std::string user;
    std::string password;
    // Tells an explicitly empty --password from a missing one; only a missing one lets
    // ONVIF_PASSWORD step in.
    bool password_given = false;
    std::string token = "0";
    std::string name;
    std::string type;
    std::vector<std::string> args;
};

// Ties the gSOAP context to a scope, so the returns in main need no cleanup of their own. Strings
// from soap_strdup, arrays from soap_malloc and decoded responses live in the context's memory and
// must not be used once this object is gone.
struct soap_ctx {
    struct soap *soap;
    explicit soap_ctx(struct soap *s) : soap(s) {}
    ~soap_ctx()
    {
        // The order matters: first the managed C++ objects, then the remaining managed memory, and
        // last the context that keeps track of both.
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
};

// Prepares the context for one call: credentials go into its header.
bool prepare(struct soap *soap, const options &o)
{
    // Clearing the header first means that without a user no security header goes out, whatever
    // the context carried before.
    soap->header = nullptr;
    if (o.user.empty())
        return true;
    // A false result is handled by the commands like a failed call, so the request is not sent
    // without the requested login.
    return cli_set_username_token(soap, o.user.c_str(), o.password.c_str());
}

// Says why a call failed: the fault, or the address that could not be
// reached.
int failed(struct soap *soap, const options &o)
{
    if (soap->error == SOAP_TCP_ERROR || soap->error == SOAP_EOF) {
        const char *why = *soap_faultstring(soap);
        fprintf(stderr, "onvif-analytics: cannot reach %s: %s\n", o.address.c_str(),
                why && *why ? why : "the connection ended");
        return EXIT_FAULT;
    }
    fprintf(stderr, "onvif-analytics: %s\n", cli_fault_text(soap).c_str());
    return EXIT_FAULT;
}

// Only the first line of the text gets the four spaces. A null text still prints a line.
void print_indented(const char *text)
{
    printf("    %s\n", text ? text : "");
}

// Takes siblings in the loop and children by recursion, with two more spaces per level; a null
// element ends the recursion. At depth 2, an element a with attribute x of 1 and text t prints as
// four spaces followed by a x="1": t. The siblings of the element passed in are printed as well.
void print_dom(const soap_dom_element *e, int depth)
{
    for (; e; e = e->next) {
        printf("%*s%s", depth * 2, "", e->name ? e->name : "?");
        for (const soap_dom_attribute *a = e->atts; a; a = a->next)
            if (a->name && a->text)
                printf(" %s=\"%s\"", a->name, a->text);
        if (e->text && *e->text)
            printf(": %s", e->text);
        printf("\n");
        print_dom(e->elts, depth + 1);
    }
}

// Optional booleans arrive as pointers, and null means that the service left the value out, which
// is kept apart from a stated false.
const char *yes_no(const bool *b)
{
    return !b ? "(not stated)" : *b ? "yes" : "no";
}

int cmd_capabilities(struct soap *soap, const options &o)
{
    _tan__GetServiceCapabilities req{};
    _tan__GetServiceCapabilitiesResponse resp{};
    if (!prepare(soap, o) || soap_call___tan2__GetServiceCapabilities(soap, o.address.c_str(), NULL, &req, &resp))
        return failed(soap, o);
    const tan__Capabilities *c = resp.Capabilities;
    if (!c) {
        printf("no capabilities\n");
        return EXIT_OK;
    }
    printf("rules supported:              %s\n", yes_no(c->RuleSupport));
    printf("analytics modules supported:  %s\n", yes_no(c->AnalyticsModuleSupport));
    printf("rule options supported:       %s\n", yes_no(c->RuleOptionsSupported));
    if (c->CellBasedSceneDescriptionSupported)
        printf("cell based scene description: %s\n", yes_no(c->CellBasedSceneDescriptionSupported));
    if (c->AnalyticsModuleOptionsSupported)
        printf("analytics module options:     %s\n", yes_no(c->AnalyticsModuleOptionsSupported));
    return EXIT_OK;
}

// The Name attribute of a literal rule description.
std::string description_name(const char *xml)
{
    std::string s = xml ? xml : "";
    size_t end = s.find('>');
    size_t at = s.find(" Name=");
    // Take a tag tt:RuleDescription with Name="tt:LineDetector" straight after it: at is 19 (the
    // space), the quote is at 25, the value starts at 26 and close is 41, which leaves 41 - 19 - 7
    // = 15 characters. The test at > end refuses a Name that belongs to a later element, and the
    // size test keeps s[at + 6] in range.
    if (at == std::string::npos || at > end || at + 7 >= s.size())
        return "?";
    char quote = s[at + 6];
    // Looking for the same character that opened the value lets either kind of quote work.
    size_t close = s.find(quote, at + 7);
    return close == std::string::npos ? "?" : s.substr(at + 7, close - at - 7);
}

int cmd_supported_rules(struct soap *soap, const options &o)
{
    _tan__GetSupportedRules req{};
    _tan__GetSupportedRulesResponse resp{};
    req.ConfigurationToken = soap_strdup(soap, o.token.c_str());
    if (!prepare(soap, o) || soap_call___tan1__GetSupportedRules(soap, o.address.c_str(), NULL, &req, &resp))
        return failed(soap, o);
    const tt__SupportedRules *r = resp.SupportedRules;
    int n = r ? r->__sizeRuleDescription : 0;
    printf("%d rule type%s supported by configuration %s\n", n, n == 1 ? "" : "s", o.token.c_str());
    for (int i = 0; i < n; i++) {
        printf("%s\n", description_name(r->__RuleDescription[i]).c_str());
        print_indented(r->__RuleDescription[i]);
    }
    return EXIT_OK;
}

int cmd_rule_options(struct soap *soap, const options &o)
{
    _tan__GetRuleOptions req{};
    _tan__GetRuleOptionsResponse resp{};
    req.ConfigurationToken = soap_strdup(soap, o.token.c_str());
    if (!o.type.empty())
        req.RuleType = soap_strdup(soap, o.type.c_str());
    if (!prepare(soap, o) || soap_call___tan1__GetRuleOptions(soap, o.address.c_str(), NULL, &req, &resp))
        return failed(soap, o);
    printf("%d rule option%s\n", resp.__sizeRuleOptions, resp.__sizeRuleOptions == 1 ? "" : "s");
    for (int i = 0; i < resp.__sizeRuleOptions; i++) {
        const tan__ConfigOptions &opt = resp.RuleOptions[i];
        printf("%s (type %s%s%s)\n", opt.Name ? opt.Name : "?", opt.Type ? opt.Type : "?",
               opt.RuleType ? ", rule type " : "", opt.RuleType ? opt.RuleType : "");
        print_dom(&opt.__any, 2);
    }
    return EXIT_OK;
}

int cmd_list(struct soap *soap, const options &o)
{
    _tan__GetRules req{};
    _tan__GetRulesResponse resp{};
    req.ConfigurationToken = soap_strdup(soap, o.token.c_str());
    if (!prepare(soap, o) || soap_call___tan1__GetRules(soap, o.address.c_str(), NULL, &req, &resp))
        return failed(soap, o);
    printf("%d rule%s in configuration %s\n", resp.__sizeRule, resp.__sizeRule == 1 ? "" : "s", o.token.c_str());
    for (int i = 0; i < resp.__sizeRule; i++) {
        const tt__Config &r = resp.Rule[i];
        printf("%s (%s)\n", r.Name ? r.Name : "?", r.Type ? r.Type : "?");
        print_indented(r.Parameters);
    }
    return EXIT_OK;
}

// The rules a create or modify command names; EXIT_OK, or the exit status
// of what is wrong (said on stderr).
int collect_rules(const options &o, std::vector<cli_rule> *rules)
{
    std::string error;
    if (o.name.empty() && o.type.empty()) {
        if (o.args.size() != 1) {
            fprintf(stderr, "onvif-analytics: give one rule file, or --name and --type (see --help)\n");
            return EXIT_USAGE;
        }
        if (!cli_read_rule_file(o.args[0].c_str(), rules, &error)) {
            fprintf(stderr, "onvif-analytics: %s\n", error.c_str());
            return EXIT_INPUT;
        }
        return EXIT_OK;
    }
    if (o.name.empty() || o.type.empty()) {
        fprintf(stderr, "onvif-analytics: %s given without %s (see --help)\n",
                o.name.empty() ? "--type" : "--name", o.name.empty() ? "--name" : "--type");
        return EXIT_USAGE;
    }
    cli_rule r{o.name, o.type, ""};
    for (const auto &a : o.args) {
        size_t eq = a.find('=');
        if (eq == std::string::npos || eq == 0) {
            fprintf(stderr, "onvif-analytics: parameter \"%s\" is not NAME=VALUE\n", a.c_str());
            return EXIT_INPUT;
        }
        r.parameters += "<tt:SimpleItem Name=\"" + cli_xml_escape(a.substr(0, eq)) + "\" Value=\"" +
                        cli_xml_escape(a.substr(eq + 1)) + "\"/>";
    }
    rules->push_back(r);
    return EXIT_OK;
}

// Copies the rules into an array owned by the context, so the caller must not free it. Null means
// that the allocation failed. The list is not empty here, because collect_rules succeeds only with
// at least one rule.
tt__Config *to_configs(struct soap *soap, const std::vector<cli_rule> &rules)
{
    auto *list = static_cast<tt__Config *>(soap_malloc(soap, rules.size() * sizeof(tt__Config)));
    if (!list)
        return nullptr;
    for (size_t i = 0; i < rules.size(); i++) {
        list[i].Name = soap_strdup(soap, rules[i].name.c_str());
        list[i].Type = soap_strdup(soap, rules[i].type.c_str());
        list[i].Parameters = soap_strdup(soap, rules[i].parameters.c_str());
    }
    return list;
}

int cmd_create_or_modify(struct soap *soap, const options &o, bool create)
{
    std::vector<cli_rule> rules;
    if (int status = collect_rules(o, &rules))
        return status;
    tt__Config *configs = to_configs(soap, rules);
    if (!configs)
        return failed(soap, o);
    int result;
    if (create) {
        _tan__CreateRules req{};
        _tan__CreateRulesResponse resp{};
        req.ConfigurationToken = soap_strdup(soap, o.token.c_str());
        req.__sizeRule = static_cast<int>(rules.size());
        req.Rule = configs;
        result = !prepare(soap, o) || soap_call___tan1__CreateRules(soap, o.address.c_str(), NULL, &req, &resp);
    } else {
        _tan__ModifyRules req{};
        _tan__ModifyRulesResponse resp{};
        req.ConfigurationToken = soap_strdup(soap, o.token.c_str());
        req.__sizeRule = static_cast<int>(rules.size());
        req.Rule = configs;
        result = !prepare(soap, o) || soap_call___tan1__ModifyRules(soap, o.address.c_str(), NULL, &req, &resp);
    }
    if (result)
        return failed(soap, o);
    for (const auto &r : rules)
        printf("%s %s (%s)\n", create ? "created" : "modified", r.name.c_str(), r.type.c_str());
    return EXIT_OK;
}

int cmd_delete(struct soap *soap, const options &o)
{
    if (o.args.empty()) {
        fprintf(stderr, "onvif-analytics: delete needs at least one rule name\n");
        return EXIT_USAGE;
    }
    _tan__DeleteRules req{};
    _tan__DeleteRulesResponse resp{};
    req.ConfigurationToken = soap_strdup(soap, o.token.c_str());
    req.__sizeRuleName = static_cast<int>(o.args.size());
    req.RuleName = static_cast<char **>(soap_malloc(soap, o.args.size() * sizeof(char *)));
    if (!req.RuleName)
        return failed(soap, o);
    for (size_t i = 0; i < o.args.size(); i++)
        req.RuleName[i] = soap_strdup(soap, o.args[i].c_str());
    if (!prepare(soap, o) || soap_call___tan1__DeleteRules(soap, o.address.c_str(), NULL, &req, &resp))
        return failed(soap, o);
    for (const auto &n : o.args)
        printf("deleted %s\n", n.c_str());
    return EXIT_OK;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    std::string command;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) {
                fprintf(stderr, "onvif-analytics: %s needs a value\n", a.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return EXIT_OK;
        } else if (a == "--version") {
            printf("onvif-analytics %s\n", WSD_VERSION);
            return EXIT_OK;
        } else if (a == "--address")
            ok = value(&o.address);
        else if (a == "--user")
            ok = value(&o.user);
        else if (a == "--password") {
            ok = value(&o.password);
            o.password_given = true;
        } else if (a == "--token")
            ok = value(&o.token);
        else if (a == "--name")
            ok = value(&o.name);
        else if (a == "--type")
            ok = value(&o.type);
        else if (a.size() > 1 && a[0] == '-' && a != "-") {
            fprintf(stderr, "onvif-analytics: unknown option %s (see --help)\n", a.c_str());
            return EXIT_USAGE;
        } else if (command.empty())
            command = a;
        else
            o.args.push_back(a);
        if (!ok)
            return EXIT_USAGE;
    }
    if (!o.password_given)
        if (const char *env = getenv("ONVIF_PASSWORD"))
            o.password = env;
    if (!o.user.empty() && o.password.empty() && !o.password_given)
        fprintf(stderr, "onvif-analytics: no password for %s (--password or ONVIF_PASSWORD)\n", o.user.c_str());
    if (command.empty()) {
        usage(stderr);
        return EXIT_USAGE;
    }
    soap_ctx ctx(soap_new1(SOAP_XML_TREE | SOAP_C_UTFSTRING));
    if (!ctx.soap) {
        fprintf(stderr, "onvif-analytics: out of memory\n");
        return EXIT_FAULT;
    }
    struct soap *soap = ctx.soap;
    soap_set_namespaces(soap, namespaces);
    soap->connect_timeout = 10;
    soap->recv_timeout = 30;
    soap->send_timeout = 30;

    bool takes_args = command == "create" || command == "modify" || command == "delete";
    if (!takes_args && !o.args.empty()) {
        fprintf(stderr, "onvif-analytics: %s takes no arguments (see --help)\n", command.c_str());
        return EXIT_USAGE;
    }
    bool rule_command = command == "create" || command == "modify";
    const char *misplaced = !o.name.empty() && !rule_command                                ? "--name"
                            : !o.type.empty() && !rule_command && command != "rule-options" ? "--type"
                                                                                            : nullptr;
    if (misplaced) {
        fprintf(stderr, "onvif-analytics: %s does not apply to %s (see --help)\n", misplaced, command.c_str());
        return EXIT_USAGE;
    }
    if (command == "capabilities")
        return cmd_capabilities(soap, o);
    if (command == "supported-rules")
        return cmd_supported_rules(soap, o);
    if (command == "rule-options")
        return cmd_rule_options(soap, o);
    if (command == "list")
        return cmd_list(soap, o);
    if (command == "create")
        return cmd_create_or_modify(soap, o, true);
    if (command == "modify")
        return cmd_create_or_modify(soap, o, false);
    if (command == "delete")
        return cmd_delete(soap, o);
    fprintf(stderr, "onvif-analytics: unknown command %s (see --help)\n", command.c_str());
    return EXIT_USAGE;
}
