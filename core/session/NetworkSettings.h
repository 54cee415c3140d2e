// Where the client finds its servers and how it talks to them: the settings of the build
// (cmake/NimboraSettings.cmake) with these runtime overrides from the environment:
//
//   NIMBORA_API_HOST        default API host of the line protocol, "host" or "host:port"
//   NIMBORA_SYNC_HOST       default sync host (push channel, broadcasts), "host" or "host:port"
//   NIMBORA_BOOTSTRAP_HOST  host of the HTTPS "/init" bootstrap, "host" or "host:port"
//   NIMBORA_PORT            line-protocol port for hosts given without one
//                           (default 443 with TLS, 8022 without)
//   NIMBORA_TLS             "0" or "off": plain TCP; "1" or "on": TLS (the default)
//   NIMBORA_CA_BUNDLE       PEM file of extra trusted CAs beside the system store
//   NIMBORA_PORTAL_HOST     web portal host of share links, "host" or "host:port"
//
// A value that cannot be read (a port that is not a number from 1 to 65535, an unknown
// NIMBORA_TLS word) is ignored with a line on standard error, and the build's value is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbora {

struct NetworkSettings {
    std::string apiHost;        // before the bootstrap replaces it
    std::string syncHost;       // before the bootstrap replaces it
    std::string bootstrapHost;  // fixed for the process
    bool tlsEnabled = true;
    std::uint16_t port = 443;  // for hosts without ":port"
    std::string caBundle;      // empty: the system store only
    std::string portalHost;    // where share links are opened

    // The build's values with the environment's overrides applied.
    static NetworkSettings fromEnvironment();
};

// A host text split into its name and port; "name:port" gives that port, a bare name gives
// `defaultPort`. A port that is not a number from 1 to 65535 leaves the whole text as the name
// (which then fails to resolve).
struct HostAndPort {
    std::string name;
    std::uint16_t port = 0;
};
HostAndPort splitHostPort(std::string_view host, std::uint16_t defaultPort);

}  // namespace nimbora
