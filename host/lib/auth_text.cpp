// Small text checks the authentication units share (see auth_text.h).
#include "auth_text.h"

#include "glib_ptr.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

// Helpers that compare, check and clean short texts and read whole files, each working on its
// arguments alone with no shared state.
bool wsd_equal_in_constant_time(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    // Differing bits are gathered over the full length with no early exit, so the time taken does
    // not show where the first difference lies.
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
    gchar_ptr escaped(g_strescape(text ? text : "", nullptr));
    std::string out = escaped.get();
    // The cut is made after escaping, so the result has at most 67 characters, dots included.
    if (out.size() > 64)
        out = out.substr(0, 64) + "...";
    return out;
}

bool wsd_read_file(const std::string &path, std::string *text, mode_t *mode, std::string *error)
{
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(path.c_str(), "re"), fclose);
    struct stat st;
    // fstat works on the open stream, so the mode belongs to the very file that is read.
    if (!file || fstat(fileno(file.get()), &st) != 0) {
        *error = g_strerror(errno);
        return false;
    }
    if (mode)
        *mode = st.st_mode;
    text->clear();
    char buf[8192];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, file.get())) > 0)
        text->append(buf, got);
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    if (ferror(file.get())) {
        *error = g_strerror(errno);
        return false;
    }
    return true;
}
