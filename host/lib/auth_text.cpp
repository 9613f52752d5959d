// Small text checks the authentication units share (see auth_text.h).
#include "auth_text.h"

#include "glib_ptr.h"

#include <glib.h>

bool wsd_equal_in_constant_time(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool wsd_is_hex(const std::string &text, size_t len)
{
    if (text.size() != len)
        return false;
    for (char c : text)
        if (!g_ascii_isxdigit(c))
            return false;
    return true;
}

std::string wsd_ascii_lower(std::string text)
{
    for (char &c : text)
        c = g_ascii_tolower(c);
    return text;
}

std::string wsd_printable(const char *text)
{
    GCharPtr escaped(g_strescape(text ? text : "", nullptr));
    std::string out = escaped.get();
    if (out.size() > 64)
        out = out.substr(0, 64) + "...";
    return out;
}
