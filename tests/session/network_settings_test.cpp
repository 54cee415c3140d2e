/*
 * Checks how client network settings are built from the compiled-in defaults and the NIMBORA_
 * environment variables, and how a host text splits into a name and a port. Each settings check
 * puts a ScopedEnvironment in place first and calls NetworkSettings::fromEnvironment() inside its
 * scope, because the result depends on the variables set at that moment. Expected values come from
 * the build settings where no variable decides them, so the cases hold for builds with TLS on or
 * off by default.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/runtime/BuildSettings.h"
#include "core/session/NetworkSettings.h"
#include "tests/support/core/ScopedEnvironment.h"

namespace nimbora {
namespace {

// A variable that fromEnvironment() reads but that is absent here would keep the value of the
// shell running the tests, and the checks of defaults would then depend on the machine.
const char* const kVariables[] = {"NIMBORA_API_HOST",   "NIMBORA_SYNC_HOST", "NIMBORA_BOOTSTRAP_HOST",
                                  "NIMBORA_PORT",       "NIMBORA_TLS",       "NIMBORA_CA_BUNDLE",
                                  "NIMBORA_PORTAL_HOST"};

// Sets the given variables and clears the other client settings for the scope.
class ScopedEnvironment : public test::ScopedEnvironment {
  public:
    explicit ScopedEnvironment(const std::map<std::string, std::string>& values)
        : test::ScopedEnvironment(values, {std::begin(kVariables), std::end(kVariables)}) {}
};

TEST(NetworkSettingsTest, BuildValuesWithoutEnvironment) {
    ScopedEnvironment environment({});
    const NetworkSettings settings = NetworkSettings::fromEnvironment();
    EXPECT_EQ(settings.apiHost, settings::kDefaultApiHost);
    EXPECT_EQ(settings.syncHost, settings::kDefaultSyncHost);
    EXPECT_EQ(settings.bootstrapHost, settings::kDefaultBootstrapHost);
    EXPECT_EQ(settings.tlsEnabled, settings::kDefaultTlsEnabled);
    // The port has no single default: it follows the TLS setting, so both must be read from the
    // same result.
    EXPECT_EQ(settings.port, settings.tlsEnabled ? settings::kTlsPort : settings::kPlainPort);
    EXPECT_EQ(settings.caBundle, settings::kDefaultCaBundle);
    EXPECT_EQ(settings.portalHost, settings::kPortalHost);
}

TEST(NetworkSettingsTest, EnvironmentOverridesAndBadValuesAreIgnored) {
    struct Case {
        std::map<std::string, std::string> environment;
        bool tls;
        std::uint16_t port;
    };
    // An explicit port wins over the one that TLS implies, as in the second case: 9000 instead of
    // 8022. A bad value counts as unset: 70000 exceeds the 16-bit limit of 65535 and "12x" has a
    // trailing letter, so the port falls back to 443 or 8022.
    const std::vector<Case> cases = {
        {{{"NIMBORA_TLS", "off"}}, false, 8022},
        {{{"NIMBORA_TLS", "0"}, {"NIMBORA_PORT", "9000"}}, false, 9000},
        {{{"NIMBORA_TLS", "on"}}, true, 443},
        {{{"NIMBORA_TLS", "maybe"}}, settings::kDefaultTlsEnabled, settings::kDefaultTlsEnabled ? 443 : 8022},
        {{{"NIMBORA_PORT", "70000"}},
         settings::kDefaultTlsEnabled,
         settings::kDefaultTlsEnabled ? 443 : 8022},
        {{{"NIMBORA_PORT", "12x"}}, settings::kDefaultTlsEnabled, settings::kDefaultTlsEnabled ? 443 : 8022},
    };
    for (const Case& c : cases) {
        ScopedEnvironment environment(c.environment);
        const NetworkSettings settings = NetworkSettings::fromEnvironment();
        EXPECT_EQ(settings.tlsEnabled, c.tls);
        EXPECT_EQ(settings.port, c.port);
    }

    ScopedEnvironment environment({{"NIMBORA_API_HOST", "localhost:4000"},
                                   {"NIMBORA_SYNC_HOST", "localhost:4001"},
                                   {"NIMBORA_BOOTSTRAP_HOST", "localhost:4002"},
                                   {"NIMBORA_CA_BUNDLE", "/tmp/ca.pem"},
                                   {"NIMBORA_PORTAL_HOST", "localhost:4003"}});
    const NetworkSettings settings = NetworkSettings::fromEnvironment();
    EXPECT_EQ(settings.apiHost, "localhost:4000");
    EXPECT_EQ(settings.syncHost, "localhost:4001");
    EXPECT_EQ(settings.bootstrapHost, "localhost:4002");
    EXPECT_EQ(settings.caBundle, "/tmp/ca.pem");
    EXPECT_EQ(settings.portalHost, "localhost:4003");
}

TEST(NetworkSettingsTest, HostTextsSplitIntoNameAndPort) {
    // Each row holds the text, the expected name and the expected port, with 443 as the fallback.
    // Ports 1 to 65535 are split off; for 0, 65536 or nothing after the colon the whole text stays
    // the name.
    const std::vector<std::tuple<std::string, std::string, std::uint16_t>> cases = {
        {"api.example.invalid", "api.example.invalid", 443},
        {"localhost:8443", "localhost", 8443},
        {"localhost:0", "localhost:0", 443},  // not a port: stays part of the name
        {"localhost:65536", "localhost:65536", 443},
        {"localhost:", "localhost:", 443},
        {"127.0.0.1:1", "127.0.0.1", 1},
    };
    for (const auto& [text, name, port] : cases) {
        const HostAndPort split = splitHostPort(text, 443);
        EXPECT_EQ(split.name, name) << text;
        EXPECT_EQ(split.port, port) << text;
    }
}

}  // namespace
}  // namespace nimbora
