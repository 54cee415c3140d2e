// A ShellNotifications that records its calls, installed for the life of the object.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/shell/ShellNotifications.h"

namespace nimbora::test {

class CountingShellNotifications final : public platform::ShellNotifications {
  public:
    bool refreshWindows(const std::filesystem::path& folder) override {
        std::lock_guard lock(mutex_);
        refreshed_.push_back(folder);
        return windowListAvailable_;
    }
    void associationsChanged() override {
        std::lock_guard lock(mutex_);
        ++associationChanges_;
    }

    // What refreshWindows answers (true unless set otherwise).
    void setWindowListAvailable(bool available) {
        std::lock_guard lock(mutex_);
        windowListAvailable_ = available;
    }
    std::vector<std::filesystem::path> refreshed() const {
        std::lock_guard lock(mutex_);
        return refreshed_;
    }
    int associationChanges() const {
        std::lock_guard lock(mutex_);
        return associationChanges_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> refreshed_;  // guarded by mutex_, in call order
    int associationChanges_ = 0;                    // guarded by mutex_
    bool windowListAvailable_ = true;               // guarded by mutex_
};

// Installs a CountingShellNotifications for the process while in scope.
class ScopedCountingShellNotifications {
  public:
    ScopedCountingShellNotifications() : counter_(std::make_shared<CountingShellNotifications>()) {
        platform::setShellNotifications(counter_);
    }
    ~ScopedCountingShellNotifications() { platform::setShellNotifications(nullptr); }

    ScopedCountingShellNotifications(const ScopedCountingShellNotifications&) = delete;
    ScopedCountingShellNotifications& operator=(const ScopedCountingShellNotifications&) = delete;

    CountingShellNotifications& operator*() const { return *counter_; }
    CountingShellNotifications* operator->() const { return counter_.get(); }

  private:
    std::shared_ptr<CountingShellNotifications> counter_;
};

}  // namespace nimbora::test
