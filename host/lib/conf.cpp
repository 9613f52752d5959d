// Configuration store: INI files read with GKeyFile. A configuration family
// (such as "WS.ONVIF.Media.VideoAnalytics") is the set of groups named after
// it, alone or followed by a dot and a suffix; each group carries its token
// in the key "token".
#include "wsd_host.h"

#include "glib_ptr.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One parsed version of a file, stamped with the modification time and size that ws_conf_get
// compares to decide whether to read the file again.
struct ws_conf {
    gkey_file_ptr file;
    time_t mtime = 0;
    long mtime_ns = 0;
    off_t size = 0;
};

namespace {

// Guards the root, the map and the retired list. It is not recursive, so ws_conf_get maps the path
// before taking it.
std::mutex conf_lock;
std::string conf_root;
// Current version of each file. Replaced versions stay allocated: a caller
// may still hold one.
std::map<std::string, std::unique_ptr<ws_conf>> conf_files;
std::vector<std::unique_ptr<ws_conf>> conf_retired;

// The caller owns the result. `st` was taken before the read, so a write in between leaves an
// older stamp and the next ws_conf_get reloads.
ws_conf *load(const std::string &path, const struct stat &st)
{
    gkey_file_ptr kf(g_key_file_new());
    gerror_holder err;
    if (!g_key_file_load_from_file(kf.get(), path.c_str(), G_KEY_FILE_NONE, &err.e)) {
        g_warning("configuration %s: %s", path.c_str(), err.message());
        return nullptr;
    }
    auto *conf = new ws_conf();
    conf->file = std::move(kf);
    conf->mtime = st.st_mtim.tv_sec;
    conf->mtime_ns = st.st_mtim.tv_nsec;
    conf->size = st.st_size;
    return conf;
}

bool in_family(const char *name, const char *family)
{
    size_t n = strlen(family);
    // For family "A.B", "A.B" and "A.B.1" match but "A.BC" does not. Equal prefixes mean name[n]
    // is at worst the terminator.
    return strncmp(name, family, n) == 0 && (name[n] == '\0' || name[n] == '.');
}

} // namespace

void ws_conf_set_root(const char *root)
{
    std::lock_guard<std::mutex> guard(conf_lock);
    conf_root = root ? root : "";
    // An absolute path brings its own slash: "/srv/" and "/a.ini" give "/srv/a.ini". A root of "/"
    // becomes empty.
    while (!conf_root.empty() && conf_root.back() == '/')
        conf_root.pop_back();
}

std::string ws_conf_map_path(const char *path)
{
    std::lock_guard<std::mutex> guard(conf_lock);
    if (path[0] == '/')
        return conf_root + path;
    return path;
}

extern "C" ws_conf *ws_conf_get(const char *path)
{
    if (!path)
        return nullptr;
    std::string mapped = ws_conf_map_path(path);
    struct stat st;
    std::lock_guard<std::mutex> guard(conf_lock);
    auto it = conf_files.find(mapped);
    // A file that has vanished keeps serving its last loaded version; null only if it was never
    // loaded.
    if (stat(mapped.c_str(), &st) != 0)
        return it == conf_files.end() ? nullptr : it->second.get();
    if (it != conf_files.end() && it->second->mtime == st.st_mtim.tv_sec &&
        it->second->mtime_ns == st.st_mtim.tv_nsec && it->second->size == st.st_size)
        return it->second.get();
    ws_conf *fresh = load(mapped, st);
    // A file that does not parse leaves the former version and its stamp in place, so the next
    // call tries again.
    if (!fresh)
        return it == conf_files.end() ? nullptr : it->second.get();
    if (it != conf_files.end()) {
        // Moved out first, because reset would free the version callers may still point to.
        conf_retired.push_back(std::move(it->second));
        it->second.reset(fresh);
    } else {
        conf_files[mapped].reset(fresh);
    }
    return fresh;
}

// The first match in file order wins. The caller frees the returned name with g_free.
extern "C" char *ws_conf_find_grp_by_token(ws_conf *conf, const char *group, const char *token)
{
    if (!conf || !group || !token)
        return NULL;
    gsize n = 0;
    gstrv_ptr groups(g_key_file_get_groups(conf->file.get(), &n));
    for (gsize i = 0; i < n; i++) {
        const char *name = groups.get()[i];
        if (!in_family(name, group))
            continue;
        gchar_ptr value(g_key_file_get_string(conf->file.get(), name, "token", NULL));
        if (value && strcmp(value.get(), token) == 0)
            return g_strdup(name);
    }
    return NULL;
}

extern "C" int ws_conf_exists_token(ws_conf *conf, const char *group, const char *token)
{
    return gchar_ptr(ws_conf_find_grp_by_token(conf, group, token)) != nullptr;
}

// The caller frees the list with g_strfreev. A family without tokens gives a list holding just the
// terminating NULL, not a null pointer.
extern "C" char **ws_conf_get_tokens(ws_conf *conf, const char *group)
{
    if (!conf || !group)
        return NULL;
    gsize n = 0;
    gstrv_ptr groups(g_key_file_get_groups(conf->file.get(), &n));
    GPtrArray *tokens = g_ptr_array_new();
    for (gsize i = 0; i < n; i++) {
        if (!in_family(groups.get()[i], group))
            continue;
        gchar *value = g_key_file_get_string(conf->file.get(), groups.get()[i], "token", NULL);
        if (value)
            g_ptr_array_add(tokens, value);
    }
    g_ptr_array_add(tokens, NULL);
    // FALSE keeps the element array alive and hands it to the caller.
    return reinterpret_cast<char **>(g_ptr_array_free(tokens, FALSE));
}

// Here `group` is one exact group name, such as ws_conf_find_grp_by_token returns, not a family.
// The caller frees the value.
extern "C" char *ws_conf_get_value(ws_conf *conf, const char *group, const char *key)
{
    if (!conf || !group || !key)
        return NULL;
    return g_key_file_get_string(conf->file.get(), group, key, NULL);
}
