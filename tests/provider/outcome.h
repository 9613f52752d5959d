/* Calls in GLib's error convention (false and *error) seen as text by the
 * provider tests: "" when the call succeeded, else its error's message. */
#ifndef TESTS_OUTCOME_H
#define TESTS_OUTCOME_H

#include <glib.h>

#include <string>

namespace harness {

template <typename Call>
std::string outcome(Call call)
{
    GError *error = nullptr;
    bool ok = call(&error);
    std::string text = ok ? (error ? "succeeded, yet set an error" : "")
                          : (error ? error->message : "failed without saying why");
    g_clear_error(&error);
    return text;
}

} // namespace harness

#endif
