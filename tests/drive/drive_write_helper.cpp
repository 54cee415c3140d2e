// Mounts a folder of the drive tests' account in a process of its own, for the test of a killed
// program: the test's local service (reached through the environment the test passes on) signs
// in the account "drive@example.com", and
//
//   drive_write_helper <mount point> new      mounts a new, empty folder, its folder log written
//   drive_write_helper <mount point> <uuid>   mounts the folder of that uuid from its folder log
//
// Prints "mounted <uuid>" once the drive is mounted, or "failed" when it could not be. Then reads
// commands, one a line: "fold" writes the folder log from the tree, emptying the change journal,
// and prints "folded" (or "failed"); "unmount" unmounts plainly and prints "unmounted <code>",
// then "ended" once the mount ended. The block stores live in NIMBORA_TEST_STORES_FOLDER, the account data in
// APPDATA, both given by the test.
#include <iostream>
#include <memory>
#include <string>

#include "core/drive/DriveMount.h"
#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/ConfigStore.h"
#include "core/session/ProcessStores.h"
#include "core/session/SessionState.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/drive/DriveTestSupport.h"
#include "tests/support/stores/StoreTestSupport.h"

int main(int argc, char** argv) {
    using namespace nimbora;
    if (argc != 3) {
        std::cerr << "usage: drive_write_helper <mount point> new|<uuid>\n";
        return 2;
    }
    test::ProcessStoresEnvironment stores(createProcessStores);
    stores.SetUp();
    drive::installDriveHooks();
    resetNetworkingForTesting();
    setSessionId("");
    if (SafeSingleton<ConfigStore>::instance()->signIn("drive@example.com", "drive password hash", "") !=
        kSignedIn) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    loginStateRegistration()->get()->setLoggedIn();
    test::startTransferWorkers();
    // However main returns, after the drive below is gone: the workers end before the statics.
    struct StopWorkers {
        ~StopWorkers() { test::stopTransferWorkers(); }
    } stopWorkers;

    auto folder = std::make_shared<VirtualFilesystem>();
    const std::string which = argv[2];
    if (which == "new") {
        folder->uuidSync().adoptChildren(folder->folderUuid(), *folder);
        folder->saveLocalManifest({});
        FilesystemInfo record = newFilesystemInfo();
        record.uuid = folder->folderUuid();
        record.description = "Killed";
        record.mountPoint = argv[1];
        record.active = true;
        SafeSingleton<ConfigStore>::instance()->addFilesystem(record, false);
    } else if (!folder->loadLocalManifest(which)) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    SafeSingleton<ConfigStore>::instance()->addVirtualFilesystem(folder->folderUuid(), folder);
    test::DriveMount mount(folder, argv[1]);
    if (!mount.waitMounted()) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    std::cout << "mounted " << folder->folderUuid() << std::endl;

    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "fold") {
            std::cout << (folder->foldJournal() ? "folded" : "failed") << std::endl;
            continue;
        }
        if (command != "unmount") continue;
        std::cout << "unmounted " << drive::unmountVirtualDrive(folder->mountPoint(), false) << std::endl;
        if (mount.waitEnded()) {
            std::cout << "ended" << std::endl;
            return 0;
        }
    }
    return 0;
}
