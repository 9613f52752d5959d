/* Whether a provider's text is well-formed XML, checked with libxml2 before
 * the library publishes it: the toolkit's own reader is lenient, so malformed
 * text would come back out malformed in GetSupportedRules and GetRuleOptions
 * answers. */
#ifndef ANALYTICS_XML_CHECK_H
#define ANALYTICS_XML_CHECK_H

#include <string>

/* Empty when `text` is one well-formed, namespace-well-formed XML element
 * (no document type declaration); otherwise why it is not. */
std::string analytics_xml_problem(const char *text);

#endif
