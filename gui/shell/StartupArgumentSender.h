// Hands the paths and links the program was started with to its own command channel as
// "-cloudify" commands, once the user has logged in: the channel carries them out like those of a
// second start. A thread of its own, since the channel's receiver runs on the GUI thread.
#pragma once

#include <QString>
#include <QStringList>
#include <QThread>
#include <condition_variable>
#include <mutex>

namespace nimbora {

class StartupArgumentSender : public QThread {
    Q_OBJECT

  public:
    // `socketPath`: the channel's socket (MessengerReceiver::socketPath).
    StartupArgumentSender(QStringList arguments, QString socketPath, QObject* parent = nullptr);
    // Stops and waits for the thread.
    ~StartupArgumentSender() override;

    // The user is logged in: the arguments are sent (once; later calls do nothing).
    void loggedIn();
    // The program quits: nothing more is sent; the thread ends after the send under way.
    void stop();

  protected:
    void run() override;

  private:
    const QStringList arguments_;
    const QString socketPath_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool loggedIn_ = false;
    bool stopping_ = false;
};

}  // namespace nimbora
