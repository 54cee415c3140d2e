#include "gui/bridge/CloudifyMessageQHandler.h"

#include <QList>
#include <QMutexLocker>

#include "core/runtime/Log.h"

namespace nimbora {

void CloudifyMessageQHandler::push(const CoreInterface::CloudifyMessage& message) {
    QMutexLocker lock(&mutex_);
    if (message.state == CoreInterface::CloudifyProgress) {
        latestProgress_.insert(message.arguments.value(QStringLiteral("uuid")), message);
    } else {
        queue_.push(message);
    }
}

void CloudifyMessageQHandler::stop() {
    QMutexLocker lock(&mutex_);
    stopped_ = true;
}

void CloudifyMessageQHandler::run() {
    logInfo() << "CloudifyMessageQHandler:: started";
    CoreInterface* const core = CoreInterface::instance();
    for (;;) {
        QList<CoreInterface::CloudifyMessage> progress;
        {
            QMutexLocker lock(&mutex_);
            if (stopped_) break;
            if (!latestProgress_.isEmpty()) {
                progress = latestProgress_.values();  // in key order: sorted by uuid
                latestProgress_.clear();
            }
        }
        for (const CoreInterface::CloudifyMessage& message : progress) {
            core->emitCloudifyStateChange(message.state, message.arguments);
        }
        while (queue_.size() > 0) {
            const CoreInterface::CloudifyMessage message = queue_.pop();
            core->emitCloudifyStateChange(message.state, message.arguments);
        }
        QThread::usleep(kCycleMicroseconds);
    }
    logInfo() << "CloudifyMessageQHandler:: done";
}

}  // namespace nimbora
