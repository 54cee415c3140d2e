// The GUI's way into the core's one log (core/runtime/Log.h): the same logInfo(), logWarning() and
// logError() streams, in the category gui, which also take Qt texts (written as UTF-8).
//     logInfo(LogCategory::Gui) << "MessengerReceiver::newMessengerConnection " << command;
#pragma once

#include <QByteArray>
#include <QString>
#include <ostream>

#include "core/runtime/Log.h"

QT_BEGIN_NAMESPACE
inline std::ostream& operator<<(std::ostream& out, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return out.write(utf8.constData(), utf8.size());
}
QT_END_NAMESPACE
