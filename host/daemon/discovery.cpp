// WS-Discovery target service. Requests are read with libxml2 (no DTD, no
// network); replies are written from the device's state. Each answer waits
// its own random delay (0..500 ms) in a queue, so a burst of Probes does not
// add up delays; a request seen again (same MessageID) is dropped, and so is
// one over the rate of answers (discovery_rate.h).
#include "discovery.h"

#include "device.h"
#include "device_state.h"
#include "discovery_rate.h"
#include "log_limited.h"
#include "server.h"
#include "settings.h"
#include "xml_escape.h"
#include "xml_ptr.h"

#include <arpa/inet.h>
#include <glib.h>
#include <ifaddrs.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <thread>

namespace {

// Requests and replies share these strings: is() compares them byte for byte with the namespaces
// of a request, and message() declares them in the envelope it writes.
constexpr char SOAP12_NS[] = "http://www.w3.org/2003/05/soap-envelope";
constexpr char WSA_NS[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
// Also the stem of the Action URIs in message() and of the MatchBy rules that scopes_match()
// recognizes.
constexpr char WSD_NS[] = WSD_DISCOVERY_NAMESPACE;
constexpr char NETWORK_NS[] = "http://www.onvif.org/ver10/network/wsdl";
constexpr char GROUP_ADDRESS[] = "239.255.255.250";
constexpr int DISCOVERY_PORT = 3702;
constexpr int MAX_DELAY_MS = 500;      // APP_MAX_DELAY
// When one more id than this is stored, seen_before() forgets the oldest.
constexpr size_t REMEMBERED_IDS = 256; // MessageIDs kept for duplicate suppression

// The device's types, as {namespace, local name}.
const std::pair<const char *, const char *> device_types[] = {
    {NETWORK_NS, "NetworkVideoTransmitter"},
    {WSD_DEVICE_NAMESPACE, "Device"},
};

// Compares the namespace URI and local name, so the prefix a client chose does not matter. Null is
// accepted and gives false, which lets callers pass the result of a failed look-up; an element
// without a namespace gives false too.
bool is(const xmlNode *n, const char *ns, const char *name)
{
    return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
           strcmp(reinterpret_cast<const char *>(n->ns->href), ns) == 0 &&
           strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

// Looks at direct children only. A null parent gives null, so look-ups can be nested, as for
// EndpointReference and its Address, with one test at the end.
const xmlNode *child(const xmlNode *n, const char *ns, const char *name)
{
    for (const xmlNode *c = n ? n->children : nullptr; c; c = c->next)
        if (is(c, ns, name))
            return c;
    return nullptr;
}

// Skips the text nodes that white space makes in an indented envelope; taking the first child as
// it is would miss the request element.
const xmlNode *first_element(const xmlNode *n)
{
    for (const xmlNode *c = n ? n->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            return c;
    return nullptr;
}

// The element's text, without surrounding white space.
std::string text_of(const xmlNode *n)
{
    // A missing element and an empty one read the same to the caller.
    if (!n)
        return "";
    xmlChar *t = xmlNodeGetContent(n);
    // g_strstrip trims in place and returns the pointer it was given, so t is still the block to
    // free.
    std::string s = t ? g_strstrip(reinterpret_cast<char *>(t)) : "";
    xmlFree(t);
    return s;
}

std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> list;
    // Neighbouring separators give empty strings: "a", two spaces and "b" split into "a", "" and
    // "b". The loop drops the empty ones.
    gchar **parts = g_strsplit_set(text.c_str(), " \t\r\n", -1);
    for (gchar **p = parts; *p; p++)
        if (**p)
            list.push_back(*p);
    g_strfreev(parts);
    return list;
}

// Every QName of the Types element names one of the device's types.
bool types_match(const xmlNode *types)
{
    // A Probe without Types asks for no type in particular. An empty Types element ends the same
    // way, since the loop then has nothing to refuse.
    if (!types)
        return true;
    for (const std::string &qname : words(text_of(types))) {
        // "x:Device" gives the prefix "x" and the local name "Device". Without a colon the whole
        // word is the local name, and the null prefix below asks for the default namespace.
        size_t colon = qname.find(':');
        std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
        std::string local = colon == std::string::npos ? qname : qname.substr(colon + 1);
        // The prefix is looked up among the declarations in scope at the Types element, so it need
        // not be the one used in the replies. An undeclared prefix makes the whole Probe a
        // mismatch.
        xmlNs *ns = xmlSearchNs(types->doc, const_cast<xmlNode *>(types),
                                prefix.empty() ? nullptr : reinterpret_cast<const xmlChar *>(prefix.c_str()));
        if (!ns || !ns->href)
            return false;
        bool known = false;
        for (const auto &t : device_types)
            known = known ||
                    (local == t.second && strcmp(reinterpret_cast<const char *>(ns->href), t.first) == 0);
        if (!known)
            return false;
    }
    return true;
}

// A scope URI cut up for comparison: scheme and authority in lower case, segments as written and
// never empty, and a flag for "." or ".." among them.
struct uri_parts {
    std::string scheme, authority;
    std::vector<std::string> segments;
    bool dot_segment = false;
};

uri_parts split_uri(const std::string &uri)
{
    uri_parts p;
    size_t colon = uri.find(':');
    // The scheme stays empty here, and wsd_scope_matches() takes an empty scheme as no match.
    if (colon == std::string::npos)
        return p;
    p.scheme = uri.substr(0, colon);
    for (auto &c : p.scheme)
        c = g_ascii_tolower(c);
    std::string rest = uri.substr(colon + 1);
    // Query and fragment are cut off before the path is split, so they play no part in the
    // comparison and a slash inside them makes no segment.
    size_t end = rest.find_first_of("?#");
    if (end != std::string::npos)
        rest.resize(end);
    // The search for the end of the authority starts at 2 to pass over the two leading slashes. A
    // URI without them, such as "urn:a:b", keeps an empty authority and the single segment "a:b".
    if (g_str_has_prefix(rest.c_str(), "//")) {
        size_t slash = rest.find('/', 2);
        p.authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        for (auto &c : p.authority)
            c = g_ascii_tolower(c);
        rest = slash == std::string::npos ? "" : rest.substr(slash);
    }
    gchar **parts = g_strsplit(rest.c_str(), "/", -1);
    for (gchar **s = parts; *s; s++) {
        // Leading, doubled and trailing slashes leave empty pieces; dropping them makes "/name/"
        // equal to "/name".
        if (!**s)
            continue;
        // Dot segments are only noted, not resolved; wsd_scope_matches() refuses a URI that has
        // one.
        if (!strcmp(*s, ".") || !strcmp(*s, ".."))
            p.dot_segment = true;
        p.segments.push_back(*s);
    }
    g_strfreev(parts);
    return p;
}

bool scopes_match(const xmlNode *scopes, const wsd_discovery_target &target)
{
    if (!scopes)
        return true;
    // xmlGetProp returns a copy that the caller owns, so it is freed as soon as rule_text holds
    // the value.
    xmlChar *match_by = xmlGetProp(const_cast<xmlNode *>(scopes), reinterpret_cast<const xmlChar *>("MatchBy"));
    std::string rule_text = match_by ? reinterpret_cast<const char *>(match_by) : "";
    xmlFree(match_by);
    // A missing or empty MatchBy selects the RFC 3986 rule. Any other rule URI leaves UNKNOWN,
    // under which no scope matches, so a Probe that names a scope under it fails.
    wsd_scope_rule rule = WSD_MATCH_UNKNOWN;
    if (rule_text.empty() || rule_text == std::string(WSD_NS) + "/rfc3986")
        rule = WSD_MATCH_RFC3986;
    else if (rule_text == std::string(WSD_NS) + "/strcmp0")
        rule = WSD_MATCH_STRCMP0;
    for (const std::string &wanted : words(text_of(scopes))) {
        // Each wanted scope needs a match among the device's scopes, and one device scope may
        // serve several wanted ones. With two wanted and one found, the Probe does not match.
        bool found = false;
        for (const std::string &have : target.scopes)
            found = found || wsd_scope_matches(wanted, have, rule);
        if (!found)
            return false;
    }
    return true;
}

std::string escape(const std::string &text)
{
    return markup_escaped(text);
}

// Gives each message its own MessageID; the device's lasting identity is the endpoint from the
// device state.
std::string random_uuid()
{
    gchar *u = g_uuid_string_random();
    std::string s = std::string("urn:uuid:") + u;
    g_free(u);
    return s;
}

// --- the running service -----------------------------------------------------

struct pending {
    // On the monotonic clock, so setting the system time neither holds back nor hurries a waiting
    // reply.
    gint64 due_us;
    std::string text;
    struct sockaddr_in to;
};

// wsd_discovery_start() fills this before the thread exists, run() alone uses it while the thread
// lives, and wsd_discovery_stop() reads it after the join. That order is why the queue, the
// counters and the remembered ids have no lock; code that touches them from another thread would
// need one.
struct service {
    int sock = -1;
    std::thread thread;
    // Set by wsd_discovery_stop() while run() polls it, hence atomic, unlike the other members.
    std::atomic<bool> stop{false};
    std::string address; // the daemon's address (the interface's)
    struct in_addr interface_addr {};
    int http_port = 0;
    // Seconds of the wall clock at start. Together with message_number, which counts from 1 in
    // each run, it lets a client put the messages of the device in order across restarts.
    unsigned instance_id = 0;
    unsigned message_number = 0;
    // Holds the same ids as the set below, oldest first: the deque tells which to forget, the set
    // makes the look-up quick. Both must change together.
    std::deque<std::string> seen_order;
    std::set<std::string> seen;
    std::vector<pending> queue;
    wsd_discovery_limiter limiter;
};

// Null while discovery is off or stopped, which is how wsd_discovery_stop() knows there is nothing
// to do.
std::unique_ptr<service> running;

// Builds one URL per host, separated by spaces. A client cannot connect to the wildcard address,
// so in that case the IPv4 address of each interface except loopback is listed instead. The list
// is made anew on each call and so follows address changes while the service runs.
std::string xaddrs_of(const service &s)
{
    std::vector<std::string> hosts;
    if (s.address != "0.0.0.0") {
        hosts.push_back(s.address);
    } else {
        struct ifaddrs *addrs = nullptr;
        if (getifaddrs(&addrs) == 0) {
            for (struct ifaddrs *a = addrs; a; a = a->ifa_next) {
                // getifaddrs may list an interface without an address, so the pointer is tested
                // before the family is read.
                if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK))
                    continue;
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(a->ifa_addr)->sin_addr, text,
                          sizeof text);
                hosts.push_back(text);
            }
            freeifaddrs(addrs);
        }
    }
    std::string out;
    for (const auto &h : hosts)
        out += (out.empty() ? "" : " ") + std::string("http://") + h + ":" + std::to_string(s.http_port) + "/" +
               WSD_DEVICE_PATH;
    return out;
}

// A snapshot of the device state. answer() matches and describes with the same one, so a reply
// shows the scopes the request was tested against.
wsd_discovery_target current_target(const service &s)
{
    wsd_discovery_target t;
    t.endpoint = wsd_device_endpoint();
    for (const auto &scope : wsd_device_scopes())
        t.scopes.push_back(scope.uri);
    t.xaddrs = xaddrs_of(s);
    t.metadata_version = wsd_device_metadata_version();
    t.discoverable = wsd_device_discoverable();
    return t;
}

// Wraps body in a SOAP envelope and uses up one message number. Numbers follow the order of
// building, not of sending, since a queued reply may leave after a later message. body goes in as
// it is, so the caller must have escaped its text.
std::string message(service &s, const char *action, const std::string &relates_to, const std::string &to,
                    const std::string &body)
{
    std::string header = "<a:Action s:mustUnderstand=\"1\">" + std::string(WSD_NS) + "/" + action +
                         "</a:Action><a:MessageID>" + random_uuid() + "</a:MessageID>";
    // Empty for Hello and Bye, which answer nothing. Otherwise it is the MessageID from the
    // request, text chosen by the sender, so it is escaped.
    if (!relates_to.empty())
        header += "<a:RelatesTo>" + escape(relates_to) + "</a:RelatesTo>";
    header += "<a:To s:mustUnderstand=\"1\">" + escape(to) + "</a:To>";
    header += "<d:AppSequence s:mustUnderstand=\"1\" InstanceId=\"" + std::to_string(s.instance_id) +
              "\" MessageNumber=\"" + std::to_string(++s.message_number) + "\"/>";
    // The dn and tds prefixes are declared here because description() uses them inside the text of
    // d:Types, where a reader resolves them against the declarations in scope.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                       "<s:Envelope xmlns:s=\"") +
           SOAP12_NS + "\" xmlns:a=\"" + WSA_NS + "\" xmlns:d=\"" + WSD_NS + "\" xmlns:dn=\"" + NETWORK_NS +
           "\" xmlns:tds=\"" + WSD_DEVICE_NAMESPACE + "\"><s:Header>" + header + "</s:Header><s:Body>" + body +
           "</s:Body></s:Envelope>";
}

// Without addresses it gives the endpoint reference alone, which is what a Bye carries. The caller
// must enclose the result where the prefixes a, d, dn and tds are declared.
std::string description(const wsd_discovery_target &t, bool with_addresses)
{
    std::string scopes;
    // Scopes travel as one list separated by spaces, the form words() takes apart on the other
    // side.
    for (const auto &sc : t.scopes)
        scopes += (scopes.empty() ? "" : " ") + sc;
    std::string text = "<a:EndpointReference><a:Address>" + escape(t.endpoint) +
                       "</a:Address></a:EndpointReference>";
    if (!with_addresses)
        return text;
    return text + "<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types><d:Scopes>" + escape(scopes) +
           "</d:Scopes><d:XAddrs>" + escape(t.xaddrs) + "</d:XAddrs><d:MetadataVersion>" +
           std::to_string(t.metadata_version) + "</d:MetadataVersion>";
}

// The logical addresses for the To header: the first for announcements to the group, the second
// for replies to one client. Where the datagram really goes is decided by the sockaddr_in given to
// send_now() or queue_reply().
constexpr char MULTICAST_TO[] = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
constexpr char ANONYMOUS_TO[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";

struct sockaddr_in group_destination()
{
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(DISCOVERY_PORT);
    inet_pton(AF_INET, GROUP_ADDRESS, &to.sin_addr);
    return to;
}

// A failed send is logged and the message is dropped; nothing tries it again.
void send_now(const service &s, const std::string &text, const struct sockaddr_in &to)
{
    if (sendto(s.sock, text.data(), text.size(), 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to) <
        0)
        g_message("discovery: send failed: %s", g_strerror(errno));
}

void queue_reply(service &s, std::string text, const struct sockaddr_in &to)
{
    // The upper bound of g_random_int_range is exclusive, so the +1 makes the full 500 ms
    // possible.
    gint64 delay = g_random_int_range(0, MAX_DELAY_MS + 1);
    // Milliseconds to microseconds: a delay of 250 adds 250000 to the clock. run() sends the text
    // once that moment has passed.
    s.queue.push_back({g_get_monotonic_time() + delay * 1000, std::move(text), to});
}

// The Hello at start is delayed through the queue, which lets run() go on receiving meanwhile; a
// later change of scopes or mode is announced at once.
void hello(service &s, const wsd_discovery_target &t, bool delayed)
{
    std::string text = message(s, "Hello", "", MULTICAST_TO, "<d:Hello>" + description(t, true) + "</d:Hello>");
    if (delayed)
        queue_reply(s, std::move(text), group_destination());
    else
        send_now(s, text, group_destination());
    g_message("discovery: Hello for %s (metadata version %u)", t.endpoint.c_str(), t.metadata_version);
}

// Sent directly, never queued: wsd_discovery_stop() calls this after the thread has ended, when
// nothing would empty the queue.
void bye(service &s, const wsd_discovery_target &t)
{
    send_now(s, message(s, "Bye", "", MULTICAST_TO, "<d:Bye>" + description(t, false) + "</d:Bye>"),
             group_destination());
    g_message("discovery: Bye for %s", t.endpoint.c_str());
}

// Also records the id, so asking twice about a new id gives false, then true. A request without an
// id cannot be recognized as a repeat and counts as new each time.
bool seen_before(service &s, const std::string &id)
{
    if (id.empty())
        return false;
    if (s.seen.count(id))
        return true;
    s.seen.insert(id);
    s.seen_order.push_back(id);
    // The 257th id pushes out the first, which would then be taken as new if it came again.
    if (s.seen_order.size() > REMEMBERED_IDS) {
        s.seen.erase(s.seen_order.front());
        s.seen_order.pop_front();
    }
    return false;
}

// A request over the rate of answers is not even read: a flood costs the
// device a look-up per datagram.
void answer(service &s, const char *data, size_t n, const struct sockaddr_in &from, bool multicast)
{
    // Read once, so that the check and the later wsd_discovery_take() work with the same moment.
    const gint64 now = g_get_monotonic_time();
    const wsd_discovery_admission admitted = wsd_discovery_check(&s.limiter, from.sin_addr.s_addr, now);
    if (admitted != WSD_DISCOVERY_ANSWER) {
        char source[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        const wsd_discovery_rates &rates = s.limiter.rates;
        // Tells which of the two limits was hit, the one per address or the one for all together,
        // and so which pair of numbers the log shows.
        const bool one = admitted == WSD_DISCOVERY_OVER_SOURCE;
        LOG_LIMITED(G_LOG_LEVEL_MESSAGE, "unanswered discovery requests", source,
                    "discovery: request from %s not answered: over %u answers a second (at once %u) %s", source,
                    one ? rates.source_rate : rates.rate, one ? rates.source_burst : rates.burst,
                    one ? "to one address" : "in all");
        return;
    }
    wsd_discovery_target t = current_target(s);
    wsd_discovery_request r = wsd_discovery_read(data, n, t);
    // The id is remembered before the match is looked at, so a request that does not match takes a
    // place too. One turned away above for the rate is not remembered, and a repeat of it can
    // still be answered.
    if (r.kind == wsd_discovery_request::NONE || seen_before(s, r.message_id))
        return;
    // A device that is not discoverable stays silent to the group but still answers a request sent
    // to its own address.
    if (!r.matches || (multicast && !t.discoverable))
        return;
    // Reached only by requests that get a reply; duplicates and mismatches have returned before
    // this.
    wsd_discovery_take(&s.limiter, from.sin_addr.s_addr, now);
    if (r.kind == wsd_discovery_request::PROBE)
        queue_reply(
            s,
            message(s, "ProbeMatches", r.message_id, ANONYMOUS_TO,
                    "<d:ProbeMatches><d:ProbeMatch>" + description(t, true) + "</d:ProbeMatch></d:ProbeMatches>"),
            from);
    else
        queue_reply(s,
                    message(s, "ResolveMatches", r.message_id, ANONYMOUS_TO,
                            "<d:ResolveMatches><d:ResolveMatch>" + description(t, true) +
                                "</d:ResolveMatch></d:ResolveMatches>"),
                    from);
}

// The body of the service thread. Each round waits for a datagram or the next due reply, answers,
// sends what is due, then looks for changes of the device state.
void run(service *s)
{
    // Read before the first Hello is built: a change that slips in between differs from these
    // values and is announced by the loop.
    unsigned announced_version = wsd_device_metadata_version();
    bool announced_mode = wsd_device_discoverable();
    if (announced_mode)
        hello(*s, current_target(*s), true);
    std::vector<char> buf(65536);
    while (!s->stop.load()) {
        gint64 now = g_get_monotonic_time();
        // The longest wait. Neither the stop flag nor a change of the device state wakes poll(),
        // so both are noticed within about this time.
        int timeout_ms = 100;
        // Shortens the wait to the earliest due reply. One due in 37500 us gives 37 ms, and one
        // already late gives 0 instead of a negative value, which poll() would take as no limit.
        for (const auto &p : s->queue)
            timeout_ms = std::min<int>(timeout_ms, std::max<gint64>(0, (p.due_us - now) / 1000));
        struct pollfd pfd = {s->sock, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) > 0 && (pfd.revents & POLLIN)) {
            struct sockaddr_in from {};
            char control[256];
            struct iovec iov = {buf.data(), buf.size()};
            struct msghdr msg {};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(s->sock, &msg, 0);
            // A datagram cut short would not be complete XML, so it is dropped along with errors
            // and empty datagrams.
            if (n > 0 && !(msg.msg_flags & MSG_TRUNC)) {
                bool multicast = false;
                for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                        // Copied out because CMSG_DATA need not be aligned for the struct.
                        struct in_pktinfo info;
                        memcpy(&info, CMSG_DATA(c), sizeof info);
                        // ipi_addr is the destination in the datagram's header, which tells a
                        // request to the group from one to this host. IN_MULTICAST expects host
                        // byte order, hence ntohl.
                        multicast = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
                    }
                answer(*s, buf.data(), static_cast<size_t>(n), from, multicast);
            }
        }
        // Waiting and answering took time, so the clock is read again before deciding what is due.
        now = g_get_monotonic_time();
        for (auto it = s->queue.begin(); it != s->queue.end();) {
            if (it->due_us <= now) {
                send_now(*s, it->text, it->to);
                // erase() moves the later elements down and returns the next one, so the iterator
                // must not be advanced here as well.
                it = s->queue.erase(it);
            } else {
                ++it;
            }
        }
        // A change of scopes or of the mode is announced.
        bool mode = wsd_device_discoverable();
        unsigned version = wsd_device_metadata_version();
        // While the device is hidden a new version is not announced. If scopes change from version
        // 3 to 4 in that time, turning discovery on differs in mode, and that Hello carries
        // version 4.
        if (mode != announced_mode || (mode && version != announced_version)) {
            // Taken after mode and version were read, so a change that comes in between still
            // differs in the next round and is announced then.
            wsd_discovery_target t = current_target(*s);
            if (mode)
                hello(*s, t, false);
            else
                bye(*s, t);
            announced_mode = mode;
            announced_version = version;
        }
    }
}

// The name of the interface with that IPv4 address; empty for the wildcard
// address or when none has it.
std::string interface_of(const struct in_addr &address)
{
    std::string name;
    if (address.s_addr == htonl(INADDR_ANY))
        return name;
    struct ifaddrs *addrs = nullptr;
    if (getifaddrs(&addrs) != 0)
        return name;
    for (struct ifaddrs *a = addrs; a && name.empty(); a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && a->ifa_name &&
            reinterpret_cast<struct sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr == address.s_addr)
            name = a->ifa_name;
    freeifaddrs(addrs);
    return name;
}

} // namespace

bool wsd_scope_matches(const std::string &probe, const std::string &target, wsd_scope_rule rule)
{
    if (rule == WSD_MATCH_STRCMP0)
        return probe == target;
    if (rule != WSD_MATCH_RFC3986)
        return false;
    uri_parts p = split_uri(probe), t = split_uri(target);
    if (p.scheme.empty() || p.scheme != t.scheme || p.authority != t.authority || p.dot_segment || t.dot_segment)
        return false;
    // Must come before std::equal, which reads as many target segments as the probe has and would
    // run past the end of a shorter target.
    if (p.segments.size() > t.segments.size())
        return false;
    return std::equal(p.segments.begin(), p.segments.end(), t.segments.begin());
}

// Each early return leaves kind at NONE, which answer() drops. A mismatch is different: kind is
// set and matches stays false.
wsd_discovery_request wsd_discovery_read(const char *data, size_t length, const wsd_discovery_target &target)
{
    wsd_discovery_request r;
    // xmlReadMemory takes the length as an int, so a larger one could not be passed on unchanged.
    if (length > static_cast<size_t>(G_MAXINT))
        return r;
    xml_doc_ptr doc(xmlReadMemory(data, static_cast<int>(length), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc || doc->intSubset) // a document type declaration has no place in SOAP
        return r;
    const xmlNode *env = xmlDocGetRootElement(doc.get());
    if (!is(env, SOAP12_NS, "Envelope"))
        return r;
    const xmlNode *header = child(env, SOAP12_NS, "Header");
    // A missing Body gives null here, which is() rejects below, so kind stays NONE.
    const xmlNode *body = first_element(child(env, SOAP12_NS, "Body"));
    r.message_id = text_of(child(header, WSA_NS, "MessageID"));
    if (is(body, WSD_NS, "Probe")) {
        r.kind = wsd_discovery_request::PROBE;
        // Types and Scopes must both match; a Probe with neither matches any device.
        r.matches = types_match(child(body, WSD_NS, "Types")) &&
                    scopes_match(child(body, WSD_NS, "Scopes"), target);
    } else if (is(body, WSD_NS, "Resolve")) {
        r.kind = wsd_discovery_request::RESOLVE;
        // Compared exactly, case included, apart from the white space around the address.
        r.matches = text_of(child(child(body, WSA_NS, "EndpointReference"), WSA_NS, "Address")) ==
                    target.endpoint;
    }
    return r;
}

std::string wsd_discovery_probe_match(const wsd_discovery_target &target)
{
    return std::string("<d:ProbeMatch xmlns:d=\"") + WSD_NS + "\" xmlns:a=\"" + WSA_NS + "\" xmlns:dn=\"" +
           NETWORK_NS + "\" xmlns:tds=\"" + WSD_DEVICE_NAMESPACE + "\">" + description(target, true) +
           "</d:ProbeMatch>";
}

// When discovery is off this succeeds without creating anything. The thread is started last, once
// the socket is ready, and reads the device state from its first step, so that state must be open
// before this call.
bool wsd_discovery_start(const wsd_settings &settings, std::string *error)
{
    if (!settings.device.discovery)
        return true;
    auto s = std::make_unique<service>();
    s->address = settings.http.address;
    s->http_port = settings.http.port;
    s->instance_id = static_cast<unsigned>(g_get_real_time() / G_USEC_PER_SEC);
    s->limiter.rates = settings.discovery_rates;
    // Accepts only a dotted IPv4 address; a host name or an IPv6 address ends here, before there
    // is a socket to close.
    if (inet_pton(AF_INET, settings.http.address.c_str(), &s->interface_addr) != 1) {
        *error = "discovery needs an IPv4 address; \"" + settings.http.address + "\" is not one";
        return false;
    }
    s->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // A TTL of 1 keeps group messages on the local network; loop lets other programs on this host
    // receive them.
    unsigned char ttl = 1, loop = 1;
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(DISCOVERY_PORT);
    // Bound to the wildcard because on Linux a socket bound to an interface's own address does not
    // receive datagrams sent to the group.
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    struct ip_mreqn join {};
    inet_pton(AF_INET, GROUP_ADDRESS, &join.imr_multiaddr);
    // Selects the interface that joins the group; with the wildcard address the system chooses
    // one.
    join.imr_address = s->interface_addr;
    int off = 0;
    // The chain stops at the first call that fails. SO_REUSEADDR has to precede bind() to have an
    // effect on it, and IP_PKTINFO supplies the destination address that run() looks for.
    bool ok = s->sock >= 0 && setsockopt(s->sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              setsockopt(s->sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0 &&
              // Only the group joined here, not every group some socket of the system joined.
              setsockopt(s->sock, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == 0 &&
              bind(s->sock, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == 0 &&
              setsockopt(s->sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
              setsockopt(s->sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0 &&
              setsockopt(s->sock, IPPROTO_IP, IP_MULTICAST_IF, &s->interface_addr, sizeof s->interface_addr) ==
                  0 &&
              setsockopt(s->sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    if (!ok) {
        *error = "discovery: cannot listen on " + settings.http.address + " port " +
                 std::to_string(DISCOVERY_PORT) + " for group " + GROUP_ADDRESS + ": " + g_strerror(errno);
        // socket() itself may have been the call that failed, leaving nothing to close.
        if (s->sock >= 0)
            close(s->sock);
        return false;
    }
    // Datagrams of other interfaces are not ours to answer (a wildcard
    // address serves every interface).
    std::string device = interface_of(s->interface_addr);
    // A refusal here is only logged, and the service starts without the restriction.
    if (!device.empty() && setsockopt(s->sock, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                      static_cast<socklen_t>(device.size())) != 0)
        g_warning("discovery: cannot keep to interface %s (%s); multicast still goes there only", device.c_str(),
                  g_strerror(errno));
    g_message("discovery: answering on %s (%s), group %s port %d", settings.http.address.c_str(),
              device.empty() ? "every interface" : device.c_str(), GROUP_ADDRESS, DISCOVERY_PORT);
    // Moving the unique_ptr into running does not move the service itself, so the thread's pointer
    // stays valid until wsd_discovery_stop() resets it.
    service *raw = s.get();
    s->thread = std::thread(run, raw);
    running = std::move(s);
    return true;
}

// The order matters: the thread is joined first, so the Bye can use the socket and the message
// number alone, and the socket is closed only after the Bye. Replies still waiting in the queue
// are discarded.
void wsd_discovery_stop(void)
{
    if (!running)
        return;
    running->stop.store(true);
    running->thread.join();
    if (wsd_device_discoverable())
        bye(*running, current_target(*running));
    const wsd_discovery_limiter &l = running->limiter;
    g_message("discovery: %llu answers; unanswered over the rate: %llu to one address, %llu in all", l.answered,
              l.over_source, l.over_all);
    close(running->sock);
    // Comes after the join because destroying a std::thread that is still joinable ends the
    // program.
    running.reset();
}
