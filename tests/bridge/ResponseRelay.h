// The TaskResponseHandler's signals re-emitted on the test's thread: the handler emits on its own
// thread, and QSignalSpy records what reaches the thread it lives in, as the GUI's receivers do.
#pragma once

#include <QObject>

#include "gui/bridge/TaskResponseHandler.h"

namespace nimbora::test {

class ResponseRelay : public QObject {
    Q_OBJECT

  public:
    // Relays the handler's signals through queued connections; starts the handler's thread when
    // no one did (the program's main does it once).
    ResponseRelay() {
        TaskResponseHandler* const handler = TaskResponseHandler::instance();
        connect(handler, &TaskResponseHandler::loginStatus, this, &ResponseRelay::loginStatus);
        connect(handler, &TaskResponseHandler::registerStatus, this, &ResponseRelay::registerStatus);
        connect(handler, &TaskResponseHandler::coreStateChange, this, &ResponseRelay::coreStateChange);
        if (!handler->isRunning()) handler->start(QThread::InheritPriority);
    }

  signals:
    void loginStatus(nimbora::NimboraConstants::AuthResults result);
    void registerStatus(nimbora::NimboraConstants::AuthResults result);
    void coreStateChange(nimbora::CoreInterface::CoreState state,
                         nimbora::CoreInterface::CoreStateCallBackArguments arguments);
};

}  // namespace nimbora::test
