/*
 * Checks how a received account configuration is merged into the folder records a computer already
 * holds. A table drives most of it: each row builds a map of local records, merges a configuration
 * made from the received records into that map in place, then compares both the map and the
 * returned result with what the row expects. Small builders make the records, and a text form of
 * them serves for the comparison. Two further tests cover the folder uuid derived from an account
 * and the folder states that are left out when a configuration is serialized.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/session/InitialManifests.h"
#include "core/vfs/ConfigurationMerge.h"
#include "core/vfs/ConfigurationText.h"
#include "tests/vfs/ConfigurationTestSupport.h"

namespace nimbora {
namespace configuration_merge_test {

constexpr const char* kUser = "0a0b0c0d-1111-4222-8333-444455556666";
using test::configurationOf;
using test::syncFolderRecord;
constexpr const char* kU1 = test::kFolderUuid1;
constexpr const char* kU2 = test::kFolderUuid2;

// The flag and the state are set together because the comparison looks at both; `active` is not
// part of it.
FilesystemInfo removedFolder(std::string uuid, std::uint64_t time) {
    FilesystemInfo record = syncFolderRecord(std::move(uuid), time);
    record.removed = true;
    record.active = false;
    record.state = FileSystemState_Removed;
    return record;
}

// State and both paths belong to one computer. Applied to a local record it gives the merge
// something to keep; applied to an expected record it states that these values survived while time
// and mount point came from the received one.
FilesystemInfo mountedHere(FilesystemInfo record) {
    record.state = FileSystemState_Mounted;
    record.mountedPath = "/mnt/here";
    record.localPath = "/local/here";
    return record;
}

// The fields a merge decides, as one comparable text.
std::string describe(const FilesystemInfo& r) {
    // Only the fields named here are compared, so a new field that the merge decides has to be
    // added before the cases can check it.
    return r.uuid + " t=" + std::to_string(r.nimboraTime) + " mp=" + r.mountPoint + " at=" + r.mountedPath +
           " local=" + r.localPath + " state=" + std::to_string(r.state) +
           " removed=" + std::to_string(r.removed) + " block=" + r.manifestBlockId;
}

// The map's key order makes two equal maps give equal lists, and a failed comparison prints
// readable lines.
std::vector<std::string> describe(const std::map<std::string, FilesystemInfo>& records) {
    std::vector<std::string> lines;
    for (const auto& [uuid, record] : records) lines.push_back(describe(record));
    return lines;
}

// The block id differs from the template's own on purpose: the merged record must carry the
// template's block id, not the one received.
FilesystemInfo templateFolder(std::uint64_t time) {
    FilesystemInfo record = syncFolderRecord(std::string(initial_manifests::kTemplateFolder.uuid), time);
    record.manifestBlockId = "other";
    return record;
}

FilesystemInfo convertedTemplate(std::uint64_t time) {
    FilesystemInfo record = syncFolderRecord(templateFolderUuid(kUser), time);
    record.manifestBlockId = std::string(initial_manifests::kTemplateFolder.blockId);
    return record;
}

struct MergeCase {
    std::string name;
    std::vector<FilesystemInfo> local;
    std::vector<FilesystemInfo> received;
    // Not the same as "the local map was altered": a local record of time 200 against a received
    // one of time 100 stays as it is, yet the expected value is 1.
    int changed;
    // The complete map after the merge, including records that were not touched.
    std::vector<FilesystemInfo> after;
    std::vector<std::string> removedUuids;
    std::vector<std::string> movedUuids;
    // Last and defaulted, so that only the template rows need to give it. It is expected even
    // where `changed` is 0, when the converted folder is already present.
    bool templateConverted = false;
};

TEST(ConfigurationMergeTest, MergeCases) {
    const MergeCase cases[] = {
        {"a new folder is added", {}, {syncFolderRecord(kU1, 100)}, 1, {syncFolderRecord(kU1, 100)}, {}, {}},
        {"the same configuration again changes nothing",
         {syncFolderRecord(kU1, 100)},
         {syncFolderRecord(kU1, 100)},
         0,
         {syncFolderRecord(kU1, 100)},
         {},
         {}},
        {"an older received record leaves the newer local one and says so",
         {syncFolderRecord(kU1, 200)},
         {syncFolderRecord(kU1, 100, "/srv/b")},
         1,
         {syncFolderRecord(kU1, 200)},
         {},
         {}},
        {"a newer record with another mount point replaces it, keeping what this computer keeps",
         {mountedHere(syncFolderRecord(kU1, 100))},
         {syncFolderRecord(kU1, 200, "/srv/b")},
         1,
         {mountedHere(syncFolderRecord(kU1, 200, "/srv/b"))},
         {},
         {kU1}},
        {"a newer removed record: state 5, its open tree to be closed",
         {mountedHere(syncFolderRecord(kU1, 100))},
         {removedFolder(kU1, 200)},
         1,
         {[] {
             FilesystemInfo r = mountedHere(removedFolder(kU1, 200));
             // mountedHere() has just overwritten the state with mounted, so the removed state is
             // put back; the two local paths stay.
             r.state = FileSystemState_Removed;
             return r;
         }()},
         {kU1},
         {}},
        {"removed here, newer and not removed elsewhere: back to state 0",
         {removedFolder(kU1, 100)},
         {syncFolderRecord(kU1, 200)},
         1,
         {syncFolderRecord(kU1, 200)},
         {},
         {}},
        {"a local record missing from the list counts as newer",
         {syncFolderRecord(kU1, 100), syncFolderRecord(kU2, 100)},
         {syncFolderRecord(kU1, 100)},
         1,
         {syncFolderRecord(kU1, 100), syncFolderRecord(kU2, 100)},
         {},
         {}},
        {"a missing record being cloudified does not count",
         {syncFolderRecord(kU1, 100),
          syncFolderRecord(kU2, 100, "/srv/a", FileSystemState_CloudifyingZededuvi)},
         {syncFolderRecord(kU1, 100)},
         0,
         {syncFolderRecord(kU1, 100),
          syncFolderRecord(kU2, 100, "/srv/a", FileSystemState_CloudifyingZededuvi)},
         {},
         {}},
        {"a list without folders changes nothing",
         {syncFolderRecord(kU1, 100)},
         {},
         0,
         {syncFolderRecord(kU1, 100)},
         {},
         {}},
        {"the template becomes this account's folder with the template's manifest",
         {},
         {templateFolder(100)},
         1,
         {convertedTemplate(100)},
         {},
         {},
         true},
        {"the template listed again finds the same one folder",
         {convertedTemplate(100)},
         {templateFolder(100)},
         0,
         {convertedTemplate(100)},
         {},
         {},
         true},
    };
    for (const MergeCase& c : cases) {
        // Adds the row's name to any failure below, which would otherwise not tell which row
        // failed.
        SCOPED_TRACE(c.name);
        std::map<std::string, FilesystemInfo> records;
        for (const FilesystemInfo& record : c.local) records.emplace(record.uuid, record);
        std::map<std::string, FilesystemInfo> expected;
        for (const FilesystemInfo& record : c.after) expected.emplace(record.uuid, record);

        const ConfigMergeResult merged = mergeConfiguration(records, configurationOf(c.received), kUser);

        EXPECT_TRUE(merged.parsed);
        EXPECT_EQ(merged.changed, c.changed);
        EXPECT_EQ(describe(records), describe(expected));
        EXPECT_EQ(merged.removedUuids, c.removedUuids);
        // The result holds whole records for moved folders; their uuids are enough here, and their
        // order counts.
        std::vector<std::string> moved;
        for (const FilesystemInfo& record : merged.movedRecords) moved.push_back(record.uuid);
        EXPECT_EQ(moved, c.movedUuids);
        EXPECT_EQ(merged.templateConverted, c.templateConverted);
    }
}

TEST(ConfigurationMergeTest, TheTemplatesUuidDependsOnTheAccountAlone) {
    const std::string uuid = templateFolderUuid(kUser);
    EXPECT_EQ(uuid, templateFolderUuid(kUser));
    // A folder's uuid stands in as a second account; any other uuid would do.
    EXPECT_NE(uuid, templateFolderUuid(kU1));
    EXPECT_TRUE(isWellFormedUuid(uuid));
    // In the 8-4-4-4-12 layout the version digit follows 8 + 1 + 4 + 1 = 14 characters.
    EXPECT_EQ(uuid[14], '8');  // name-based, version 8
}

TEST(ConfigurationMergeTest, RecordsInStatesTwoAndThreeAreNeverWritten) {
    std::map<std::string, FilesystemInfo> records;
    for (const FileSystemState state :
         {FileSystemState_NotMounted, FileSystemState_Mounted, FileSystemState_CloudifyingForShareLink,
          FileSystemState_CloudifyingZededuvi, FileSystemState_Removing, FileSystemState_Removed,
          FileSystemState_CloudifyingSyncOrBackup}) {
        // The prefix has 35 characters and the state adds the last one, so each state must be a
        // single digit. This gives every record its own key and lets substr(35) below read the
        // state back from the uuid.
        const std::string uuid = "00000000-0000-4000-8000-00000000000" + std::to_string(state);
        records.emplace(uuid, syncFolderRecord(uuid, 1, "/srv/a", state));
    }
    NimboraDataStructures::Config config;
    // Stops the test on a parse failure, since the list read below would then mean nothing.
    ASSERT_TRUE(model::parseMessage(config, serializeConfiguration(records)));
    std::vector<std::string> written;
    for (const auto& message : config.cloudifiedfolders()) written.push_back(message.uuid().substr(35));
    EXPECT_EQ(written, (std::vector<std::string>{"0", "1", "4", "5", "6"}));
}

}  // namespace configuration_merge_test
}  // namespace nimbora
