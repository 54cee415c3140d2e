#include "gui/shell/CloudifyProgress.h"

namespace nimbora {

CloudifyProgress::CloudifyProgress(CommandContext commands, FSModel& model, TrayIcon& trayIcon,
                                   QObject* parent)
    : QObject(parent), commands_(std::move(commands)), model_(model), trayIcon_(trayIcon) {}
CloudifyProgress::~CloudifyProgress() = default;
void CloudifyProgress::onCloudifyStateChange(CoreInterface::CoreState,
                                             CoreInterface::CoreStateCallBackArguments) {}
void CloudifyProgress::handleCloudifyFail(const QString&, int) {}
void CloudifyProgress::onMountStateChange(CoreInterface::CoreState, const QString&) {}
void CloudifyProgress::cloudifyEvent(const CloudifyEvent&) {}
void CloudifyProgress::saveResumeList() {}
void CloudifyProgress::resumeCloudifies() {}
void CloudifyProgress::customEvent(QEvent* event) {
    QObject::customEvent(event);
}

}  // namespace nimbora
