/*
 * Keeps one process-wide implementation behind a mutex, with a fallback that does nothing. Callers
 * get a shared_ptr of their own, so an implementation replaced meanwhile lives on until they let
 * it go.
 */
#include "platform/shell/ShellNotifications.h"

#include <mutex>

namespace nimbora::platform {
namespace {

class NoShellNotifications final : public ShellNotifications {
  public:
    bool refreshWindows(const std::filesystem::path&) override { return true; }  // no windows to refresh
    void associationsChanged() override {}
};

struct Installed {
    std::mutex mutex;
    std::shared_ptr<ShellNotifications> notifications;  // guarded by mutex; null: the default
};

Installed& installed() {
    static Installed instance;
    return instance;
}

}  // namespace

std::shared_ptr<ShellNotifications> shellNotifications() {
    static const std::shared_ptr<ShellNotifications> fallback = std::make_shared<NoShellNotifications>();
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    return state.notifications ? state.notifications : fallback;
}

void setShellNotifications(std::shared_ptr<ShellNotifications> notifications) {
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    // The previous implementation may be destroyed here with the lock held, so its destructor must
    // not call back into these functions.
    state.notifications = std::move(notifications);
}

}  // namespace nimbora::platform
