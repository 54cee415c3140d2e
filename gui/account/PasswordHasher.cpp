#include "gui/account/PasswordHasher.h"

#include "gui/bridge/CoreApi.h"

namespace nimbora {

PasswordHasher::PasswordHasher(CoreApi& core, QObject* parent) : QObject(parent), core_(core) {
    // Queued, so that every answer reaches the owner's thread through Qt's event queue. The
    // destructor joins the worker before QObject's destructor, which drops an answer still queued.
    connect(this, &PasswordHasher::answered, this, &PasswordHasher::hashed, Qt::QueuedConnection);
    worker_ = std::thread([this] { run(); });
}

PasswordHasher::~PasswordHasher() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        requests_.clear();
    }
    wake_.notify_one();
    worker_.join();
}

PasswordHasher::Ticket PasswordHasher::hash(const QString& password, const QString& email) {
    Ticket ticket = 0;
    {
        const std::lock_guard lock(mutex_);
        ticket = ++lastTicket_;
        // Copies of their own: a caller's text may share its data with a widget's, which the GUI
        // thread releases while the worker still holds the request.
        requests_.push_back({ticket, QString(password.constData(), password.size()),
                             QString(email.constData(), email.size())});
    }
    wake_.notify_one();
    return ticket;
}

void PasswordHasher::run() {
    for (;;) {
        Request request;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
            if (stopping_) {
                return;
            }
            request = std::move(requests_.front());
            requests_.pop_front();
        }
        emit answered(request.ticket, core_.hashPassword(request.password, request.email));
    }
}

}  // namespace nimbora
