#include "gui/bridge/Task.h"

#include <QThreadPool>

namespace nimbora {

void BackgroundTask::start() {
    QThreadPool::globalInstance()->start(this, 0);
}

}  // namespace nimbora
