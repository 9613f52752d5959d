// Recording fakes of the host framework and analytics library calls; see
// fakes.h.
#include "fakes.h"
#include "namespace_rows.h"

#include "tan_service.h"
#include "record_helpers.h"
#include "rule_index.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

// The toolkit's default namespace table for every new context of this
// binary (the host provides it in the daemon).
struct Namespace namespaces[] = {
    NS_SOAP_ENV, NS_SOAP_ENC, NS_XSI, NS_XSD, NS_TT, NS_TAN, NS_TER, NS_END,
};

// Defined by the library; the fakes own them.
GHashTable *provider_hash = nullptr;
// Created by reset() through rule_cache_new(), and null before the first reset() and after
// set_rule_hash_null(). The cache fakes check for null and then report an empty or refusing cache.
GHashTable *rule_hash = nullptr;

namespace fakes {
namespace {

// Guards everything below. Zero-filled static GMutex needs no init, so it
// is usable from the module's load-time constructor.
GMutex state_lock;

// One instance holds everything the fakes remember between calls. The result fields here start
// with the same defaults that reset() restores, so a call made before the first reset() gets the
// usual answer; conf is the exception and stays null until reset() points it at default_conf.
struct State {
    std::vector<Call> log;
    std::vector<Call> startup;
    // Set by the first clear_calls(), which moves the load-time calls to startup; later clears
    // leave startup alone.
    bool startup_taken = false;

    int access_result = 1;
    int register_init_result = 0;
    int register_service_result = 0;
    int serialize_capabilities_result = 0;
    wsd_register_cb init_callback = nullptr;
    std::function<void(const void *)> capabilities_hook;

    ws_conf *conf = nullptr;
    std::vector<std::string> tokens;

    std::vector<rule_provider *> order;   // walk order (live providers)
    std::vector<rule_provider *> retired; // removed, still allocated
    // Scripted results, taken from the front by pop_or(), one per call. Setting a script replaces
    // what was left of the previous one.
    std::deque<int> create_results;
    std::deque<int> modify_results;
    std::deque<int> add_results;
    std::deque<int> delete_results;
};

// Function-local: constructed on first use, also before main.
State &state()
{
    static State s;
    return s;
}

// Scope guard for state_lock. GMutex is not recursive, so code holding a Locked must not call a
// helper that takes one itself, such as record(), pop_or() or clear_calls(). That is why several
// functions below open a small block for the guard and do the rest after it.
struct Locked {
    Locked() { g_mutex_lock(&state_lock); }
    ~Locked() { g_mutex_unlock(&state_lock); }
};

// Only the address matters: it gives a non-null handle that can be compared, and the fakes do not
// read through it.
char dummy_conf;
ws_conf *const default_conf = reinterpret_cast<ws_conf *>(&dummy_conf);

const char *const conf_family = "WS.ONVIF.Media.VideoAnalytics";

// Copies the text, so the log entry stays valid after the caller frees or reuses its string. A
// null leaves the default kind NULL_TEXT, which keeps NULL apart from "" in the log.
Arg text_arg(const char *s)
{
    Arg a;
    if (s) {
        a.kind = Arg::TEXT;
        a.text = s;
    }
    return a;
}

Arg int_arg(long long v)
{
    Arg a;
    a.kind = Arg::INT;
    a.num = v;
    return a;
}

// Stores the address alone. The object may be gone by the time a test looks at the log, so compare
// the pointer rather than follow it.
Arg ptr_arg(const void *p)
{
    Arg a;
    a.kind = Arg::PTR;
    a.ptr = p;
    return a;
}

void record(Call call)
{
    Locked guard;
    state().log.push_back(std::move(call));
}

// Builds the log entry before record() takes state_lock, because probing cache_mutex starts and
// joins a thread. The load-time fakes pass false for with_lock_state to skip that probe, which
// leaves lock_held false.
Call make_call(const char *name, std::vector<Arg> args, bool with_lock_state = true)
{
    Call c;
    c.name = name;
    c.args = std::move(args);
    if (with_lock_state)
        c.lock_held = cache_mutex_held();
    return c;
}

// Frees a record without writing to the log. The fakes use this instead of free_ruleconfig(), so
// that their own clean-up is not mistaken for a free_ruleconfig call by the module.
void release_record(ruleconfig *record)
{
    analytics_release_ruleconfig(record);
}

// Releases one provider made by add_provider(). Fields left null are fine, as g_free ignores null.
// The record must no longer be reachable from provider_hash, whose key is the rule_type string
// freed here.
void free_provider(rule_provider *p)
{
    g_free(p->description);
    g_free(p->options);
    g_free(p->rule_type);
    g_free(p->bus_name);
    g_free(p->object_path);
    g_free(p->app_name);
    g_free(p->options_name);
    g_free(p->options_type);
    g_free(p);
}

// Takes the next scripted result, or the fallback once the script has run out. With the script {0,
// 1} and fallback 1, three calls return 0, 1 and 1. The queue is passed by reference without the
// lock, and its contents are touched only under the guard.
int pop_or(std::deque<int> &queue, int fallback)
{
    Locked guard;
    if (queue.empty())
        return fallback;
    int v = queue.front();
    queue.pop_front();
    return v;
}

} // namespace

// ---- Call ---------------------------------------------------------------

const std::string &Call::text(size_t i) const
{
    // The accessor returns a reference, so the failure path needs an object that outlives the
    // call.
    static const std::string none;
    if (i >= args.size() || args[i].kind != Arg::TEXT) {
        ADD_FAILURE() << "argument " << i << " of " << *this << " is not a text";
        return none;
    }
    return args[i].text;
}

// An integer argument is not null even when it is 0. An index out of range fails the test and
// returns false.
bool Call::is_null(size_t i) const
{
    if (i >= args.size()) {
        ADD_FAILURE() << "no argument " << i << " in " << *this;
        return false;
    }
    return args[i].kind == Arg::NULL_TEXT || (args[i].kind == Arg::PTR && !args[i].ptr);
}

long long Call::num(size_t i) const
{
    if (i >= args.size() || args[i].kind != Arg::INT) {
        ADD_FAILURE() << "argument " << i << " of " << *this << " is not an integer";
        return 0;
    }
    return args[i].num;
}

const void *Call::ptr(size_t i) const
{
    if (i >= args.size() || args[i].kind != Arg::PTR) {
        ADD_FAILURE() << "argument " << i << " of " << *this << " is not a pointer";
        return nullptr;
    }
    return args[i].ptr;
}

// Prints an entry for failure messages. A call f with the text 0, a null text and the number 3,
// made under cache_mutex, reads f("0", NULL, 3) [locked].
std::ostream &operator<<(std::ostream &os, const Call &call)
{
    os << call.name << "(";
    for (size_t i = 0; i < call.args.size(); i++) {
        const Arg &a = call.args[i];
        if (i)
            os << ", ";
        switch (a.kind) {
        case Arg::TEXT:
            os << '"' << a.text << '"';
            break;
        case Arg::NULL_TEXT:
            os << "NULL";
            break;
        case Arg::INT:
            os << a.num;
            break;
        case Arg::PTR:
            os << a.ptr;
            break;
        }
    }
    os << ")";
    if (call.lock_held)
        os << " [locked]";
    return os;
}

// ---- log ------------------------------------------------------------------

std::vector<Call> calls()
{
    Locked guard;
    return state().log;
}

std::vector<std::string> call_names()
{
    Locked guard;
    std::vector<std::string> names;
    for (const Call &c : state().log)
        names.push_back(c.name);
    return names;
}

std::vector<Call> calls_named(const std::string &name)
{
    Locked guard;
    std::vector<Call> out;
    for (const Call &c : state().log)
        if (c.name == name)
            out.push_back(c);
    return out;
}

void clear_calls()
{
    Locked guard;
    State &s = state();
    // The first clear saves what has been logged so far as the startup calls. Code that clears the
    // log before a test needs them therefore does no harm, but calls made between load and that
    // first clear count as startup calls too.
    if (!s.startup_taken) {
        s.startup = s.log;
        s.startup_taken = true;
    }
    s.log.clear();
}

std::vector<Call> startup_calls()
{
    Locked guard;
    return state().startup_taken ? state().startup : state().log;
}

// Collects the providers under the lock, then tears down and rebuilds the tables after releasing
// it. Pointers from add_provider() and add_cached_rule() are invalid afterwards. The saved init
// callback is kept, since it may have been registered at load time and would not be registered
// again.
void reset()
{
    // Must come before the guard below, because it takes state_lock itself.
    clear_calls();
    std::vector<rule_provider *> dead;
    {
        Locked guard;
        State &s = state();
        s.access_result = 1;
        s.register_init_result = 0;
        s.register_service_result = 0;
        s.serialize_capabilities_result = 0;
        s.capabilities_hook = nullptr;
        s.conf = default_conf;
        s.tokens.clear();
        s.create_results.clear();
        s.modify_results.clear();
        s.add_results.clear();
        s.delete_results.clear();
        dead = s.order;
        dead.insert(dead.end(), s.retired.begin(), s.retired.end());
        s.order.clear();
        s.retired.clear();
    }
    // The table goes before the providers are freed, since its keys are their rule_type strings.
    // It was made without destroy functions, so destroying it frees neither keys nor records;
    // free_provider() does that for live and retired ones alike.
    if (provider_hash)
        g_hash_table_destroy(provider_hash);
    provider_hash = g_hash_table_new(g_str_hash, g_str_equal);
    for (rule_provider *p : dead)
        free_provider(p);
    if (rule_hash)
        g_hash_table_destroy(rule_hash);
    // Also what a test's own table left behind.
    rule_cache_index_clear();
    rule_hash = rule_cache_new();
}

// ---- configuration of results ---------------------------------------------

void set_access_result(int result)
{
    Locked g;
    state().access_result = result;
}
void set_register_init_result(int result)
{
    Locked g;
    state().register_init_result = result;
}
void set_register_service_result(int result)
{
    Locked g;
    state().register_service_result = result;
}
void set_serialize_capabilities_result(int result)
{
    Locked g;
    state().serialize_capabilities_result = result;
}
void set_serialize_capabilities_hook(std::function<void(const void *record)> hook)
{
    Locked g;
    state().capabilities_hook = std::move(hook);
}
// Still returns the callback after a reset(), so a test can run an initialisation that was
// registered before main.
wsd_register_cb registered_init_callback()
{
    Locked g;
    return state().init_callback;
}
ws_conf *conf_handle()
{
    Locked g;
    return state().conf;
}
void set_conf_handle(ws_conf *handle)
{
    Locked g;
    state().conf = handle;
}

// Replaces the whole list and copies the texts. The position in the list becomes the index in the
// group name that ws_conf_find_grp_by_token() returns. Entries must not be null, as each one is
// turned into a std::string.
void set_conf_tokens(std::initializer_list<const char *> tokens)
{
    Locked g;
    state().tokens.assign(tokens.begin(), tokens.end());
}

// Needs the provider_hash that reset() creates, and a non-null rule_type, which g_str_hash reads.
// The returned record remains owned by the fakes.
rule_provider *add_provider(const char *rule_type, const char *description, const char *options,
                            const char *options_name, const char *options_type, const char *bus_name)
{
    auto *p = static_cast<rule_provider *>(g_malloc0(sizeof(rule_provider)));
    p->description = g_strdup(description);
    p->options = g_strdup(options);
    p->rule_type = g_strdup(rule_type);
    p->bus_name = g_strdup(bus_name);
    p->object_path = g_strdup("/fake/provider");
    p->app_name = g_strdup("fake provider");
    p->options_name = g_strdup(options_name);
    p->options_type = g_strdup(options_type);
    {
        Locked g;
        state().order.push_back(p);
    }
    // The key is the record's own string, so replace is used rather than insert: for a rule type
    // added twice, insert would keep the older record's string as key for the newer record. The
    // walk order still holds both records, while a lookup finds the latest.
    g_hash_table_replace(provider_hash, p->rule_type, p);
    return p;
}

// Takes the first live provider of that type out of the walk and the table, and does nothing if
// there is none. The record moves to retired instead of being freed, so a pointer the module still
// holds stays valid until reset().
void remove_provider(const char *rule_type)
{
    Locked g;
    State &s = state();
    for (auto it = s.order.begin(); it != s.order.end(); ++it) {
        if (strcmp((*it)->rule_type, rule_type) == 0) {
            // The entry is removed only if it belongs to this record. If A and then B were added
            // under the same type, the table holds B; removing A leaves that entry in place.
            if (g_hash_table_lookup(provider_hash, rule_type) == *it)
                g_hash_table_remove(provider_hash, rule_type);
            s.retired.push_back(*it);
            // erase() invalidates the iterator, so the function returns right after it.
            s.order.erase(it);
            return;
        }
    }
}

void set_rule_hash_null()
{
    if (rule_hash)
        g_hash_table_destroy(rule_hash);
    rule_hash = nullptr;
}

// Puts a rule straight into the cache without logging a call. The table takes over the key copy
// and the record, so the returned pointer must not be freed by the test and is valid only while
// the entry exists. The token is stored as given and is not checked against the key.
ruleconfig *add_cached_rule(const char *key, int token, const char *name, const char *type,
                            const char *parameters)
{
    // malloc does not clear the memory, so a field added to ruleconfig has to be set here as well.
    auto *r = static_cast<ruleconfig *>(malloc(sizeof(ruleconfig)));
    r->token = token;
    r->name = name ? strdup(name) : nullptr;
    r->type = type ? strdup(type) : nullptr;
    r->parameters = g_strdup(parameters);
    rule_cache_put(rule_hash, g_strdup(key), r);
    return r;
}

void script_create_results(std::initializer_list<int> results)
{
    Locked g;
    state().create_results.assign(results.begin(), results.end());
}

void script_modify_results(std::initializer_list<int> results)
{
    Locked g;
    state().modify_results.assign(results.begin(), results.end());
}

void script_add_to_cache_results(std::initializer_list<int> results)
{
    Locked g;
    state().add_results.assign(results.begin(), results.end());
}

void script_delete_results(std::initializer_list<int> results)
{
    Locked g;
    state().delete_results.assign(results.begin(), results.end());
}

// The trylock runs in a thread of its own because trying a GMutex that the calling thread already
// holds is undefined. A failed trylock means some thread has it, which may be the caller. The
// answer describes the moment of the probe only.
bool cache_mutex_held()
{
    bool got = false;
    std::thread probe([&got] {
        got = g_mutex_trylock(&cache_mutex);
        if (got)
            g_mutex_unlock(&cache_mutex);
    });
    probe.join();
    return !got;
}

// The holder thread takes cache_mutex, reports that through holding, and keeps it until done is
// set or 10 seconds pass. If fn needs the lock, it blocks until the timeout frees it, and the
// result is false. The caller must not hold cache_mutex itself: the holder could then never get it
// and the wait for holding would not end.
bool runs_without_cache_mutex(const std::function<void()> &fn)
{
    // The hand-shake uses std primitives, which ThreadSanitizer sees.
    std::mutex m;
    std::condition_variable cond;
    bool holding = false, done = false, timed_out = false;
    std::thread holder([&] {
        g_mutex_lock(&cache_mutex);
        {
            std::unique_lock<std::mutex> guard(m);
            holding = true;
            cond.notify_all();
            // Generous: a call that takes the lock waits here; one that does
            // not is done in microseconds.
            timed_out = !cond.wait_for(guard, std::chrono::seconds(10), [&] {
                return done;
            });
        }
        g_mutex_unlock(&cache_mutex);
    });
    {
        std::unique_lock<std::mutex> guard(m);
        cond.wait(guard, [&] {
            return holding;
        });
    }
    // Runs without m held, so the holder can wake up and time out while fn is blocked.
    fn();
    {
        std::lock_guard<std::mutex> guard(m);
        done = true;
    }
    cond.notify_all();
    // timed_out is written by the holder, so it is read only after the join.
    holder.join();
    return !timed_out;
}

// ---- gSOAP helpers ----------------------------------------------------------

Request::Request() : soap(soap_new1(SOAP_XML_TREE | SOAP_C_UTFSTRING)) {}

// The order matters to gSOAP: first the managed C++ objects, then the temporary data, then the
// context itself. Anything a handler allocated on this context ends here, so responses must be
// examined while the Request is alive.
Request::~Request()
{
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

// Runs gSOAP's two passes, serialize to mark the data and put to write it, between the start and
// end of an in-memory send. A failure while writing is reported to the running test and gives an
// empty string.
std::string to_xml_raw(const void *record, void (*serialize)(struct soap *, const void *),
                       int (*put)(struct soap *, const void *, const char *, const char *), const char *tag)
{
    struct soap *ctx = soap_new1(SOAP_XML_TREE | SOAP_C_UTFSTRING);
    set_tan_namespaces(ctx);
    std::string out;
    fsend_start(ctx, 1024);
    if (soap_begin_send(ctx) == SOAP_OK) {
        serialize(ctx, record);
        if (put(ctx, record, tag, "") == SOAP_OK && soap_end_send(ctx) == SOAP_OK) {
            // Copied into out before fsend_end(), so the result does not depend on the send
            // buffer.
            const char *buf = fsend_get_buf(ctx);
            out = buf ? buf : "";
        } else {
            ADD_FAILURE() << "serializing " << tag << " failed: error " << ctx->error;
        }
    }
    fsend_end(ctx);
    soap_destroy(ctx);
    soap_end(ctx);
    soap_free(ctx);
    return out;
}

// Prefixes in the expression are resolved by the table below, not by those the document declares,
// so a test can use tt: whatever prefix the XML chose. Only node sets yield values: an expression
// such as count(//tt:Rule) evaluates to a number and returns an empty list without a failure,
// which is what xpath_count() is for.
std::vector<std::string> xpath(const std::string &xml, const char *expr)
{
    std::vector<std::string> values;
    xmlDocPtr doc = xmlReadMemory(xml.data(), (int)xml.size(), "fake.xml", NULL,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc)
        return values;
    xmlXPathContextPtr xp = xmlXPathNewContext(doc);
    static const char *const prefixes[][2] = {
        {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope"}, {"tt", "http://www.onvif.org/ver10/schema"},
        {"tan", "http://www.onvif.org/ver20/analytics/wsdl"},    {"ter", "http://www.onvif.org/ver10/error"},
        {"axt", "http://www.onvif.org/ver20/analytics"},         {"xs", "http://www.w3.org/2001/XMLSchema"},
    };
    for (const auto &p : prefixes)
        xmlXPathRegisterNs(xp, BAD_CAST p[0], BAD_CAST p[1]);
    xmlXPathObjectPtr res = xmlXPathEvalExpression(BAD_CAST expr, xp);
    if (!res) {
        ADD_FAILURE() << "bad XPath expression " << expr;
    } else if (res->type == XPATH_NODESET && res->nodesetval) {
        for (int i = 0; i < res->nodesetval->nodeNr; i++) {
            // The content is a fresh allocation by libxml2, hence the xmlFree() after copying it.
            xmlChar *v = xmlNodeGetContent(res->nodesetval->nodeTab[i]);
            values.emplace_back(v ? reinterpret_cast<const char *>(v) : "");
            xmlFree(v);
        }
    }
    xmlXPathFreeObject(res);
    xmlXPathFreeContext(xp);
    xmlFreeDoc(doc);
    return values;
}

size_t xpath_count(const std::string &xml, const char *expr)
{
    return xpath(xml, expr).size();
}

// ---- output capture -----------------------------------------------------------

namespace {
// GLib may call this from any thread, so the entry is added under state_lock. Code that holds a
// Locked must therefore not log through GLib while a capture is installed.
void log_to(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
    auto *entries = static_cast<std::vector<LogEntry> *>(data);
    LogEntry e;
    e.has_domain = domain != nullptr;
    e.domain = domain ? domain : "";
    e.level = level;
    e.message = message ? message : "";
    Locked g;
    entries->push_back(e);
}

// One list shared by every LogCapture. Creating a capture empties it, so captures are not to be
// nested.
std::vector<LogEntry> &captured()
{
    static std::vector<LogEntry> entries;
    return entries;
}
} // namespace

LogCapture::LogCapture()
{
    {
        Locked g;
        captured().clear();
    }
    // This handler covers messages without a domain, including fatal and recursive ones, whose
    // flag bits must be in the mask to match. Messages of other domains arrive through the default
    // handler, unless those domains have handlers of their own.
    handler_id_ = g_log_set_handler(
        NULL, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION), log_to, &captured());
    old_default_ = g_log_set_default_handler(log_to, &captured());
    // GLib returns the previous default function but not its user data, so null is what the
    // destructor passes back.
    old_default_data_ = nullptr;
}

LogCapture::~LogCapture()
{
    g_log_remove_handler(NULL, handler_id_);
    g_log_set_default_handler(old_default_, old_default_data_);
}

std::vector<LogEntry> LogCapture::entries() const
{
    Locked g;
    return captured();
}

StderrCapture::StderrCapture()
{
    // Pushes out text buffered earlier, so that it goes to the real standard error and not into
    // the capture.
    fflush(stderr);
    saved_fd_ = dup(2);
    file_ = tmpfile();
    // Redirecting the descriptor catches direct writes to fd 2 as well as stdio output. If no
    // temporary file could be made, standard error stays as it was and text() returns an empty
    // string.
    if (file_)
        dup2(fileno(file_), 2);
}

StderrCapture::~StderrCapture()
{
    // Flushed while fd 2 still points to the file, so the last captured text does not leak to the
    // real standard error.
    fflush(stderr);
    if (saved_fd_ >= 0) {
        dup2(saved_fd_, 2);
        close(saved_fd_);
    }
    if (file_)
        fclose(file_);
}

std::string StderrCapture::text()
{
    fflush(stderr);
    std::string out;
    if (!file_)
        return out;
    int fd = fileno(file_);
    // fd 2 is a duplicate of this descriptor and shares its file offset. Seeking to the end gives
    // the size and leaves the offset where the next write belongs; pread() then reads from 0
    // without moving it. Reading with the offset at the start would make later output overwrite
    // the capture.
    off_t size = lseek(fd, 0, SEEK_END);
    out.resize(size > 0 ? size_t(size) : 0);
    if (size > 0 && pread(fd, &out[0], size_t(size), 0) != size)
        out.clear();
    return out;
}

} // namespace fakes

// ---- the faked calls ------------------------------------------------------------

using fakes::int_arg;
using fakes::ptr_arg;
using fakes::text_arg;

extern "C" {

// Keeps the callback without running it; a test fetches it with registered_init_callback() and
// calls it when it wants to. It is stored even when the configured result reports a failure.
int wsd_services_register_init(wsd_register_cb callback)
{
    fakes::record(fakes::make_call("wsd_services_register_init",
                                   {ptr_arg(reinterpret_cast<const void *>(callback))}, false));
    fakes::Locked g;
    fakes::state().init_callback = callback;
    return fakes::state().register_init_result;
}

int wsd_services_register_service(const char *ns, const char *path1, const char *path2,
                                  wsd_capabilities_cb capabilities, int major, int minor, const char *conf_file)
{
    fakes::record(
        fakes::make_call("wsd_services_register_service", {text_arg(ns), text_arg(path1), text_arg(path2),
                                                           ptr_arg(reinterpret_cast<const void *>(capabilities)),
                                                           int_arg(major), int_arg(minor), text_arg(conf_file)}));
    fakes::Locked g;
    return fakes::state().register_service_result;
}

// Writes the XML into extra before the hook runs, so whatever the hook does to the record does not
// show in the log.
int wsd_serialize_capabilities(const char *prefix, const char *ns, const void *record, const char *element,
                               wsd_serialize_fn serialize, wsd_put_fn put)
{
    fakes::Call c = fakes::make_call("wsd_serialize_capabilities",
                                     {text_arg(prefix), text_arg(ns), ptr_arg(record), text_arg(element),
                                      ptr_arg(reinterpret_cast<const void *>(serialize)),
                                      ptr_arg(reinterpret_cast<const void *>(put))});
    // Write the record as the host would, while the call lasts.
    if (record && serialize && put && element)
        c.extra = fakes::to_xml_raw(record, serialize, put, element);
    fakes::record(c);
    // The hook is copied and then called without the lock, so it may use the fakes itself. The
    // result is read beforehand: a hook that changes it affects the next call, not this one.
    std::function<void(const void *)> hook;
    int result;
    {
        fakes::Locked g;
        hook = fakes::state().capabilities_hook;
        result = fakes::state().serialize_capabilities_result;
    }
    if (hook)
        hook(record);
    return result;
}

int wssecurity_uh_allowed_access(struct soap *soap, const char *access_name)
{
    // Argument 2: the namespace table installed on the context at the time.
    fakes::record(fakes::make_call("wssecurity_uh_allowed_access", {ptr_arg(soap), text_arg(access_name),
                                                                    ptr_arg(soap ? soap->namespaces : nullptr)}));
    fakes::Locked g;
    return fakes::state().access_result;
}

ws_conf *ws_conf_get(const char *path)
{
    fakes::record(fakes::make_call("ws_conf_get", {text_arg(path)}));
    fakes::Locked g;
    return fakes::state().conf;
}

// Position of the token in the configured list, or -1. Texts are compared exactly, so "01" does
// not match "1", and a token listed twice gives its first position.
static int token_index(ws_conf *conf, const char *group, const char *token)
{
    fakes::Locked g;
    const fakes::State &s = fakes::state();
    if (!conf || conf != s.conf || !group || !token || strcmp(group, fakes::conf_family) != 0)
        return -1;
    for (size_t i = 0; i < s.tokens.size(); i++)
        if (s.tokens[i] == token)
            return int(i);
    return -1;
}

// The number in the name is the list position, not the token: with the tokens {"3", "7"}, looking
// up "7" gives "WS.ONVIF.Media.VideoAnalytics.1". The caller frees the result with g_free.
char *ws_conf_find_grp_by_token(ws_conf *conf, const char *group, const char *token)
{
    fakes::record(
        fakes::make_call("ws_conf_find_grp_by_token", {ptr_arg(conf), text_arg(group), text_arg(token)}));
    int i = token_index(conf, group, token);
    return i < 0 ? nullptr : g_strdup_printf("%s.%d", fakes::conf_family, i);
}

int ws_conf_exists_token(ws_conf *conf, const char *group, const char *token)
{
    fakes::record(fakes::make_call("ws_conf_exists_token", {ptr_arg(conf), text_arg(group), text_arg(token)}));
    return token_index(conf, group, token) >= 0;
}

// Sets the context's error and returns SOAP_FAULT, but fills in no fault structure. The code and
// reason are found only in the log, as arguments 1 and 2.
int soap_fault_generic(struct soap *soap, int code, const char *reason)
{
    fakes::record(fakes::make_call("soap_fault_generic", {ptr_arg(soap), int_arg(code), text_arg(reason)}));
    if (soap)
        soap->error = SOAP_FAULT;
    return SOAP_FAULT;
}

int soap_fault_analytics_service(struct soap *soap, int code, const char *reason)
{
    fakes::record(
        fakes::make_call("soap_fault_analytics_service", {ptr_arg(soap), int_arg(code), text_arg(reason)}));
    if (soap)
        soap->error = SOAP_FAULT;
    return SOAP_FAULT;
}

int analytics_init_dbus(void)
{
    fakes::record(fakes::make_call("analytics_init_dbus", {}, false));
    return 0;
}

rule_provider *get_rule_provider(const char *rule_type)
{
    fakes::record(fakes::make_call("get_rule_provider", {text_arg(rule_type)}));
    if (!rule_type || !provider_hash)
        return nullptr;
    return static_cast<rule_provider *>(g_hash_table_lookup(provider_hash, rule_type));
}

// Walks a copy of the list without the lock, so the callback may call other fakes and even add or
// remove providers. One removed during the walk is still visited, which works because its record
// stays allocated.
int get_foreach_provider(GHFunc callback, gpointer user_data)
{
    fakes::record(fakes::make_call("get_foreach_provider",
                                   {ptr_arg(reinterpret_cast<const void *>(callback)), ptr_arg(user_data)}));
    std::vector<rule_provider *> walk;
    {
        fakes::Locked g;
        walk = fakes::state().order;
    }
    for (rule_provider *p : walk)
        callback(p->rule_type, p, user_data);
    return 0;
}

int get_foreach_rule_of_token(gint32 token, GHFunc callback, gpointer user_data)
{
    fakes::record(fakes::make_call(
        "get_foreach_rule_of_token",
        {int_arg(token), ptr_arg(reinterpret_cast<const void *>(callback)), ptr_arg(user_data)}));
    return rule_hash ? rule_cache_foreach_of_token(token, callback, user_data) : 0;
}

// Providers without a bus name match nothing, not even each other.
int rule_providers_same_application(const rule_provider *a, const rule_provider *b)
{
    fakes::record(fakes::make_call("rule_providers_same_application", {ptr_arg(a), ptr_arg(b)}));
    return a && b && a->bus_name && b->bus_name && strcmp(a->bus_name, b->bus_name) == 0;
}

int cache_contains_rule(const char *key)
{
    fakes::record(fakes::make_call("cache_contains_rule", {text_arg(key)}));
    return key && rule_hash && g_hash_table_contains(rule_hash, key);
}

// Takes over key and record whatever the outcome: stored in the table on 1, freed on 0. The caller
// must use neither after a 0.
int add_ruleconfig_to_cache(char *key, ruleconfig *record)
{
    fakes::Call c = fakes::make_call("add_ruleconfig_to_cache", {text_arg(key), ptr_arg(record)});
    // Copies the fields into the log as arguments 2 to 5 (token, name, type, parameters), because
    // the record may be freed before the test looks at it.
    if (record) {
        c.args.push_back(int_arg(record->token));
        c.args.push_back(text_arg(record->name));
        c.args.push_back(text_arg(record->type));
        c.args.push_back(text_arg(record->parameters));
    }
    fakes::record(c);
    // A scripted result is used up even when a null argument or a missing table then prevents
    // storing.
    int store = fakes::pop_or(fakes::state().add_results, 1);
    if (store && key && record && rule_hash) {
        rule_cache_put(rule_hash, key, record);
        return 1;
    }
    g_free(key);
    fakes::release_record(record);
    return 0;
}

void free_ruleconfig(ruleconfig *record)
{
    fakes::record(fakes::make_call("free_ruleconfig", {ptr_arg(record)}));
    fakes::release_record(record);
}

char *extract_string(const char *text, const char *start, const char *end)
{
    fakes::record(fakes::make_call("extract_string", {text_arg(text), text_arg(start), text_arg(end)}));
    return analytics_text_between(text, start, end);
}

// The document is logged as argument 2 and again in extra. For a null document extra is empty, and
// only is_null(2) tells it from an empty one. The provider is not read, so any pointer will do.
int wsanalytics_dbus_create_rules(rule_provider *provider, int token, const char *document)
{
    fakes::Call c = fakes::make_call("wsanalytics_dbus_create_rules",
                                     {ptr_arg(provider), int_arg(token), text_arg(document)});
    c.extra = document ? document : "";
    fakes::record(c);
    return fakes::pop_or(fakes::state().create_results, 1);
}

int wsanalytics_dbus_modify_rules(rule_provider *provider, int token, const char *document)
{
    fakes::Call c = fakes::make_call("wsanalytics_dbus_modify_rules",
                                     {ptr_arg(provider), int_arg(token), text_arg(document)});
    c.extra = document ? document : "";
    fakes::record(c);
    return fakes::pop_or(fakes::state().modify_results, 1);
}

int wsanalytics_dbus_delete_rules(rule_provider *provider, int token, char **names)
{
    // Arguments: provider, token, then each name of the array.
    std::vector<fakes::Arg> args = {ptr_arg(provider), int_arg(token)};
    // The array ends with a null pointer. Names {"a", "b", NULL} give four arguments in all, with
    // "a" at index 2; a null array gives just the first two.
    for (char **n = names; n && *n; n++)
        args.push_back(text_arg(*n));
    fakes::record(fakes::make_call("wsanalytics_dbus_delete_rules", std::move(args)));
    return fakes::pop_or(fakes::state().delete_results, 1);
}

} // extern "C"
