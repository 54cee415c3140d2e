#include "core/session/SessionState.h"

#include <utility>

namespace nimbora {
namespace {

// Both never destroyed: detached threads may still connect while the process exits.
std::string& sessionIdSlot() {
    static auto* const id = new std::string();  // guarded by loginMutex()
    return *id;
}

}  // namespace

std::recursive_mutex& loginMutex() {
    static auto* const mutex = new std::recursive_mutex();
    return *mutex;
}

std::string sessionId() {
    std::lock_guard lock(loginMutex());
    return sessionIdSlot();
}

void setSessionId(std::string id) {
    std::lock_guard lock(loginMutex());
    sessionIdSlot() = std::move(id);
}

}  // namespace nimbora
