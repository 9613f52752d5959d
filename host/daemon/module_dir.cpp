// The module folder: where an installed daemon finds its service modules.
#include "module_dir.h"

#include <glib.h>

#include <algorithm>

#ifndef WSD_DEFAULT_MODULE_DIR
#define WSD_DEFAULT_MODULE_DIR "/usr/lib/wsd/modules"
#endif

std::vector<std::string> wsd_module_files(const std::vector<std::string> &modules, const std::string &module_dir)
{
    // A named list is returned as it stands, in its own order and unchecked; the folder is then
    // never opened.
    if (!modules.empty())
        return modules;
    std::string dir = module_dir.empty() ? WSD_DEFAULT_MODULE_DIR : module_dir;
    std::vector<std::string> files;
    GError *err = nullptr;
    GDir *d = g_dir_open(dir.c_str(), 0, &err);
    if (!d) {
        g_warning("module folder %s: %s", dir.c_str(), err->message);
        g_error_free(err);
        return files;
    }
    while (const char *name = g_dir_read_name(d)) {
        // The suffix must end the name: "a.so" passes, "a.so.1" and ".a.so" do not.
        if (name[0] == '.' || !g_str_has_suffix(name, ".so"))
            continue;
        std::string path = dir + "/" + name;
        // The test follows symbolic links, so a link to a module counts, while a directory named
        // "x.so" or a dangling link is dropped.
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR))
            files.push_back(path);
    }
    g_dir_close(d);
    // Directory reads come in no fixed order; sorting by bytes keeps the load order stable, with
    // "10.so" before "2.so".
    std::sort(files.begin(), files.end());
    if (files.empty())
        g_warning("module folder %s holds no module (*.so)", dir.c_str());
    return files;
}
