/*
 * Combines the build's network defaults with environment overrides, and splits host texts into
 * name and port. parsePort serves both jobs, so NIMBORA_PORT and a ":port" suffix accept the same
 * values. Host overrides are copied as given; a port written in one stays in the text until
 * splitHostPort takes it apart.
 */
#include "core/session/NetworkSettings.h"

#include <charconv>
#include <cstdlib>
#include <optional>

#include "core/runtime/BuildSettings.h"
#include "core/runtime/Log.h"

namespace nimbora {
namespace {

// fromEnvironment narrows these values to 16 bits, where 70000 would silently become 4464; the
// asserts stop the build instead.
static_assert(settings::kTlsPort >= 1 && settings::kTlsPort <= 65535, "NIMBORA_TLS_PORT is a port number");
static_assert(settings::kPlainPort >= 1 && settings::kPlainPort <= 65535,
              "NIMBORA_PLAIN_PORT is a port number");

std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The number must fill the whole text: "443x" stops early at the "x", and " 443" or "+443"
    // does not start with a digit. "0" and "70000" parse but fall outside the range.
    if (text.empty() || ec != std::errc() || ptr != end || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// A variable set to an empty text counts as unset, so it cannot blank out a build value.
const char* environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

}  // namespace

NetworkSettings NetworkSettings::fromEnvironment() {
    NetworkSettings settings;
    settings.apiHost = settings::kDefaultApiHost;
    settings.syncHost = settings::kDefaultSyncHost;
    settings.bootstrapHost = settings::kDefaultBootstrapHost;
    settings.tlsEnabled = settings::kDefaultTlsEnabled;
    settings.caBundle = settings::kDefaultCaBundle;
    settings.portalHost = settings::kPortalHost;

    if (const char* value = environmentValue("NIMBORA_API_HOST")) settings.apiHost = value;
    if (const char* value = environmentValue("NIMBORA_SYNC_HOST")) settings.syncHost = value;
    if (const char* value = environmentValue("NIMBORA_BOOTSTRAP_HOST")) settings.bootstrapHost = value;
    if (const char* value = environmentValue("NIMBORA_CA_BUNDLE")) settings.caBundle = value;
    if (const char* value = environmentValue("NIMBORA_PORTAL_HOST")) settings.portalHost = value;
    if (const char* value = environmentValue("NIMBORA_TLS")) {
        const std::string_view word = value;
        // Matched exactly, so "ON" or "true" falls through to the warning and the build's value
        // stays.
        if (word == "0" || word == "off") {
            settings.tlsEnabled = false;
        } else if (word == "1" || word == "on") {
            settings.tlsEnabled = true;
        } else {
            logWarning(LogCategory::Session)
                << "NIMBORA_TLS: \"" << word << "\" is neither on nor off; ignored";
        }
    }

    // Must follow the TLS override, which decides the default port. NIMBORA_PORT then replaces
    // either default.
    settings.port =
        static_cast<std::uint16_t>(settings.tlsEnabled ? settings::kTlsPort : settings::kPlainPort);
    if (const char* value = environmentValue("NIMBORA_PORT")) {
        if (auto port = parsePort(value)) {
            settings.port = *port;
        } else {
            logWarning(LogCategory::Session)
                << "NIMBORA_PORT: \"" << value << "\" is not a port number; ignored";
        }
    }
    return settings;
}

HostAndPort splitHostPort(std::string_view host, std::uint16_t defaultPort) {
    // Splits at the last colon: "host:8443" gives "host" and 8443, while "host:99999" keeps the
    // whole text as the name and takes defaultPort.
    const auto colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        if (auto port = parsePort(host.substr(colon + 1))) {
            return {std::string(host.substr(0, colon)), *port};
        }
        return {std::string(host), defaultPort};
    }
    return {std::string(host), defaultPort};
}

}  // namespace nimbora
