#include "gui/bridge/CloudifyMessageQHandler.h"

#include <QList>

#include "core/runtime/Log.h"

namespace nimbora {

void CloudifyMessageQHandler::push(const CoreInterface::CloudifyMessage& message) {
    std::lock_guard lock(mutex_);
    if (message.state == CoreInterface::CloudifyProgress) {
        latestProgress_.insert(message.arguments.value(QStringLiteral("uuid")), message);
    } else {
        queue_.push(message);
    }
}

void CloudifyMessageQHandler::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
}

void CloudifyMessageQHandler::run() {
    logInfo(LogCategory::Gui) << "CloudifyMessageQHandler:: started";
    CoreInterface* const core = CoreInterface::instance();
    for (;;) {
        QList<CoreInterface::CloudifyMessage> progress;
        int queued = 0;
        {
            // The progress and the queued messages are taken at one moment: a done queued after
            // this cycle's progress was taken waits with the progress that came before it, so a
            // folder's done is never followed by progress posted earlier.
            std::lock_guard lock(mutex_);
            if (stopped_) break;
            if (!latestProgress_.isEmpty()) {
                progress = latestProgress_.values();  // in key order: sorted by uuid
                latestProgress_.clear();
            }
            queued = queue_.size();
        }
        for (const CoreInterface::CloudifyMessage& message : progress) {
            core->emitCloudifyStateChange(message.state, message.arguments);
        }
        for (; queued > 0; --queued) {
            const CoreInterface::CloudifyMessage message = queue_.pop();
            core->emitCloudifyStateChange(message.state, message.arguments);
        }
        QThread::usleep(kCycleMicroseconds);
    }
    logInfo(LogCategory::Gui) << "CloudifyMessageQHandler:: done";
}

}  // namespace nimbora
