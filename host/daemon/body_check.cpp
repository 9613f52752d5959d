// The check of a request body before gSOAP reads it (body_check.h): one
// pass of expat over the whole body, on the serving thread's own parser.
#include "body_check.h"

#include <sys/random.h>

#include <expat.h>

#include <string>
#include <vector>

namespace {

// Walks the body once with expat: well-formed XML with namespaces, no
// document type declaration, nesting, attributes and namespace declarations
// within their bounds. Expat's cost is linear in the body; gSOAP only sees a
// body that passed, so its per-element costs stay bounded too.
struct xml_scan {
    XML_Parser parser;
    const wsd_soap_limits *bounds;
    unsigned max_depth;
    unsigned depth = 0;
    size_t element_namespaces = 0; // declarations on the element being opened
    size_t in_scope = 0;           // declarations on it and the elements around it
    std::vector<size_t> declared;  // declarations of each open element
    size_t namespaces = 0;         // declarations in the whole body
    body_check result;
    std::string root; // namespace, \x01 and local name of the root element

    void refuse(const std::string &reason)
    {
        if (result.verdict == body_check::FINE) {
            result.verdict = body_check::OUT_OF_BOUNDS;
            result.reason = reason;
        }
        XML_StopParser(parser, XML_FALSE);
    }
};

void XMLCALL scan_namespace(void *data, const XML_Char *, const XML_Char *)
{
    auto *scan = static_cast<xml_scan *>(data);
    scan->element_namespaces++;
    scan->in_scope++;
    scan->namespaces++;
    if (scan->element_namespaces > scan->bounds->max_element_namespaces)
        scan->refuse("Too many namespace declarations on one element (at most " +
                     std::to_string(scan->bounds->max_element_namespaces) + ")");
    else if (scan->in_scope > scan->bounds->max_namespaces_in_scope)
        scan->refuse("Too many namespace declarations in scope (at most " +
                     std::to_string(scan->bounds->max_namespaces_in_scope) + ")");
    else if (scan->namespaces > scan->bounds->max_namespaces)
        scan->refuse("Too many namespace declarations in the message (at most " +
                     std::to_string(scan->bounds->max_namespaces) + ")");
}

void XMLCALL scan_start(void *data, const XML_Char *name, const XML_Char **atts)
{
    auto *scan = static_cast<xml_scan *>(data);
    scan->declared.push_back(scan->element_namespaces);
    scan->element_namespaces = 0;
    if (scan->depth == 0 && scan->root.empty())
        scan->root = name;
    size_t n = 0;
    for (const XML_Char **a = atts; *a; a += 2)
        n++;
    if (n > scan->bounds->max_attributes)
        scan->refuse("Too many attributes on one element (at most " +
                     std::to_string(scan->bounds->max_attributes) + ")");
    else if (++scan->depth > scan->max_depth)
        scan->refuse("Elements nested too deep (at most " + std::to_string(scan->max_depth) + " levels)");
}

void XMLCALL scan_end(void *data, const XML_Char *)
{
    auto *scan = static_cast<xml_scan *>(data);
    if (scan->depth)
        scan->depth--;
    if (!scan->declared.empty()) {
        scan->in_scope -= scan->declared.back();
        scan->declared.pop_back();
    }
}

void XMLCALL scan_doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int)
{
    // A SOAP message may not carry one: gSOAP would skip it and leave its
    // entities unexpanded.
    auto *scan = static_cast<xml_scan *>(data);
    scan->result.doctype = true;
    scan->refuse("A SOAP message must not contain a document type declaration");
}

// The thread's parser, made once and reset for every body (its tables are
// kept). Expat draws a fresh hash salt from the system for every body a
// reset parser reads (a system call per request): the thread draws one for
// its parser and hands it the same after every reset, so the parser's
// tables stay salted with a secret an outside client cannot learn.
struct parser_holder {
    XML_Parser parser = nullptr;
    unsigned long salt = 0;
    ~parser_holder()
    {
        if (parser)
            XML_ParserFree(parser);
    }
};
thread_local parser_holder thread_parser;

XML_Parser fresh_parser()
{
    parser_holder &t = thread_parser;
    if (t.parser && XML_ParserReset(t.parser, nullptr)) {
        if (t.salt)
            XML_SetHashSalt(t.parser, t.salt);
        return t.parser;
    }
    if (t.parser)
        XML_ParserFree(t.parser);
    t.parser = XML_ParserCreateNS(nullptr, '\x01');
    if (!t.salt && getrandom(&t.salt, sizeof t.salt, GRND_NONBLOCK) != (ssize_t)sizeof t.salt)
        t.salt = 0; // expat draws its own for every body
    if (t.parser && t.salt)
        XML_SetHashSalt(t.parser, t.salt);
    return t.parser;
}

} // namespace

body_check check_body(const char *body, size_t length, unsigned max_depth, const wsd_soap_limits &bounds)
{
    XML_Parser parser = fresh_parser();
    body_check result;
    if (!parser) {
        result.verdict = body_check::OUT_OF_BOUNDS;
        result.reason = "Out of memory";
        return result;
    }
    xml_scan scan{parser, &bounds, max_depth ? max_depth : 64u, 0, 0, 0, {}, 0, {}, {}};
    XML_SetUserData(parser, &scan);
    XML_SetStartNamespaceDeclHandler(parser, scan_namespace);
    XML_SetElementHandler(parser, scan_start, scan_end);
    XML_SetStartDoctypeDeclHandler(parser, scan_doctype);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    const XML_Status status = XML_Parse(parser, body, static_cast<int>(length), XML_TRUE);
    result = scan.result;
    result.root = scan.root;
    if (result.verdict == body_check::FINE && status != XML_STATUS_OK) {
        result.verdict = body_check::NOT_WELL_FORMED;
        result.reason = std::string("The request is not well-formed XML: ") +
                        XML_ErrorString(XML_GetErrorCode(parser)) + " (line " +
                        std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                        std::to_string(XML_GetCurrentColumnNumber(parser) + 1) + ")";
    }
    // A large body's tables go with it.
    if (length >= 64 * 1024) {
        XML_ParserFree(parser);
        thread_parser.parser = nullptr;
    }
    return result;
}
