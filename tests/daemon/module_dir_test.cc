// Which module files the daemon loads: those named, else the *.so files of
// the module folder in name order.
#include "module_dir.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Folder {
    std::string path;
    Folder()
    {
        gchar *p = g_dir_make_tmp("wsd-modules-XXXXXX", nullptr);
        path = p;
        g_free(p);
    }
    ~Folder()
    {
        GDir *d = g_dir_open(path.c_str(), 0, nullptr);
        while (const char *n = d ? g_dir_read_name(d) : nullptr) {
            std::string f = path + "/" + n;
            if (g_rmdir(f.c_str()) != 0)
                g_unlink(f.c_str());
        }
        if (d)
            g_dir_close(d);
        g_rmdir(path.c_str());
    }
    void file(const char *name) { ASSERT_TRUE(g_file_set_contents((path + "/" + name).c_str(), "", 0, nullptr)); }
};

TEST(ModuleDir, NamedModulesWinElseTheFolderSoFilesInNameOrder)
{
    Folder f;
    // The modules' access policies lie beside them and are no modules.
    for (const char *n : {"b_events.so", "a_media.so", ".hidden.so", "notes.txt", "tan_service.so.old",
                          "a_media.policy", "b_events.policy"})
        f.file(n);
    ASSERT_EQ(g_mkdir((f.path + "/sub.so").c_str(), 0700), 0);

    EXPECT_EQ(wsd_module_files({}, f.path),
              (std::vector<std::string>{f.path + "/a_media.so", f.path + "/b_events.so"}));
    EXPECT_EQ(wsd_module_files({"/x/one.so"}, f.path), (std::vector<std::string>{"/x/one.so"}));
}

TEST(ModuleDir, MissingOrEmptyFolderGivesNoModule)
{
    Folder f;
    EXPECT_TRUE(wsd_module_files({}, f.path).empty());
    EXPECT_TRUE(wsd_module_files({}, f.path + "/missing").empty());
}

} // namespace
