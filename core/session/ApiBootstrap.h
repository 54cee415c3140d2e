// The process's server hosts and its one-time network start. The API host carries the line
// protocol, the sync host the push channel and the user broadcasts; both start at the settings'
// defaults (NetworkSettings.h) and are replaced once per process by the answer of the bootstrap
// host to an HTTPS GET of "/init" (an Init message).
#pragma once

#include <string>

#include "core/session/NetworkSettings.h"

namespace nimbora {

// The current hosts ("name" or "name:port"); safe on any thread.
std::string apiHost();
std::string syncHost();
std::string bootstrapHost();

// The settings every connection of the process uses, read from the environment at first use.
NetworkSettings networkSettings();

// Once per process: starts the TLS library and runs fetchApiEndpoints; later calls return at
// once. Runs inside the construction of every ServerConnection, before the API host is copied.
void startNetworking();

// GET https://<bootstrapHost>/init (10 s limits, certificate and host name verified, the CA
// bundle setting trusted beside the system store). A 200 answer holding a complete Init sets
// apiHost to its domain and syncHost to its sync; any other outcome keeps both hosts, silently.
void fetchApiEndpoints();

// For tests: forgets that the network was started, re-reads the settings from the environment
// and restores the default hosts; the process pool drops its idle connections, which were made
// for the old ones. Only while no connection is being constructed.
void resetNetworkingForTesting();

}  // namespace nimbora
