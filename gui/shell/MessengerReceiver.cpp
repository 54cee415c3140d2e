#include "gui/shell/MessengerReceiver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "gui/bridge/BridgeEvents.h"
#include "gui/bridge/CoreApi.h"
#include "gui/bridge/GuiLog.h"
#include "platform/shell/CommandSocket.h"

namespace nimbora {
namespace {

// A connection must bring its whole message within this time of being read.
constexpr int kReceiverSilentPeerLimitMs = 5000;
// How long a start waits for another start's probe of the socket, and for a live socket to answer.
constexpr int kReceiverLockWaitMs = 10000;
constexpr int kReceiverProbeTimeoutMs = 2000;
// Connections read at once; each holds at most one message in memory.
constexpr qsizetype kReceiverMaxReadConnections = 64;
// Accepted connections that wait, unread, for one of those places; more are closed at once.
constexpr std::size_t kReceiverMaxWaitingConnections = 448;
// Messages kept until dispatch starts; more are dropped.
constexpr qsizetype kReceiverMaxWaitingMessages = 64;

// Hands every accepted descriptor to the receiver instead of wrapping it in a socket at once, so
// that a peer of another user is never read and waiting connections hold no buffer.
class CommandServer final : public QLocalServer {
  public:
    CommandServer(std::function<void(int)> accepted, QObject* parent)
        : QLocalServer(parent), accepted_(std::move(accepted)) {}

  protected:
    void incomingConnection(quintptr descriptor) override { accepted_(static_cast<int>(descriptor)); }

  private:
    std::function<void(int)> accepted_;
};

// The user id of the process at the other end of a connected local socket, or -1.
long long receiverPeerUid(int descriptor) {
    struct ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return -1;
    return credentials.uid;
}

std::uint32_t receiverMessageLength(const QByteArray& header) {
    std::array<char, kCommandMessageLengthBytes> bytes{};
    std::copy_n(header.constData(), bytes.size(), bytes.begin());
    return commandMessageLength(bytes);
}

}  // namespace

struct MessengerReceiver::State {
    MessengerReceiver* owner = nullptr;
    CommandContext context;
    QLocalServer* server = nullptr;           // child of owner once listening
    QSet<QLocalSocket*> reading;              // children of owner, at most kReceiverMaxReadConnections
    std::deque<int> waitingConnections;       // accepted descriptors not read yet, oldest first
    QList<std::pair<QString, QString>> held;  // messages taken before dispatch, in order
    bool dispatching = false;

    void accepted(int descriptor);
    void startReading(int descriptor);
    void read(QLocalSocket* socket);
    void peerClosed(QLocalSocket* socket);
    void finish(QLocalSocket* socket, bool taken);
    bool take(const QByteArray& payload);
    void dispatch(const QString& command, const QString& argument);
};

void MessengerReceiver::State::accepted(int descriptor) {
    const long long uid = receiverPeerUid(descriptor);
    if (uid != static_cast<long long>(::geteuid())) {
        logWarning(LogCategory::Gui) << "MessengerReceiver: closed a connection of user " << uid << " unread";
        ::close(descriptor);
        return;
    }
    if (reading.size() < kReceiverMaxReadConnections) {
        startReading(descriptor);
    } else if (waitingConnections.size() < kReceiverMaxWaitingConnections) {
        waitingConnections.push_back(descriptor);
    } else {
        logWarning(LogCategory::Gui) << "MessengerReceiver: too many connections at once; closed one unread";
        ::close(descriptor);
    }
}

void MessengerReceiver::State::startReading(int descriptor) {
    auto* socket = new QLocalSocket(owner);
    socket->setReadBufferSize(static_cast<qint64>(kCommandMessageLengthBytes + kCommandMessageMaxBytes));
    if (!socket->setSocketDescriptor(descriptor)) {
        logWarning(LogCategory::Gui) << "MessengerReceiver: cannot read a connection: "
                                     << socket->errorString().toStdString();
        ::close(descriptor);
        delete socket;
        return;
    }
    reading.insert(socket);
    QObject::connect(socket, &QLocalSocket::readyRead, owner, [this, socket] { read(socket); });
    QObject::connect(socket, &QLocalSocket::disconnected, owner, [this, socket] { peerClosed(socket); });
    QTimer::singleShot(kReceiverSilentPeerLimitMs, Qt::PreciseTimer, socket, [this, socket] {
        if (!reading.contains(socket)) return;
        logWarning(LogCategory::Gui) << "MessengerReceiver: a peer sent no whole message within "
                                     << kReceiverSilentPeerLimitMs / 1000 << " s; closed";
        finish(socket, false);
    });
}

void MessengerReceiver::State::read(QLocalSocket* socket) {
    if (!reading.contains(socket) ||
        socket->bytesAvailable() < static_cast<qint64>(kCommandMessageLengthBytes))
        return;
    const std::uint32_t length = receiverMessageLength(socket->peek(kCommandMessageLengthBytes));
    if (length > kCommandMessageMaxBytes) {
        logWarning(LogCategory::Gui) << "MessengerReceiver: dropped a message of " << length
                                     << " bytes, more than " << kCommandMessageMaxBytes;
        finish(socket, false);
        return;
    }
    if (socket->bytesAvailable() < static_cast<qint64>(kCommandMessageLengthBytes + length)) return;
    socket->skip(kCommandMessageLengthBytes);
    const QByteArray payload = socket->read(length);
    if (payload.contains('\0')) {
        logWarning(LogCategory::Gui) << "MessengerReceiver: dropped a message that holds a zero byte";
        finish(socket, false);
        return;
    }
    finish(socket, take(payload));
}

void MessengerReceiver::State::peerClosed(QLocalSocket* socket) {
    read(socket);  // a message may have come whole with the end of the connection
    if (!reading.contains(socket)) return;
    if (socket->bytesAvailable() > 0)
        logWarning(LogCategory::Gui)
            << "MessengerReceiver: a peer closed before its message was whole; dropped";
    finish(socket, false);
}

void MessengerReceiver::State::finish(QLocalSocket* socket, bool taken) {
    if (!reading.remove(socket)) return;
    socket->disconnect(owner);
    if (taken && socket->state() == QLocalSocket::ConnectedState) {
        socket->write(&kCommandMessageTaken, 1);
        socket->flush();
    }
    socket->abort();
    socket->deleteLater();
    while (reading.size() < kReceiverMaxReadConnections && !waitingConnections.empty()) {
        const int next = waitingConnections.front();
        waitingConnections.pop_front();
        startReading(next);
    }
}

bool MessengerReceiver::State::take(const QByteArray& payload) {
    const QStringList parts = QString::fromUtf8(payload).split(u'\t', Qt::KeepEmptyParts);
    if (parts.size() < 2) return false;
    const QString& command = parts[0];
    const QString& argument = parts[1];
    // The argument may be a share link, whose secret stays out of the log; the command's own log
    // line names what it works on.
    logInfo(LogCategory::Gui) << "MessengerReceiver::newMessengerConnection " << command.toStdString() << " ("
                              << argument.size() << " characters)";
    // Showing a window needs no login: before it, the account window comes forward.
    if (dispatching || command.compare(u"-openWindow", Qt::CaseInsensitive) == 0) {
        dispatch(command, argument);
        return true;
    }
    if (held.size() >= kReceiverMaxWaitingMessages) {
        logWarning(LogCategory::Gui) << "MessengerReceiver: " << kReceiverMaxWaitingMessages
                                     << " commands already wait for the login; dropped "
                                     << command.toStdString();
        return false;
    }
    held.append({command, argument});
    return true;
}

void MessengerReceiver::State::dispatch(const QString& command, const QString& argument) {
    if (command.compare(u"-externalDrive", Qt::CaseInsensitive) == 0) {
        if (context.core != nullptr)
            QCoreApplication::postEvent(context.core, new ExternalDriveDetectedEvent(argument));
        return;
    }
    startBackgroundCommand(context, command, {argument});
}

MessengerReceiver::MessengerReceiver(CommandContext context, QObject* parent)
    : QObject(parent), state_(std::make_unique<State>()) {
    state_->owner = this;
    state_->context = std::move(context);
    if (state_->context.socketPath.isEmpty())
        state_->context.socketPath = QString::fromStdString(commandSocketPath());
}

MessengerReceiver::~MessengerReceiver() {
    for (QLocalSocket* socket : std::as_const(state_->reading)) {
        socket->disconnect(this);
        delete socket;
    }
    for (const int descriptor : state_->waitingConnections) ::close(descriptor);
    delete state_->server;  // closes the server and removes its socket file
}

MessengerReceiver::ConnectResult MessengerReceiver::connectSocket(QString* problem) {
    const auto fail = [problem](const QString& text) {
        logError(LogCategory::Gui) << "MessengerReceiver::connectSocket: " << text.toStdString();
        if (problem != nullptr) *problem = text;
        return ConnectResult::Failed;
    };
    if (state_->server != nullptr) return ConnectResult::Listening;
    const QString& path = state_->context.socketPath;
    logInfo(LogCategory::Gui) << "MessengerReceiver::connectSocket " << path.toStdString();
    if (path.isEmpty()) return fail(QStringLiteral("no folder for the command socket (no HOME)"));
    std::string folderProblem;
    if (!prepareCommandSocketFolder(path.toStdString(), &folderProblem))
        return fail(QString::fromStdString(folderProblem));

    // Probe and listen under one lock, so that of the user's starts racing here one listens and
    // the others find it live.
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.tryLock(kReceiverLockWaitMs))
        return fail(QStringLiteral("cannot lock %1 (error %2)").arg(lock.fileName()).arg(lock.error()));

    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(kReceiverProbeTimeoutMs)) {
        probe.abort();
        return ConnectResult::InstanceRunning;
    }
    switch (probe.error()) {
        case QLocalSocket::ServerNotFoundError:
        case QLocalSocket::ConnectionRefusedError:
            break;  // nobody listens: a socket file left behind is replaced
        case QLocalSocket::SocketTimeoutError:
            return ConnectResult::InstanceRunning;  // live, with every place of its queue taken
        default:
            return fail(QStringLiteral("cannot probe %1: %2").arg(path, probe.errorString()));
    }
    QLocalServer::removeServer(path);

    auto* server =
        new CommandServer([state = state_.get()](int descriptor) { state->accepted(descriptor); }, this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        const QString reason = server->errorString();
        delete server;
        return fail(QStringLiteral("cannot listen at %1: %2").arg(path, reason));
    }
    state_->server = server;
    return ConnectResult::Listening;
}

void MessengerReceiver::startDispatch() {
    if (state_->dispatching) return;
    state_->dispatching = true;
    const auto held = std::exchange(state_->held, {});
    for (const auto& [command, argument] : held) state_->dispatch(command, argument);
}

QString MessengerReceiver::socketPath() const {
    return state_->context.socketPath;
}

}  // namespace nimbora
