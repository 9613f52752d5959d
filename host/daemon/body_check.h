// The check of a request body before gSOAP reads it: well-formed XML with
// namespaces, no document type declaration, nesting, attributes and
// namespace declarations within their bounds. Expat's cost is linear in the
// body; gSOAP only sees a body that passed, so its per-element costs stay
// bounded too. Any serving thread; each has its parser of its own.
#ifndef HOST_DAEMON_BODY_CHECK_H
#define HOST_DAEMON_BODY_CHECK_H

#include "soap_request.h"

#include <cstddef>
#include <string>

// The outcome of the check of a request body.
struct body_check {
    enum { FINE, NOT_WELL_FORMED, OUT_OF_BOUNDS } verdict = FINE;
    std::string reason;
    bool doctype = false; // refused for a document type declaration
    std::string root;     // namespace, \x01 and local name of the root element
};

// Checks a body of `length` bytes, nested at most max_depth deep (0: 64),
// within `bounds`.
body_check check_body(const char *body, size_t length, unsigned max_depth, const wsd_soap_limits &bounds);

#endif
