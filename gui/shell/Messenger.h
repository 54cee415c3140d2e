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

    // Sends "<command>\t<argument>" as UTF-8. True once the receiver has taken the whole message;
    // false (logged) when nobody listens, the message is too long or holds a zero byte, or the
    // receiver did not take it within a few seconds.
    bool send(const QString& command, const QString& argument);

  private:
    QString socketPath_;
};

}  // namespace nimbora
