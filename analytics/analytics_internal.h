/* Calls of the analytics library that the module does not use: for the
 * daemon (orderly stop) and for tests (stop/start, waiting for discovery). */
#ifndef ANALYTICS_INTERNAL_H
#define ANALYTICS_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Stops the library thread, drops the bus connection and frees both tables
 * and every provider record (provider_hash and rule_hash become NULL).
 * No module call may run concurrently or hold a provider record afterwards.
 * analytics_init_dbus may be called again after it. */
void analytics_shutdown_dbus(void);

/* Blocks until the library thread is connected to the bus and has no
 * discovery or resync request outstanding, or timeout_ms has passed.
 * Returns non-zero when that state was reached. */
int analytics_wait_idle(int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
