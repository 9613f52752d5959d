/* Held answers: an operation that cannot answer yet (an event pull waiting
 * for events) parks its request; the host keeps the connection and the
 * request's bytes without a worker and serves the same request again when it
 * is woken or its time is up. */
#ifndef PLATFORM_WSD_PARK_H
#define PLATFORM_WSD_PARK_H

struct soap;

#ifdef __cplusplus
extern "C" {
#endif

/* What wsd_park returns when the request is held: the operation returns it
 * as is (it is the toolkit's SOAP_STOP: nothing is written). */
#define WSD_PARKED 1000

/* Why a request is being served: wsd_park_reason. */
enum {
    WSD_PARK_NONE = 0,      /* first serving */
    WSD_PARK_WOKEN = 1,     /* wsd_wake was called with its key */
    WSD_PARK_TIMED_OUT = 2, /* its timeout passed first */
};

/* Holds the request being served under wake_key for at most timeout_ms.
 * Returns WSD_PARKED when it is held: the operation returns that at once
 * (`return wsd_park(soap, key, ms);`), having written nothing. The host then
 * releases the worker, keeps the connection and the request's bytes, and
 * serves the same request again (same bytes, the first serving's
 * authentication decision kept: no second replay check, no second login
 * delay) when wsd_wake(wake_key) is called or timeout_ms has passed,
 * whichever comes first. The parking is registered before wsd_park returns:
 * a wsd_wake(wake_key) made after it returns always finds it.
 * When the request cannot be held (too many requests held, a context the
 * host does not serve from its front end, an empty key) it returns a SOAP
 * error with an env:Receiver fault set: returning that answers with the
 * fault; an operation that would rather answer at once may do so instead.
 * A parked request whose client disconnects is dropped unanswered. */
int wsd_park(struct soap *soap, const char *wake_key, int timeout_ms);

/* Serves again soon every request parked under wake_key. Callable from any
 * thread, also while holding the caller's own lock: the host calls no module
 * code while holding its park lock. (No lost wake-up: a module checks its
 * queue and parks under its own lock, and enqueues and wakes under the same
 * lock.) */
void wsd_wake(const char *wake_key);

/* On the second or later serving of a parked request: WSD_PARK_WOKEN or
 * WSD_PARK_TIMED_OUT; WSD_PARK_NONE on a first serving. */
int wsd_park_reason(struct soap *soap);

/* Milliseconds the request has been parked so far, over all its parkings
 * (0 on a first serving): an operation parking again waits the remainder. */
long wsd_parked_ms(struct soap *soap);

#ifdef __cplusplus
}
#endif

#endif
