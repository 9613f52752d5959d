// The event broker configurations (broker_store.h): their checks, the list
// under the store's lock, and the text that keeps them (a GKeyFile, one
// group per broker, kept whole on every change).
#include "broker_store.h"

#include "env_number.h"
#include "event_filter.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr size_t MAX_TOPIC_PREFIX = 256;
constexpr size_t MAX_FIELD = 1024; // address, user, password

struct store_state {
    std::mutex mutex;
    broker_settings settings;
    broker_keeping keeping;
    std::vector<broker_config> brokers;
};

store_state &state()
{
    static store_state *s = new store_state; // the module's threads may outlive static destruction
    return *s;
}

int default_port(const std::string &scheme)
{
    if (scheme == "mqtt")
        return 1883;
    if (scheme == "mqtts")
        return 8883;
    if (scheme == "ws")
        return 80;
    return 443;
}

std::string new_client_id()
{
    unsigned char raw[8];
    if (getrandom(raw, sizeof raw, 0) != ssize_t(sizeof raw))
        abort(); // no randomness here means a broken system
    std::string id = "onvif-";
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    for (unsigned char c : raw) {
        id += HEX_DIGITS[c >> 4];
        id += HEX_DIGITS[c & 15];
    }
    return id;
}

broker_refusal check(const broker_config &c, std::string *why)
{
    broker_address a;
    broker_refusal r = parse_broker_address(c.address, &a, why);
    if (r != broker_refusal::NONE)
        return r;
    if (c.topic_prefix.empty() || c.topic_prefix.size() > MAX_TOPIC_PREFIX ||
        c.topic_prefix.find_first_of("#+") != std::string::npos ||
        !g_utf8_validate(c.topic_prefix.c_str(), -1, nullptr)) {
        *why = "the TopicPrefix must be 1 to 256 characters without '#' or '+'";
        return broker_refusal::INVALID_ARGUMENT;
    }
    if (c.user.size() > MAX_FIELD || c.password.size() > MAX_FIELD) {
        *why = "the UserName or Password is too long";
        return broker_refusal::INVALID_ARGUMENT;
    }
    if (c.qos < 0 || c.qos > 2) {
        *why = "the QoS must be 0, 1 or 2";
        return broker_refusal::INVALID_ARGUMENT;
    }
    event_filter filter;
    if (!c.filter_text.empty() && parse_filter(c.filter_text.c_str(), &filter, why) != filter_fault::NONE)
        return broker_refusal::INVALID_FILTER;
    return broker_refusal::NONE;
}

std::string to_text(const std::vector<broker_config> &brokers)
{
    GKeyFile *kf = g_key_file_new();
    for (size_t i = 0; i < brokers.size(); i++) {
        const broker_config &b = brokers[i];
        std::string group = "broker " + std::to_string(i);
        g_key_file_set_string(kf, group.c_str(), "address", b.address.c_str());
        g_key_file_set_string(kf, group.c_str(), "topic_prefix", b.topic_prefix.c_str());
        g_key_file_set_string(kf, group.c_str(), "user", b.user.c_str());
        g_key_file_set_string(kf, group.c_str(), "password", b.password.c_str());
        g_key_file_set_string(kf, group.c_str(), "publish_filter", b.filter_text.c_str());
        g_key_file_set_integer(kf, group.c_str(), "qos", b.qos);
        g_key_file_set_string(kf, group.c_str(), "client_id", b.client_id.c_str());
    }
    gchar *text = g_key_file_to_data(kf, nullptr, nullptr);
    g_key_file_free(kf);
    std::string out = text;
    g_free(text);
    return out;
}

bool keep(const std::vector<broker_config> &brokers)
{
    return !state().keeping.write || state().keeping.write(to_text(brokers));
}

std::vector<broker_config> from_text(const char *text)
{
    std::vector<broker_config> out;
    GKeyFile *kf = g_key_file_new();
    GError *error = nullptr;
    if (!g_key_file_load_from_data(kf, text, gsize(-1), G_KEY_FILE_NONE, &error)) {
        g_warning("event brokers: what is kept is not a list of brokers (%s); starting without brokers",
                  error->message);
        g_error_free(error);
        g_key_file_free(kf);
        return out;
    }
    gchar **groups = g_key_file_get_groups(kf, nullptr);
    for (gchar **g = groups; *g; g++) {
        auto text = [&](const char *key) {
            gchar *v = g_key_file_get_string(kf, *g, key, nullptr);
            std::string s = v ? v : "";
            g_free(v);
            return s;
        };
        broker_config b;
        b.address = text("address");
        b.topic_prefix = text("topic_prefix");
        b.user = text("user");
        b.password = text("password");
        b.filter_text = text("publish_filter");
        b.qos = g_key_file_get_integer(kf, *g, "qos", nullptr);
        b.client_id = text("client_id");
        if (b.client_id.empty())
            b.client_id = new_client_id();
        std::string why;
        if (check(b, &why) != broker_refusal::NONE || out.size() >= state().settings.max_brokers) {
            g_warning("event brokers: [%s] left out: %s", *g,
                      why.empty() ? "more brokers than EVENTS_MAX_BROKERS" : why.c_str());
            continue;
        }
        out.push_back(std::move(b));
    }
    g_strfreev(groups);
    g_key_file_free(kf);
    return out;
}


} // namespace

broker_settings broker_settings_from_environment()
{
    broker_settings s;
    s.max_brokers = size_t(env_number("EVENTS_MAX_BROKERS", gint64(s.max_brokers), 0, 64));
    return s;
}

broker_refusal parse_broker_address(const std::string &address, broker_address *out, std::string *why)
{
    GError *error = nullptr;
    GUri *uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, &error);
    if (!uri) {
        *why = "the address is not a URI: " + std::string(error->message);
        g_error_free(error);
        return broker_refusal::INVALID_ADDRESS;
    }
    broker_refusal r = broker_refusal::NONE;
    std::string scheme = g_uri_get_scheme(uri);
    const char *host = g_uri_get_host(uri);
    const char *path = g_uri_get_path(uri);
    bool websocket = scheme == "ws" || scheme == "wss";
    if (scheme != "mqtt" && scheme != "mqtts" && !websocket) {
        *why = "the protocol " + scheme + " is not one of mqtt, mqtts, ws, wss";
        r = broker_refusal::INVALID_PROTOCOL;
    } else if (address.size() > MAX_FIELD || !host || !*host) {
        *why = "the address names no host";
        r = broker_refusal::INVALID_ADDRESS;
    } else if (g_uri_get_userinfo(uri)) {
        *why = "the address holds a user: give it as UserName and Password";
        r = broker_refusal::INVALID_ADDRESS;
    } else if (g_uri_get_query(uri) || g_uri_get_fragment(uri)) {
        *why = "the address has a query or fragment";
        r = broker_refusal::INVALID_ADDRESS;
    } else if (!websocket && path && *path && strcmp(path, "/") != 0) {
        *why = "only a websocket address has a resource part";
        r = broker_refusal::INVALID_ADDRESS;
    } else if (g_uri_get_port(uri) == 0) {
        *why = "port 0 is not a broker's port";
        r = broker_refusal::INVALID_ADDRESS;
    } else {
        out->scheme = scheme;
        out->host = host;
        out->port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : default_port(scheme);
        out->resource = websocket && path && *path ? path : websocket ? "/" : "";
        out->tls = scheme == "mqtts" || scheme == "wss";
    }
    g_uri_unref(uri);
    return r;
}

namespace broker_store {

void (*changed)(const std::vector<broker_config> &brokers) = nullptr;

void open(const broker_settings &settings, const broker_keeping &keeping)
{
    std::lock_guard<std::mutex> g(state().mutex);
    state().settings = settings;
    state().keeping = keeping;
    state().brokers.clear();
    char *text = keeping.read ? keeping.read() : nullptr;
    if (text)
        state().brokers = from_text(text);
    g_free(text);
    if (!state().brokers.empty())
        g_message("event brokers: %zu kept from before", state().brokers.size());
    if (changed)
        changed(state().brokers);
}

const broker_settings &settings()
{
    return state().settings;
}

broker_refusal add(broker_config config, std::string *why)
{
    broker_refusal r = check(config, why);
    if (r != broker_refusal::NONE)
        return r;
    std::lock_guard<std::mutex> g(state().mutex);
    std::vector<broker_config> next = state().brokers;
    auto it = std::find_if(next.begin(), next.end(), [&](const broker_config &b) {
        return b.address == config.address;
    });
    if (it != next.end()) {
        config.client_id = it->client_id;
        *it = std::move(config);
    } else if (next.size() >= state().settings.max_brokers) {
        *why = "the device keeps " + std::to_string(state().settings.max_brokers) + " event brokers at most";
        return broker_refusal::TOO_MANY;
    } else {
        config.client_id = new_client_id();
        next.push_back(std::move(config));
    }
    if (!keep(next)) {
        *why = "the broker configuration cannot be stored";
        return broker_refusal::NOT_STORED;
    }
    state().brokers = std::move(next);
    if (changed)
        changed(state().brokers);
    return broker_refusal::NONE;
}

broker_refusal remove(const std::string &address)
{
    std::lock_guard<std::mutex> g(state().mutex);
    std::vector<broker_config> next = state().brokers;
    auto it = std::find_if(next.begin(), next.end(), [&](const broker_config &b) {
        return b.address == address;
    });
    if (it == next.end())
        return broker_refusal::UNKNOWN;
    next.erase(it);
    if (!keep(next))
        return broker_refusal::NOT_STORED;
    state().brokers = std::move(next);
    if (changed)
        changed(state().brokers);
    return broker_refusal::NONE;
}

std::vector<broker_config> list()
{
    std::lock_guard<std::mutex> g(state().mutex);
    return state().brokers;
}

void clear()
{
    std::lock_guard<std::mutex> g(state().mutex);
    state().brokers.clear();
}

} // namespace broker_store
