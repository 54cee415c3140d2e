/*
 * Delivers one command to a listening instance over a local socket, using blocking waits that need
 * no event loop. send() checks the payload before it connects, then writes it behind its length
 * and waits for one receipt byte, so true means taken and not merely written. Each call makes its
 * own socket, which closes on return; the object keeps only the path.
 */
#include "gui/shell/Messenger.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QLocalSocket>

#include "gui/bridge/GuiLog.h"
#include "platform/shell/CommandSocket.h"

namespace nimbora {
namespace {

// How long a send may take in all: connecting, writing and the receiver's answer.
constexpr int kMessengerSendTimeoutMs = 5000;

}  // namespace

Messenger::Messenger(QString socketPath, QObject* parent)
    : QObject(parent),
      socketPath_(socketPath.isEmpty() ? QString::fromStdString(commandSocketPath())
                                       : std::move(socketPath)) {}

Messenger::~Messenger() = default;

bool Messenger::send(const QString& command, const QString& argument) {
    const QByteArray payload = (command + u'\t' + argument).toUtf8();
    if (payload.contains('\0')) {
        logWarning(LogCategory::Gui) << "Messenger: the command " << command.toStdString()
                                     << " holds a zero byte and is not sent";
        return false;
    }
    // The limit counts UTF-8 bytes, the tab included but not the length prefix, so text of
    // two-byte characters reaches it with half as many characters. It is tested before the size is
    // narrowed to 32 bits for the prefix.
    if (static_cast<std::size_t>(payload.size()) > kCommandMessageMaxBytes) {
        logWarning(LogCategory::Gui) << "Messenger: the command " << command.toStdString() << " is "
                                     << payload.size()
                                     << " bytes long, more than the channel carries, and is not sent";
        return false;
    }

    const auto length = commandMessageLengthBytes(static_cast<std::uint32_t>(payload.size()));
    const QByteArray message = QByteArray(length.data(), static_cast<qsizetype>(length.size())) + payload;

    // One deadline covers all the waits: if connecting takes 3 s, writing and the receipt share
    // the remaining 2 s. Once it has passed, remainingTime() is 0, not the -1 that would wait
    // without limit.
    const QDeadlineTimer deadline(kMessengerSendTimeoutMs);
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
        logWarning(LogCategory::Gui) << "Messenger: cannot reach " << socketPath_.toStdString() << " to send "
                                     << command.toStdString() << ": " << socket.errorString().toStdString();
        return false;
    }
    socket.write(message);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
            logWarning(LogCategory::Gui) << "Messenger: " << command.toStdString()
                                         << " could not be written: " << socket.errorString().toStdString();
            return false;
        }
    }
    // The receipt may already be buffered, and waitForReadyRead() waits for new data only, so the
    // buffer is checked first.
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            logWarning(LogCategory::Gui)
                << "Messenger: the running instance did not take " << command.toStdString() << ": "
                << socket.errorString().toStdString();
            return false;
        }
    }
    char answer = 0;
    if (socket.read(&answer, 1) != 1 || answer != kCommandMessageTaken) {
        logWarning(LogCategory::Gui) << "Messenger: the running instance answered " << command.toStdString()
                                     << " with something else than its receipt";
        return false;
    }
    return true;
}

}  // namespace nimbora
