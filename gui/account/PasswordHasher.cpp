#include "gui/account/PasswordHasher.h"

#include <QMetaObject>

#include "gui/bridge/CoreApi.h"

namespace nimbora {

PasswordHasher::PasswordHasher(CoreApi& core, QObject* parent)
    : QObject(parent), core_(core), worker_([this] { run(); }) {}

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
        requests_.push_back({ticket, password, email});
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
        const QString result = core_.hashPassword(request.password, request.email);
        // Posted to this object, so that it arrives on the owner's thread. The destructor joins
        // this thread before QObject's, which drops an answer still waiting in the queue.
        QMetaObject::invokeMethod(
            this, [this, ticket = request.ticket, result] { emit hashed(ticket, result); },
            Qt::QueuedConnection);
    }
}

}  // namespace nimbora
