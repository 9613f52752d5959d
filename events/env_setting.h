// The event module's settings come from the environment (EVENTS_*): one
// reader of a whole number with its bounds, shared by the module's parts.
#ifndef EVENTS_ENV_SETTING_H
#define EVENTS_ENV_SETTING_H

#include <glib.h>

// The value of `name` when it is a whole number within lo..hi; else (unset:
// silently; bad: logged) `fallback`.
gint64 env_setting(const char *name, gint64 fallback, gint64 lo, gint64 hi);

#endif
