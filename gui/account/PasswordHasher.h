// The account windows' one worker for password hashes. CoreApi::hashPassword may ask the service
// and computes a slow hash, so it never runs on the GUI thread: callers queue a request and get
// its answer as a signal on the thread that owns this object. The login page, the conversions of
// older stored logins and the social-login poller share one worker; each keeps the ticket of its
// own request and ignores the others' answers.
//
// Neither passwords nor hashes are logged.
#pragma once

#include <QObject>
#include <QString>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace nimbora {

class CoreApi;

class PasswordHasher : public QObject {
    Q_OBJECT

  public:
    using Ticket = quint64;

    // `core` outlives this object.
    explicit PasswordHasher(CoreApi& core, QObject* parent = nullptr);
    // Drops the requests not yet started and waits for the one in progress; no answer follows.
    ~PasswordHasher() override;

    PasswordHasher(const PasswordHasher&) = delete;
    PasswordHasher& operator=(const PasswordHasher&) = delete;

    // Queues the hash of `password` for `email`. The answer comes as `hashed` with the returned
    // ticket; requests are answered in the order they were made.
    Ticket hash(const QString& password, const QString& email);

  signals:
    // The answer to request `ticket`: the hash, or an empty text when the core gave none.
    void hashed(quint64 ticket, const QString& hash);
    // Emitted on the worker with each answer; queued to `hashed` on the owner's thread.
    void answered(quint64 ticket, const QString& hash);

  private:
    struct Request {
        Ticket ticket;
        QString password;
        QString email;
    };

    void run();

    CoreApi& core_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request> requests_;  // guarded by mutex_
    bool stopping_ = false;         // guarded by mutex_
    Ticket lastTicket_ = 0;         // guarded by mutex_
    std::thread worker_;            // started when the rest exists
};

}  // namespace nimbora
