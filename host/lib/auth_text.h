// Small text checks and the file reading the authentication units share.
#ifndef HOST_AUTH_TEXT_H
#define HOST_AUTH_TEXT_H

#include <sys/types.h>

#include <cstddef>
#include <string>

// Compares two secrets in time that depends on their length only.
bool wsd_equal_in_constant_time(const std::string &a, const std::string &b);

// True when `text` is exactly `len` hexadecimal digits.
bool wsd_is_hex(const std::string &text, size_t len);

// The text in lower case (ASCII).
std::string wsd_ascii_lower(std::string text);

// A client-given text made safe for one log line: escaped and cut at 64
// characters.
std::string wsd_printable(const char *text);

// Reads a whole file, and its mode bits as it was opened (mode may be
// null). False with the system's reason in *error.
bool wsd_read_file(const std::string &path, std::string *text, mode_t *mode, std::string *error);

#endif
