// libxml2 objects held by one owner in C++ code, released when the owner
// goes (the same guards as platform/glib_ptr.h, for libxml2's types).
#ifndef PLATFORM_XML_PTR_H
#define PLATFORM_XML_PTR_H

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

// A parsed or built document (xmlFreeDoc).
struct xml_doc_deleter {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using xml_doc_ptr = std::unique_ptr<xmlDoc, xml_doc_deleter>;

// A parser context (xmlFreeParserCtxt).
struct xml_parser_deleter {
    void operator()(xmlParserCtxt *ctxt) const { xmlFreeParserCtxt(ctxt); }
};
using xml_parser_ptr = std::unique_ptr<xmlParserCtxt, xml_parser_deleter>;

// A text libxml2 allocated (xmlFree).
struct xml_text_deleter {
    void operator()(xmlChar *text) const { xmlFree(text); }
};
using xml_text_ptr = std::unique_ptr<xmlChar, xml_text_deleter>;

#endif
