// The sending end of the local command channel: one command and its argument to the running
// instance's socket (platform/shell/CommandSocket.h), one message per connection. Built on the
// thread that sends, for one or a few sends.
#pragma once

#include <QObject>
#include <QString>

namespace nimbora {

class Messenger : public QObject {
    Q_OBJECT

  public:
    // `socketPath` empty: commandSocketPath().
    explicit Messenger(QString socketPath = QString(), QObject* parent = nullptr);
    ~Messenger() override;

    // Sends "<command>\t<argument>" as UTF-8 (framed as platform/shell/CommandSocket.h says) and
    // waits for the receiver's one-byte receipt. True once the receiver has taken the message;
    // false (logged) when nobody listens, the message is longer than 64 KiB or holds a zero byte,
    // the receiver dropped it, or no receipt came within 5 s. Blocks the calling thread, so never
    // call it on the thread of this process's own MessengerReceiver.
    bool send(const QString& command, const QString& argument);

  private:
    QString socketPath_;
};

}  // namespace nimbora
