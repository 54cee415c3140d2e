// A file's times as one computer files them and another reads them back from a manifest or a
// patch, and the later change winning afterwards, for times on both sides of 1970 and of 2038.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/TimeUtils.h"
#include "core/vfs/EntryTimes.h"
#include "core/vfs/MirrorRecords.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/TempDir.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora {
namespace {

namespace nds = NimboraDataStructures;

constexpr std::int64_t k1960 = -315619200;
constexpr std::int64_t kIn2038 = (std::int64_t{1} << 31) + 5;  // past the signed 32-bit range

void writeAt(const std::filesystem::path& file, const std::string& content, std::int64_t seconds) {
    test::writeFile(file, content);
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << seconds;
}

// The server-clock offset at `millis` for the life of the object.
class ClockOffset {
  public:
    explicit ClockOffset(std::int64_t millis) : saved_(serverClockOffset.exchange(millis)) {}
    ~ClockOffset() { serverClockOffset.store(saved_); }
    ClockOffset(const ClockOffset&) = delete;
    ClockOffset& operator=(const ClockOffset&) = delete;

  private:
    const std::int64_t saved_;
};

class EntryTimesTest : public ::testing::Test {
  protected:
    ~EntryTimesTest() override {
        test::drainOSUpdateQueue();
        test::drainUuidSyncQueue();
    }
    const test::TempDir dir_{"entry-times"};
};

// A mirrored file filed on computer A from its local file, A's manifest merged on computer B, then
// a later change of the file on A: B reads the entry back as A holds it, the local file and A's
// entry agree, and the later change wins on B.
TEST_F(EntryTimesTest, AFilesTimeReadsBackTheSameElsewhereAndItsLaterChangeWins) {
    const ClockOffset offset(-700);
    const std::int64_t now = test::nowSeconds();
    const struct {
        const char* name;
        std::int64_t seconds;
        std::int64_t kept;
    } cases[] = {
        {"a second before 1970", -1, 0}, {"1960", k1960, 0}, {"1970", 0, 0},
        {"a second after 1970", 1, 1},   {"now", now, now},  {"2038", kIn2038, kIn2038},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(dir_ / c.name);
        const std::filesystem::path file = dir_ / c.name / "f.txt";
        writeAt(file, "first", c.seconds);
        VirtualFilesystem a;
        const VFSEntryPtr filed = a.syncAdd(file, "/f.txt", false);
        ASSERT_TRUE(filed);
        EXPECT_EQ(filed->mtime, c.kept);
        EXPECT_EQ(filed->nimboraTime, fileChangeTime(c.kept, -700));
        EXPECT_EQ(compareLocalWithEntry(file, *filed, false), 0);
        EXPECT_EQ(compareLocalWithEntry(file, *filed, true), 0);
        EXPECT_TRUE(localFileMatchesRecord(
            file,
            SyncRecord{file.native(), {}, static_cast<std::uint32_t>(filed->mtime), 5, filed->nimboraTime}));
        // A record as kept before times were brought into that range: the file's own low 32 bits.
        EXPECT_TRUE(localFileMatchesRecord(
            file,
            SyncRecord{file.native(), {}, static_cast<std::uint32_t>(c.seconds), 5, filed->nimboraTime}));

        VirtualFilesystem b;
        b.uuidSync().adoptChildren(a.folderUuid(), b);
        b.mergeServerManifest(a.buildManifest().bytes);
        const VFSEntryPtr received = b.getEntry("/f.txt");
        ASSERT_TRUE(received);
        EXPECT_TRUE(*received == *filed) << received->mtime << " " << received->nimboraTime;

        const std::int64_t later = std::max(c.seconds, now) + 60;
        writeAt(file, "changed", later);
        ASSERT_TRUE(a.syncModify(file, "/f.txt", false));
        b.mergeServerManifest(a.buildManifest().bytes);
        const VFSEntryPtr changed = b.getEntry("/f.txt");
        ASSERT_TRUE(changed);
        EXPECT_EQ(changed->size, 7u);
        EXPECT_EQ(changed->mtime, later);
        EXPECT_EQ(changed->nimboraTime, static_cast<std::uint64_t>(later) * 1000 - 700);
    }
}

// What a manifest or a patch carries, as older computers send it too: a file time before 1970 as
// its low 32 bits without a nimboraTime. Each is read, then a later change is offered and taken.
TEST_F(EntryTimesTest, TimesAsOlderComputersSendThemAreReadAsMeant) {
    const std::uint64_t nowMillis = static_cast<std::uint64_t>(currentTimeMillis(true));
    const auto now = static_cast<std::uint32_t>(nowMillis / 1000);
    const struct {
        const char* name;
        std::uint32_t seconds;  // mtime and ctime
        std::uint64_t nimboraTime;
        std::int64_t read;
        std::uint64_t order;  // the nimboraTime a manifest gives; a patch keeps the one sent
    } rows[] = {
        {"1970 without a nimboraTime", 0, 0, 0, 0},
        {"an early time without a nimboraTime", 1000, 0, 1000, 1000000},
        {"the second before 1970", 0xFFFFFFFF, 0, 0, 0},
        {"1960", static_cast<std::uint32_t>(k1960), 0, 0, 0},
        {"now with its nimboraTime", now, nowMillis, now, nowMillis},
        {"2038 with its nimboraTime", static_cast<std::uint32_t>(kIn2038), kIn2038 * 1000, kIn2038,
         kIn2038 * 1000},
        {"the last second with a nimboraTime", 0xFFFFFFFF, 5000, 0xFFFFFFFF, 5000},
    };
    const auto fill = [](nds::Manifest_ManifestEntry& entry, std::uint32_t seconds, std::uint64_t nimboraTime,
                         std::uint64_t size) {
        entry.set_uuid("u-file");
        entry.set_type(nds::Manifest_EntryType_FILE);
        entry.set_name("f.txt");
        entry.set_permissions(0644);
        entry.set_mtime(seconds);
        entry.set_ctime(seconds);
        entry.set_birthtime(seconds);
        entry.set_size(size);
        entry.set_nlink(1);
        entry.set_nimboratime(nimboraTime);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::uint64_t later = std::max(row.order, nowMillis) + 1000;
        for (const bool patch : {false, true}) {
            SCOPED_TRACE(patch ? "patch" : "manifest");
            VirtualFilesystem b;
            b.uuidSync().adoptChildren(b.folderUuid(), b);
            const auto send = [&](std::uint32_t seconds, std::uint64_t nimboraTime, std::uint64_t size) {
                if (patch) {
                    nds::UUIDFilesystemUpdate update;
                    update.set_nimboratime(nowMillis);
                    fill(*update.add_manifestentries(), seconds, nimboraTime, size);
                    b.applyRemoteUpdate(model::serializeMessage(update));
                } else {
                    nds::Manifest manifest;
                    manifest.set_version(1);
                    manifest.set_uuid(b.folderUuid());
                    manifest.set_createdttm(1);
                    manifest.set_owneruuid("owner");
                    manifest.set_originregion(0);
                    manifest.set_description("Docs");
                    manifest.set_modifieddttm(1);
                    manifest.set_totalsize(size);
                    manifest.set_totalfiles(1);
                    fill(*manifest.add_entries(), seconds, nimboraTime, size);
                    b.mergeServerManifest(model::serializeMessage(manifest));
                }
            };
            send(row.seconds, row.nimboraTime, 5);
            const VFSEntryPtr read = b.getEntry("/f.txt");
            ASSERT_TRUE(read);
            EXPECT_EQ(read->mtime, row.read);
            EXPECT_EQ(read->atime, row.read);
            EXPECT_EQ(read->ctime, row.read);
            EXPECT_EQ(read->birthtime, row.read);
            EXPECT_EQ(read->nimboraTime, patch ? row.nimboraTime : row.order);

            send(now, later, 7);
            ASSERT_TRUE(b.getEntry("/f.txt"));
            EXPECT_EQ(b.getEntry("/f.txt")->size, 7u);
            EXPECT_EQ(b.getEntry("/f.txt")->nimboraTime, later);
        }
    }
}

}  // namespace
}  // namespace nimbora
