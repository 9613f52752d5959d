// wsd-loadgen: a closed-loop HTTP/1.1 keep-alive load generator for the wsd
// daemon. Each of N connections (one thread each) sends its prepared SOAP
// requests in turn, the next as soon as the answer is in, for a set time or
// count, and checks every answer. Prints one line of figures:
//   requests=.. errors=.. seconds=.. requests_per_s=.. p50_us=.. p90_us=..
//   p99_us=.. max_us=.. [first_error="..."]
//
// Requests are templates: {{TOKEN}} becomes a WS-Security UsernameToken
// header that is fresh for every request (the daemon refuses a nonce it has
// seen), {{SEQ}} a text unique to the run, the connection and its pass
// through the list of requests (so that CreateRules then DeleteRules of one
// rule can use one name per pass; a pass is always finished, so a run leaves
// no rule behind). The tokens are computed before the timed phase.
//
// --idle N opens N more connections that send nothing, --stalled N more that
// send a request's header and half its body, before the measured connections
// start; they are held open until the end (idle_open= says how many were
// opened). An answer that does not come within --timeout-ms (a connection
// never served) is counted in unserved= as well as in errors=. --expect any
// takes any answer, or the connection closed by the daemon.
#include <glib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// What an answer must be.
struct expectation {
    bool any = false;       // any HTTP answer will do, or the daemon closing the connection
    bool fault = false;     // a SOAP fault is the expected answer
    std::string fault_text; // when set, the fault must contain this text (e.g. a subcode)
    std::string body_text;  // when set, a success answer must contain this text
};

// A request template cut at its placeholders.
struct request_template {
    enum part_kind { LITERAL, TOKEN, SEQ };
    struct part {
        part_kind kind;
        std::string text;
    };
    std::vector<part> parts;
    expectation expect;
    std::string name;
};

struct token_piece {
    char nonce[25];   // base64 of 16 bytes + NUL
    char digest[29];  // base64 of 20 bytes + NUL
    char created[28]; // 2024-01-01T00:00:00.000000Z + NUL
};

struct options {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string path = "/onvif/services";
    int connections = 1;
    double duration_s = 1.0;
    long count = 0;        // total requests; 0: run for duration_s
    double warmup_s = 0.0; // requests not measured
    std::string user = "admin";
    std::string password = "admin";
    long tokens = 0;        // token pool size; 0: derived
    int idle = 0;           // connections opened and left silent
    int stalled = 0;        // connections that send half a request
    int timeout_ms = 30000; // wait for an answer
    std::string run_id;     // in every {{SEQ}}; random when not given
    std::vector<request_template> requests;
};

struct shared_state {
    const options *opt;
    std::vector<token_piece> pool;
    std::atomic<long> next_token{0};
    std::atomic<long> issued{0}; // measured or not, requests started
    std::atomic<bool> stop{false};
    std::atomic<bool> pool_exhausted{false};
    clock_type::time_point measure_from;
    std::mutex error_lock;
    std::string first_error;
    std::atomic<long> errors{0};
    std::atomic<long> unserved{0};
};

struct worker_result {
    std::vector<uint32_t> latencies_us;
    long requests = 0;
    long reconnects = 0;
};

[[noreturn]] void usage(const char *msg)
{
    if (msg)
        fprintf(stderr, "wsd-loadgen: %s\n", msg);
    fprintf(stderr, "usage: wsd-loadgen --port N [--host A] [--path P] [--connections N]\n"
                    "         [--duration S | --count N] [--warmup S] [--user U --password P] [--tokens N]\n"
                    "         [--idle N] [--stalled N] [--timeout-ms MS] [--run-id TEXT]\n"
                    "         (--request FILE [--expect ok|ok:TEXT|fault|fault:TEXT|any])...\n");
    exit(2);
}

std::string read_text_file(const char *path)
{
    gchar *text = nullptr;
    gsize len = 0;
    GError *err = nullptr;
    if (!g_file_get_contents(path, &text, &len, &err)) {
        fprintf(stderr, "wsd-loadgen: %s\n", err->message);
        g_error_free(err);
        exit(2);
    }
    std::string s(text, len);
    g_free(text);
    return s;
}

request_template parse_template(const std::string &name, const std::string &text)
{
    request_template t;
    gchar *base = g_path_get_basename(name.c_str());
    t.name = base;
    g_free(base);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t a = text.find("{{", pos);
        if (a == std::string::npos) {
            t.parts.push_back({request_template::LITERAL, text.substr(pos)});
            break;
        }
        size_t b = text.find("}}", a);
        if (b == std::string::npos)
            usage("unterminated placeholder in a request");
        if (a > pos)
            t.parts.push_back({request_template::LITERAL, text.substr(pos, a - pos)});
        std::string key = text.substr(a + 2, b - a - 2);
        if (key == "TOKEN")
            t.parts.push_back({request_template::TOKEN, ""});
        else if (key == "SEQ")
            t.parts.push_back({request_template::SEQ, ""});
        else
            usage("unknown placeholder in a request");
        pos = b + 2;
    }
    return t;
}

expectation parse_expect(const char *s)
{
    expectation e;
    std::string v(s);
    std::string head = v.substr(0, v.find(':'));
    std::string rest = v.find(':') == std::string::npos ? "" : v.substr(v.find(':') + 1);
    if (head == "any") {
        e.any = true;
    } else if (head == "ok") {
        e.body_text = rest;
    } else if (head == "fault") {
        e.fault = true;
        e.fault_text = rest;
    } else {
        usage("--expect takes ok, ok:TEXT, fault, fault:TEXT or any");
    }
    return e;
}

options parse_args(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--host")
            o.host = value();
        else if (a == "--port")
            o.port = atoi(value());
        else if (a == "--path")
            o.path = value();
        else if (a == "--connections")
            o.connections = atoi(value());
        else if (a == "--duration")
            o.duration_s = atof(value());
        else if (a == "--count")
            o.count = atol(value());
        else if (a == "--warmup")
            o.warmup_s = atof(value());
        else if (a == "--user")
            o.user = value();
        else if (a == "--password")
            o.password = value();
        else if (a == "--tokens")
            o.tokens = atol(value());
        else if (a == "--idle")
            o.idle = atoi(value());
        else if (a == "--stalled")
            o.stalled = atoi(value());
        else if (a == "--timeout-ms")
            o.timeout_ms = atoi(value());
        else if (a == "--run-id")
            o.run_id = value();
        else if (a == "--request") {
            const char *f = value();
            o.requests.push_back(parse_template(f, read_text_file(f)));
        } else if (a == "--expect") {
            if (o.requests.empty())
                usage("--expect follows the --request it applies to");
            o.requests.back().expect = parse_expect(value());
        } else
            usage(("unknown argument " + a).c_str());
    }
    if (o.requests.empty())
        usage("no --request");
    if (o.connections < 1 || o.connections > 1024)
        usage("--connections must be 1..1024");
    if (o.idle < 0 || o.idle > 20000 || o.stalled < 0 || o.stalled > 20000)
        usage("--idle and --stalled must be 0..20000");
    if (o.timeout_ms < 1)
        usage("--timeout-ms must be positive");
    if (o.port <= 0 || o.port > 65535)
        usage("--port must be 1..65535");
    if (o.duration_s <= 0 && o.count <= 0)
        usage("--duration or --count must be positive");
    return o;
}

// Only loopback targets: this tool is for measuring the local daemon.
bool loopback_address(const std::string &host, int port, sockaddr_in *sa)
{
    memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1)
        return false;
    return (ntohl(sa->sin_addr.s_addr) >> 24) == 127;
}

// Fills the pool with distinct nonces (a random run prefix and a counter)
// and their digests for the password. Created times rise by a microsecond
// per token, starting now: the daemon refuses a token created before it
// started, and the run may begin right after its start.
void build_token_pool(shared_state *st, long n)
{
    gint64 base_us = g_get_real_time();
    st->pool.resize(n);
    guint32 run[2] = {g_random_int(), g_random_int()};
    const std::string &password = st->opt->password;
    unsigned nthreads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < nthreads; t++) {
        threads.emplace_back([&, t]() {
            GChecksum *sha1 = g_checksum_new(G_CHECKSUM_SHA1);
            for (long i = t; i < n; i += nthreads) {
                token_piece &tp = st->pool[i];
                gint64 us = base_us + i;
                GDateTime *dt = g_date_time_new_from_unix_utc(us / G_USEC_PER_SEC);
                gchar *secs = g_date_time_format(dt, "%Y-%m-%dT%H:%M:%S");
                g_date_time_unref(dt);
                g_snprintf(tp.created, sizeof tp.created, "%s.%06dZ", secs,
                           static_cast<int>(us % G_USEC_PER_SEC));
                g_free(secs);
                guchar nonce[16];
                memcpy(nonce, run, 8);
                guint64 counter = static_cast<guint64>(i);
                memcpy(nonce + 8, &counter, 8);
                g_checksum_reset(sha1);
                g_checksum_update(sha1, nonce, sizeof nonce);
                g_checksum_update(sha1, reinterpret_cast<const guchar *>(tp.created), strlen(tp.created));
                g_checksum_update(sha1, reinterpret_cast<const guchar *>(password.data()), password.size());
                guint8 digest[20];
                gsize dlen = sizeof digest;
                g_checksum_get_digest(sha1, digest, &dlen);
                gchar *nb = g_base64_encode(nonce, sizeof nonce);
                gchar *db = g_base64_encode(digest, dlen);
                g_strlcpy(tp.nonce, nb, sizeof tp.nonce);
                g_strlcpy(tp.digest, db, sizeof tp.digest);
                g_free(nb);
                g_free(db);
            }
            g_checksum_free(sha1);
        });
    }
    for (auto &th : threads)
        th.join();
}

void append_token(std::string *out, const shared_state &st, const token_piece &tp)
{
    out->append("<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
                "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
                "oasis-200401-wss-wssecurity-utility-1.0.xsd\"><wsse:UsernameToken><wsse:Username>");
    out->append(st.opt->user);
    out->append("</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
                "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">");
    out->append(tp.digest);
    out->append("</wsse:Password><wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
                "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">");
    out->append(tp.nonce);
    out->append("</wsse:Nonce><wsu:Created>");
    out->append(tp.created);
    out->append("</wsu:Created></wsse:UsernameToken></wsse:Security>");
}

void note_error(shared_state *st, const std::string &what, bool unserved = false)
{
    st->errors++;
    if (unserved)
        st->unserved++;
    std::lock_guard<std::mutex> g(st->error_lock);
    if (st->first_error.empty())
        st->first_error = what;
}

int connect_to(const sockaddr_in &sa)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// An HTTP response read off a connection.
struct response {
    int status = 0;
    bool close = false;
    std::string body;
};

// Reads one response; buffer keeps bytes past it. False on a broken
// connection, a timeout or a response it cannot read.
bool read_response(int fd, int timeout_ms, std::string *buf, response *r, std::string *why)
{
    auto fill = [&]() -> bool {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) {
            *why = "no answer within " + std::to_string(timeout_ms) + " ms";
            return false;
        }
        char tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) {
            *why = "connection closed by the daemon";
            return false;
        }
        buf->append(tmp, static_cast<size_t>(n));
        return true;
    };
    size_t head_end;
    while ((head_end = buf->find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return false;
    std::string head = buf->substr(0, head_end);
    buf->erase(0, head_end + 4);
    if (head.compare(0, 5, "HTTP/") != 0 || head.find(' ') == std::string::npos) {
        *why = "not an HTTP response";
        return false;
    }
    r->status = atoi(head.c_str() + head.find(' ') + 1);
    gchar *lower = g_ascii_strdown(head.c_str(), -1);
    std::string h(lower);
    g_free(lower);
    r->close = h.find("\r\nconnection: close") != std::string::npos;
    size_t cl = h.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
        long len = atol(h.c_str() + cl + 17);
        if (len < 0 || len > (64L << 20)) {
            *why = "bad Content-Length";
            return false;
        }
        while (buf->size() < static_cast<size_t>(len))
            if (!fill())
                return false;
        r->body = buf->substr(0, len);
        buf->erase(0, len);
        return true;
    }
    if (h.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        for (;;) {
            size_t eol;
            while ((eol = buf->find("\r\n")) == std::string::npos)
                if (!fill())
                    return false;
            long n = strtol(buf->c_str(), nullptr, 16);
            if (n < 0 || n > (64L << 20)) {
                *why = "bad chunk size";
                return false;
            }
            while (buf->size() < eol + 2 + n + 2)
                if (!fill())
                    return false;
            r->body.append(*buf, eol + 2, n);
            buf->erase(0, eol + 2 + n + 2);
            if (n == 0)
                return true;
        }
    }
    // No length: the body runs to the close.
    r->close = true;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        char tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            break;
        buf->append(tmp, static_cast<size_t>(n));
    }
    r->body.swap(*buf);
    buf->clear();
    return true;
}

// The fault's code values and reason texts, e.g. "env:Receiver ter:ActionNotSupported | reason".
std::string fault_summary(const std::string &body)
{
    std::string out;
    for (const char *tag : {"Value>", "Text"}) {
        size_t pos = 0;
        while ((pos = body.find(tag, pos)) != std::string::npos) {
            bool opening = pos > 0 && body[pos - 1] == ':' && body.rfind('<', pos) != std::string::npos &&
                           body[body.rfind('<', pos) + 1] != '/';
            size_t gt = body.find('>', pos);
            if (!opening || gt == std::string::npos) {
                pos += 1;
                continue;
            }
            size_t lt = body.find('<', gt);
            if (lt == std::string::npos)
                break;
            if (!out.empty())
                out += " ";
            out += body.substr(gt + 1, std::min<size_t>(lt - gt - 1, 200));
            pos = lt;
        }
    }
    return out.empty() ? body.substr(0, 300) : out;
}

// Empty when the answer is what the request expects; otherwise why not.
std::string check_answer(const request_template &t, const response &r)
{
    if (t.expect.any)
        return "";
    bool is_fault = r.body.find(":Fault>") != std::string::npos || r.body.find("<Fault>") != std::string::npos;
    if (t.expect.fault) {
        if (!is_fault)
            return t.name + ": expected a SOAP fault, got HTTP " + std::to_string(r.status) + " without one";
        if (r.status != 400 && r.status != 500)
            return t.name + ": fault with HTTP status " + std::to_string(r.status);
        if (!t.expect.fault_text.empty() && r.body.find(t.expect.fault_text) == std::string::npos)
            return t.name + ": fault without " + t.expect.fault_text + ": " + fault_summary(r.body);
        return "";
    }
    if (r.status != 200 || is_fault)
        return t.name + ": HTTP " + std::to_string(r.status) +
               (is_fault ? " fault: " + fault_summary(r.body) : ": " + r.body.substr(0, 300));
    if (!t.expect.body_text.empty() && r.body.find(t.expect.body_text) == std::string::npos)
        return t.name + ": answer without " + t.expect.body_text + ": " + r.body.substr(0, 600);
    return "";
}

std::string http_head(const options &o, size_t body_len)
{
    return "POST " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
           "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nConnection: keep-alive\r\nContent-Length: " +
           std::to_string(body_len) + "\r\n\r\n";
}

void run_connection(shared_state *st, const sockaddr_in &sa, int index, worker_result *res)
{
    const options &o = *st->opt;
    int fd = -1;
    std::string inbuf, body, msg;
    long pass = 0;
    size_t which = 0;
    res->latencies_us.reserve(1 << 16);
    for (;;) {
        /* Stop between passes only: a CreateRules is always followed by its
         * DeleteRules. */
        if (which == 0 && st->stop.load(std::memory_order_relaxed))
            break;
        if (which == 0 && o.count > 0 && st->issued.fetch_add(1) >= o.count)
            break;
        const request_template &t = o.requests[which];
        body.clear();
        for (const auto &p : t.parts) {
            if (p.kind == request_template::LITERAL) {
                body += p.text;
            } else if (p.kind == request_template::SEQ) {
                body += o.run_id + "c" + std::to_string(index) + "p" + std::to_string(pass);
            } else {
                long k = st->next_token.fetch_add(1);
                if (k >= static_cast<long>(st->pool.size())) {
                    st->pool_exhausted = true;
                    st->stop = true;
                    break;
                }
                append_token(&body, *st, st->pool[k]);
            }
        }
        if (st->pool_exhausted.load())
            break;
        msg = http_head(o, body.size());
        msg += body;
        if (fd < 0) {
            fd = connect_to(sa);
            if (fd < 0) {
                note_error(st, std::string("cannot connect: ") + strerror(errno), true);
                g_usleep(100000);
                if (st->stop.load())
                    break;
                continue;
            }
            inbuf.clear();
        }
        auto start = clock_type::now();
        bool measured = start >= st->measure_from && !st->stop.load(std::memory_order_relaxed);
        response r;
        std::string why;
        bool ok = send_all(fd, msg) && read_response(fd, o.timeout_ms, &inbuf, &r, &why);
        auto end = clock_type::now();
        if (!ok) {
            if (getenv("WSD_LOADGEN_DEBUG"))
                fprintf(stderr, "connection %d: %s\n", index, why.c_str());
            /* A daemon may refuse a request before its body is all sent and
             * close: for --expect any, that is an answer too. */
            bool refused = t.expect.any && why.compare(0, 9, "no answer") != 0;
            if (!refused)
                note_error(st, t.name + ": " + (why.empty() ? "send failed" : why), true);
            close(fd);
            fd = -1;
            res->reconnects++;
        } else {
            std::string bad = check_answer(t, r);
            if (!bad.empty())
                note_error(st, bad);
            if (r.close) {
                if (getenv("WSD_LOADGEN_DEBUG"))
                    fprintf(stderr, "connection %d: daemon closed after HTTP %d\n", index, r.status);
                close(fd);
                fd = -1;
                res->reconnects++;
            }
        }
        if (getenv("WSD_LOADGEN_DEBUG") && end - start > std::chrono::milliseconds(100))
            fprintf(stderr, "connection %d: slow answer %lld ms\n", index,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count()));
        if (measured) {
            res->requests++;
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
            res->latencies_us.push_back(static_cast<uint32_t>(std::min<long long>(us, UINT32_MAX)));
        }
        if (++which == o.requests.size()) {
            which = 0;
            pass++;
        }
    }
    if (fd >= 0)
        close(fd);
}

uint32_t percentile(const std::vector<uint32_t> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    size_t i = static_cast<size_t>(p * (sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

} // namespace

int main(int argc, char **argv)
{
    options o = parse_args(argc, argv);
    sockaddr_in sa;
    if (!loopback_address(o.host, o.port, &sa))
        usage("--host must be an IPv4 loopback address (127.x.x.x)");

    shared_state st;
    st.opt = &o;
    bool needs_tokens = false;
    for (const auto &t : o.requests)
        for (const auto &p : t.parts)
            needs_tokens |= p.kind == request_template::TOKEN;
    long pool = o.tokens;
    if (pool <= 0)
        pool = o.count > 0 ? o.count : 400000;
    build_token_pool(&st, needs_tokens ? pool : 0);
    if (o.run_id.empty()) {
        gchar *id = g_strdup_printf("%08x", g_random_int());
        o.run_id = id;
        g_free(id);
    }

    /* Connections held open and silent, or stalled in the middle of a body:
     * the header announces more than is sent. */
    std::vector<int> held;
    const std::string half = std::string(1000, ' ');
    const std::string stalled_msg = http_head(o, 2 * half.size()) + half;
    for (int i = 0; i < o.idle + o.stalled; i++) {
        int fd = connect_to(sa);
        if (fd < 0)
            break;
        if (i >= o.idle && !send_all(fd, stalled_msg)) {
            close(fd);
            break;
        }
        held.push_back(fd);
    }

    auto t0 = clock_type::now();
    st.measure_from = t0 + std::chrono::microseconds(static_cast<long long>(o.warmup_s * 1e6));
    std::vector<worker_result> results(o.connections);
    std::vector<std::thread> threads;
    for (int i = 0; i < o.connections; i++)
        threads.emplace_back(run_connection, &st, std::cref(sa), i, &results[i]);
    auto t1 = clock_type::now();
    if (o.count <= 0) {
        auto until = st.measure_from + std::chrono::microseconds(static_cast<long long>(o.duration_s * 1e6));
        while (!st.stop.load() && clock_type::now() < until)
            g_usleep(2000);
        st.stop = true;
        t1 = clock_type::now();
    }
    for (auto &th : threads)
        th.join();
    if (o.count > 0)
        t1 = clock_type::now();
    for (int fd : held)
        close(fd);
    auto from = std::max(st.measure_from, t0);
    double secs = std::chrono::duration<double>(t1 - from).count();

    std::vector<uint32_t> all;
    long requests = 0, reconnects = 0;
    for (auto &r : results) {
        requests += r.requests;
        reconnects += r.reconnects;
        all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    }
    std::sort(all.begin(), all.end());
    printf("requests=%ld errors=%ld seconds=%.3f requests_per_s=%.1f p50_us=%u p90_us=%u p99_us=%u max_us=%u "
           "reconnects=%ld connections=%d unserved=%ld idle_open=%zu%s",
           requests, st.errors.load(), secs, secs > 0 ? requests / secs : 0.0, percentile(all, 0.50),
           percentile(all, 0.90), percentile(all, 0.99), all.empty() ? 0 : all.back(), reconnects, o.connections,
           st.unserved.load(), held.size(), st.pool_exhausted ? " token_pool_exhausted=1" : "");
    if (!st.first_error.empty()) {
        std::string e = st.first_error;
        for (char &ch : e)
            if (ch == '"' || ch == '\n' || ch == '\r')
                ch = ch == '"' ? '\'' : ' ';
        printf(" first_error=\"%s\"", e.c_str());
    }
    printf("\n");
    return 0;
}
