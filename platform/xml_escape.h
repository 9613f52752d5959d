// XML escaping of a text written into a document by hand, in the forms the
// writers need. Each form keeps the bytes its writer has always written.
#ifndef PLATFORM_XML_ESCAPE_H
#define PLATFORM_XML_ESCAPE_H

#include "glib_ptr.h"

#include <string>
#include <string_view>

enum class xml_escape_mode {
    // Element content: & < > escaped, a carriage return as a character
    // reference (a parser would turn it into a newline), quotes, newlines
    // and tabs as they are.
    TEXT,
    // An attribute value in double quotes: also ", and newline, tab and
    // carriage return as character references, which attribute value
    // normalization would otherwise turn into spaces.
    ATTRIBUTE,
    // Text that may end up in content or in an attribute in either kind of
    // quotes: & < > " ' escaped, white space as it is.
    ANY_QUOTE,
};

// Appends text, escaped for mode, to out.
inline void xml_escape_append(std::string *out, std::string_view text, xml_escape_mode mode)
{
    const bool attribute = mode == xml_escape_mode::ATTRIBUTE;
    const bool any_quote = mode == xml_escape_mode::ANY_QUOTE;
    for (char c : text) {
        switch (c) {
        case '&':
            *out += "&amp;";
            break;
        case '<':
            *out += "&lt;";
            break;
        case '>':
            *out += "&gt;";
            break;
        case '"':
            *out += attribute || any_quote ? "&quot;" : "\"";
            break;
        case '\'':
            *out += any_quote ? "&apos;" : "'";
            break;
        case '\r':
            *out += any_quote ? "\r" : "&#xD;";
            break;
        case '\n':
            *out += attribute ? "&#xA;" : "\n";
            break;
        case '\t':
            *out += attribute ? "&#x9;" : "\t";
            break;
        default:
            *out += c;
        }
    }
}

// A text escaped as GLib's g_markup_escape_text escapes it (& < > ' " and
// control characters as character references), for content or an attribute
// in either quotes: the form the event, media and discovery writers use.
inline std::string markup_escaped(const char *text)
{
    return gchar_ptr(g_markup_escape_text(text, -1)).get();
}

inline std::string markup_escaped(const std::string &text)
{
    return markup_escaped(text.c_str());
}

#endif
