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

// The PasswordDigest text (Base64) of a token.
std::string wsd_token_digest(const std::string &nonce, const std::string &created, const std::string &password);

// A fresh random nonce of the given size (bytes) for a client's token.
std::string wsd_token_new_nonce(size_t bytes = 16);

// The Created text for the current time (UTC, seconds).
std::string wsd_token_created_now(void);

#endif
