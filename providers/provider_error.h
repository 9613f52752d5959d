/* The sample provider's errors, in GLib's convention: a call that fails
 * returns false and sets *error (which may be null), so that a refusal maps
 * straight onto a D-Bus error answer or a line of the log. */
#ifndef SAMPLE_PROVIDER_ERROR_H
#define SAMPLE_PROVIDER_ERROR_H

#include <glib.h>

#define SAMPLE_PROVIDER_ERROR (sample_provider_error_quark())
GQuark sample_provider_error_quark(void);

enum sample_provider_error_code {
    SAMPLE_PROVIDER_ERROR_REFUSED,    /* a rule document, option or scene that is not accepted */
    SAMPLE_PROVIDER_ERROR_OVER_BOUND, /* a rule document over one of the bounds of a rule */
    SAMPLE_PROVIDER_ERROR_FULL,       /* a new rule while the provider holds as many as it may */
    SAMPLE_PROVIDER_ERROR_STORAGE,    /* a change that could not be stored */
    SAMPLE_PROVIDER_ERROR_DAMAGED,    /* stored rules that cannot be used */
    SAMPLE_PROVIDER_ERROR_BUS,        /* an object that cannot be exported */
};

#endif
