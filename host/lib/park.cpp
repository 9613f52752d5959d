// Held answers (park and wake). Stub until the event-driven front end
// serves requests: nothing can be held yet.
#include "wsd_park.h"

#include "wsd.h"

#include <stdsoap2.h>

static_assert(WSD_PARKED == SOAP_STOP, "a parked operation returns the toolkit's no-answer code");

extern "C" int wsd_park(struct soap *soap, const char *, int)
{
    return soap_fault_generic(soap, GENERIC_FAULT_WITH_REASON, "The request cannot be held");
}

extern "C" void wsd_wake(const char *) {}

extern "C" int wsd_park_reason(struct soap *)
{
    return WSD_PARK_NONE;
}

extern "C" long wsd_parked_ms(struct soap *)
{
    return 0;
}
