// The compiled schema and the wire form of its messages.
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "tests/model/ModelTestData.h"

namespace nds = NimboraDataStructures;
using nimbora::model::parseMessage;
using nimbora::model::serializeMessage;
using nimbora::test::fillKeypair;

namespace {

// Field numbers of the records in `bytes`, top level only, in wire order.
std::vector<int> wireFieldNumbers(const std::string& bytes) {
    // Walks the records one by one. Each starts with a varint key holding the field number times 8
    // plus the wire type, and the type tells how to step over the value.
    std::vector<int> numbers;
    std::size_t pos = 0;
    auto varint = [&]() {
        std::uint64_t value = 0;
        // Each byte carries seven bits, lowest group first, and a clear top bit ends the number.
        // The bytes f2 06 give 0x72 + (6 << 7) = 882, which is field 110 with wire type 2. Input
        // that ends early yields what was read so far.
        for (int shift = 0; pos < bytes.size(); shift += 7) {
            const auto byte = static_cast<std::uint8_t>(bytes[pos++]);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) break;
        }
        return value;
    };
    while (pos < bytes.size()) {
        const std::uint64_t key = varint();
        numbers.push_back(static_cast<int>(key >> 3));
        if ((key & 7) == 0) {
            varint();
        } else if ((key & 7) == 2) {
            // The right side is evaluated first, as C++17 guarantees: varint() moves pos past the
            // length, and then the length itself is added. Reading pos before the call would lose
            // the bytes of the length.
            pos += varint();
        } else {
            // Other wire types are not stepped over, so going on would take value bytes for keys
            // and report made-up field numbers.
            ADD_FAILURE() << "unexpected wire type " << (key & 7);
            break;
        }
    }
    return numbers;
}

}  // namespace

TEST(SchemaTest, CompiledDescriptorMatchesTheSchema) {
    const google::protobuf::FileDescriptor* file = nds::Keypair::descriptor()->file();
    EXPECT_EQ(file->name(), "DataStructures.proto");
    EXPECT_EQ(file->package(), "NimboraDataStructures");
    EXPECT_EQ(file->dependency_count(), 0);

    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    // The serialized descriptor also covers fields, numbers and defaults, which the name checks
    // below do not look at. An intended schema change that alters its size needs this number
    // updated.
    EXPECT_EQ(proto.ByteSizeLong(), 4341u);

    const std::vector<std::string> topLevel = {"Keypair",
                                               "StringKeypair",
                                               "LocalFilesystemConfig",
                                               "DeleteListEntry",
                                               "CloudifiedFolder",
                                               "DeviceConfig",
                                               "ServerLog",
                                               "ProfileEntry",
                                               "Config",
                                               "StatsHit",
                                               "Manifest",
                                               "ManifestHistory",
                                               "SyncUpdate",
                                               "UUIDFilesystemUpdate",
                                               "UserBroadcast",
                                               "Init",
                                               "UuidELKEntry",
                                               "AnalyticsData",
                                               "Analytics"};
    // Must stop the test on a mismatch, since the loop below indexes topLevel by the file's own
    // count.
    ASSERT_EQ(file->message_type_count(), static_cast<int>(topLevel.size()));
    for (int i = 0; i < file->message_type_count(); ++i)
        EXPECT_EQ(file->message_type(i)->name(), topLevel[i]);
    ASSERT_EQ(file->enum_type_count(), 2);
    EXPECT_EQ(file->enum_type(0)->name(), "FolderState");
    EXPECT_EQ(file->enum_type(1)->name(), "FolderTypes");
    // Nested messages do not count as top level, so this one is looked up by its full name.
    EXPECT_EQ(nds::Manifest_ManifestEntry::descriptor()->full_name(),
              "NimboraDataStructures.Manifest.ManifestEntry");
}

TEST(SchemaTest, FullySetCloudifiedFolderWritesFieldsByNumber) {
    nds::CloudifiedFolder folder;
    folder.set_uuid("u");
    folder.set_owneruuid("o");
    fillKeypair(folder.mutable_keypair());
    folder.set_description("d");
    folder.set_mountpoint("/m");
    folder.set_wasmounted(true);
    folder.set_size(5);
    folder.set_removed(false);
    folder.set_foldertype(nds::SYNC);
    folder.set_cloudifycomplete(false);
    folder.set_folderstate(nds::REMOVED);
    folder.set_nimboratime(7);
    folder.set_originuuid("x");
    const std::string bytes = serializeMessage(folder);
    // Thirteen setters give thirteen records. The fields set to false are among them, because a
    // field that was set is written whatever its value.
    EXPECT_EQ(wireFieldNumbers(bytes), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 100, 101, 110}));
    // Multi-byte keys of fields 16, 100, 101 and 110.
    for (const std::string key : {"\x80\x01", "\xa0\x06", "\xa8\x06", "\xf2\x06"}) {
        // For field 100 as a varint the key is 100 * 8 + 0 = 800, which is a0 06 with the low
        // seven bits first. From field 16 on a key no longer fits in one byte.
        EXPECT_NE(bytes.find(key), std::string::npos);
    }
}

TEST(SchemaTest, ManifestWritesDeleteListBeforeOriginUuid) {
    nds::Manifest manifest = nimbora::test::minimalManifest();
    // Set before the delete list on purpose: the order in the bytes must come from the field
    // numbers, 100 before 110, and not from the order of the calls.
    manifest.set_originuuid("origin");
    nds::DeleteListEntry* removed = manifest.add_deletelist();
    removed->set_uuid("gone");
    removed->set_timestamp(3);
    const std::string bytes = serializeMessage(manifest);
    const auto deleteList = bytes.find("\xa2\x06");
    const auto origin = bytes.find("\xf2\x06");
    ASSERT_NE(deleteList, std::string::npos);
    ASSERT_NE(origin, std::string::npos);
    EXPECT_LT(deleteList, origin);

    nds::Manifest parsed;
    ASSERT_TRUE(nimbora::model::parseManifest(parsed, bytes));
    EXPECT_EQ(parsed.deletelist(0).uuid(), "gone");
}

TEST(SchemaTest, DefaultsAndPresence) {
    // An empty Config is zero bytes, and zero bytes are an empty Config.
    nds::Config config;
    // Config has no required fields, so an empty one is complete and the parse of no bytes
    // succeeds.
    EXPECT_TRUE(serializeMessage(config).empty());
    EXPECT_TRUE(parseMessage(config, ""));

    nds::CloudifiedFolder folder;
    // An unset field reads as its schema default, here true. Only has_cloudifycomplete() tells
    // that apart from a value that was really set.
    EXPECT_TRUE(folder.cloudifycomplete());
    EXPECT_FALSE(folder.has_cloudifycomplete());
    EXPECT_EQ(folder.folderstate(), nds::DISCONNECTED);
    folder.set_cloudifycomplete(false);
    // Clear() goes back to the schema default and not to false.
    folder.Clear();
    EXPECT_TRUE(folder.cloudifycomplete());

    nds::UuidELKEntry entry;
    // The keypair inside is optional. Its own required fields matter only once it is present, as
    // MissingRequiredFieldsFailTheParse shows.
    EXPECT_TRUE(serializeMessage(entry).empty());
    EXPECT_TRUE(parseMessage(entry, ""));
}

TEST(SchemaTest, UnknownEnumValuesAndFieldsSurviveARoundTrip) {
    nds::CloudifiedFolder folder;
    folder.set_uuid("u");
    folder.set_owneruuid("o");
    fillKeypair(folder.mutable_keypair());
    folder.set_description("d");
    folder.set_originuuid("x");
    // folderType 9 (not a FolderTypes value) and field 17 from a newer peer.
    const std::string bytes = serializeMessage(folder) + std::string("\x78\x09\x88\x01\x05", 5);

    // The five added bytes are two records: 78 is 15 * 8 + 0 with value 9, and 88 01 is 136 = 17 *
    // 8 + 0 with value 5.
    nds::CloudifiedFolder parsed;
    ASSERT_TRUE(parseMessage(parsed, bytes));
    // A number outside the enum is kept among the unknown fields, so the field counts as unset and
    // its accessor gives the default.
    EXPECT_FALSE(parsed.has_foldertype());
    EXPECT_EQ(parsed.foldertype(), nds::REGULAR);
    const std::string again = serializeMessage(parsed);
    // Unknown records are written after all known ones, which puts 15 behind 110. Code that reads
    // these bytes must not expect ascending numbers.
    EXPECT_EQ(wireFieldNumbers(again), (std::vector<int>{1, 2, 3, 4, 110, 15, 17}));
}

TEST(SchemaTest, MissingRequiredFieldsFailTheParse) {
    nds::Keypair keypair;
    keypair.set_blockid("i");
    keypair.set_key("k");
    const std::string withoutRegion = serializeMessage(keypair);
    // Two fields of three bytes each: key, length and one character. Writing does not check
    // required fields; the parse does.
    EXPECT_EQ(withoutRegion.size(), 6u);  // written anyway, without region
    EXPECT_FALSE(keypair.IsInitialized());
    nds::Keypair parsedKeypair;
    EXPECT_FALSE(parseMessage(parsedKeypair, withoutRegion));

    nds::Config config;
    nds::CloudifiedFolder* folder = config.add_cloudifiedfolders();
    folder->set_owneruuid("o");
    fillKeypair(folder->mutable_keypair());
    folder->set_description("d");
    nds::Config parsedConfig;
    // The folder lacks its uuid. Required fields are checked inside nested messages too, so one
    // incomplete folder fails the whole Config.
    EXPECT_FALSE(parseMessage(parsedConfig, serializeMessage(config)));
    // The pointer still refers to the folder inside config, so this completes the message that is
    // serialized next.
    folder->set_uuid("u");
    EXPECT_TRUE(parseMessage(parsedConfig, serializeMessage(config)));

    nds::UuidELKEntry entry;
    // Calling mutable_filekeypair() makes the keypair present, and from then on its missing region
    // counts.
    entry.mutable_filekeypair()->set_blockid("i");
    entry.mutable_filekeypair()->set_key("k");
    nds::UuidELKEntry parsedEntry;
    EXPECT_FALSE(parseMessage(parsedEntry, serializeMessage(entry)));

    // A broadcast type out of range leaves its only required field unset.
    nds::UserBroadcast broadcast;
    EXPECT_FALSE(parseMessage(broadcast, std::string("\x08\x09", 2)));
    EXPECT_TRUE(parseMessage(broadcast, std::string("\x08\x02", 2)));

    nds::Init init;
    init.set_region("r");
    init.set_domain("api.example");
    nds::Init parsedInit;
    EXPECT_FALSE(parseMessage(parsedInit, serializeMessage(init)));
}

TEST(SchemaTest, MalformedInputFails) {
    nds::DeleteListEntry entry;
    // The literals are split because a hex escape takes in every hex digit that follows, such as a
    // or b. The last case holds both required fields, so only the stray end-group tag can make it
    // fail.
    const std::vector<std::string> cases = {
        std::string("\x0a\x05"
                    "ab",
                    4),                  // length beyond the input
        std::string("\x10\xff\xff", 3),  // truncated varint
        std::string("\x0a\x01"
                    "a\x10\x01\x0c",
                    6),  // end-group tag outside a group
    };
    for (const std::string& bytes : cases) EXPECT_FALSE(parseMessage(entry, bytes));
    // A repeated field takes the last value.
    EXPECT_TRUE(parseMessage(entry, std::string("\x0a\x01"
                                                "a\x0a\x01"
                                                "b\x10\x01",
                                                8)));
    EXPECT_EQ(entry.uuid(), "b");
}

TEST(SchemaTest, StringsCarryRawBytes) {
    nds::DeleteListEntry entry;
    // The explicit length keeps the zero byte and what follows it. The first two bytes are not
    // valid UTF-8, so neither writing nor parsing may check or convert the text.
    entry.set_uuid(std::string("\xff\xfe\x00x", 4));
    entry.set_timestamp(1);
    nds::DeleteListEntry parsed;
    ASSERT_TRUE(parseMessage(parsed, serializeMessage(entry)));
    EXPECT_EQ(parsed.uuid(), entry.uuid());
}
