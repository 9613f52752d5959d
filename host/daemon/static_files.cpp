// Static files of the daemon's web page (validators, gzip), and the Origin
// check.
#include "static_files.h"

#include <glib.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Largest file served: the page's files are small.
constexpr off_t MAX_FILE_BYTES = 4 << 20;

struct file_type {
    const char *ext;
    const char *media_type;
    // Also decides whether Vary is sent, even when this answer goes out uncompressed.
    bool compressible; // text: gzip shrinks it (images are compressed already)
};

// Suffixes are compared case-sensitively, so "A.PNG" is served as application/octet-stream. The
// reference is to static storage and stays valid.
const file_type &type_of(const std::string &path)
{
    static const file_type types[] = {
        {".html", "text/html; charset=utf-8", true},
        {".js", "text/javascript; charset=utf-8", true},
        {".mjs", "text/javascript; charset=utf-8", true},
        {".css", "text/css; charset=utf-8", true},
        {".svg", "image/svg+xml", true},
        {".png", "image/png", false},
        {".jpg", "image/jpeg", false},
        {".ico", "image/x-icon", false},
        {".json", "application/json", true},
        {".txt", "text/plain; charset=utf-8", true},
    };
    static const file_type other = {"", "application/octet-stream", false};
    for (const auto &t : types)
        if (g_str_has_suffix(path.c_str(), t.ext))
            return t;
    return other;
}

// True when the Accept-Encoding value accepts gzip: names it (or else "*")
// with a weight above zero.
bool accepts_gzip(const char *value)
{
    if (!value)
        return false;
    // Kept apart so that an explicit gzip entry wins over "*" in either order: "gzip;q=0, *" ends
    // with gzip 0 and any 1, and the result is false.
    int gzip = -1, any = -1; // -1: not named, 0: refused, 1: accepted
    gchar **codings = g_strsplit(value, ",", -1);
    for (gchar **c = codings; *c; c++) {
        gchar **parts = g_strsplit(*c, ";", -1);
        const char *name = g_strstrip(parts[0]);
        bool weighted = true;
        for (gchar **q = parts + 1; *q; q++) {
            const char *p = g_strstrip(*q);
            // g_ascii_strtod reads "0.5" the same in every locale; a weight that is no number
            // parses as 0 and refuses the coding.
            if ((p[0] == 'q' || p[0] == 'Q') && p[1] == '=')
                weighted = g_ascii_strtod(p + 2, nullptr) > 0.0;
        }
        if (!g_ascii_strcasecmp(name, "gzip"))
            gzip = weighted;
        else if (!strcmp(name, "*"))
            any = weighted;
        g_strfreev(parts);
    }
    g_strfreev(codings);
    return gzip >= 0 ? gzip == 1 : any == 1;
}

// The gzip form of text, or false when zlib fails.
bool gzip(const std::string &text, std::string *out)
{
    z_stream z = {};
    // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its
    // own.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // With room for the worst case, the single deflate call with Z_FINISH below can complete the
    // stream without a loop.
    out->resize(deflateBound(&z, (uLong)text.size()));
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = (uInt)text.size();
    z.next_out = reinterpret_cast<Bytef *>(&(*out)[0]);
    z.avail_out = (uInt)out->size();
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out->resize(z.total_out);
    deflateEnd(&z);
    return done;
}

// An HTTP date (IMF-fixdate) of a time in seconds since the epoch.
std::string http_date(time_t t)
{
    GDateTime *d = g_date_time_new_from_unix_utc((gint64)t);
    // GLib has no date outside the years 1 to 9999; the caller then leaves out Last-Modified.
    if (!d)
        return {};
    gchar *text = g_date_time_format(d, "%a, %d %b %Y %H:%M:%S GMT");
    std::string out = text ? text : "";
    g_free(text);
    g_date_time_unref(d);
    return out;
}

// The path part of target, checked: empty when it names no file we serve.
std::string checked_path(const std::string &target)
{
    std::string path = target.substr(0, target.find('?'));
    if (path.empty() || path[0] != '/')
        return {};
    if (path == "/")
        return "index.html";
    // Nothing is percent-decoded: '%' is outside the accepted set, so an escaped name is refused
    // rather than interpreted.
    for (char c : path)
        if (!(g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/'))
            return {};
    // Skipping the leading '/' keeps the first segment from being empty: "/js/app.js?v=2" gives
    // "js" and "app.js", and "js/app.js" is returned.
    gchar **parts = g_strsplit(path.c_str() + 1, "/", -1);
    bool ok = true;
    for (gchar **p = parts; *p; p++)
        if (!**p || **p == '.') // empty segment ("//", trailing '/'), ".", "..", hidden names
            ok = false;
    g_strfreev(parts);
    return ok ? path.substr(1) : std::string();
}

// Reads exactly size bytes. A file that shrank since fstat hits end of file early and fails; bytes
// added since then are left out.
bool read_file(int fd, off_t size, std::string *out)
{
    out->resize((size_t)size);
    size_t done = 0;
    while (done < out->size()) {
        ssize_t n = read(fd, &(*out)[done], out->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

} // namespace

const std::vector<std::pair<std::string, std::string>> &wsd_static_headers()
{
    static const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Cache-Control", "no-cache"},
    };
    return headers;
}

wsd_static_answer wsd_static_file(const std::string &www_root, const std::string &target,
                                  const wsd_static_request &request)
{
    // Every early return below hands back this answer, so a refused name, a missing file and an
    // unreadable one look alike to the client.
    wsd_static_answer a;
    a.headers = wsd_static_headers();
    a.media_type = "text/plain; charset=utf-8";
    a.body = "Not Found\n";
    std::string rel = checked_path(target);
    // With an empty root, the joined path below would start at the root of the file system.
    if (www_root.empty() || rel.empty())
        return a;
    char root[PATH_MAX], file[PATH_MAX];
    std::string joined = www_root + "/" + rel;
    // Both paths are resolved, since the prefix test below only means something between paths free
    // of links and "..". A missing file fails here.
    if (!realpath(www_root.c_str(), root) || !realpath(joined.c_str(), file))
        return a;
    // The closing slash keeps a sibling out: for root "/srv/www", the file "/srv/www2/a" must not
    // match.
    std::string base = std::string(root) + (g_str_has_suffix(root, "/") ? "" : "/");
    if (strncmp(file, base.c_str(), base.size()) != 0)
        return a; // a link leads out of the folder
    // O_NONBLOCK keeps the open from hanging on a FIFO, which is only ruled out afterwards by
    // S_ISREG. O_NOFOLLOW fails if the resolved name has become a link since realpath.
    int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return a;
    struct stat st;
    std::string body;
    // Checked on the open descriptor, so the facts belong to the file that is read; the size limit
    // is tested before read_file allocates its buffer.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MAX_FILE_BYTES &&
              read_file(fd, st.st_size, &body);
    close(fd);
    if (!ok)
        return a;
    const file_type &type = type_of(rel);
    a.media_type = type.media_type;
    // The ETag names the content and its encoding: the gzip form is another
    // representation of the file.
    gchar *sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(body.data()),
                                             body.size());
    // The first 32 of the 64 hex digits; the closing quote is added once the encoding is known.
    std::string etag = "\"" + std::string(sum, 32);
    g_free(sum);
    std::string compressed;
    // Compression runs even if a 304 follows, because the ETag depends on whether it succeeded. If
    // it fails, the plain body is served.
    const bool zipped = type.compressible && body.size() > WSD_STATIC_GZIP_MIN_BYTES &&
                        accepts_gzip(request.accept_encoding) && gzip(body, &compressed);
    etag += zipped ? "-gzip\"" : "\"";
    a.headers.emplace_back("ETag", etag);
    const std::string modified = http_date(st.st_mtime);
    if (!modified.empty())
        a.headers.emplace_back("Last-Modified", modified);
    if (type.compressible)
        a.headers.emplace_back("Vary", "Accept-Encoding");
    // Tested after ETag, Last-Modified and Vary are added, so a 304 carries them too.
    if (wsd_etag_matches(request.if_none_match, etag)) {
        a.status = 304;
        a.body.clear();
        return a;
    }
    if (zipped)
        a.headers.emplace_back("Content-Encoding", "gzip");
    a.status = 200;
    a.body = zipped ? std::move(compressed) : std::move(body);
    return a;
}

bool wsd_foreign_origin_with_credentials(const char *origin, const char *host, bool has_credentials)
{
    if (!origin || !has_credentials)
        return false;
    // Without a Host there is nothing to compare with, so the origin counts as foreign.
    if (!host || !*host)
        return true;
    std::string h = host;
    return g_ascii_strcasecmp(origin, ("http://" + h).c_str()) != 0 &&
           g_ascii_strcasecmp(origin, ("https://" + h).c_str()) != 0;
}

bool wsd_etag_matches(const char *value, const std::string &etag)
{
    if (!value)
        return false;
    // Dropping "W/" on both sides gives the weak comparison, so W/"x" matches "x".
    auto opaque = [](const char *s) {
        return g_str_has_prefix(s, "W/") ? s + 2 : s;
    };
    const char *mine = opaque(etag.c_str());
    bool found = false;
    gchar **tags = g_strsplit(value, ",", -1);
    for (gchar **t = tags; *t && !found; t++) {
        const char *tag = g_strstrip(*t);
        found = !strcmp(tag, "*") || !strcmp(opaque(tag), mine);
    }
    g_strfreev(tags);
    return found;
}
