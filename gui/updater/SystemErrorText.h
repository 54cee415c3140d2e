// "<what>: <the system's text for error>", the form of the updater's messages about a failed
// system call.
#pragma once

#include <QString>
#include <cstring>

namespace nimbora {

inline QString systemErrorText(const QString& what, int error) {
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(error)));
}

}  // namespace nimbora
