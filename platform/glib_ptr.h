// GLib memory held by one owner in C++ code, released when the owner goes.
#ifndef PLATFORM_GLIB_PTR_H
#define PLATFORM_GLIB_PTR_H

#include <glib.h>

#include <memory>

// A GLib text (g_free).
struct GFreeDeleter {
    void operator()(void *p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// A GList of GLib texts: the list and every text (g_list_free_full, g_free).
struct GTextListDeleter {
    void operator()(GList *list) const { g_list_free_full(list, g_free); }
};
using GTextList = std::unique_ptr<GList, GTextListDeleter>;

#endif
