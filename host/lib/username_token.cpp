// The UsernameToken password digest (see username_token.h).
#include "username_token.h"

#include <glib.h>

// Makes the texts of a client's token: wsd_token_new draws a random nonce, stamps the time and
// passes both with the password to wsd_token_digest, which hashes them in that fixed order with no
// separators.
std::string wsd_token_digest(const std::string &nonce, const std::string &created, const std::string &password)
{
    GChecksum *sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(nonce.data()), nonce.size());
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(created.data()), created.size());
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(password.data()), password.size());
    guint8 digest[20];
    // Goes in as the buffer's size and comes back as the bytes written: 20 for SHA-1, so 28 Base64
    // characters.
    gsize len = sizeof digest;
    g_checksum_get_digest(sha1, digest, &len);
    g_checksum_free(sha1);
    gchar *b64 = g_base64_encode(digest, len);
    std::string out = b64;
    g_free(b64);
    return out;
}

std::string wsd_token_new_nonce(size_t bytes)
{
    std::string nonce(bytes, '\0');
    // The range's upper end is exclusive, so bytes run from 0 to 255; zeros may occur, and only
    // size() tells the length.
    for (size_t i = 0; i < bytes; i++)
        nonce[i] = static_cast<char>(g_random_int_range(0, 256));
    return nonce;
}

std::string wsd_token_created_now(void)
{
    GDateTime *now = g_date_time_new_now_utc();
    gchar *text = g_date_time_format(now, "%Y-%m-%dT%H:%M:%SZ");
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
    // Digests the raw nonce, since the host decodes the Base64 first, and the very Created text
    // that is sent: a second clock reading could differ by a second and break the match.
    token.digest = wsd_token_digest(nonce, token.created, password);
    gchar *nonce64 = g_base64_encode(reinterpret_cast<const guchar *>(nonce.data()), nonce.size());
    token.nonce_base64 = nonce64;
    g_free(nonce64);
    return token;
}
