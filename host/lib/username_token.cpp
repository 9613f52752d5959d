// The UsernameToken password digest (see username_token.h).
#include "username_token.h"
#include "glib_ptr.h"

#include <glib.h>

#include <memory>

namespace {

// Computes the PasswordDigest for both sides of the exchange, checking a received token and
// building a new one, so the two cannot drift apart. digest_text hashes into a buffer its caller
// owns; wsd_token_digest returns that as a string, while wsd_token_digest_matches compares it in
// place. wsd_token_new joins a new nonce, the current time and the password into the texts a
// client sends.
constexpr size_t SHA1_BYTES = 20;
// Rounds up to whole groups of three bytes: (20 + 2) / 3 = 7 groups, 4 characters each, the last
// one padded.
constexpr size_t DIGEST_TEXT = 4 * ((SHA1_BYTES + 2) / 3); // Base64 of the SHA-1, 28

// Writes the PasswordDigest text into out (DIGEST_TEXT characters and a
// NUL), with one SHA-1 checksum per thread, reset for each digest.
void digest_text(const std::string &nonce, const std::string &created, const std::string &password,
                 char (&out)[DIGEST_TEXT + 1])
{
    thread_local gchecksum_ptr sha1(g_checksum_new(G_CHECKSUM_SHA1));
    // Reading the digest closes a GLib checksum to further updates, so the thread's next token
    // needs this reset first.
    g_checksum_reset(sha1.get());
    g_checksum_update(sha1.get(), reinterpret_cast<const guchar *>(nonce.data()), nonce.size());
    g_checksum_update(sha1.get(), reinterpret_cast<const guchar *>(created.data()), created.size());
    g_checksum_update(sha1.get(), reinterpret_cast<const guchar *>(password.data()), password.size());
    guint8 digest[SHA1_BYTES];
    gsize len = sizeof digest;
    g_checksum_get_digest(sha1.get(), digest, &len);
    gint state = 0, save = 0;
    gsize n = g_base64_encode_step(digest, len, FALSE, out, &state, &save);
    // The step writes 24 characters for the first 18 bytes and keeps the other 2 in save; this
    // writes them as the last 4.
    n += g_base64_encode_close(FALSE, out + n, &state, &save);
    out[n] = '\0';
}

} // namespace

std::string wsd_token_digest(const std::string &nonce, const std::string &created, const std::string &password)
{
    char text[DIGEST_TEXT + 1];
    digest_text(nonce, created, password, text);
    return text;
}

bool wsd_token_digest_matches(const std::string &nonce, const std::string &created, const std::string &password,
                              const std::string &digest)
{
    char text[DIGEST_TEXT + 1];
    digest_text(nonce, created, password, text);
    // The length is no secret (every digest text has it); the bytes are
    // compared without an early exit.
    if (digest.size() != DIGEST_TEXT)
        return false;
    // Gathers the differing bits of all 28 positions, so it stays zero only when every character
    // matches.
    unsigned char diff = 0;
    for (size_t i = 0; i < DIGEST_TEXT; i++)
        diff |= static_cast<unsigned char>(text[i] ^ digest[i]);
    return diff == 0;
}

std::string wsd_token_new_nonce(size_t bytes)
{
    std::string nonce(bytes, '\0');
    for (size_t i = 0; i < bytes; i++)
        nonce[i] = static_cast<char>(g_random_int_range(0, 256));
    return nonce;
}

std::string wsd_token_created_now(void)
{
    GDateTime *now = g_date_time_new_now_utc();
    gchar *text = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S.%fZ");
    std::string out = text ? text : "";
    g_free(text);
    g_date_time_unref(now);
    return out;
}

wsd_token_text wsd_token_new(const std::string &password)
{
    const std::string nonce = wsd_token_new_nonce();
    wsd_token_text token;
    token.created = wsd_token_created_now();
    // The digest covers the nonce's raw bytes, not the Base64 sent, and exactly the Created text
    // placed in the token.
    token.digest = wsd_token_digest(nonce, token.created, password);
    gchar *nonce64 = g_base64_encode(reinterpret_cast<const guchar *>(nonce.data()), nonce.size());
    token.nonce_base64 = nonce64;
    g_free(nonce64);
    return token;
}
