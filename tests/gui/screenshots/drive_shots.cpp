// The window that offers to cloudify a newly attached drive.
#include <memory>

#include "gui/shell/ExternalDriveHandler.h"
#include "tests/gui/screenshots/Screenshots.h"

namespace nimbora::test {

NIMBORA_SCREENSHOT(external_drive_window) {
    auto window = std::make_unique<ExternalDriveHandler>();
    window->setDrivePath(QStringLiteral("/media/user/Holiday Photos"));
    return Screenshot::of(std::move(window));
}

}  // namespace nimbora::test
