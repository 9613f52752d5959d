/* The provider's rules on disk (rule_store.h): the state file, its journal,
 * replay at start-up and the compaction thread. */
#include "rule_store.h"

#include "fd_guard.h"
#include "glib_ptr.h"
#include "provider_error.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

namespace {

// Keeps a set of rules in memory and on disk so that an acknowledged change outlasts a restart. A
// change is encoded as a journal record, appended and flushed, then applied to the rules and their
// index. Once the journal passes a bound, a background thread writes a copy of the rules to a new
// state file and removes the old journal. open_store rebuilds the memory from the state file, then
// the old journal, then the current one. Disk comes before memory in a change, and the store's
// members are updated on the calling thread, while the compaction thread works on copies.
constexpr char STATE_GROUP[] = "SampleProvider";
constexpr int STATE_VERSION = 2;
/* Motion regions in normalized coordinates (rule_store.h). */
constexpr int STATE_VERSION_NORMALIZED_REGIONS = 1;

// Clears *ok when the key is missing or unreadable and never sets it, so a caller can read several
// keys and test the flag once.
std::string read_text(GKeyFile *kf, const char *group, const char *key, bool *ok)
{
    gerror_holder err;
    gchar_ptr v(g_key_file_get_string(kf, group, key, &err.e));
    if (!v) {
        *ok = false;
        return {};
    }
    return v.get();
}

} // namespace

namespace {

// Returns what is wrong with the file, or an empty string. A file that does not exist is not a
// problem: it gives no rules and sets *missing. After a problem the list is empty, so a half-read
// file cannot pass for a short one.
std::string read_rules(const std::string &path, std::vector<rule_record> *rules, bool *missing,
                       const rule_upgrade &upgrade_v1)
{
    rules->clear();
    *missing = false;
    gkey_file_ptr kf(g_key_file_new());
    gerror_holder err;
    if (!g_key_file_load_from_file(kf.get(), path.c_str(), G_KEY_FILE_NONE, &err.e)) {
        if (g_error_matches(err.e, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            *missing = true;
            return {};
        }
        return err.e->message;
    }
    gerror_holder verr;
    gint version = g_key_file_get_integer(kf.get(), STATE_GROUP, "Version", &verr.e);
    if (verr.e || (version != STATE_VERSION && version != STATE_VERSION_NORMALIZED_REGIONS))
        return std::string("no [") + STATE_GROUP + "] group with Version=" + std::to_string(STATE_VERSION) +
               " (or " + std::to_string(STATE_VERSION_NORMALIZED_REGIONS) + ")";

    gsize n = 0;
    gchar **groups = g_key_file_get_groups(kf.get(), &n);
    std::string problem;
    std::set<std::pair<int, std::string>> seen;
    for (gsize i = 0; i < n && problem.empty(); i++) {
        const char *g = groups[i];
        if (strcmp(g, STATE_GROUP) == 0)
            continue;
        if (!g_str_has_prefix(g, "Rule ")) {
            problem = std::string("unexpected group [") + g + "]";
            break;
        }
        gsize nkeys = 0;
        gchar **keys = g_key_file_get_keys(kf.get(), g, &nkeys, nullptr);
        for (gsize k = 0; k < nkeys && problem.empty(); k++) {
            const char *key = keys[k];
            // save_rules would not write an unknown key back, so it is refused here and not
            // silently lost at the next save.
            if (strcmp(key, "Token") && strcmp(key, "Name") && strcmp(key, "Type") && strcmp(key, "Parameters"))
                problem = std::string("unexpected key ") + key + " in [" + g + "]";
        }
        g_strfreev(keys);
        if (!problem.empty())
            break;

        rule_record r;
        bool ok = true;
        std::string token = read_text(kf.get(), g, "Token", &ok);
        gint64 value = 0;
        gerror_holder terr;
        if (!ok || !g_ascii_string_to_signed(token.c_str(), 10, G_MININT32, G_MAXINT32, &value, &terr.e)) {
            problem = std::string("bad or missing Token in [") + g + "]";
            break;
        }
        // The range given to the parser above is that of 32 bits, so this cast loses nothing.
        r.token = static_cast<int>(value);
        r.name = read_text(kf.get(), g, "Name", &ok);
        r.type = read_text(kf.get(), g, "Type", &ok);
        r.parameters = read_text(kf.get(), g, "Parameters", &ok);
        // ok covers the three reads since Token. Parameters must be present but may be empty,
        // while Name and Type must hold text.
        if (!ok || r.name.empty() || r.type.empty()) {
            problem = std::string("missing Name, Type or Parameters in [") + g + "]";
            break;
        }
        // Token and name together identify a rule, and the index built from this list has room for
        // one number per pair.
        if (!seen.insert({r.token, r.name}).second) {
            problem = "rule " + r.name + " of token " + std::to_string(r.token) + " listed twice";
            break;
        }
        // Brings a rule of a version 1 file to the present form in memory. Without a callback the
        // text is kept as it was read.
        if (version == STATE_VERSION_NORMALIZED_REGIONS && upgrade_v1)
            upgrade_v1(&r);
        rules->push_back(std::move(r));
    }
    g_strfreev(groups);
    if (!problem.empty())
        rules->clear();
    return problem;
}

} // namespace

bool load_rules(const std::string &path, std::vector<rule_record> *rules, bool *missing, GError **error,
                const rule_upgrade &upgrade_v1)
{
    // A read failure such as denied access ends as DAMAGED too, because read_rules returns one
    // kind of problem; a missing file is a success.
    std::string problem = read_rules(path, rules, missing, upgrade_v1);
    if (problem.empty())
        return true;
    g_set_error(error, SAMPLE_PROVIDER_ERROR, SAMPLE_PROVIDER_ERROR_DAMAGED, "%s", problem.c_str());
    return false;
}

bool save_rules(const std::string &path, const std::vector<rule_record> &rules, GError **error)
{
    gkey_file_ptr kf(g_key_file_new());
    g_key_file_set_integer(kf.get(), STATE_GROUP, "Version", STATE_VERSION);
    for (size_t i = 0; i < rules.size(); i++) {
        // The number keeps the group names distinct and is not read back. The order of the rules
        // comes from the order of the groups in the file.
        std::string g = "Rule " + std::to_string(i);
        g_key_file_set_string(kf.get(), g.c_str(), "Token", std::to_string(rules[i].token).c_str());
        g_key_file_set_string(kf.get(), g.c_str(), "Name", rules[i].name.c_str());
        g_key_file_set_string(kf.get(), g.c_str(), "Type", rules[i].type.c_str());
        g_key_file_set_string(kf.get(), g.c_str(), "Parameters", rules[i].parameters.c_str());
    }
    gsize len = 0;
    gchar_ptr data(g_key_file_to_data(kf.get(), &len, nullptr));
    gerror_holder err;
    // These flags have GLib write a temporary file, flush it and rename it over the old one, so
    // that a crash leaves either the old content or the new. The folder is flushed separately, in
    // compact.
    if (!g_file_set_contents_full(
            path.c_str(), data.get(), static_cast<gssize>(len),
            static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
            0600, &err.e)) {
        g_set_error(error, SAMPLE_PROVIDER_ERROR, SAMPLE_PROVIDER_ERROR_STORAGE, "%s", err.e->message);
        return false;
    }
    return true;
}

/* --- the journal ----------------------------------------------------------
 * A record: "SPJ2" ("SPJ1" in version 1), the payload's length (4 bytes, little-endian), the first
 * 8 bytes of the payload's SHA-256, the payload: a GVariant (yiasss) in
 * normal form: 'p' (put: one name, type, parameters) or 'd' (delete: the
 * names), the token. */
namespace {

constexpr char RECORD_MAGIC[4] = {'S', 'P', 'J', '2'};
// Kept for reading; encode_record writes the newer mark. The version is told record by record, so
// one journal may hold both.
constexpr char RECORD_MAGIC_NORMALIZED_REGIONS[4] = {'S', 'P', 'J', '1'};
// 4 bytes of magic, 4 of length and 8 of checksum; the payload starts at offset 16.
constexpr size_t RECORD_HEAD = 16;
// 64 MiB. append_record enforces it as well as replay, so a record that was accepted is not turned
// down for its size at the next start.
constexpr guint32 MAX_PAYLOAD = 64u << 20;

void payload_sum(const char *data, size_t len, guint8 out[8])
{
    GChecksum *c = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(c, reinterpret_cast<const guchar *>(data), gssize(len));
    guint8 full[32];
    gsize n = sizeof full;
    g_checksum_get_digest(c, full, &n);
    g_checksum_free(c);
    memcpy(out, full, 8);
}

std::string encode_record(char op, int token, const std::vector<std::string> &names, const std::string &type,
                          const std::string &parameters)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const std::string &n : names)
        g_variant_builder_add(&b, "s", n.c_str());
    // g_variant_new takes over what the builder holds. Its result has a floating reference, which
    // is sunk here so that the unref below releases the value.
    GVariant *v = g_variant_ref_sink(
        g_variant_new("(yiasss)", guchar(op), gint32(token), &b, type.c_str(), parameters.c_str()));
    size_t len = g_variant_get_size(v);
    std::string rec(RECORD_HEAD + len, '\0');
    g_variant_store(v, &rec[RECORD_HEAD]);
    g_variant_unref(v);
    memcpy(&rec[0], RECORD_MAGIC, 4);
    guint32 le = GUINT32_TO_LE(guint32(len));
    memcpy(&rec[4], &le, 4);
    // Covers the payload alone, so it has to come after the payload was stored in place.
    payload_sum(&rec[RECORD_HEAD], len, reinterpret_cast<guint8 *>(&rec[8]));
    return rec;
}

/* The rules and their index, changed together: a rule is found in time
 * that does not grow with the rules held (a delete still moves the rules
 * after it by one place, which keeps their order). */
struct rule_set {
    // Neither pointer is owned. They refer to the store's own members or, while commit rewrites
    // the state file, to its temporary copies.
    std::vector<rule_record> *rules;
    rule_numbering *index;
};

// Gives the rules rising numbers in their order, so that numbers is sorted and parallel to the
// rules: numbers[i] belongs to rules[i]. apply_put and apply_delete have to keep that true.
void index_rules(rule_set set)
{
    *set.index = rule_numbering();
    for (const rule_record &r : *set.rules) {
        set.index->number_of[{r.token, r.name}] = set.index->next_number;
        set.index->numbers.push_back(set.index->next_number++);
    }
}

/* Position of the rule in set.rules, or -1. */
long position_of(const rule_numbering &index, int token, const std::string &name)
{
    auto it = index.number_of.find({token, name});
    if (it == index.number_of.end())
        return -1;
    // A rule's position is that of its number in the sorted list. When rule 1 of 0 to 3 is
    // deleted, numbers becomes 0, 2, 3, and the rule numbered 2 is found at position 1. A number
    // is not handed out again, so a delete does not renumber the rest.
    auto at = std::lower_bound(index.numbers.begin(), index.numbers.end(), it->second);
    return at != index.numbers.end() && *at == it->second ? long(at - index.numbers.begin()) : -1;
}

void apply_put(rule_set set, const rule_record &r)
{
    long at = position_of(*set.index, r.token, r.name);
    // A replaced rule keeps its number and its place in the order.
    if (at >= 0) {
        (*set.rules)[size_t(at)] = r;
        return;
    }
    set.index->number_of[{r.token, r.name}] = set.index->next_number;
    set.index->numbers.push_back(set.index->next_number++);
    set.rules->push_back(r);
}

size_t apply_delete(rule_set set, int token, const std::vector<std::string> &names)
{
    size_t removed = 0;
    for (const std::string &n : names) {
        // Looked up afresh for each name, since an erase moves the rules behind it. A name not
        // held is skipped, so a delete can be replayed over rules it was already applied to.
        long at = position_of(*set.index, token, n);
        if (at < 0)
            continue;
        set.index->number_of.erase({token, n});
        // Both lists must lose the same position, or later lookups would return a neighbour.
        set.index->numbers.erase(set.index->numbers.begin() + at);
        set.rules->erase(set.rules->begin() + at);
        removed++;
    }
    return removed;
}

/* Applies the whole records at the start of data; returns the length they
 * take. What follows (a record cut short, garbled, or not a record) is not
 * applied. */
size_t replay(const char *data, size_t len, rule_set rules, const rule_upgrade &upgrade_v1, size_t *count)
{
    size_t at = 0;
    while (len - at >= RECORD_HEAD) {
        const char *h = data + at;
        guint32 plen;
        memcpy(&plen, h + 4, 4);
        plen = GUINT32_FROM_LE(plen);
        bool v1 = memcmp(h, RECORD_MAGIC_NORMALIZED_REGIONS, 4) == 0;
        // The length is compared with what is left before the sum is taken, so that nothing past
        // the end is read. The loop condition keeps the subtraction from wrapping below zero.
        if ((!v1 && memcmp(h, RECORD_MAGIC, 4) != 0) || plen > MAX_PAYLOAD || plen > len - at - RECORD_HEAD)
            break;
        guint8 sum[8];
        payload_sum(h + RECORD_HEAD, plen, sum);
        // A mismatch ends the replay even when whole records follow, because the length that leads
        // to them cannot be relied on.
        if (memcmp(sum, h + 8, 8) != 0)
            break;
        GBytes *bytes = g_bytes_new(h + RECORD_HEAD, plen);
        // FALSE tells GLib that the bytes may not be well formed; the normal-form test below then
        // decides whether values are taken out at all.
        GVariant *v = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(yiasss)"), bytes, FALSE));
        g_bytes_unref(bytes);
        bool normal = g_variant_is_normal_form(v);
        guchar op = 0;
        gint32 token = 0;
        GVariantIter *names_iter = nullptr;
        const char *type = nullptr, *params = nullptr;
        // The & forms borrow pointers into v, so the strings have to be copied before v is
        // released, which the vector of names and the rule_record do.
        if (normal)
            g_variant_get(v, "(yias&s&s)", &op, &token, &names_iter, &type, &params);
        std::vector<std::string> names;
        if (names_iter) {
            const char *n;
            while (g_variant_iter_next(names_iter, "&s", &n))
                names.push_back(n);
            g_variant_iter_free(names_iter);
        }
        // A put carries exactly one name and a type that is not empty, while a delete may carry
        // several names. Another op ends the replay.
        bool ok = normal && ((op == 'p' && names.size() == 1 && *type) || op == 'd');
        if (ok && op == 'p') {
            // The upgrade works on the record's own text, so replaying a record over a state file
            // that already includes it does not convert twice.
            rule_record r{token, names[0], type, params};
            if (v1 && upgrade_v1)
                upgrade_v1(&r);
            apply_put(rules, r);
        } else if (ok)
            apply_delete(rules, token, names);
        g_variant_unref(v);
        if (!ok)
            break;
        // Moves on after the record was applied, so the value returned is a length to which the
        // journal can be cut.
        at += RECORD_HEAD + plen;
        (*count)++;
    }
    return at;
}

/* Fails with a storage error: what, and the system's word for err. */
bool storage_failed(GError **error, const char *what, int err)
{
    g_set_error(error, SAMPLE_PROVIDER_ERROR, SAMPLE_PROVIDER_ERROR_STORAGE, "%s: %s", what, g_strerror(err));
    return false;
}

std::string folder_of(const std::string &path)
{
    gchar_ptr d(g_path_get_dirname(path.c_str()));
    return d.get();
}

// Flushing a folder makes the creation, renaming or removal of names in it last through a power
// loss, which flushing the file itself does not cover.
bool sync_folder(const std::string &folder)
{
    fd_guard dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.fd >= 0 && fsync(dir.fd) == 0;
}

// Gives 0 on failure, in which case compaction_bound falls back to compact_bytes.
size_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

bool remove_file(const std::string &path)
{
    // A file that is already gone counts as removed, as on a first start or when an earlier
    // attempt got this far.
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

size_t compaction_bound(const rule_store *s)
{
    // Lets the journal grow as large as the state file before it is folded, so the cost of
    // rewriting stays in proportion to the changes made. With compact_bytes at 1 MiB and a state
    // file of 5 MiB, folding waits for 5 MiB.
    return std::max(s->compact_bytes, s->state_bytes);
}

/* Appends one record and flushes it; a failed append is cut off again (or,
 * when even that fails, the journal is marked torn). */
bool append_record(rule_store *s, const std::string &rec, GError **error)
{
    if (rec.size() - RECORD_HEAD > MAX_PAYLOAD) {
        g_set_error(error, SAMPLE_PROVIDER_ERROR, SAMPLE_PROVIDER_ERROR_STORAGE, "a change of more than %u MiB",
                    MAX_PAYLOAD >> 20);
        return false;
    }
    /* Refuse a change while the folder has no room to fold the journal into
     * a new state file: the journal would only grow. */
    struct statvfs vfs;
    std::string folder = folder_of(s->journal_path);
    // Asks for room for the new record plus a state file as large as the present one and the
    // journal together. When statvfs itself fails, the change goes ahead.
    if (statvfs(folder.c_str(), &vfs) == 0 &&
        guint64(vfs.f_bavail) * vfs.f_frsize < rec.size() + s->state_bytes + s->journal_bytes)
        return storage_failed(error, "no room for the journal", ENOSPC);
    fd_guard journal(open(s->journal_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    int fd = journal.fd;
    if (fd < 0)
        return storage_failed(error, "cannot open the journal", errno);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return storage_failed(error, "cannot open the journal", errno);
    // The length to return to when the write fails.
    off_t before = st.st_size;
    /* A new journal's name is made durable before anything is acknowledged
     * from it. */
    if (before == 0 && !sync_folder(folder))
        return storage_failed(error, "cannot flush the state folder", errno);
    size_t done = 0;
    int err = 0;
    while (done < rec.size()) {
        // write may take part of the data or be interrupted by a signal, so it is repeated from
        // done. A result of zero becomes EIO, which keeps the loop from spinning.
        ssize_t n = write(fd, rec.data() + done, rec.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += size_t(n);
    }
    if (!err && fdatasync(fd) != 0)
        err = errno;
    if (err) {
        // A partial record left in the file would stop a replay before it reached later ones, so
        // it is cut off and the cut is flushed as well. err was saved before, because these calls
        // overwrite errno.
        if (ftruncate(fd, before) != 0 || fdatasync(fd) != 0) {
            s->journal_torn = true;
            g_warning("cannot cut a failed record off the journal %s: %s; the next change "
                      "rewrites the state file",
                      s->journal_path.c_str(), g_strerror(errno));
        }
        return storage_failed(error, "cannot write the journal", err);
    }
    // Counted once the record is flushed; a failed append leaves the figure as it was.
    s->journal_bytes = size_t(before) + rec.size();
    return true;
}

/* Takes the result of a finished background compaction (waits for it when
 * wait is set). */
void collect_compaction(rule_store *s, bool wait)
{
    // Not valid when no compaction was started or its result was already taken. get() below ends
    // the validity, which lets maybe_compact start another.
    if (!s->compaction.valid())
        return;
    // Waiting zero seconds just asks whether the thread is done, so a change is not held up by a
    // running compaction.
    if (!wait && s->compaction.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    GError *e = s->compaction.get();
    if (!e) {
        s->state_bytes = file_size(s->state_path);
        s->next_compaction = 0;
    } else {
        g_warning("cannot fold the journal into %s: %s (retried later)", s->state_path.c_str(), e->message);
        g_error_free(e);
        // Puts off the next try until the journal has grown by another bound: with 10 KiB in it
        // and a bound of 100 KiB, until 110 KiB.
        s->next_compaction = s->journal_bytes + compaction_bound(s);
    }
}

/* Writes the rules into the state file, then removes the old journal. */
bool compact(const std::string &state, const std::string &old_journal, const std::vector<rule_record> &rules,
             GError **error)
{
    // The order matters: the old journal holds changes that the previous state file lacks, so it
    // is removed after the new file and its name are on disk.
    if (!save_rules(state, rules, error))
        return false;
    std::string folder = folder_of(state);
    if (!sync_folder(folder))
        return storage_failed(error, "cannot flush the state folder", errno);
    if (!remove_file(old_journal))
        return storage_failed(error, "cannot remove the old journal", errno);
    sync_folder(folder);
    return true;
}

/* Starts a background compaction once the journal is past its bound. */
void maybe_compact(rule_store *s)
{
    // Allows one compaction at a time, and none before the journal reaches its bound or, after a
    // failure, the later mark in next_compaction.
    if (s->compaction.valid() || s->journal_bytes < compaction_bound(s) || s->journal_bytes < s->next_compaction)
        return;
    /* An old journal left by a failed compaction is kept: the new state file
     * will hold its changes, and those of the journal so far. */
    if (access(s->old_journal_path.c_str(), F_OK) != 0) {
        // Changes made while the thread runs then go to a new journal, which append_record
        // creates, and the thread can remove the old one without losing them.
        if (rename(s->journal_path.c_str(), s->old_journal_path.c_str()) != 0) {
            g_warning("cannot rename the journal %s: %s", s->journal_path.c_str(), g_strerror(errno));
            s->next_compaction = s->journal_bytes + compaction_bound(s);
            return;
        }
        s->journal_bytes = 0;
    }
    try {
        // The arguments are copied before this call returns, so the thread has a snapshot while
        // the store goes on changing. launch::async asks for a thread of its own; a deferred task
        // would not run until its result was fetched.
        s->compaction = std::async(
            std::launch::async,
            [](std::string state, std::string old_journal, std::vector<rule_record> rules) {
                // The error leaves the thread as the future's value; collect_compaction logs and
                // frees it.
                GError *e = nullptr;
                compact(state, old_journal, rules, &e);
                return e;
            },
            s->state_path, s->old_journal_path, s->rules);
    } catch (const std::system_error &e) {
        // The journal may already be renamed at this point. Its records stay on disk under the old
        // name, which open_store reads too.
        g_warning("cannot start compacting the journal: %s", e.what());
        s->next_compaction = s->journal_bytes + compaction_bound(s);
    }
}

/* Stores a change: appended to the journal, or, when the journal is torn,
 * written with every rule into a new state file that replaces the journal. */
bool commit(rule_store *s, const std::string &rec, const std::function<void(rule_set)> &apply, GError **error)
{
    collect_compaction(s, false);
    if (s->journal_torn) {
        // A compaction still running writes the same state file and could put its older snapshot
        // over the new one, so it is waited for.
        collect_compaction(s, true);
        // The change is tried on copies, which replace the store's rules once the state file is
        // written; a failure leaves the rules in memory unchanged.
        std::vector<rule_record> next = s->rules;
        rule_numbering next_index = s->index;
        apply(rule_set{&next, &next_index});
        if (!compact(s->state_path, s->old_journal_path, next, error))
            return false;
        s->rules = std::move(next);
        s->index = std::move(next_index);
        s->state_bytes = file_size(s->state_path);
        // The flag stays set until the journal is gone, so later changes keep to this path and are
        // not appended behind a garbled record.
        if (remove_file(s->journal_path) && sync_folder(folder_of(s->state_path))) {
            s->journal_torn = false;
            s->journal_bytes = 0;
        }
        return true;
    }
    if (!append_record(s, rec, error))
        return false;
    // Comes after the append, so memory does not show a change that failed to reach the disk, and
    // before maybe_compact, whose snapshot must include the record just written to the journal it
    // renames.
    apply(rule_set{&s->rules, &s->index});
    maybe_compact(s);
    return true;
}

} // namespace

rule_store::~rule_store()
{
    // Ends with the thread finished and its error, if there was one, logged and freed.
    store_wait(this);
}

void store_wait(rule_store *store)
{
    collect_compaction(store, true);
}

bool open_store(rule_store *s, const std::string &state_path, bool *missing, size_t *replayed, GError **error)
{
    // A store that was open before may still have a compaction running. Its result is handled with
    // the old state_path, so it is collected before the paths change.
    store_wait(s);
    s->state_path = state_path;
    s->journal_path = state_path + ".journal";
    s->old_journal_path = state_path + ".journal.old";
    s->journal_bytes = s->next_compaction = 0;
    s->journal_torn = false;
    bool state_missing = false;
    bool loaded = load_rules(state_path, &s->rules, &state_missing, error, s->upgrade_v1);
    rule_set set{&s->rules, &s->index};
    // Done before the failure is returned, so that the index matches the list, which is empty
    // after a failed load.
    index_rules(set);
    if (!loaded)
        return false;
    s->state_bytes = file_size(state_path);
    bool any_journal = false, torn_tail = false;
    size_t count = 0, good_length = 0;
    // The old journal holds the earlier changes and is replayed first; the other way round, an
    // older value could replace a newer one.
    for (const std::string *path : {&s->old_journal_path, &s->journal_path}) {
        gchar *data = nullptr;
        gsize len = 0;
        gerror_holder err;
        if (!g_file_get_contents(path->c_str(), &data, &len, &err.e)) {
            if (g_error_matches(err.e, G_FILE_ERROR, G_FILE_ERROR_NOENT))
                continue;
            // Rules without their later changes would be out of date, so none are kept when a
            // journal exists but cannot be read.
            s->rules.clear();
            s->index = rule_numbering();
            g_set_error(error, SAMPLE_PROVIDER_ERROR, SAMPLE_PROVIDER_ERROR_DAMAGED,
                        "cannot read the journal: %s", err.e->message);
            return false;
        }
        any_journal = true;
        size_t good = replay(data, len, set, s->upgrade_v1, &count);
        g_free(data);
        if (good < len)
            g_warning("%s: %zu byte(s) after the last whole record dropped (a change cut short)", path->c_str(),
                      len - good);
        // New records go to the current journal, so it is this file's tail that has to be dealt
        // with below.
        if (path == &s->journal_path) {
            torn_tail = good < len;
            good_length = good;
            s->journal_bytes = len;
        }
    }
    if (replayed)
        *replayed = count;
    *missing = state_missing && !any_journal;
    // With a state file and no journal there is nothing to fold. A version 1 state file stays as
    // it is on disk in that case, its rules upgraded in memory.
    if (!any_journal && !state_missing)
        return true;
    /* Fold what was replayed into the state file, so that the next start
     * reads it from there (and a new provider leaves a state file). */
    gerror_holder folded;
    if (compact(state_path, s->old_journal_path, s->rules, &folded.e) && remove_file(s->journal_path) &&
        sync_folder(folder_of(state_path))) {
        s->state_bytes = file_size(state_path);
        s->journal_bytes = 0;
        return true;
    }
    if (folded.e)
        g_warning("cannot write the state file %s: %s", state_path.c_str(), folded.e->message);
    /* Appending after a dropped tail would put new records where the replay
     * stops: cut it off, or have the next change rewrite the state file. */
    if (torn_tail) {
        // If the journal has 1000 bytes and its last whole record ends at 940, the file is cut to
        // 940 and the next record starts there.
        if (truncate(s->journal_path.c_str(), off_t(good_length)) == 0)
            s->journal_bytes = good_length;
        else
            s->journal_torn = true;
    }
    // A failure to fold does not fail the opening, since the rules are complete in memory and
    // folding is tried again later.
    return true;
}

// Gives the position in store->rules, or -1. A delete moves the rules behind it, so a position
// should not be kept across changes.
int store_find(const rule_store *store, int token, const std::string &name)
{
    return int(position_of(store->index, token, name));
}

bool store_put(rule_store *store, const rule_record &rule, GError **error)
{
    std::string rec = encode_record('p', rule.token, {rule.name}, rule.type, rule.parameters);
    // The lambda refers to the caller's rule, which is sound because commit runs it before
    // returning and does not keep it.
    return commit(
        store, rec,
        [&](rule_set set) {
            apply_put(set, rule);
        },
        error);
}

bool store_delete(rule_store *store, int token, const std::vector<std::string> &names, size_t *removed,
                  GError **error)
{
    std::vector<std::string> held;
    // Names not held and repeats are left out, so that the record lists what really goes: for A,
    // A, B with A alone held, it is just A.
    for (const std::string &n : names)
        if (store_find(store, token, n) >= 0 && std::find(held.begin(), held.end(), n) == held.end())
            held.push_back(n);
    *removed = 0;
    // Having nothing to delete is a success with *removed at 0, and nothing is written to the
    // journal.
    if (held.empty())
        return true;
    std::string rec = encode_record('d', token, held, "", "");
    return commit(
        store, rec,
        [&](rule_set set) {
            *removed = apply_delete(set, token, held);
        },
        error);
}
