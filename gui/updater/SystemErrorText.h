// "<what>: <the system's text for error>", the form of the updater's messages about a failed
// system call.
#pragma once

#include <QString>

#include "platform/files/SystemError.h"

namespace nimbora {

inline QString systemErrorText(const QString& what, int error) {
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(systemErrorText(error).c_str()));
}

}  // namespace nimbora
