#include "core/session/AnalyticsReporter.h"

#include <exception>
#include <string>
#include <utility>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Log.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/ConfigStore.h"
#include "core/session/MachineID.h"

namespace nimbora {
namespace {

// The binary Analytics message of `counters`, for the signed-in account and this computer.
std::string reportBody(const Analytics::Counters& counters) {
    NimboraDataStructures::Analytics report;
    report.set_useruuid(SafeSingleton<ConfigStore>::instance()->getUserUuid());
    report.set_deviceuuid(currentMachineId());
    for (const auto& [key, value] : counters) {
        NimboraDataStructures::AnalyticsData* entry = report.add_data();
        entry->set_key(key);
        entry->set_value(value);
    }
    return model::serializeMessage(report);
}

}  // namespace

AnalyticsReporter::AnalyticsReporter(std::shared_ptr<LoginState> loginState)
    : loginState_(std::move(loginState)), state_(std::make_shared<State>()) {}

AnalyticsReporter::~AnalyticsReporter() {
    stop();
}

void AnalyticsReporter::State::shutdown() noexcept {
    {
        std::lock_guard lock(waitMutex);
        stopRequested = true;
    }
    wakeCondition.notify_all();
    postCancellation.cancel();
}

bool AnalyticsReporter::State::isStopRequested() {
    std::lock_guard lock(waitMutex);
    return stopRequested;
}

void AnalyticsReporter::flush() {
    if (state_->isStopRequested()) return;
    // Taking the table is the only step under the counters' lock.
    const Analytics::Counters counters = SafeSingleton<Analytics>::instance()->takeCounters();
    if (counters.empty()) return;
    const std::string body = reportBody(counters);
    startNetworking();  // the trusted authorities; done long before when a user is logged in
    HttpRequest request;
    if (!request.post("https://" + bootstrapHost() + "/track", body, &state_->postCancellation)) {
        logInfo(LogCategory::Session) << "Usage report of " << counters.size() << " counters not delivered";
    }
}

void AnalyticsReporter::start() {
    std::lock_guard lock(threadMutex_);
    if (thread_.joinable() || state_->isStopRequested()) return;
    // After the core stop, registering shuts the state down at once.
    registration_ = std::make_unique<GlobalShutdownListenerRegistration<State>>(
        SafeSingleton<GlobalShutdownRegistry>::instance(), state_);
    if (state_->isStopRequested()) return;
    thread_ = std::thread(&AnalyticsReporter::run, this);
}

void AnalyticsReporter::stop() {
    state_->shutdown();
    std::lock_guard lock(threadMutex_);
    if (thread_.joinable()) thread_.join();
    registration_.reset();
}

void AnalyticsReporter::setReportIntervalForTesting(std::chrono::milliseconds interval) {
    std::lock_guard lock(state_->waitMutex);
    state_->interval = interval;
}

void AnalyticsReporter::run() {
    try {
        // Nothing is reported for nobody: wait for the login, which the stop or the core's
        // shutdown may cut short.
        while (!loginState_->waitForLogin(std::chrono::seconds(1))) {
            if (isShuttingDown() || state_->isStopRequested()) return;
        }
        while (!isShuttingDown() && waitOneInterval()) flush();
    } catch (const std::exception& error) {
        logError(LogCategory::Session) << "Usage reports ended: " << error.what();
    }
}

bool AnalyticsReporter::waitOneInterval() {
    std::unique_lock lock(state_->waitMutex);
    const auto end = std::chrono::steady_clock::now() + state_->interval;
    return !state_->wakeCondition.wait_until(lock, end, [this] { return state_->stopRequested; });
}

}  // namespace nimbora
