// The receiving end of the local command channel: a per-user local socket that is at once the
// single-instance marker of the running program and the door for commands of the user's other
// processes (the file-manager extension, a second start, the program's own "This" commands).
//
// Each connection carries one message, "<command>\t<argument>" in UTF-8 (further tab-separated
// parts dropped, a message without a tab dropped). "-externalDrive" (any case) is posted to the
// core object as an ExternalDriveDetectedEvent; every other command starts a background command.
// Until startDispatch() messages wait, in order, at most 64; startDispatch() runs them and every
// later one. "-openWindow" (any case), which needs no login, never waits. A peer of another user is closed
// unread; a silent, oversized or zero-holding message is dropped and logged. A taken message (carried out or
// waiting) is answered with the receipt Messenger::send waits for; a dropped one is not. At most 64
// connections are read at once (each holds at most one message); further ones wait unread, up to a few
// hundred, and beyond that are closed. A connection has 5 s to bring its whole message. Lives on the GUI
// thread; the socket file is removed when the receiver goes.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "gui/shell/BackgroundCommands.h"

namespace nimbora {

class MessengerReceiver : public QObject {
    Q_OBJECT

  public:
    enum class ConnectResult {
        Listening,        // this process now holds the channel
        InstanceRunning,  // a live instance of this user holds it
        Failed,           // the socket's folder is unusable (another user's, unsafe) or listening failed
    };

    // `context.socketPath` empty: commandSocketPath().
    explicit MessengerReceiver(CommandContext context, QObject* parent = nullptr);
    ~MessengerReceiver() override;

    // Probes for a live instance and, if there is none, listens: atomically across processes of
    // the user (the lock file "<socket>.lock" beside the socket), replacing a dead instance's
    // socket. Listening at once when already listening. `problem` names the cause of Failed
    // (also logged).
    ConnectResult connectSocket(QString* problem = nullptr);

    // From now on messages are carried out: first those that waited, in order.
    void startDispatch();

    QString socketPath() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace nimbora
