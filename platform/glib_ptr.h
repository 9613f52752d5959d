// GLib memory held by one owner in C++ code, released when the owner goes.
#ifndef PLATFORM_GLIB_PTR_H
#define PLATFORM_GLIB_PTR_H

#include <glib-object.h>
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

// A NULL-terminated array of GLib texts (g_strfreev).
struct gstrv_deleter {
    void operator()(gchar **texts) const { g_strfreev(texts); }
};
using gstrv_ptr = std::unique_ptr<gchar *, gstrv_deleter>;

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

// A GVariant reference (g_variant_unref): take a floating one with
// g_variant_ref_sink first.
struct gvariant_deleter {
    void operator()(GVariant *variant) const { g_variant_unref(variant); }
};
using gvariant_ptr = std::unique_ptr<GVariant, gvariant_deleter>;

// A GObject reference (g_object_unref), of any GObject type.
struct gobject_deleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using gobject_ptr = std::unique_ptr<T, gobject_deleter>;

// The GError a GLib call may set (pass &holder.e), freed with its holder.
struct gerror_holder {
    GError *e = nullptr;
    gerror_holder() = default;
    gerror_holder(const gerror_holder &) = delete;
    gerror_holder &operator=(const gerror_holder &) = delete;
    ~gerror_holder() { g_clear_error(&e); }
    const char *message() const { return e ? e->message : "unknown error"; }
};

#endif
