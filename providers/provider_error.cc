/* The sample provider's error domain (provider_error.h). */
#include "provider_error.h"

G_DEFINE_QUARK(sample - provider - error - quark, sample_provider_error)
