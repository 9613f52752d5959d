/* The rules a provider holds and the state file that keeps them. */
#ifndef SAMPLE_RULE_STORE_H
#define SAMPLE_RULE_STORE_H

#include <string>
#include <vector>

struct RuleRecord {
    int token = 0;
    std::string name;
    std::string type;        /* QName text with the tt prefix */
    std::string parameters;  /* inner XML of the rule's tt:Parameters, as received */
};

/* Reads the state file. A missing file is an empty state (*missing set).
 * Returns an empty text, or why the file cannot be used. */
std::string load_rules(const std::string &path, std::vector<RuleRecord> *rules, bool *missing);

/* Replaces the state file atomically (temporary file in the same folder,
 * flushed to disk, renamed over the old one). Returns an empty text, or why
 * the rules could not be stored; the old file is then left as it was. */
std::string save_rules(const std::string &path, const std::vector<RuleRecord> &rules);

#endif
