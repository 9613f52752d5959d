// The well-formedness check of providers' texts (xml_check.h): one libxml2
// parse without network access, stopped by a document type declaration.
#include "xml_check.h"
#include "xml_ptr.h"

#include <libxml/parser.h>

#include <cstring>
#include <memory>

namespace {

// libxml2 calls this when it reaches a document type declaration. The context is its own user data
// by default, so ctx leads back to the caller's flag through _private.
void note_doctype(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *)
{
    auto *ctxt = static_cast<xmlParserCtxt *>(ctx);
    *static_cast<bool *>(ctxt->_private) = true;
    // Stopping here keeps the declaration's entities from being read. The flag is what later tells
    // this stop from an ordinary parse error.
    xmlStopParser(ctxt);
}

} // namespace

std::string analytics_xml_problem(const char *text)
{
    if (!text || !*text)
        return "empty text";
    xml_parser_ptr ctxt(xmlNewParserCtxt());
    if (!ctxt)
        return "out of memory";
    bool doctype = false;
    ctxt->_private = &doctype;
    ctxt->sax->internalSubset = note_doctype;
    // The two NO flags only silence printing; the context still records the error that is read
    // back below.
    xml_doc_ptr doc(xmlCtxtReadMemory(ctxt.get(), text, static_cast<int>(strlen(text)), nullptr, "UTF-8",
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // Tested first, because a stopped parse would otherwise be reported as malformed text.
    if (doctype)
        return "a document type declaration";
    // An undeclared prefix, as in <a:b/>, still yields a document with wellFormed set; only
    // nsWellFormed catches it.
    if (!doc || !ctxt->wellFormed || !ctxt->nsWellFormed) {
        const xmlError *e = xmlCtxtGetLastError(ctxt.get());
        std::string why = e && e->message ? e->message : "parse error";
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
        return "not well-formed XML: " + why;
    }
    return {};
}
