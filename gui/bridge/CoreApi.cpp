/*
 * Turns a posted drive event into a signal on this object's thread, passing other event types to
 * QObject.
 */
#include "gui/bridge/CoreApi.h"

#include "gui/bridge/BridgeEvents.h"

namespace nimbora {

void CoreApi::customEvent(QEvent* event) {
    if (event->type() == ExternalDriveDetectedEvent::kType) {
        emit externalDriveDetectedEvent(static_cast<ExternalDriveDetectedEvent*>(event)->path());
        event->accept();
        return;
    }
    QObject::customEvent(event);
}

}  // namespace nimbora
