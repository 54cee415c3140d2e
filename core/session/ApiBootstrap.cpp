/*
 * Keeps the process's host names and runs the network start once. Every getter loads the settings
 * on first use under one mutex and returns a copy, so callers hold no reference into the shared
 * values. startNetworking applies the TLS settings first and then lets fetchApiEndpoints replace
 * the API and sync hosts.
 */
#include "core/session/ApiBootstrap.h"

#include <openssl/ssl.h>

#include <mutex>
#include <optional>
#include <utility>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/HttpRequest.h"
#include "core/session/ConnectionPool.h"

namespace nimbora {
namespace {

constexpr long kHttpOk = 200;

// The process's host values. Never destroyed: detached threads may construct connections while
// the process exits.
struct ProcessHosts {
    // Held for short reads and writes only, never across a request. Where both mutexes are needed,
    // startNetworking takes startMutex first and this one inside it.
    std::mutex mutex;
    std::optional<NetworkSettings> settings;  // guarded by mutex; read at first use
    std::string apiHost;                      // guarded by mutex
    std::string syncHost;                     // guarded by mutex
    bool started = false;                     // guarded by startMutex: startNetworking ran
    std::mutex startMutex;                    // held through the whole network start
};

ProcessHosts& hosts() {
    static auto* const values = new ProcessHosts();
    return *values;
}

// The settings, read at first use; the caller holds hosts().mutex.
const NetworkSettings& settingsLocked(ProcessHosts& values) {
    // Defaults are copied only on the first read; copying them on each call would undo the hosts
    // fetched from the bootstrap host.
    if (!values.settings) {
        values.settings = NetworkSettings::fromEnvironment();
        values.apiHost = values.settings->apiHost;
        values.syncHost = values.settings->syncHost;
    }
    return *values.settings;
}

}  // namespace

std::string apiHost() {
    ProcessHosts& values = hosts();
    std::lock_guard lock(values.mutex);
    settingsLocked(values);
    return values.apiHost;
}

std::string syncHost() {
    ProcessHosts& values = hosts();
    std::lock_guard lock(values.mutex);
    settingsLocked(values);
    return values.syncHost;
}

std::string bootstrapHost() {
    ProcessHosts& values = hosts();
    std::lock_guard lock(values.mutex);
    return settingsLocked(values).bootstrapHost;
}

NetworkSettings networkSettings() {
    ProcessHosts& values = hosts();
    std::lock_guard lock(values.mutex);
    return settingsLocked(values);
}

void startNetworking() {
    ProcessHosts& values = hosts();
    // Concurrent callers wait here until the fetch has ended, so they go on with the final hosts.
    // The mutex isn't recursive: constructing a ServerConnection inside the fetch would deadlock.
    std::lock_guard lock(values.startMutex);
    if (values.started) return;
    // Set before the fetch, so a failed fetch isn't repeated by later calls.
    values.started = true;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    const NetworkSettings settings = networkSettings();
    // Must precede the fetch, whose HTTPS request already needs the bundle.
    if (!settings.caBundle.empty()) HttpRequest::setCaBundle(settings.caBundle);
    fetchApiEndpoints();
}

void fetchApiEndpoints() {
    NimboraDataStructures::Init init;
    HttpRequest http;
    // bootstrapHost locks the mutex itself, so it is called before the lock below. It also loads
    // the settings, which keeps a later first read from overwriting the fetched hosts.
    if (!http.get("https://" + bootstrapHost() + "/init") || http.responseCode() != kHttpOk) return;
    if (!model::parseMessage(init, http.responseText())) return;
    ProcessHosts& values = hosts();
    std::lock_guard lock(values.mutex);
    values.apiHost = init.domain();
    values.syncHost = init.sync();
}

void resetNetworkingForTesting() {
    {
        ProcessHosts& values = hosts();
        // Takes both mutexes without risk of deadlock against startNetworking.
        std::scoped_lock lock(values.startMutex, values.mutex);
        values.started = false;
        values.settings.reset();
        settingsLocked(values);
    }
    // Runs after both locks are released, so no pool code executes under them.
    ConnectionPool::processPool().dropIdleConnections();
}

}  // namespace nimbora
