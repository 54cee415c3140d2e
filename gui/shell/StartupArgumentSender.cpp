/*
 * Sends each argument as one command from a worker thread that sleeps on a condition variable
 * until login or stop. Both flags are read and written under the mutex. The destructor sets the
 * stop flag before it joins, since a thread still waiting for a login would otherwise never end.
 */
#include "gui/shell/StartupArgumentSender.h"

#include <utility>

#include "gui/bridge/GuiLog.h"
#include "gui/shell/Messenger.h"

namespace nimbora {

StartupArgumentSender::StartupArgumentSender(QStringList arguments, QString socketPath)
    : arguments_(std::move(arguments)), socketPath_(std::move(socketPath)), thread_([this] { run(); }) {}

StartupArgumentSender::~StartupArgumentSender() {
    stop();
    join();
}

void StartupArgumentSender::loggedIn() {
    const std::lock_guard lock(mutex_);
    loggedIn_ = true;
    changed_.notify_all();
}

void StartupArgumentSender::stop() {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

void StartupArgumentSender::join() {
    if (thread_.joinable()) thread_.join();
}

void StartupArgumentSender::run() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return loggedIn_ || stopping_; });
        // Stop wins when both flags are set.
        if (stopping_) return;
    }
    Messenger messenger(socketPath_);
    for (const QString& argument : arguments_) {
        {
            // The lock covers the check alone, so stop() does not have to wait for a send under
            // way.
            const std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        if (!messenger.send(QStringLiteral("-cloudify"), argument)) {
            logWarning(LogCategory::Gui) << "StartupArgumentSender: the channel did not take " << argument;
        }
    }
}

}  // namespace nimbora
