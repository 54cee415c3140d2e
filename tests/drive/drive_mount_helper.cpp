// Mounts one empty folder in a process of its own, driven over standard input, for the tests of
// a killed process and of the core's shutdown:
//
//   drive_mount_helper <mount point>
//
// Prints "mounted <path>" once the drive is mounted there and the mount thread has posted the
// folder list (after its own writes through the mount, so a kill then never meets one in flight),
// or "failed <code>" when the mount ended first. Then reads commands, one a line:
//   unmount    a plain unmount; prints "unmounted <code>" and, once the mount ended, "ended"
//   shutdown   the core's shutdown; prints "ended" once the mount ended
// The block stores live in NIMBORA_TEST_STORES_FOLDER, the account data in APPDATA, both given by
// the test.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "core/drive/DriveMount.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ProcessStores.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/support/drive/DriveTestSupport.h"
#include "tests/support/stores/CoreMessageRecorder.h"
#include "tests/support/stores/StoreTestSupport.h"

int main(int argc, char** argv) {
    using namespace nimbora;
    if (argc != 2) {
        std::cerr << "usage: drive_mount_helper <mount point>\n";
        return 2;
    }
    test::ProcessStoresEnvironment stores(createProcessStores);
    stores.SetUp();
    drive::installDriveHooks();

    test::CoreMessageRecorder messages;
    auto folder = std::make_shared<VirtualFilesystem>();
    test::DriveMount mount(folder, argv[1]);
    const bool listed = test::waitUntil(
        [&] { return messages.count(CoreMessage::FilesystemListChanged) > 0 || mount.ended(); },
        std::chrono::seconds(60));
    if (!listed || !mount.waitMounted()) {
        mount.waitEnded();
        std::cout << "failed " << mount.result() << std::endl;
        return 1;
    }
    std::cout << "mounted " << mount.path().string() << std::endl;

    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "unmount") {
            std::cout << "unmounted " << drive::unmountVirtualDrive(folder->mountPoint(), false) << std::endl;
        } else if (command == "shutdown") {
            SafeSingleton<GlobalShutdownRegistry>::instance()->shutdownAll();
        } else {
            continue;
        }
        if (mount.waitEnded()) {
            std::cout << "ended" << std::endl;
            return 0;
        }
    }
    return 0;
}
