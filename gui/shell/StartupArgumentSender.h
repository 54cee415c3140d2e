// Hands the paths and links the program was started with to its own command channel as
// "-cloudify" commands, once the user has logged in: the channel carries them out like those of a
// second start. A thread of its own, since the channel's receiver runs on the GUI thread and a
// send waits for the receiver's receipt.
#pragma once

#include <QString>
#include <QStringList>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nimbora {

class StartupArgumentSender {
  public:
    // `socketPath`: the channel's socket (MessengerReceiver::socketPath). Starts the thread, which
    // waits for loggedIn or stop.
    StartupArgumentSender(QStringList arguments, QString socketPath);
    // stop() and join().
    ~StartupArgumentSender();

    StartupArgumentSender(const StartupArgumentSender&) = delete;
    StartupArgumentSender& operator=(const StartupArgumentSender&) = delete;

    // The user is logged in: the arguments are sent (once; later calls do nothing).
    void loggedIn();
    // The program quits: nothing more is sent; the thread ends after the send under way.
    void stop();
    // Waits for the thread's end.
    void join();

  private:
    void run();

    const QStringList arguments_;
    const QString socketPath_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool loggedIn_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: started once the rest is in place
};

}  // namespace nimbora
