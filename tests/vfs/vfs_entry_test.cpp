// Entries: initial state, equality, copies, file ids and block lists fetched from the local service.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/transfer/BlockTransfer.h"
#include "core/vfs/VFSEntry.h"
#include "tests/vfs/VfsTestService.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora {
namespace {

using test::VfsTestService;

// The constructor argument leaves no trace: the name stays empty whether it was missing, empty, a
// path or text that is no path. One set of uuids serves all four rounds, so a uuid repeated
// between the constructors fails as well as one repeated by the same constructor.
TEST(VFSEntryTest, NewEntriesOfEitherConstructorStartAlike) {
    std::set<std::string> uuids;
    const std::vector<std::function<VFSEntryPtr()>> makers = {
        [] { return std::make_shared<VFSEntry>(); },
        [] { return std::make_shared<VFSEntry>(""); },
        [] { return std::make_shared<VFSEntry>("/Photos/2012/a.jpg"); },
        [] { return std::make_shared<VFSEntry>("not a path \\ at all"); },
    };
    for (const auto& make : makers) {
        // The clock is read on both sides of the construction, so mtime is held to a range. The
        // other three times are compared with mtime itself: a constructor that read the clock once
        // per field would fail whenever a second ended between two readings.
        const std::int64_t before = test::nowSeconds();
        const VFSEntryPtr entry = make();
        const std::int64_t after = test::nowSeconds();
        EXPECT_EQ(entry->type, kFileEntry);
        EXPECT_EQ(entry->permissions, 0755);
        EXPECT_EQ(entry->nlink, 1u);
        EXPECT_EQ(entry->nimboraTime, 0u);
        EXPECT_GE(entry->mtime, before);
        EXPECT_LE(entry->mtime, after);
        EXPECT_EQ(entry->ctime, entry->mtime);
        EXPECT_EQ(entry->atime, entry->mtime);
        EXPECT_EQ(entry->birthtime, entry->mtime);
        EXPECT_EQ(entry->keypair.blockId, HEHKeypair{}.blockId);
        EXPECT_EQ(entry->keypair.key, HEHKeypair{}.key);
        EXPECT_EQ(entry->keypair.region, 0);
        EXPECT_TRUE(entry->name.empty() && entry->parentUUID.empty() && entry->symlinktarget.empty());
        EXPECT_EQ(entry->size, 0u);
        EXPECT_FALSE(entry->blockMapLoaded);
        EXPECT_TRUE(entry->blockMap.empty());
        EXPECT_TRUE(uuids.insert(entry->uuid).second) << "uuid drawn twice: " << entry->uuid;
    }
}

// Each case changes one field of a fresh copy and states whether operator== may notice. The type
// is among the ignored fields, so a file and a directory that agree in everything else compare
// equal, and callers who care must compare the type themselves.
TEST(VFSEntryTest, EqualityComparesTheStoredFieldsOnly) {
    struct Case {
        const char* change;
        std::function<void(VFSEntry&)> apply;
        bool equal;
    };
    // Each change has to be a real one. The uuid is random, so its first letter becomes 'b' if it
    // was 'a' and 'a' otherwise; a fixed letter would now and then leave the uuid as it was.
    const std::vector<Case> cases = {
        {"atime", [](VFSEntry& e) { e.atime += 5; }, true},
        {"nlink", [](VFSEntry& e) { e.nlink = 4; }, true},
        {"gen", [](VFSEntry& e) { e.gen = 9; }, true},
        {"type", [](VFSEntry& e) { e.type = kDirectoryEntry; }, true},
        {"block map", [](VFSEntry& e) { e.blockMap[3].length = 1; }, true},
        {"blockMapLoaded", [](VFSEntry& e) { e.blockMapLoaded = true; }, true},
        {"case of one letter of the name", [](VFSEntry& e) { e.name = "Report.txt"; }, false},
        {"flags", [](VFSEntry& e) { e.flags = 1; }, false},
        {"uuid", [](VFSEntry& e) { e.uuid[0] = e.uuid[0] == 'a' ? 'b' : 'a'; }, false},
        {"parentUUID", [](VFSEntry& e) { e.parentUUID = "p"; }, false},
        {"size", [](VFSEntry& e) { e.size = 1; }, false},
        {"permissions", [](VFSEntry& e) { e.permissions = 0644; }, false},
        {"mtime", [](VFSEntry& e) { e.mtime -= 1; }, false},
        {"ctime", [](VFSEntry& e) { e.ctime -= 1; }, false},
        {"birthtime", [](VFSEntry& e) { e.birthtime -= 1; }, false},
        {"symlinktarget", [](VFSEntry& e) { e.symlinktarget = "/t"; }, false},
        {"nimboraTime", [](VFSEntry& e) { e.nimboraTime = 1; }, false},
        {"block id", [](VFSEntry& e) { e.keypair.blockId[31] = 1; }, false},
        {"key", [](VFSEntry& e) { e.keypair.key[0] = 1; }, false},
        {"region", [](VFSEntry& e) { e.keypair.region = 1; }, false},
        {"platform", [](VFSEntry& e) { e.platform = kWindowsAttributes; }, false},
        {"winflags", [](VFSEntry& e) { e.winflags = 0x20; }, false},
    };
    const auto source = std::make_shared<VFSEntry>();
    source->name = "report.txt";
    // Gives the source one block slot, so that the "block map" case, which adds slot 3 to its
    // copy, would show up here if the two shared a map.
    source->blockMap[0].length = 7;
    for (const Case& c : cases) {
        const VFSEntryPtr changed = source->copy();
        // The result after the change means something only if the copy was equal before it, hence
        // the ASSERT.
        ASSERT_TRUE(*changed == *source) << c.change;
        EXPECT_EQ(changed->uuid, source->uuid);
        c.apply(*changed);
        EXPECT_EQ(*changed == *source, c.equal) << c.change;
        // Asked from both sides, as an operator that looks at a field of only one operand could
        // answer differently.
        EXPECT_EQ(*source == *changed, c.equal) << c.change;
    }
    // The copy's block map is its own.
    EXPECT_EQ(source->blockMap.size(), 1u);
    EXPECT_EQ(source->blockMap[0].length, 7u);
}

TEST(VFSEntryTest, FileIdIsTheDoubleCrcOfTheUuid) {
    const auto entry = std::make_shared<VFSEntry>();
    // zlib's crc32 of the uuid text, continued over it a second time, computed outside this program.
    entry->uuid = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(entry->fileId(), 0xe76d9199u);
    // The same entry is asked again under a new uuid, so an id computed once and kept would fail
    // here.
    entry->uuid = "6f1c2a7e-3b5d-4c8e-9a10-2f4b6d8e0c1a";
    EXPECT_EQ(entry->fileId(), 0xdd9d3de5u);
    // Renaming or resizing a file must not move its id: the uuid alone decides it.
    entry->name = "renamed";
    entry->size = 12345;
    EXPECT_EQ(entry->fileId(), 0xdd9d3de5u);
}

// A block list stored on the service as one encrypted block; the keypair that names it.
HEHKeypair putBlockList(const std::string& list) {
    const std::unique_ptr<EncryptedBlock> block =
        encryptBlock(reinterpret_cast<const std::uint8_t*>(list.data()), list.size());
    // The ciphertext can hold zero bytes, so the string is built with its length and not up to a
    // terminator.
    VfsTestService::service().putBlock(
        std::string(reinterpret_cast<const char*>(block->ciphertext.get()), block->ciphertextLength));
    return block->keypair;
}

// `count` 65-byte records, record i filled with byte `seed` + i; `extra` bytes appended.
std::string blockListOf(std::size_t count, char seed, std::size_t extra = 0) {
    std::string list;
    // Each record gets a byte of its own so that swapped records are noticed: count 2 and seed 'A'
    // give 65 times 'A', then 65 times 'B', and an `extra` of 1 makes that 131 bytes, which is no
    // whole number of records.
    for (std::size_t i = 0; i < count; ++i)
        list += std::string(kKeypairRecordSize, static_cast<char>(seed + i));
    return list + std::string(extra, '\x7f');
}

// A list is accepted only if it is made of whole records and has exactly one for each block of the
// file. The second load of every case must cost no further GET, whether the first one succeeded or
// failed.
TEST(VFSEntryTest, BlockListsLoadOnceAndWholeOrNotAtAll) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::string list;  // stored on the service; empty: the entry keeps its all-zero keypair
        bool loads;
        std::size_t gets;  // "GET:" lines over two loads
    };
    // The sizes sit around the block size of 524288 bytes: 524288 is one full block, 524289 needs
    // a second one, and 1000000 needs two, the last partly filled. A file of size 0 has no blocks,
    // so it counts as loaded without a request, even when its keypair names a stored list.
    const std::vector<Case> cases = {
        {"empty file, zero keypair", 0, "", true, 0},
        {"empty file, stored list", 0, blockListOf(2, 'a'), true, 0},
        {"two records (130 bytes)", 1000000, blockListOf(2, 'A'), true, 1},
        {"131 bytes", 1000000, blockListOf(2, '0', 1), false, 1},
        {"three records for two blocks", 1000000, blockListOf(3, 'a'), false, 1},
        {"one record for two blocks", 524289, blockListOf(1, 'a'), false, 1},
        {"two records for one full block", 524288, blockListOf(2, 'a'), false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = std::make_shared<VFSEntry>();
        entry->size = c.size;
        if (!c.list.empty()) entry->keypair = putBlockList(c.list);
        // A slot the drive already holds in memory, and one beyond the list.
        entry->blockMap[0].blockBuffer = BlockBufferPool::instance().acquire();
        // Kept as a raw address, to tell later that the slot still holds this very buffer and not
        // another with the same content.
        const unsigned char* const buffer = entry->blockMap[0].blockBuffer.get();
        entry->blockMap[0].length = 5;
        entry->blockMap[7].length = 9;

        // The service counts over the whole process, so only the difference is compared. It is
        // taken after the list was stored and before the first load.
        const std::size_t getsBefore = VfsTestService::commandCount("GET");
        BlockTransfer transfer;
        for (int load = 0; load < 2; ++load) {
            EXPECT_EQ(entry->loadBlockList(transfer), c.loads) << "load " << load;
            EXPECT_EQ(entry->blockMapLoaded, c.loads);
        }
        EXPECT_EQ(VfsTestService::commandCount("GET") - getsBefore, c.gets);

        // Slots 0 and 7 exist beforehand. A successful load of two records fills slot 0 and adds
        // slot 1, which makes three; a refused or needless load leaves the two.
        const bool filled = c.loads && c.size > 0;
        ASSERT_EQ(entry->blockMap.size(), filled ? 3u : 2u);
        for (std::uint32_t i = 0; i < (filled ? 2u : 0u); ++i) {
            // Compares the keypair's bytes in memory with the stored record, so the struct must
            // keep the record's layout. Slot 1 is checked against bytes 65 to 129 of the list.
            EXPECT_EQ(
                std::string(reinterpret_cast<const char*>(&entry->blockMap[i].keypair), kKeypairRecordSize),
                c.list.substr(i * kKeypairRecordSize, kKeypairRecordSize));
        }
        // Loading sets keypairs only. Data already held in a slot and its length must survive, or
        // content not yet stored would be lost.
        EXPECT_EQ(entry->blockMap[0].blockBuffer.get(), buffer);
        EXPECT_EQ(entry->blockMap[0].length, 5u);
        EXPECT_EQ(entry->blockMap[7].length, 9u);
        if (filled) {
            EXPECT_EQ(entry->blockMap[1].blockBuffer, nullptr);
        } else {
            // A list that is refused must not leave its first records behind: slot 0 still has the
            // block id of a new keypair.
            EXPECT_EQ(entry->blockMap[0].keypair.blockId, HEHKeypair{}.blockId);
        }
    }
}

}  // namespace
}  // namespace nimbora
