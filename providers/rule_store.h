/* The rules a provider holds, the state file that keeps them and the journal
 * of changes beside it.
 *
 * The state file (a GKeyFile) is the rules as of the last compaction. Every
 * change after it is a record appended to STATE.journal and flushed to disk
 * before the change is answered. When the journal has grown past a bound, it
 * is renamed to STATE.journal.old and a background thread writes the rules
 * into a new state file (atomically), then removes the old journal. Start-up
 * reads the state file and replays STATE.journal.old, then STATE.journal.
 * Records are whole-rule puts and deletes, so replaying a journal on a state
 * file that already holds some of its changes gives the same rules. Each
 * record carries its length and a checksum: a record cut short or garbled
 * (a power cut during its write) ends the replay and is dropped; a failed
 * append is cut off again before the change is refused.
 *
 * Format versions: the state file says its version (Version=2 now) and each
 * journal record its own in its magic ("SPJ2"). Version 1 stored motion
 * regions in normalized coordinates; the rules read from a version 1 file
 * or record go through rule_store::upgrade_v1 before they are held, so that
 * they mean what they meant when they were stored. Everything written is of
 * the current version. */
#ifndef SAMPLE_RULE_STORE_H
#define SAMPLE_RULE_STORE_H

#include <glib.h>

#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct rule_record {
    int token = 0;
    std::string name;
    std::string type;       /* QName text with the tt prefix */
    std::string parameters; /* inner XML of the rule's tt:Parameters, as received */
};

/* Brings a rule stored in an older format to the current one. */
using rule_upgrade = std::function<void(rule_record *)>;

/* Every call below that can fail returns false and sets *error
 * (SAMPLE_PROVIDER_ERROR, provider_error.h) to say why. */

/* Reads the state file. A missing file is an empty state (*missing set).
 * The rules of a version 1 file go through upgrade_v1 (when set). Fails
 * (DAMAGED) when the file cannot be used. */
bool load_rules(const std::string &path, std::vector<rule_record> *rules, bool *missing, GError **error,
                const rule_upgrade &upgrade_v1 = nullptr);

/* Replaces the state file atomically (temporary file in the same folder,
 * flushed to disk, renamed over the old one). Fails (STORAGE) when the rules
 * could not be stored; the old file is then left as it was. */
bool save_rules(const std::string &path, const std::vector<rule_record> &rules, GError **error);

/* Finds the rules of a vector by (token, name) without a walk over it: each
 * rule has a number, given in the order the rules were added, so the vector
 * is in the order of the numbers and a number is found by bisection. */
struct rule_numbering {
    std::map<std::pair<int, std::string>, unsigned long long> number_of;
    std::vector<unsigned long long> numbers; /* of the rules, in their order */
    unsigned long long next_number = 0;
};

/* The rules held and where they are kept. */
struct rule_store {
    std::string state_path;
    std::string journal_path;       /* state_path + ".journal" */
    std::string old_journal_path;   /* state_path + ".journal.old" */
    std::vector<rule_record> rules; /* in the order they were added */
    rule_numbering index;           /* of rules, kept with it */
    /* The journal is compacted once it holds this many bytes, or as many as
     * the state file when that is larger. */
    size_t compact_bytes = 256 * 1024;
    /* Applied to each rule read from a version 1 state file or journal
     * record (open_store), when set. */
    rule_upgrade upgrade_v1;

    /* Below: kept by the functions here. */
    size_t journal_bytes = 0;   /* in STATE.journal */
    size_t state_bytes = 0;     /* of the state file, as last written or read */
    size_t next_compaction = 0; /* journal_bytes that starts the next compaction */
    bool journal_torn = false;  /* a failed append could not be cut off again */
    /* The background compaction, when one runs: null, or why it failed. */
    std::future<GError *> compaction;
    rule_store() = default;
    rule_store(const rule_store &) = delete;
    rule_store &operator=(const rule_store &) = delete;
    ~rule_store();
};

/* Reads the state file and replays the journal into store->rules, then
 * folds the journal into the state file (a state file that cannot be written
 * is only logged). *missing: there was neither a state file nor a journal.
 * *replayed (may be null): journal records applied. Fails (DAMAGED) when the
 * stored rules cannot be used (the files are then left as they are). */
bool open_store(rule_store *store, const std::string &state_path, bool *missing, size_t *replayed,
                GError **error);

/* Adds the rule, or replaces the one of its token and name, once the change
 * is on disk. Fails (STORAGE) when it could not be stored; the rules are
 * then as they were. */
bool store_put(rule_store *store, const rule_record &rule, GError **error);

/* Deletes the named rules of the token (names not held are ignored), once
 * the change is on disk. *removed: how many were deleted. Fails as
 * store_put. */
bool store_delete(rule_store *store, int token, const std::vector<std::string> &names, size_t *removed,
                  GError **error);

/* Index of the rule (token, name) in store->rules, or -1. */
int store_find(const rule_store *store, int token, const std::string &name);

/* Waits for a compaction in progress. */
void store_wait(rule_store *store);

#endif
