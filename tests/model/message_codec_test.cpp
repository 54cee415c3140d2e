// Depth and size limits of the parse helper.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/Log.h"
#include "tests/model/ModelTestData.h"

namespace nds = NimboraDataStructures;
using nimbora::model::kManifestLimits;
using nimbora::model::kMessageLimits;
using nimbora::model::parseManifest;
using nimbora::model::parseMessage;
using nimbora::model::serializeMessage;

namespace {

void fillEntry(nds::Manifest_ManifestEntry* entry, nds::Manifest_EntryType type) {
    entry->set_uuid("e");
    entry->set_type(type);
    entry->set_name("n");
    entry->set_permissions(0644);
    entry->set_mtime(1);
    entry->set_size(0);
    entry->set_nlink(1);
}

// A manifest whose entries form a chain of `folders` nested folder entries,
// optionally ending in a file entry whose keypair adds one more level.
std::string nestedManifest(int folders, bool fileAtBottom) {
    nds::Manifest manifest = nimbora::test::minimalManifest();
    nds::Manifest_ManifestEntry* entry = manifest.add_entries();
    fillEntry(entry, nds::Manifest_EntryType_FOLDER);
    for (int level = 2; level <= folders; ++level) {
        entry = entry->add_entries();
        fillEntry(entry, nds::Manifest_EntryType_FOLDER);
    }
    if (fileAtBottom) {
        entry = entry->add_entries();
        fillEntry(entry, nds::Manifest_EntryType_FILE);
        nds::Keypair* keypair = entry->mutable_filemanifest();
        keypair->set_blockid("i");
        keypair->set_key("k");
        keypair->set_region(0);
    }
    return serializeMessage(manifest);
}

}  // namespace

TEST(MessageCodecTest, NestingIsLimitedTo64Levels) {
    nds::Manifest manifest;
    EXPECT_TRUE(parseManifest(manifest, nestedManifest(64, false)));
    EXPECT_FALSE(parseManifest(manifest, nestedManifest(65, false)));
    // A file's keypair is one more level: 62 folders + file + keypair = 64.
    EXPECT_TRUE(parseManifest(manifest, nestedManifest(62, true)));
    EXPECT_FALSE(parseManifest(manifest, nestedManifest(63, true)));
    // The same limit for every message read through parseMessage.
    EXPECT_TRUE(parseMessage(manifest, nestedManifest(64, false)));
    EXPECT_FALSE(parseMessage(manifest, nestedManifest(65, false)));
}

TEST(MessageCodecTest, MessagesAbove64MiBAreRefused) {
    // A Config of exactly the limit parses; one byte more does not.
    nds::Config config;
    const std::size_t overhead = 1 + 4;  // key and 4-byte length of the email field
    config.set_email(std::string(kMessageLimits.totalBytes - overhead, 'm'));
    std::string bytes = serializeMessage(config);
    ASSERT_EQ(bytes.size(), kMessageLimits.totalBytes);
    nds::Config parsed;
    EXPECT_TRUE(parseMessage(parsed, bytes));
    bytes += std::string("\x28\x01", 2);  // defaultRegion = 1
    EXPECT_FALSE(parseMessage(parsed, bytes));
}

TEST(MessageCodecTest, ManifestsMayReach511MiB) {
    nds::Manifest manifest = nimbora::test::minimalManifest();
    manifest.set_commitnote(std::string(kMessageLimits.totalBytes + 1024, 'c'));
    const std::string bytes = serializeMessage(manifest);
    nds::Manifest parsed;
    EXPECT_FALSE(parseMessage(parsed, bytes));
    EXPECT_TRUE(parseManifest(parsed, bytes));
    EXPECT_EQ(parsed.commitnote().size(), kMessageLimits.totalBytes + 1024);
}

TEST(MessageCodecTest, ManifestsAbove511MiBAreRefusedBeforeReading) {
    // 512 MiB of untouched anonymous memory: refused on its size, no page read.
    const std::size_t size = 512u << 20;
    void* region = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) GTEST_SKIP() << "cannot map 512 MiB";
    nds::Manifest parsed;
    EXPECT_FALSE(parseManifest(parsed, std::string_view(static_cast<const char*>(region), size)));
    EXPECT_FALSE(parseManifest(
        parsed, std::string_view(static_cast<const char*>(region), kManifestLimits.totalBytes + 1)));
    ::munmap(region, size);
}

TEST(MessageCodecTest, ParseMessageRequiresTheWholeInput) {
    nds::DeleteListEntry entry;
    entry.set_uuid("u");
    entry.set_timestamp(1);
    // An end-group tag at the top level stops the parse early.
    const std::string bytes = serializeMessage(entry) + std::string("\x0c\x0a\x01x", 4);
    nds::DeleteListEntry parsed;
    EXPECT_FALSE(parseMessage(parsed, bytes));

    nds::Manifest manifest;
    const std::string header = serializeMessage(nimbora::test::minimalManifest());
    EXPECT_TRUE(parseManifest(manifest, header + std::string("\x0c\x12\x01x", 4)));
    EXPECT_EQ(manifest.uuid(), "folder");
}

// The protocol library's complaints reach the core's log, and a stream of the same bad input
// gives one line and a count rather than a line per input.
TEST(MessageCodecTest, LibraryMessagesGoToTheLogFoldedWhenRepeated) {
    std::vector<std::string> lines;
    nimbora::LogSink previous =
        nimbora::setLogSink([&lines](nimbora::LogLevel, std::string_view line) { lines.emplace_back(line); });
    nds::Keypair keypair;
    keypair.set_blockid("i");
    keypair.set_key("k");  // no region: a required field is missing
    const std::string bad = serializeMessage(keypair);
    nds::Keypair parsed;
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(parseMessage(parsed, bad));
    nimbora::logInfo(nimbora::LogCategory::Session) << "end";
    nimbora::setLogSink(std::move(previous));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("missing required fields: region"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "[session] error: last message repeated 99 times");
    EXPECT_EQ(lines[2], "[session] end");
}
