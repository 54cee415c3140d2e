// Writing through a mounted drive: the programs' own commands against a drive file and a local
// file, what survives an unmount and a new mount from the folder log, and what a refusing block
// store, an unlink and a forced unmount do to files open for writing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/drive/DriveMap.h"
#include "core/drive/DriveMount.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/Hex.h"
#include "core/transfer/CloudWriter.h"
#include "tests/drive/DriveTestFixture.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/support/drive/SampleTree.h"

namespace nimbora {
namespace {

using test::DriveMount;

constexpr std::uint64_t kMountTestMiB = 1024 * 1024;

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

int runCommand(const std::string& command) {
    return std::system(command.c_str());
}

// Writes `data` to `path` through open(2), write(2) and close(2): the errno of the first failure, or 0.
int writeAndClose(const std::filesystem::path& path, const std::string& data,
                  int flags = O_WRONLY | O_TRUNC) {
    const int fd = ::open(path.c_str(), flags | O_CREAT, 0644);
    if (fd < 0) return errno;
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    return ::close(fd) == 0 ? 0 : errno;
}

// Whether the service holds a file entry's block list (fetched as a reader would) and every block
// it names.
bool serviceHoldsEveryBlock(const VFSEntry& entry) {
    if (entry.size == 0) return true;
    if (!test::driveTestService().holdsBlock(hexEncode(entry.keypair.blockId))) return false;
    BlockTransfer transfer;
    std::string list;
    if (!transfer.getBlock(entry.keypair, list)) return false;
    for (std::size_t at = 0; at + kKeypairRecordSize <= list.size(); at += kKeypairRecordSize) {
        HEHKeypair keypair;
        std::memcpy(&keypair, list.data() + at, kKeypairRecordSize);
        const std::string id = hexEncode(keypair.blockId);
        if (id != zeroBlockId() && id != emptyBlockId() && !test::driveTestService().holdsBlock(id))
            return false;
    }
    return true;
}

class DriveWriteMountTest : public test::DriveTest {
  protected:
    // The folder as a computer starting again has it: read from its folder log.
    std::shared_ptr<VirtualFilesystem> fromFolderLog(const VirtualFilesystem& tree) {
        auto reloaded = std::make_shared<VirtualFilesystem>();
        EXPECT_TRUE(reloaded->loadLocalManifest(tree.folderUuid()));
        return reloaded;
    }

    static WinCBFS* driveOf(const DriveMount& mount) {
        return drive::DriveMap::instance().find(mount.path().string()).get();
    }

    test::TempDir local_{"drive-write-local"};
};

TEST_F(DriveWriteMountTest, CommandsLeaveTheDriveFileAsTheyLeaveALocalFile) {
    struct Case {
        const char* file;
        std::uint64_t size;        // the file's first size
        std::string command;       // run with F naming the file
        std::uint32_t records;     // block records afterwards
        std::uint32_t lastLength;  // the last record's length
    };
    test::writeFile(local_ / "ten", "0123456789");
    test::writeFile(local_ / "across", test::sampleContent("/across", 100000));
    const std::string dd = "dd status=none conv=notrunc ";
    const std::vector<Case> cases = {
        {"seek.bin", 0, dd + "if=" + quoted(local_ / "ten") + " of=\"$F\" bs=1 seek=1000000", 2, 475722},
        {"across.bin", kMountTestMiB, dd + "if=" + quoted(local_ / "across") + " of=\"$F\" bs=100000 seek=5",
         2, 524288},
        {"zero.bin", kMountTestMiB, "truncate -s 0 \"$F\"", 0, 0},
        {"cut.bin", kMountTestMiB, "truncate -s 600000 \"$F\"", 2, 75712},
        {"shrink.bin", 3 * kMountTestMiB, "truncate -s 1M \"$F\"", 2, 524288},
        {"allocate.bin", 1000, "fallocate -l 4M \"$F\"", 8, 524288},
    };
    for (const Case& c : cases) test::writeFile(tree_ / c.file, test::sampleContent(c.file, c.size));
    const auto tree = folder("Commands");
    DriveMount mount(tree, (home_ / "Commands").string());
    ASSERT_TRUE(mount.waitMounted());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path onDrive = mount.path() / c.file;
        const std::filesystem::path onDisk = local_ / c.file;
        test::writeFile(onDisk, test::sampleContent(c.file, c.size));
        struct stat before {};
        ASSERT_EQ(::stat(onDrive.c_str(), &before), 0);
        const std::uint64_t recorded = driveOf(mount)->recordedChanges();
        ::sleep(1);  // ctime has whole seconds
        for (const auto& target : {onDrive, onDisk}) {
            ASSERT_EQ(runCommand("F=" + quoted(target) + "; " + c.command), 0) << c.command;
        }
        // The records as the size change left them (a read sets the lengths of blocks it fetched).
        const VFSEntryPtr entry = tree->getEntry("/" + std::string(c.file));
        {
            std::lock_guard lock(tree->treeLock());
            ASSERT_EQ(entry->blockMap.size(), c.records);
            if (c.records > 0) {
                EXPECT_EQ(entry->blockMap[c.records - 1].length, c.lastLength);
            }
            for (const auto& [index, record] : entry->blockMap) EXPECT_FALSE(record.dirty);
        }
        EXPECT_EQ(std::filesystem::file_size(onDrive), std::filesystem::file_size(onDisk));
        EXPECT_TRUE(test::readFile(onDrive) == test::readFile(onDisk));
        struct stat after {};
        ASSERT_EQ(::stat(onDrive.c_str(), &after), 0);
        EXPECT_GT(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_GT(driveOf(mount)->recordedChanges(), recorded);
    }
}

// Copied files, a truncate and the folder icon survive an unmount and a new mount from the folder
// log; a file only read changes nothing; the service holds every block once uploads drained.
TEST_F(DriveWriteMountTest, WhatWasClosedSurvivesANewMountFromTheFolderLog) {
    test::writeFile(tree_ / "cut.bin", test::sampleContent("cut.bin", 3 * kMountTestMiB));
    const std::filesystem::path source = local_ / "source";
    test::writeSampleTree(source);
    test::writeFile(source / "large.bin", test::sampleContent("large.bin", 32 * kMountTestMiB));
    const auto tree = folder("Persist");
    {
        DriveMount mount(tree, (home_ / "Persist").string());
        ASSERT_TRUE(mount.waitMounted());
        ASSERT_EQ(runCommand("cp -r " + quoted(source) + " " + quoted(mount.path() / "copy")), 0);
        ASSERT_EQ(runCommand("truncate -s 1000000 " + quoted(mount.path() / "cut.bin")), 0);

        const VFSEntryPtr notes = tree->getEntry("/notes.txt");
        const std::uint64_t readTime = notes->nimboraTime;
        const std::uint64_t recorded = driveOf(mount)->recordedChanges();
        EXPECT_EQ(test::readFile(mount.path() / "notes.txt"), test::readFile(tree_ / "notes.txt"));
        EXPECT_EQ(notes->nimboraTime, readTime);
        EXPECT_EQ(driveOf(mount)->recordedChanges(), recorded);
        EXPECT_NE(test::readFile(mount.path() / "desktop.ini").find("IconResource="), std::string::npos);

        EXPECT_TRUE(tree->unmount(false));
        ASSERT_TRUE(mount.waitEnded());
    }
    const auto reloaded = fromFolderLog(*tree);
    DriveMount again(reloaded, (home_ / "Persist").string());
    ASSERT_TRUE(again.waitMounted());
    EXPECT_EQ(runCommand("diff -r " + quoted(source) + " " + quoted(again.path() / "copy")), 0);
    EXPECT_EQ(std::filesystem::file_size(again.path() / "cut.bin"), 1000000u);
    EXPECT_TRUE(test::readFile(again.path() / "cut.bin") ==
                test::sampleContent("cut.bin", 3 * kMountTestMiB).substr(0, 1000000));
    EXPECT_NE(test::readFile(again.path() / "desktop.ini").find("IconResource="), std::string::npos);

    // Staged blocks go up in the background: once they are gone, the service holds them all.
    ASSERT_TRUE(test::waitUntil(
        [] {
            return CloudWriter_ThreadGroup::queue()->size() == 0 && outgoingCache()->listBlockIds().empty();
        },
        std::chrono::seconds(300)));
    std::lock_guard lock(reloaded->treeLock());
    for (const auto& [directory, names] : reloaded->directories()) {
        for (const auto& [name, entry] : names) {
            if (entry->type == kFileEntry) {
                EXPECT_TRUE(serviceHoldsEveryBlock(*entry)) << name.spelling();
            }
        }
    }
}

// While neither the block stores nor the service take a block, close(2) fails and a plain unmount
// is refused; a forced one loses the change, whole. Once they take blocks again, the next close
// stores what an earlier one could not.
TEST_F(DriveWriteMountTest, ARefusingStoreFailsTheCloseAndTheOldContentStaysWhole) {
    test::writeFile(tree_ / "lost.bin", test::sampleContent("lost.bin", 700000));
    test::writeFile(tree_ / "kept.bin", test::sampleContent("kept.bin", 700000));
    const std::string lost = test::sampleContent("/lost-new", 700000);
    const std::string kept = test::sampleContent("/kept-new", 700000);
    // Staging fails where the outgoing record of the new first block belongs; "PUT:" is refused.
    std::vector<std::filesystem::path> blockers;
    for (const std::string* data : {&lost, &kept}) {
        HEHKeypair keypair;
        encryptBlock(reinterpret_cast<const std::uint8_t*>(data->data()), kBlockSize, &keypair);
        blockers.push_back(outgoingCache()->blockPath(hexEncode(keypair.blockId)).parent_path());
        ASSERT_FALSE(std::filesystem::exists(blockers.back()));
        test::writeFile(blockers.back(), "not a folder");
    }
    const auto tree = folder("Refusing");
    test::driveTestService().hookReply("PUT", "UNAUTHORIZED\n", 1000);
    {
        DriveMount mount(tree, (home_ / "Refusing").string());
        ASSERT_TRUE(mount.waitMounted());
        ASSERT_TRUE(test::waitUntil([&] { return stateOf(*tree) == FileSystemState_Mounted; }));
        EXPECT_EQ(writeAndClose(mount.path() / "lost.bin", lost, O_WRONLY), EIO);
        EXPECT_EQ(drive::unmountVirtualDrive(mount.path().string(), false), 32);
        EXPECT_EQ(drive::unmountVirtualDrive(mount.path().string(), true), 0);
        ASSERT_TRUE(mount.waitEnded());
    }
    const auto second = fromFolderLog(*tree);
    {
        DriveMount mount(second, (home_ / "Refusing").string());
        ASSERT_TRUE(mount.waitMounted());
        EXPECT_TRUE(test::readFile(mount.path() / "lost.bin") == test::sampleContent("lost.bin", 700000));
        EXPECT_EQ(writeAndClose(mount.path() / "kept.bin", kept, O_WRONLY), EIO);
        test::driveTestService().clearHooks();
        for (const auto& blocker : blockers) std::filesystem::remove(blocker);
        const int fd = ::open((mount.path() / "kept.bin").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::close(fd), 0);
        EXPECT_EQ(drive::unmountVirtualDrive(mount.path().string(), false), 0);
        ASSERT_TRUE(mount.waitEnded());
    }
    const auto third = fromFolderLog(*second);
    DriveMount mount(third, (home_ / "Refusing").string());
    ASSERT_TRUE(mount.waitMounted());
    EXPECT_TRUE(test::readFile(mount.path() / "kept.bin") == kept);
}

// Files closed before the program is killed are whole after it starts again: each close returned
// only once their blocks were staged and the folder log named them.
TEST_F(DriveWriteMountTest, WhatWasClosedSurvivesAKillOfTheProgram) {
    test::TempDir data("drive-write-helper");
    const std::filesystem::path mountPoint = home_ / "Killed";
    test::MountGuard guard(mountPoint);
    const std::vector<std::string> environment = {
        "NIMBORA_TEST_STORES_FOLDER=" + (data.path() / "stores").string(),
        "APPDATA=" + (data.path() / "appdata").string()};
    const std::filesystem::path source = local_ / "source";
    test::writeSampleTree(source);
    test::writeFile(source / "large.bin", test::sampleContent("large.bin", 16 * kMountTestMiB));
    std::string uuid;
    {
        test::ChildProcess first({DRIVE_WRITE_HELPER, mountPoint.string(), "new"},
                                 test::ChildProcess::Stop::kEndOfInput, environment);
        const std::string line = first.readLine(std::chrono::seconds(60)).value_or("(nothing)");
        ASSERT_EQ(line.rfind("mounted ", 0), 0u) << line;
        uuid = line.substr(8);
        ASSERT_EQ(runCommand("cp -r " + quoted(source) + " " + quoted(mountPoint / "copy")), 0);
        ::kill(first.pid(), SIGKILL);
        ASSERT_TRUE(first.wait(std::chrono::seconds(30)).has_value());
    }
    test::ChildProcess second({DRIVE_WRITE_HELPER, mountPoint.string(), uuid},
                              test::ChildProcess::Stop::kEndOfInput, environment);
    ASSERT_EQ(second.readLine(std::chrono::seconds(60)).value_or("(nothing)"), "mounted " + uuid);
    EXPECT_EQ(runCommand("diff -r " + quoted(source) + " " + quoted(mountPoint / "copy")), 0);
    second.writeInput("unmount\n");
    EXPECT_EQ(second.readLine(std::chrono::seconds(60)).value_or("(nothing)"), "unmounted 0");
    EXPECT_EQ(second.readLine(std::chrono::seconds(60)).value_or("(nothing)"), "ended");
}

// What the folder's own changes leave after a kill of the program: a new file closed, a folder
// made and nothing else, a rename, an unlink, and the safe save of editors (a temporary written
// and synced, renamed over the file, the folder synced) each come back after a start.
TEST_F(DriveWriteMountTest, FolderChangesSurviveAKillOfTheProgram) {
    test::TempDir data("drive-write-helper");
    const std::filesystem::path mountPoint = home_ / "KilledChanges";
    test::MountGuard guard(mountPoint);
    const std::vector<std::string> environment = {
        "NIMBORA_TEST_STORES_FOLDER=" + (data.path() / "stores").string(),
        "APPDATA=" + (data.path() / "appdata").string()};
    const std::string saved = test::sampleContent("/saved", 700000);
    std::string uuid;
    {
        test::ChildProcess first({DRIVE_WRITE_HELPER, mountPoint.string(), "new"},
                                 test::ChildProcess::Stop::kEndOfInput, environment);
        const std::string line = first.readLine(std::chrono::seconds(60)).value_or("(nothing)");
        ASSERT_EQ(line.rfind("mounted ", 0), 0u) << line;
        uuid = line.substr(8);
        ASSERT_EQ(writeAndClose(mountPoint / "closed.txt", "closed before the kill"), 0);
        ASSERT_EQ(::mkdir((mountPoint / "made").c_str(), 0755), 0);
        ASSERT_EQ(writeAndClose(mountPoint / "old-name.txt", "renamed"), 0);
        ASSERT_EQ(writeAndClose(mountPoint / "unlinked.txt", "unlinked"), 0);
        ASSERT_EQ(writeAndClose(mountPoint / "doc.txt", "the old content"), 0);
        // Only the changes below are at stake: what came before is in the log.
        first.writeInput("fold\n");
        ASSERT_EQ(first.readLine(std::chrono::seconds(60)).value_or("(nothing)"), "folded");
        ASSERT_EQ(writeAndClose(mountPoint / "made" / "new.txt", "new after the fold"), 0);
        {
            const std::filesystem::path temporary = mountPoint / ".doc.txt.tmp";
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, saved.data(), saved.size()), static_cast<ssize_t>(saved.size()));
            ASSERT_EQ(::fsync(fd), 0);
            ASSERT_EQ(::close(fd), 0);
            ASSERT_EQ(::rename(temporary.c_str(), (mountPoint / "doc.txt").c_str()), 0);
            const int folder = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(folder, 0);
            EXPECT_EQ(::fsync(folder), 0);
            ::close(folder);
        }
        // No close and no sync after these: each is recorded as it is made.
        ASSERT_EQ(::rename((mountPoint / "old-name.txt").c_str(), (mountPoint / "new-name.txt").c_str()), 0);
        ASSERT_EQ(::unlink((mountPoint / "unlinked.txt").c_str()), 0);
        ASSERT_EQ(::mkdir((mountPoint / "made-alone").c_str(), 0755), 0);
        ::kill(first.pid(), SIGKILL);
        ASSERT_TRUE(first.wait(std::chrono::seconds(30)).has_value());
    }
    test::ChildProcess second({DRIVE_WRITE_HELPER, mountPoint.string(), uuid},
                              test::ChildProcess::Stop::kEndOfInput, environment);
    ASSERT_EQ(second.readLine(std::chrono::seconds(60)).value_or("(nothing)"), "mounted " + uuid);
    EXPECT_EQ(test::readFile(mountPoint / "closed.txt"), "closed before the kill");
    EXPECT_TRUE(std::filesystem::is_directory(mountPoint / "made-alone"));
    EXPECT_EQ(test::readFile(mountPoint / "made" / "new.txt"), "new after the fold");
    EXPECT_EQ(test::readFile(mountPoint / "new-name.txt"), "renamed");
    EXPECT_FALSE(std::filesystem::exists(mountPoint / "old-name.txt"));
    EXPECT_FALSE(std::filesystem::exists(mountPoint / "unlinked.txt"));
    EXPECT_TRUE(test::readFile(mountPoint / "doc.txt") == saved);
    EXPECT_FALSE(std::filesystem::exists(mountPoint / ".doc.txt.tmp"));
    second.writeInput("unmount\n");
    EXPECT_EQ(second.readLine(std::chrono::seconds(60)).value_or("(nothing)"), "unmounted 0");
    EXPECT_EQ(second.readLine(std::chrono::seconds(60)).value_or("(nothing)"), "ended");
}

// Saves as editors make them (a temporary written, synced and renamed over the file), while a
// reader streams the file through the descriptor it opened before: every pass reads one whole
// version, never a mix; the last save is what the folder log holds.
TEST_F(DriveWriteMountTest, EditorSavesWhileAReaderStreamsGiveWholeVersions) {
    constexpr int kSaves = 50;
    std::vector<std::string> versions;
    for (int i = 0; i <= kSaves; ++i)
        versions.push_back(test::sampleContent("/version" + std::to_string(i), 1500000));
    test::writeFile(tree_ / "doc.bin", versions[0]);
    const auto tree = folder("Saves");
    DriveMount mount(tree, (home_ / "Saves").string());
    ASSERT_TRUE(mount.waitMounted());
    const std::filesystem::path doc = mount.path() / "doc.bin";
    const int reader = ::open(doc.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    std::atomic<bool> saving{true};
    const auto save = [&] {
        for (int i = 1; i <= kSaves; ++i) {
            const std::filesystem::path temporary = mount.path() / ".doc.bin.tmp";
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, versions[i].data(), versions[i].size()),
                      static_cast<ssize_t>(versions[i].size()));
            ASSERT_EQ(::fsync(fd), 0);
            ASSERT_EQ(::close(fd), 0);
            ASSERT_EQ(::rename(temporary.c_str(), doc.c_str()), 0);
        }
    };
    std::thread saver([&] {
        save();
        saving = false;
    });
    int passes = 0;
    std::string pass(versions[0].size(), '\0');
    while (saving || passes == 0) {
        ssize_t got = 0;
        std::size_t at = 0;
        while (at < pass.size() && (got = ::pread(reader, pass.data() + at, 128 * 1024, at)) > 0) at += got;
        ++passes;
        if (got < 0) {
            EXPECT_EQ(errno, EIO);
            continue;
        }
        ASSERT_EQ(at, pass.size());
        EXPECT_TRUE(std::find(versions.begin(), versions.end(), pass) != versions.end()) << "pass " << passes;
    }
    saver.join();
    ::close(reader);
    EXPECT_TRUE(test::readFile(doc) == versions[kSaves]);
    const VFSEntryPtr logged = fromFolderLog(*tree)->getEntry("/doc.bin");
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->size, versions[kSaves].size());
    BlockTransfer transfer;
    EXPECT_TRUE(logged->loadBlockList(transfer));
}

// A file removed while open for writing takes its writes but does not come back; a file open for
// writing at a forced unmount has what was written committed.
TEST_F(DriveWriteMountTest, OpenFilesAtAnUnlinkAndAForcedUnmount) {
    const auto tree = folder("OpenFiles");
    DriveMount mount(tree, (home_ / "OpenFiles").string());
    ASSERT_TRUE(mount.waitMounted());
    ASSERT_TRUE(test::waitUntil([&] { return stateOf(*tree) == FileSystemState_Mounted; }));

    const int removed = ::open((mount.path() / "removed.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(removed, 0);
    ASSERT_EQ(::write(removed, "before", 6), 6);
    ASSERT_EQ(::unlink((mount.path() / "removed.txt").c_str()), 0);
    EXPECT_EQ(::write(removed, " and after", 10), 10);
    EXPECT_EQ(::fsync(removed), 0);
    EXPECT_EQ(::close(removed), 0);
    EXPECT_FALSE(tree->getEntry("/removed.txt"));
    EXPECT_FALSE(std::filesystem::exists(mount.path() / "removed.txt"));
    // Another file's close writes the folder log, which must not name the removed file.
    ASSERT_EQ(writeAndClose(mount.path() / "other.txt", "other"), 0);
    const auto logged = fromFolderLog(*tree);
    EXPECT_TRUE(logged->getEntry("/other.txt"));
    EXPECT_FALSE(logged->getEntry("/removed.txt"));

    const std::string written = test::sampleContent("/open", 600000);
    const int open = ::open((mount.path() / "open.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(open, 0);
    ASSERT_EQ(::write(open, written.data(), written.size()), static_cast<ssize_t>(written.size()));
    EXPECT_EQ(drive::unmountVirtualDrive(mount.path().string(), true), 0);
    ASSERT_TRUE(mount.waitEnded());
    ::close(open);

    const VFSEntryPtr entry = tree->getEntry("/open.bin");
    ASSERT_TRUE(entry);
    BlockTransfer transfer;
    std::string list;
    std::lock_guard lock(tree->treeLock());
    EXPECT_EQ(entry->size, written.size());
    ASSERT_TRUE(transfer.getBlock(entry->keypair, list));
    EXPECT_EQ(list.size(), 2 * kKeypairRecordSize);
    for (const auto& [index, record] : entry->blockMap) EXPECT_FALSE(record.dirty);
}

// An append whose last, partial block can be had from neither "cache" nor the service fails, and
// the close after it leaves the file as it was: no size grown, no zeros stored.
TEST_F(DriveWriteMountTest, AnAppendWhoseBlockCannotBeFetchedLeavesTheFileAsItWas) {
    const std::string before = test::sampleContent("tail.bin", 1000);
    test::writeFile(tree_ / "tail.bin", before);
    const auto tree = folder("Unfetched");
    DriveMount mount(tree, (home_ / "Unfetched").string());
    ASSERT_TRUE(mount.waitMounted());
    const std::filesystem::path path = mount.path() / "tail.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    {
        std::lock_guard lock(tree->treeLock());
        const VFSEntryPtr entry = tree->getEntry("/tail.bin");
        ASSERT_EQ(entry->blockMap.size(), 1u);
        blockCache()->removeBlock(hexEncode(entry->blockMap[0].keypair.blockId));
    }
    test::driveTestService().hookFail("GET", 1000, "error");
    const std::string appended(100, 'a');
    errno = 0;
    EXPECT_EQ(::write(fd, appended.data(), appended.size()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::close(fd), 0);
    test::driveTestService().clearHooks();
    EXPECT_EQ(std::filesystem::file_size(path), 1000u);
    EXPECT_TRUE(test::readFile(path) == before);
    EXPECT_EQ(fromFolderLog(*tree)->getEntry("/tail.bin")->size, 1000u);
}

// fallocate(2) beside appends on another descriptor: whatever the order the kit's threads take
// them in, an allocation never cuts what an append wrote.
TEST_F(DriveWriteMountTest, FallocateBesideAppendsKeepsEveryAppend) {
    const auto tree = folder("Allocating", 0, true);
    DriveMount mount(tree, (home_ / "Allocating").string());
    ASSERT_TRUE(mount.waitMounted());
    const std::filesystem::path path = mount.path() / "log.txt";
    const int appender = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(appender, 0) << std::strerror(errno);
    const int allocator = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(allocator, 0) << std::strerror(errno);
    constexpr int kRecords = 300;
    std::atomic<bool> appending{true};
    std::thread allocations([&] {
        while (appending.load()) {
            struct stat status {};
            if (::fstat(allocator, &status) != 0) break;
            ::posix_fallocate(allocator, 0, status.st_size + 1);
        }
    });
    for (int i = 0; i < kRecords; ++i) {
        const std::string record = "<record " + std::to_string(i) + ">";
        ASSERT_EQ(::write(appender, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    }
    appending.store(false);
    allocations.join();
    EXPECT_EQ(::close(allocator), 0);
    EXPECT_EQ(::close(appender), 0);
    const std::string content = test::readFile(path);
    for (int i = 0; i < kRecords; ++i)
        EXPECT_NE(content.find("<record " + std::to_string(i) + ">"), std::string::npos) << i;
}

// A size the drive cannot hold is too large for it: EFBIG, and the file stays as it was.
TEST_F(DriveWriteMountTest, ATruncateToASizeTheDriveCannotHoldIsTooLarge) {
    test::writeFile(tree_ / "big.txt", "small");
    const auto tree = folder("TooLarge");
    DriveMount mount(tree, (home_ / "TooLarge").string());
    ASSERT_TRUE(mount.waitMounted());
    const std::filesystem::path path = mount.path() / "big.txt";
    errno = 0;
    EXPECT_EQ(::truncate(path.c_str(), 999999999999999), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(test::readFile(path), "small");
}

}  // namespace
}  // namespace nimbora
