// Notifications to the desktop's file manager. There is no shell to notify here: the default
// does nothing and reports success. One implementation is installed for the whole process;
// tests install one that records the calls.
#pragma once

#include <filesystem>
#include <memory>

namespace nimbora::platform {

class ShellNotifications {
  public:
    virtual ~ShellNotifications() = default;

    // Asks the open file-manager windows that show exactly `folder` to refresh. False when the
    // list of open windows could not be had.
    virtual bool refreshWindows(const std::filesystem::path& folder) = 0;

    // Tells the file manager that file associations changed and broadcasts a settings change.
    virtual void associationsChanged() = 0;
};

// The installed implementation; never null. Safe on any thread.
std::shared_ptr<ShellNotifications> shellNotifications();

// Installs `notifications` for the whole process; null restores the default.
void setShellNotifications(std::shared_ptr<ShellNotifications> notifications);

}  // namespace nimbora::platform
