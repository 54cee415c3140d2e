// What the bridge's tests share: a record of CoreInterface's cloudify signals taken in the test's
// thread (queued from the threads that emit them), and waiting with the test thread's events
// processed.
#pragma once

#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <chrono>
#include <functional>
#include <ostream>
#include <utility>

#include "gui/bridge/CoreInterface.h"

namespace nimbora {

// A folder record in a failed expectation, field by field.
inline void PrintTo(const CoreInterface::MountedFS& folder, std::ostream* out) {
    *out << "{" << folder.uuid.toStdString() << " \"" << folder.description.toStdString() << "\" at \""
         << folder.mountPoint.toStdString() << "\" from \"" << folder.localPath.toStdString() << "\" owner "
         << folder.ownerUUID.toStdString() << " origin " << folder.originUUID.toStdString() << " size "
         << folder.size << " type " << folder.folderType << " state " << folder.state << " wasMounted "
         << folder.wasMounted << "}";
}

}  // namespace nimbora

namespace nimbora::test {

// Processes the test thread's events until `done` holds or `timeout` passed; whether it held.
inline bool processEventsUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// The cloudifyStateChange emissions of CoreInterface for the folders `folders` (their "uuid"
// values; a null one stands for messages without a uuid), in the order they reached the test
// thread. A core that an earlier test of the process started may still be running, and its own
// folders' messages leave through the same signal: they are not recorded.
class CloudifySignals {
  public:
    struct Emission {
        CoreInterface::CoreState state;
        CoreInterface::CoreStateCallBackArguments arguments;
    };

    explicit CloudifySignals(QStringList folders) : folders_(std::move(folders)) {
        QObject::connect(
            CoreInterface::instance(), &CoreInterface::cloudifyStateChange, &context_,
            [this](CoreInterface::CoreState state, CoreInterface::CoreStateCallBackArguments arguments) {
                if (folders_.contains(arguments.value(QStringLiteral("uuid"))))
                    emissions_.append({state, arguments});
            });
    }

    const QList<Emission>& emissions() const { return emissions_; }
    bool waitForCount(qsizetype count) {
        return processEventsUntil([&] { return emissions_.size() >= count; });
    }

  private:
    const QStringList folders_;
    QObject context_;  // lives in the test thread: emissions of other threads are queued to it
    QList<Emission> emissions_;
};

// The signals of CoreInterface's state table as lines of text ("mountStateChange 12 u1"), in the order
// the emissions reached the test thread.
class StateSignals {
  public:
    StateSignals() {
        CoreInterface* const core = CoreInterface::instance();
        QObject::connect(core, &CoreInterface::synchStatusChanged, &context_,
                         [this](bool active) { add(QStringLiteral("synchStatusChanged %1").arg(active)); });
        QObject::connect(
            core, &CoreInterface::cloudifyStateChange, &context_,
            [this](CoreInterface::CoreState state, CoreInterface::CoreStateCallBackArguments arguments) {
                QStringList pairs;
                for (auto it = arguments.cbegin(); it != arguments.cend(); ++it)
                    pairs << it.key() + "=" + it.value();
                add(QStringLiteral("cloudifyStateChange %1 %2").arg(state).arg(pairs.join(',')));
            });
        QObject::connect(core, &CoreInterface::mountStateChange, &context_,
                         [this](CoreInterface::CoreState state, QString uuid) {
                             add(QStringLiteral("mountStateChange %1 %2").arg(state).arg(uuid));
                         });
        QObject::connect(core, &CoreInterface::mountFailed, &context_, [this](QString uuid, QString message) {
            add(QStringLiteral("mountFailed %1 %2").arg(uuid, message));
        });
        QObject::connect(core, &CoreInterface::connectionQualityChanged, &context_,
                         [this](CoreInterface::ConnectionQuality quality) {
                             add(QStringLiteral("connectionQualityChanged %1").arg(quality));
                         });
        QObject::connect(core, &CoreInterface::mountPointChanged, &context_,
                         [this](QString uuid, QString path) {
                             add(QStringLiteral("mountPointChanged %1 %2").arg(uuid, path));
                         });
    }

    const QStringList& lines() const { return lines_; }
    bool waitForCount(qsizetype count) {
        return processEventsUntil([&] { return lines_.size() >= count; });
    }
    // Lets a few emission cycles of the coalescing thread pass, so that a missing signal is missed.
    void settle() {
        processEventsUntil([] { return false; }, std::chrono::milliseconds(200));
    }

  private:
    void add(const QString& line) { lines_.append(line); }

    QObject context_;  // lives in the test thread: emissions of other threads are queued to it
    QStringList lines_;
};

// A core message's arguments with its folder uuid, and a marker to tell messages apart.
inline CoreInterface::CoreStateCallBackArguments folderArguments(const QString& uuid,
                                                                 const QString& sent = {}) {
    CoreInterface::CoreStateCallBackArguments arguments;
    if (!uuid.isNull()) arguments.insert(QStringLiteral("uuid"), uuid);
    if (!sent.isNull()) arguments.insert(QStringLiteral("sentBytes"), sent);
    return arguments;
}

}  // namespace nimbora::test
