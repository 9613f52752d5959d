// Recording fakes of the host framework calls (platform/wsd.h) and of the
// analytics library calls (platform/analytics.h), for unit tests that link
// the module's object code directly.
//
// What is real: fsend_*/frecv_*/xsoap_* (the host's own in-memory I/O,
// linked from wsd_io), the gSOAP runtime and the module's generated
// serializers (built without the global-hook guard, so this binary has its
// own SOAP header/fault hooks and the global `namespaces` table below).
//
// What is faked: every other call. Each call made by the module is appended
// to one ordered call log (name + arguments); results are configurable.
//
// Typical use:
//
//   class MyTest : public fakes::Test {};      // resets the fakes in SetUp
//   TEST_F(MyTest, X) {
//       fakes::set_conf_tokens({"0", "1"});
//       fakes::add_provider("tt:LineDetector", "<tt:RuleDescription Name=\"tt:LineDetector\"/>");
//       fakes::Request req;                     // fresh request context
//       _tan__GetSupportedRules in{};  in.ConfigurationToken = (char *)"0";
//       _tan__GetSupportedRulesResponse out{};
//       EXPECT_EQ(SOAP_OK, __tan1__GetSupportedRules(req.soap, &in, &out));
//       EXPECT_EQ(1u, fakes::calls_named("get_foreach_provider").size());
//       std::string xml = fakes::to_xml(out.SupportedRules, soap_serialize_tt__SupportedRules,
//                                       soap_put_tt__SupportedRules, "tt:SupportedRules");
//   }
//
// The log is safe to use from the module's load-time constructor: it lives
// in constant-initialised / function-local storage. The calls the
// constructor made are kept in fakes::startup_calls() even after a reset.
#ifndef TESTS_FAKES_FAKES_H
#define TESTS_FAKES_FAKES_H

#include "analytics.h"
#include "wsd.h"

#include "tanH.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace fakes {

// One argument of a recorded call.
struct Arg {
    enum Kind { TEXT, NULL_TEXT, INT, PTR } kind = NULL_TEXT;
    std::string text;          // TEXT
    long long num = 0;         // INT
    const void *ptr = nullptr; // PTR
};

// One recorded call.
struct Call {
    std::string name;
    std::vector<Arg> args;
    // cache_mutex was held (by any thread) at the time of the call. Not
    // recorded for the two load-time calls (always false there).
    bool lock_held = false;
    // Extra text some fakes keep: the XML written by
    // wsd_serialize_capabilities, the document of create/modify rules.
    std::string extra;

    // Argument accessors; they fail the running test on a kind mismatch.
    const std::string &text(size_t i) const;
    bool is_null(size_t i) const; // NULL_TEXT, or a PTR that is null
    long long num(size_t i) const;
    const void *ptr(size_t i) const;
};
std::ostream &operator<<(std::ostream &os, const Call &call);

// ---- call log ----------------------------------------------------------
std::vector<Call> calls();
std::vector<std::string> call_names();
std::vector<Call> calls_named(const std::string &name);
void clear_calls();
// The calls made before the first reset() (that is, by the module's
// load-time constructor, before main).
std::vector<Call> startup_calls();

// Resets everything: clears the log, restores default results, makes a
// fresh empty provider_hash and rule_hash (rule_hash owns g_free'd keys
// and free_ruleconfig'd records), forgets every provider.
void reset();

// ---- host framework results -------------------------------------------
// Result of wssecurity_uh_allowed_access (default 1).
void set_access_result(int result);
// Result of wsd_services_register_init (default 0).
void set_register_init_result(int result);
// Result of wsd_services_register_service (default 0).
void set_register_service_result(int result);
// Result of wsd_serialize_capabilities (default 0).
void set_serialize_capabilities_result(int result);
// Called by wsd_serialize_capabilities with the record, after it has been
// written (e.g. to scribble on it and show that the next call builds a new
// one). Cleared by reset().
void set_serialize_capabilities_hook(std::function<void(const void *record)> hook);
// The callback last handed to wsd_services_register_init (null if none).
wsd_register_cb registered_init_callback();

// Configuration store. The handle ws_conf_get returns (default: a fixed
// non-null dummy); a null handle makes the lookups fail.
ws_conf *conf_handle();
void set_conf_handle(ws_conf *handle);
// Tokens of the existing video analytics configurations (default: none).
// A lookup matches when the handle is conf_handle(), the group is the
// family name "WS.ONVIF.Media.VideoAnalytics" and the token is one of these
// texts exactly; ws_conf_find_grp_by_token then returns
// "WS.ONVIF.Media.VideoAnalytics.<index>" (g_malloc'd).
void set_conf_tokens(std::initializer_list<const char *> tokens);

// ---- analytics library -------------------------------------------------
// Adds a provider under the key rule_type (also its rule_type field). Null
// texts stay null. get_foreach_provider walks providers in the order they
// were added. The record stays allocated until reset(), also after
// remove_provider. Rule types of the same bus_name belong to one provider
// application (rule_providers_same_application).
rule_provider *add_provider(const char *rule_type, const char *description, const char *options = nullptr,
                            const char *options_name = nullptr, const char *options_type = nullptr,
                            const char *bus_name = ":1.0");
void remove_provider(const char *rule_type);
// Frees rule_hash and sets it to NULL (a library without a cache).
void set_rule_hash_null();
// Puts a record in rule_hash (malloc/strdup, parameters g_strdup), indexed by
// its token as the library's cache is (get_foreach_rule_of_token). A test
// that puts a table of its own in rule_hash, with its own value destroy
// notification, calls rule_cache_unindex (rule_index.h) from it.
ruleconfig *add_cached_rule(const char *key, int token, const char *name, const char *type,
                            const char *parameters);

// Scripted results, consumed one per call; when the queue is empty the
// call gets the default (accept: 1; store: the record goes into rule_hash).
void script_create_results(std::initializer_list<int> results);
void script_modify_results(std::initializer_list<int> results);
// Non-zero: store (g_hash_table_insert); 0: refuse (key and record freed,
// as the real library does).
void script_add_to_cache_results(std::initializer_list<int> results);
// Results of wsanalytics_dbus_delete_rules (default 1: deleted).
void script_delete_results(std::initializer_list<int> results);

// True when some thread holds cache_mutex right now.
bool cache_mutex_held();
// Runs fn while another thread holds cache_mutex. Returns true when fn
// finished without waiting for cache_mutex; false when it had to (the
// helper then lets the lock go after a generous grace period so the test
// can end instead of hanging).
bool runs_without_cache_mutex(const std::function<void()> &fn);

// ---- gSOAP helpers -----------------------------------------------------
// A fresh request context (soap_new1(SOAP_XML_TREE | SOAP_C_UTFSTRING)),
// released (soap_destroy, soap_end, soap_free) when it goes out of scope.
struct Request {
    struct soap *soap;
    Request();
    ~Request();
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
};

// Serializes a record as element `tag` with the module's namespace table
// (set_tan_namespaces) on a fresh context; returns the XML text.
std::string to_xml_raw(const void *record, void (*serialize)(struct soap *, const void *),
                       int (*put)(struct soap *, const void *, const char *, const char *), const char *tag);
template <class T>
std::string to_xml(const T *record, void (*serialize)(struct soap *, const T *),
                   int (*put)(struct soap *, const T *, const char *, const char *), const char *tag)
{
    return to_xml_raw(record, reinterpret_cast<void (*)(struct soap *, const void *)>(serialize),
                      reinterpret_cast<int (*)(struct soap *, const void *, const char *, const char *)>(put),
                      tag);
}

// XPath over an XML text (libxml2), with the prefixes SOAP-ENV, tt, tan,
// ter, axt, xs registered. A text that does not parse gives no nodes.
// values(): the string value of each selected node, in document order.
std::vector<std::string> xpath(const std::string &xml, const char *expr);
size_t xpath_count(const std::string &xml, const char *expr);

// ---- output capture ----------------------------------------------------
struct LogEntry {
    std::string domain; // empty when there is no log domain
    bool has_domain = false;
    GLogLevelFlags level;
    std::string message;
};
// Records GLib log messages (NULL domain, every level, and the default
// handler) while it exists.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::vector<LogEntry> entries() const;

private:
    unsigned handler_id_;
    GLogFunc old_default_;
    gpointer old_default_data_;
};

// Redirects the process's standard error (fd 2) into a temporary file while
// it exists; text() returns what was written so far.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    std::string text();

private:
    int saved_fd_;
    FILE *file_;
};

// Base fixture: reset() before and after each test.
class Test : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
};

} // namespace fakes

#endif
