/*
 * Runs a DirectoryNotifier on real temporary trees and checks how many folders it watches and
 * under which paths it reports changes. Each test makes its folders, opens the notifier and calls
 * watchTree before changing anything further. Changes then come back through readUntil, which
 * waits on the notifier's descriptor and gathers the changed paths.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/watch/DirectoryNotifier.h"
#include "tests/support/core/TempDir.h"

namespace nimbora::inotify {
namespace {

namespace fs = std::filesystem;

// A failed open is recorded here without ending the test, so callers must still assert that the
// pointer is not null.
std::unique_ptr<DirectoryNotifier> openNotifier(const fs::path& root, const std::atomic<bool>& cancel) {
    int error = 0;
    auto notifier = DirectoryNotifier::open(root, &cancel, {}, error);
    EXPECT_NE(notifier, nullptr) << "inotify_init1: " << error;
    return notifier;
}

// Reads until the changed paths include `wanted` (or nothing comes for a while).
std::vector<std::string> readUntil(DirectoryNotifier& notifier, const fs::path& wanted) {
    std::vector<std::string> changed;
    while (std::find(changed.begin(), changed.end(), wanted.native()) == changed.end()) {
        pollfd fd{notifier.descriptor(), POLLIN, 0};
        // The ten seconds apply to each wait; a timeout or a poll error returns what was gathered,
        // and the caller's expectation fails instead of hanging.
        if (::poll(&fd, 1, 10000) != 1) break;
        Notices notices;
        while (notifier.read(notices)) {
        }
        for (const fs::path& path : notices.changedPaths) changed.push_back(path.native());
    }
    return changed;
}

TEST(DirectoryNotifier, WatchesEveryFolderButNoLink) {
    test::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "a/b");
    fs::create_directories(root / "c");
    // Following "/" would leave the tree, and "a/up" leads back to root, a cycle; either would
    // push the count past 4.
    fs::create_directory_symlink("/", root / "to-slash");
    fs::create_directory_symlink("..", root / "a/up");
    std::atomic<bool> cancel{false};
    auto notifier = openNotifier(root, cancel);
    ASSERT_NE(notifier, nullptr);
    EXPECT_FALSE(notifier->watchTree(root).has_value());
    EXPECT_EQ(notifier->watchCount(), 4u);  // root, a, a/b, c
    EXPECT_EQ(notifier->missingCount(), 0u);
}

// A folder moved within the tree keeps reporting under its new path, with the folders below it.
TEST(DirectoryNotifier, MovedFolderReportsUnderItsNewPath) {
    test::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "old/inner");
    std::atomic<bool> cancel{false};
    auto notifier = openNotifier(root, cancel);
    ASSERT_NE(notifier, nullptr);
    notifier->watchTree(root);

    fs::rename(root / "old", root / "new");
    // The rename is read before the file is written, so the write tests paths the notifier has
    // already updated.
    readUntil(*notifier, root / "new");
    test::writeFile(root / "new/inner/file.txt", "x");
    const std::vector<std::string> changed = readUntil(*notifier, root / "new/inner/file.txt");
    EXPECT_NE(std::find(changed.begin(), changed.end(), (root / "new/inner/file.txt").native()),
              changed.end());
    // root, new and new/inner: the move neither loses a watch nor adds a second one.
    EXPECT_EQ(notifier->watchCount(), 3u);
}

}  // namespace
}  // namespace nimbora::inotify
