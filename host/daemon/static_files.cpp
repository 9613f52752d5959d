// Static files of the daemon's web page, and the Origin check.
#include "static_files.h"

#include <glib.h>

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

// The suffix match is case-sensitive, so "LOGO.PNG" goes out as application/octet-stream. The
// order of the table does not matter, because no extension here is the ending of another:
// "app.mjs" does not end in ".js".
const char *media_type_of(const std::string &path)
{
    static const std::pair<const char *, const char *> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto &[ext, type] : types)
        if (g_str_has_suffix(path.c_str(), ext))
            return type;
    return "application/octet-stream";
}

// The path part of target, checked: empty when it names no file we serve.
std::string checked_path(const std::string &target)
{
    std::string path = target.substr(0, target.find('?'));
    if (path.empty() || path[0] != '/')
        return {};
    if (path == "/")
        return "index.html";
    // '%' is not in the accepted set, so an encoded path such as "/%2e%2e/x" is refused here and
    // is never decoded.
    for (char c : path)
        if (!(g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/'))
            return {};
    // The split starts after the leading '/', which would otherwise give an empty first segment:
    // "/css/a.css" becomes "css" and "a.css".
    gchar **parts = g_strsplit(path.c_str() + 1, "/", -1);
    bool ok = true;
    for (gchar **p = parts; *p; p++)
        if (!**p || **p == '.') // empty segment ("//", trailing '/'), ".", "..", hidden names
            ok = false;
    g_strfreev(parts);
    return ok ? path.substr(1) : std::string();
}

bool read_file(int fd, off_t size, std::string *out)
{
    out->resize((size_t)size);
    size_t done = 0;
    while (done < out->size()) {
        ssize_t n = read(fd, &(*out)[done], out->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 before the size is reached means the file became shorter after fstat. A file
        // of size 0 never enters the loop and succeeds with an empty body.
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

wsd_static_answer wsd_static_file(const std::string &www_root, const std::string &target)
{
    wsd_static_answer a;
    // The answer starts as a complete 404, so each early return below sends the same text whether
    // the file is missing, refused or unreadable.
    a.headers = wsd_static_headers();
    a.media_type = "text/plain; charset=utf-8";
    a.body = "Not Found\n";
    std::string rel = checked_path(target);
    if (www_root.empty() || rel.empty())
        return a;
    char root[PATH_MAX], file[PATH_MAX];
    std::string joined = www_root + "/" + rel;
    if (!realpath(www_root.c_str(), root) || !realpath(joined.c_str(), file))
        return a;
    // The closing '/' keeps a sibling out: with root "/srv/www", the file "/srv/www-old/a" does
    // not begin with "/srv/www/".
    std::string base = std::string(root) + (g_str_has_suffix(root, "/") ? "" : "/");
    if (strncmp(file, base.c_str(), base.size()) != 0)
        return a; // a link leads out of the folder
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW fails if the last component
    // became a link after realpath.
    int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return a;
    struct stat st;
    std::string body;
    // Type and size are taken from the open descriptor, so they belong to the file that is read,
    // and the size bound is tested before read_file allocates the body.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MAX_FILE_BYTES &&
              read_file(fd, st.st_size, &body);
    close(fd);
    if (!ok)
        return a;
    a.status = 200;
    // The type follows the requested name, not the name a link resolves to.
    a.media_type = media_type_of(rel);
    a.body = std::move(body);
    return a;
}

bool wsd_foreign_origin_with_credentials(const char *origin, const char *host, bool has_credentials)
{
    if (!origin || !has_credentials)
        return false;
    if (!host || !*host)
        return true;
    std::string h = host;
    return g_ascii_strcasecmp(origin, ("http://" + h).c_str()) != 0 &&
           g_ascii_strcasecmp(origin, ("https://" + h).c_str()) != 0;
}
