// The decisions of the driver tool, taken from a DriverFacts record alone: whether each of the
// four requirements of the kit holds (the kernel's FUSE support, the device, the set-user-id
// mounter for desktop users, libfuse), what fixes an unmet one, and what the tool itself may fix
// when it runs as root.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/ostrel/CVersionInfo.h"
#include "tools/ostrel/DriverFacts.h"

namespace nimbora::ostrel {

// FUSE's character device.
inline constexpr unsigned kFuseDeviceMajor = 10;
inline constexpr unsigned kFuseDeviceMinor = 229;
// The mode a missing device is created with and an existing one is opened to: the kit mounts for
// a desktop user through fusermount3, which opens the device as that user.
inline constexpr mode_t kFuseDeviceMode = 0666;
inline constexpr mode_t kMounterMode = 04755;
// The program mounts at most this many drives at a time.
inline constexpr unsigned long kMostDrives = 16;

// A change the tool makes as root to meet a requirement.
struct Fix {
    enum class Kind { kLoadModule, kCreateDevice, kSetMode };
    Kind kind = Kind::kLoadModule;
    std::vector<std::string> arguments;  // kLoadModule: the program and its arguments
    std::string path;                    // kCreateDevice, kSetMode: relative to the root
    mode_t mode = 0;                     // kCreateDevice, kSetMode
    FileFacts checked;                   // kSetMode: the file that was checked; only it is changed
    std::string command;                 // the change as the shell command a user would type
};

struct Finding {
    std::string requirement;  // "kernel", "device", "mounter" or "library"
    bool met = false;
    std::string problem;     // unmet: what is wrong
    std::string remedy;      // unmet: what mends it
    std::optional<Fix> fix;  // unmet: what the tool itself does about it as root
    // "<requirement>: <problem>; fix: <remedy>"
    std::string line() const;
};

struct Assessment {
    std::vector<Finding> findings;               // kernel, device, mounter, library
    std::optional<CVersionInfo> libraryVersion;  // libfuse's X.Y.Z as X.Y.Z.0, when the link names it
    std::string libraryPath;                     // the libfuse3.so.3 that was taken, relative
    // Only the kernel's support is missing, and the running kernel has no module folder: its
    // modules were replaced by a newer kernel's, which a restart brings up.
    bool onlyRestartHelps = false;
    // A warning about fuse.conf's mount limit, when it is below the drives the program may mount.
    std::optional<std::string> mountLimitWarning;

    bool installed() const;
};

Assessment assess(const DriverFacts& facts);

// The error line for a libfuse older than `least`.
std::string libraryTooOldLine(const Assessment& assessment, const CVersionInfo& least);

}  // namespace nimbora::ostrel
