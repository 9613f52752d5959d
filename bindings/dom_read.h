// Reading one element of a request as a plain DOM tree, for the serializers
// that carry an element's content as literal XML text (rule parameters,
// event filters).
#ifndef BINDINGS_DOM_READ_H
#define BINDINGS_DOM_READ_H

#include <stdsoap2.h>

// The toolkit's DOM parser (dom.cpp, in the runtime library).
SOAP_FMAC1 struct soap_dom_element *SOAP_FMAC2 soap_in_xsd__anyType(struct soap *, const char *,
                                                                    struct soap_dom_element *, const char *);

// Reads the element at the reader's position when its tag matches (a tag
// starting with '-' matches any), as a plain tree: no id/href resolution, no
// typed nodes; the context's DOM modes are as before afterwards. *text gets
// a holder from request memory when it has none. Null with soap->error set
// when the element is missing, another one, or cannot be read.
inline struct soap_dom_element *dom_read_element(struct soap *soap, const char *tag, char ***text)
{
    if (soap_peek_element(soap))
        return NULL;
    if (tag && *tag != '-' && soap_match_tag(soap, soap->tag, tag)) {
        soap->error = SOAP_TAG_MISMATCH;
        return NULL;
    }
    if (!*text && !(*text = static_cast<char **>(soap_malloc(soap, sizeof(char *)))))
        return NULL;
    constexpr soap_mode DOM_MODES = SOAP_DOM_TREE | SOAP_DOM_NODE | SOAP_DOM_ASIS;
    soap_mode saved = soap->imode;
    soap->imode = (soap->imode | SOAP_DOM_TREE) & ~(SOAP_DOM_NODE | SOAP_DOM_ASIS);
    soap->mode = (soap->mode | SOAP_DOM_TREE) & ~(SOAP_DOM_NODE | SOAP_DOM_ASIS);
    struct soap_dom_element *dom = soap_in_xsd__anyType(soap, NULL, NULL, NULL);
    soap->imode = saved;
    soap->mode = (soap->mode & ~DOM_MODES) | (saved & DOM_MODES);
    return dom;
}

#endif
