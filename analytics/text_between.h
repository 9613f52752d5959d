/* The text between two markers, shared by the library's extract_string and
 * the stand-ins of the library in tests and fuzz targets. */
#ifndef ANALYTICS_TEXT_BETWEEN_H
#define ANALYTICS_TEXT_BETWEEN_H

/* A new GLib text between the first `start` and the next `end` after it;
 * "" when nothing is between them; NULL when a marker (or the text) is
 * missing. The input is not changed. */
char *analytics_text_between(const char *text, const char *start, const char *end);

#endif
