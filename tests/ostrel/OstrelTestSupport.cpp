/*
 * Describes a system on which the FUSE driver is in order, once as facts in memory and once as
 * files below a root folder, so a test can start from either and spoil one detail. Both use the
 * same kernel release, a setuid fusermount3 and a linked libfuse3, and should be changed together.
 * The file layout has an empty dev folder; a test that needs the device node adds it with
 * makeCharacterDevice.
 */
#include "tests/ostrel/OstrelTestSupport.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "tests/support/core/TempDir.h"
#include "tools/ostrel/Requirements.h"

namespace nimbora::test {

using ostrel::FileFacts;

ostrel::DriverFacts healthyFacts(const std::string& libfuse) {
    ostrel::DriverFacts facts;
    facts.kernel.filesystems = {true, 0, true};
    facts.kernel.release = "6.1.0-test";
    facts.kernel.moduleFolder.kind = FileFacts::Kind::kDirectory;
    facts.kernel.builtInModules = {true, 0, false};
    facts.kernel.moduleList = {true, 0, true};
    facts.device.kind = FileFacts::Kind::kCharacterDevice;
    facts.device.deviceMajor = ostrel::kFuseDeviceMajor;
    facts.device.deviceMinor = ostrel::kFuseDeviceMinor;
    facts.device.mode = 0666;
    facts.device.inode = 11;
    FileFacts mounter;
    mounter.kind = FileFacts::Kind::kRegular;
    mounter.mode = 04755;
    mounter.inode = 12;
    // Both paths carry inode 12, as they do where bin is a link to usr/bin: one program seen
    // twice, not two.
    facts.mounters = {{"usr/bin/fusermount3", mounter}, {"bin/fusermount3", mounter}};
    ostrel::LibraryFacts library;
    library.path = "lib/x86_64-linux-gnu/libfuse3.so.3";
    library.link.kind = FileFacts::Kind::kSymbolicLink;
    // Drops the leading "3.", so "3.14.0" gives "libfuse3.so.3.14.0". A text shorter than two
    // characters makes substr throw.
    library.linkText = "libfuse3.so.3." + libfuse.substr(2);
    library.target.kind = FileFacts::Kind::kRegular;
    facts.libraries = {library};
    return facts;
}

void layOutHealthyRoot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    writeFile(root / "proc/filesystems", "nodev\tsysfs\nnodev\tfusectl\n\text4\nnodev\tfuse\n\tfuseblk\n");
    writeFile(root / "proc/sys/kernel/osrelease", "6.1.0-test\n");
    // A merged system: lib is a link to usr/lib.
    fs::create_symlink("usr/lib", root / "lib");
    writeFile(root / "usr/lib/modules/6.1.0-test/modules.dep",
              "kernel/fs/cuse.ko.xz: kernel/fs/fuse/fuse.ko.xz\nkernel/fs/fuse/fuse.ko.xz:\n");
    writeFile(root / "usr/lib/modules/6.1.0-test/modules.builtin", "kernel/fs/ext4/ext4.ko\n");
    fs::create_directories(root / "dev");
    writeFile(root / "usr/bin/fusermount3", "#!/bin/true\n");
    fs::permissions(root / "usr/bin/fusermount3", fs::perms(04755));
    // Split so that the E is not read as another digit of the hex escape.
    writeFile(root / "usr/lib/x86_64-linux-gnu/libfuse3.so.3.14.0",
              "\x7f"
              "ELF");
    fs::create_symlink("libfuse3.so.3.14.0", root / "usr/lib/x86_64-linux-gnu/libfuse3.so.3");
    // Both options are commented out, so the file exists but sets nothing.
    writeFile(root / "etc/fuse.conf", "# mount_max = 1\n#user_allow_other\n");
}

bool makeCharacterDevice(const std::filesystem::path& path, unsigned major, unsigned minor, unsigned mode) {
    // Creating a device node normally needs privileges, so callers must expect false.
    if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(major, minor)) != 0) return false;
    // mknod's mode is narrowed by the umask; chmod sets it exactly.
    return ::chmod(path.c_str(), mode) == 0;
}

}  // namespace nimbora::test
