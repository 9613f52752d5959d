// The WS-Security UsernameToken password digest, one implementation for the
// host's verification and for the clients the project builds (the
// command-line client): Base64(SHA-1(nonce bytes + Created text + password)).
#ifndef HOST_USERNAME_TOKEN_H
#define HOST_USERNAME_TOKEN_H

#include <cstddef>
#include <string>

// The longest nonce (decoded bytes) the host takes. Clients send 16 to 32
// bytes; a longer nonce is refused before it is decoded or remembered.
constexpr size_t WSD_TOKEN_MAX_NONCE_BYTES = 128;
// Base64 text of such a nonce, with room for line breaks inside.
constexpr size_t WSD_TOKEN_MAX_NONCE_TEXT = 4 * ((WSD_TOKEN_MAX_NONCE_BYTES + 2) / 3) + 64;

// The Type of a digest password and the EncodingType of a Base64 nonce. A
// digest password's Type is taken by its fragment (some clients send other
// versions of the profile's address).
constexpr const char WSD_TOKEN_DIGEST_FRAGMENT[] = "#PasswordDigest";
constexpr const char WSD_TOKEN_PASSWORD_DIGEST[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr const char WSD_TOKEN_BASE64_BINARY[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// The PasswordDigest text (Base64) of a token.
std::string wsd_token_digest(const std::string &nonce, const std::string &created, const std::string &password);

// True when `digest` is the PasswordDigest text of the nonce, Created and
// password (compared in constant time; nothing allocated).
bool wsd_token_digest_matches(const std::string &nonce, const std::string &created, const std::string &password,
                              const std::string &digest);

// A fresh random nonce of the given size (bytes) for a client's token.
std::string wsd_token_new_nonce(size_t bytes = 16);

// The Created text for the current time (UTC, to the microsecond: a token
// made just after the device started is not taken as made before it).
std::string wsd_token_created_now(void);

// The texts of a new token a client sends: a fresh nonce (Base64), the
// Created time and the PasswordDigest over them.
struct wsd_token_text {
    std::string nonce_base64;
    std::string created;
    std::string digest;
};
wsd_token_text wsd_token_new(const std::string &password);

#endif
