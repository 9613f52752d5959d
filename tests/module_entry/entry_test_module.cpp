// A test-only module that only starts and stops (tests/e2e/test_module_entry.py
// loads copies of it under several names): its wsd_module_init fails, with
// a reason, when ENTRY_TEST_FAIL names its file; its wsd_module_destroy adds
// its file name as a line to the file ENTRY_TEST_STOPS.
#include "wsd.h"

#include <dlfcn.h>
#include <glib.h>

#include <cstdio>
#include <cstring>

namespace {

// This copy's file name, without its folder.
const char *own_name(void)
{
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&own_name), &info) || !info.dli_fname)
        return "?";
    const char *slash = strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
}

} // namespace

extern "C" int wsd_module_init(char **error)
{
    if (g_strcmp0(g_getenv("ENTRY_TEST_FAIL"), own_name()) != 0)
        return 0;
    *error = g_strdup_printf("%s was told to fail", own_name());
    return 7;
}

extern "C" void wsd_module_destroy(void)
{
    const char *stops = g_getenv("ENTRY_TEST_STOPS");
    if (FILE *f = stops ? fopen(stops, "a") : nullptr) {
        fprintf(f, "%s\n", own_name());
        fclose(f);
    }
}
