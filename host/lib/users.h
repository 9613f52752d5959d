// The users file: one user a line, `name:Level:password`, Level being
// Administrator, Operator or User; blank lines and lines starting with `#`
// are skipped. A password may be stored as an HTTP digest hash instead:
// {digest-md5}HEX or {digest-sha256}HEX, HEX being H(name:realm:password);
// such a user can log in with HTTP digest only. The file must be readable by
// its owner only.
#ifndef HOST_USERS_H
#define HOST_USERS_H

#include "wsd_host.h"

#include <map>
#include <string>

struct wsd_user {
    wsd_user_level level = WSD_LEVEL_ANONYMOUS;
    std::string password; // empty when only digest hashes are known
    std::string ha1_md5;  // H(name:realm:password), lower-case hex
    std::string ha1_sha256;
};
using wsd_user_table = std::map<std::string, wsd_user>;

// Reads the text of a users file; a user named on two lines has the later
// line's level and password. On failure *error says what and where
// ("line 3: ...") and *users is left as it was.
bool wsd_users_parse(const std::string &text, wsd_user_table *users, std::string *error);

// Reads and parses the users file at path; refuses one that others than its
// owner may read. *error names the file.
bool wsd_users_load(const std::string &path, wsd_user_table *users, std::string *error);

// The users logins are checked against from now on (replaces the table).
void wsd_users_set(wsd_user_table users);

// A user's entry (null for an unknown name), read without copying: valid on
// this thread until its next wsd_users_lookup or wsd_users_find.
const wsd_user *wsd_users_lookup(const std::string &name);

// Copies out a user's entry; false for an unknown name.
bool wsd_users_find(const std::string &name, wsd_user *user);

#endif
