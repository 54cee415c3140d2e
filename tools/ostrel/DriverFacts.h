// What the driver tool reads about the system's FUSE support, in one record. Reading fills it
// (FactReader.h); every decision is taken from it alone (Requirements.h), so tests can state the
// facts directly. Paths are relative to the root the facts were read under.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbora::ostrel {

// One look at a path, without following a symbolic link at its end (unless said otherwise).
struct FileFacts {
    enum class Kind { kMissing, kUnreadable, kRegular, kDirectory, kCharacterDevice, kSymbolicLink, kOther };
    Kind kind = Kind::kMissing;
    int error = 0;    // kUnreadable: the errno of the look
    mode_t mode = 0;  // permission bits with set-user-id, set-group-id and sticky (07777)
    uid_t owner = 0;
    unsigned deviceMajor = 0;  // kCharacterDevice
    unsigned deviceMinor = 0;
    // Which file it was: a fix acts only on this same file.
    dev_t device = 0;
    ino_t inode = 0;
};

// A list file of the kernel or of its modules, and whether it names FUSE.
struct ListFacts {
    bool read = false;
    int error = 0;  // when not read: the errno (ENOENT: missing, EFBIG: too large)
    bool namesFuse = false;
};

struct KernelFacts {
    ListFacts filesystems;  // proc/filesystems lists "fuse": the kernel has FUSE loaded or built in
    // The running kernel's release from proc/sys/kernel/osrelease, empty when that cannot be read
    // (releaseError: its errno) or is no plain folder name (releaseError 0).
    std::string release;
    int releaseError = 0;
    FileFacts moduleFolder;    // lib/modules/<release>, followed
    ListFacts builtInModules;  // lib/modules/<release>/modules.builtin lists fuse
    ListFacts moduleList;      // lib/modules/<release>/modules.dep lists fuse: it can be loaded
};

// One place where fusermount3 may lie, in the order a search of the usual PATH finds them.
struct MounterFacts {
    std::string path;  // "usr/bin/fusermount3" or "bin/fusermount3"
    FileFacts file;
};

// libfuse3.so.3 in one lib*/<multiarch> folder.
struct LibraryFacts {
    std::string path;      // e.g. "lib/x86_64-linux-gnu/libfuse3.so.3"
    FileFacts link;        // the name itself
    std::string linkText;  // the link's text when it is a symbolic link
    FileFacts target;      // where it leads, followed
};

struct DriverFacts {
    KernelFacts kernel;
    FileFacts device;  // dev/fuse
    std::vector<MounterFacts> mounters;
    std::vector<LibraryFacts> libraries;  // one per lib* folder of the root, in name order
    // etc/fuse.conf's "mount_max = N", which limits each user's FUSE mounts; nullopt when unset.
    std::optional<unsigned long> mountMax;
};

}  // namespace nimbora::ostrel
