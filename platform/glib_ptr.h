// GLib memory held by one owner in C++ code, released when the owner goes.
#ifndef PLATFORM_GLIB_PTR_H
#define PLATFORM_GLIB_PTR_H

#include <glib.h>

#include <memory>

// A GLib text (g_free).
struct gfree_deleter {
    void operator()(void *p) const { g_free(p); }
};
using gchar_ptr = std::unique_ptr<char, gfree_deleter>;

// A GList of GLib texts: the list and every text (g_list_free_full, g_free).
struct gtext_list_deleter {
    void operator()(GList *list) const { g_list_free_full(list, g_free); }
};
using gtext_list = std::unique_ptr<GList, gtext_list_deleter>;

// A key file (g_key_file_unref: its only owner frees it).
struct gkey_file_deleter {
    void operator()(GKeyFile *key_file) const { g_key_file_unref(key_file); }
};
using gkey_file_ptr = std::unique_ptr<GKeyFile, gkey_file_deleter>;

// A checksum (g_checksum_free).
struct gchecksum_deleter {
    void operator()(GChecksum *checksum) const { g_checksum_free(checksum); }
};
using gchecksum_ptr = std::unique_ptr<GChecksum, gchecksum_deleter>;

#endif
