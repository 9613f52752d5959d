// What the modules keep across restarts (platform/wsd.h: wsd_state_text,
// wsd_state_change): texts by name, held once for the whole process so that
// every module reads the same, and, with a state folder (the daemon's
// state_dir setting), each in the file of its name there, written whole
// (temporary file, flushed, renamed) before a change is taken. Any thread;
// texts_lock guards the folder and the texts, and is held across a change's
// callback and its write, so that two changes never interleave.
#include "wsd_host.h"

#include <glib.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr size_t MAX_NAME = 64;

struct kept_text {
    bool present = false; // a text is kept under the name
    bool readable = true; // false: the file exists but could not be read
    std::string text;
};

std::mutex texts_lock;
std::string &folder = *new std::string; // "" keeps the texts in memory only
std::map<std::string, kept_text> &texts = *new std::map<std::string, kept_text>; // read on first use

// A plain file name: letters, digits, '.', '_', '-', not starting with '.'.
bool valid_name(const char *name)
{
    if (!name || !*name || *name == '.' || strlen(name) > MAX_NAME)
        return false;
    for (const char *p = name; *p; p++)
        if (!g_ascii_isalnum(*p) && *p != '.' && *p != '_' && *p != '-')
            return false;
    return true;
}

kept_text &load_locked(const std::string &name)
{
    auto found = texts.find(name);
    if (found != texts.end())
        return found->second;
    kept_text &t = texts[name];
    if (folder.empty())
        return t;
    std::string path = folder + "/" + name;
    gchar *data = nullptr;
    gsize length = 0;
    GError *err = nullptr;
    if (g_file_get_contents(path.c_str(), &data, &length, &err)) {
        t.present = true;
        t.text.assign(data, length);
        g_free(data);
    } else if (!g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
        // Never written over: what it holds may be all there is of it.
        g_warning("state %s cannot be read (%s): it is not changed", path.c_str(), err->message);
        t.readable = false;
    }
    g_clear_error(&err);
    return t;
}

} // namespace

void wsd_state_set_folder(const std::string &dir)
{
    std::lock_guard<std::mutex> guard(texts_lock);
    folder = dir;
    texts.clear();
}

extern "C" char *wsd_state_text(const char *name)
{
    if (!valid_name(name))
        return nullptr;
    std::lock_guard<std::mutex> guard(texts_lock);
    const kept_text &t = load_locked(name);
    return t.present ? g_strndup(t.text.data(), t.text.size()) : nullptr;
}

extern "C" int wsd_state_change(const char *name, wsd_state_change_fn change, void *user_data)
{
    if (!valid_name(name) || !change) {
        g_warning("state change of \"%s\" refused: not a plain file name", name ? name : "");
        return -1;
    }
    std::lock_guard<std::mutex> guard(texts_lock);
    kept_text &t = load_locked(name);
    if (!t.readable)
        return -1;
    char *next = change(t.present ? t.text.c_str() : nullptr, user_data);
    if (!next)
        return 0;
    std::string text(next);
    g_free(next);
    if (!folder.empty()) {
        std::string path = folder + "/" + name;
        GError *err = nullptr;
        if (!g_file_set_contents_full(
                path.c_str(), text.data(), static_cast<gssize>(text.size()),
                static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
                0600, &err)) {
            g_warning("state %s not written: %s", path.c_str(), err->message);
            g_error_free(err);
            return -1;
        }
    }
    t.present = true;
    t.text = std::move(text);
    return 0;
}
