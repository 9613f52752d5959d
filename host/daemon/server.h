// The wsd daemon's HTTP/SOAP server.
#ifndef HOST_DAEMON_SERVER_H
#define HOST_DAEMON_SERVER_H

#include "settings.h"
#include "soap_request.h"

#include <string>
#include <vector>

// Serves until wsd_server_stop() is called. Returns the exit status.
int wsd_server_run(const wsd_settings &settings);
void wsd_server_stop(void);

#endif
