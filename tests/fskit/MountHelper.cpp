// A program the kit's tests run in a process of its own:
//   hold <folder>          mounts a memory drive, prints "mounted" and serves
//                          until its standard input ends (or it is killed);
//   unprivileged <folder>  run as a user other than root: mounts, checks that
//                          a plain unmount is refused while a file is open and
//                          that a forced unmount is not; exit status 0 when all held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "platform/fskit/ECBFSError.h"
#include "tests/fskit/MemoryDrive.h"
#include "tests/support/fuse/FuseTestSupport.h"

namespace {

using nimbora::fskit::ECBFSError;
using nimbora::test::MemoryDrive;

int fail(const std::string& why) {
    std::cout << "FAILED: " << why << std::endl;
    return 1;
}

int hold(const std::string& folder) {
    MemoryDrive drive;
    drive.mountAt(folder);
    std::cout << "mounted" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    drive.deleteStorage(true);
    return 0;
}

int unprivileged(const std::string& folder) {
    if (geteuid() == 0) return fail("running as root");
    MemoryDrive drive;
    drive.addFile(L"/held", "held");
    try {
        drive.mountAt(folder);
    } catch (const ECBFSError& error) {
        return fail(std::string("mount: ") + error.what());
    }
    std::cout << "mounted as uid " << geteuid() << std::endl;
    const std::string held = folder + "/held";
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open a file on the mount");
    try {
        drive.unmountMedia(false);
        return fail("the plain unmount succeeded while a file was open");
    } catch (const ECBFSError& error) {
        if (error.code() != 32)
            return fail(std::string("the plain unmount failed otherwise: ") + error.what());
    }
    std::cout << "plain unmount refused with 32" << std::endl;
    struct stat status {};
    if (::stat(held.c_str(), &status) != 0 || !nimbora::test::isMountPoint(folder)) {
        return fail("the mount stopped working after the refused unmount");
    }
    try {
        drive.unmountMedia(true);
    } catch (const ECBFSError& error) {
        return fail(std::string("forced unmount: ") + error.what());
    }
    ::close(fd);
    if (nimbora::test::isMountPoint(folder)) return fail("still mounted after the forced unmount");
    if (drive.count("OnUnmount") != 1) return fail("no \"OnUnmount\" after the forced unmount");
    std::cout << "forced unmount done" << std::endl;
    drive.deleteStorage(false);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " hold|unprivileged <folder>" << std::endl;
        return 2;
    }
    const std::string mode = argv[1];
    try {
        if (mode == "hold") return hold(argv[2]);
        if (mode == "unprivileged") return unprivileged(argv[2]);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    std::cerr << "unknown mode " << mode << std::endl;
    return 2;
}
