// The users file and the table of users logins are checked against (see
// users.h). The table is replaced whole under users_lock; each thread keeps
// the table it read last and reads it without a lock as long as no other
// table was set since (a generation count tells), so logins on many threads
// at once do not wait on each other. No other lock is taken while
// users_lock is held.
#include "users.h"

#include "auth_text.h"

#include <glib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

std::mutex users_lock;
std::shared_ptr<const wsd_user_table> users = std::make_shared<const wsd_user_table>();
std::atomic<unsigned long> users_generation{1}; // changed under users_lock

// The table this thread read last, and its generation.
struct users_view {
    unsigned long generation = 0;
    std::shared_ptr<const wsd_user_table> table;
};
thread_local users_view view;

const wsd_user_table &current_users()
{
    if (view.generation != users_generation.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(users_lock);
        view.table = users;
        view.generation = users_generation.load(std::memory_order_relaxed);
    }
    return *view.table;
}

bool parse_level(const std::string &text, wsd_user_level *level)
{
    static constexpr std::pair<const char *, wsd_user_level> LEVEL_NAMES[] = {
        {"Administrator", WSD_LEVEL_ADMINISTRATOR},
        {"Operator", WSD_LEVEL_OPERATOR},
        {"User", WSD_LEVEL_USER},
    };
    for (const auto &[name, value] : LEVEL_NAMES)
        if (text == name) {
            *level = value;
            return true;
        }
    return false;
}

// A password field that holds a digest hash instead: moves the hash into
// its slot. False (with *error) for a hash of the wrong form.
bool take_stored_hash(wsd_user *user, std::string *error)
{
    static constexpr struct {
        const char *tag;
        size_t digits;
        std::string wsd_user::*slot;
    } STORED_HASHES[] = {
        {"{digest-md5}", 32, &wsd_user::ha1_md5},
        {"{digest-sha256}", 64, &wsd_user::ha1_sha256},
    };
    for (const auto &h : STORED_HASHES) {
        if (!g_str_has_prefix(user->password.c_str(), h.tag))
            continue;
        std::string hash = user->password.substr(strlen(h.tag));
        if (!wsd_is_hex(hash, h.digits)) {
            *error = std::string(h.tag) + " needs " + std::to_string(h.digits) + " hex digits";
            return false;
        }
        user->*h.slot = wsd_ascii_lower(hash);
        user->password.clear();
    }
    return true;
}

// One line that is not blank or a comment: name:Level:password.
bool parse_line(const std::string &line, std::string *name, wsd_user *user, std::string *error)
{
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos || a == 0 || !parse_level(line.substr(a + 1, b - a - 1), &user->level)) {
        *error = "not name:level:password";
        return false;
    }
    *name = line.substr(0, a);
    user->password = line.substr(b + 1);
    return take_stored_hash(user, error);
}

} // namespace

bool wsd_users_parse(const std::string &text, wsd_user_table *out, std::string *error)
{
    wsd_user_table parsed;
    size_t start = 0;
    for (int lineno = 1; start < text.size(); lineno++) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        auto fail = [&](const std::string &why) {
            *error = "line " + std::to_string(lineno) + ": " + why;
            return false;
        };
        std::string name, why;
        wsd_user user;
        if (!parse_line(line, &name, &user, &why))
            return fail(why);
        // A user named again takes the later line, as files written for
        // earlier versions of the daemon rely on.
        parsed[name] = user;
    }
    out->swap(parsed);
    return true;
}

bool wsd_users_load(const std::string &path, wsd_user_table *users_out, std::string *error)
{
    std::string text;
    mode_t mode = 0;
    if (!wsd_read_file(path, &text, &mode, error)) {
        *error = "users file " + path + ": " + *error;
        return false;
    }
    if (mode & (S_IRWXG | S_IRWXO)) {
        *error = "users file " + path +
                 " is accessible to others than its owner; refusing to read it (chmod 600)";
        return false;
    }
    if (!wsd_users_parse(text, users_out, error)) {
        *error = "users file " + path + ": " + *error;
        return false;
    }
    return true;
}

void wsd_users_set(wsd_user_table table)
{
    auto next = std::make_shared<const wsd_user_table>(std::move(table));
    std::lock_guard<std::mutex> guard(users_lock);
    users.swap(next);
    users_generation.fetch_add(1, std::memory_order_release);
    // The table replaced goes with the last thread that reads it.
}

const wsd_user *wsd_users_lookup(const std::string &name)
{
    const wsd_user_table &table = current_users();
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
}

bool wsd_users_find(const std::string &name, wsd_user *user)
{
    const wsd_user *found = wsd_users_lookup(name);
    if (!found)
        return false;
    *user = *found;
    return true;
}
