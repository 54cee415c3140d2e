// The event that carries one core cloudify report through the GUI thread's event queue to the
// tray's progress handling (CloudifyProgress), whatever thread the core reported on.
#pragma once

#include <QEvent>
#include <QString>
#include <utility>

#include "gui/bridge/CoreApi.h"
#include "gui/shell/NimboraConstants.h"

namespace nimbora {

class CloudifyEvent : public QEvent {
  public:
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 2);

    enum Kind : qint32 { Started = 0, Scanning = 1, Progress = 2, Cancelled = 3, Paused = 4, Done = 5 };

    CloudifyEvent(qint32 kind, CoreApi::CoreStateCallBackArguments arguments)
        : QEvent(kType), kind_(kind), arguments_(std::move(arguments)) {}

    qint32 kind() const { return kind_; }
    const CoreApi::CoreStateCallBackArguments& arguments() const { return arguments_; }
    QString uuid() const { return arguments_.value(QString::fromLatin1(NimboraConstants::kProgressUuid)); }
    QString startPath() const {
        return arguments_.value(QString::fromLatin1(NimboraConstants::kProgressStartPath));
    }

  private:
    qint32 kind_;
    CoreApi::CoreStateCallBackArguments arguments_;
};

}  // namespace nimbora
