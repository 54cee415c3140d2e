// The initial folder manifests of this build: the local service holds each from its start, the
// client fetches, checks and decrypts it like any block, and the generator writes the same bytes on
// every run.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/BuildSettings.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"
#include "core/session/InitialManifests.h"
#include "core/transfer/BlockTransfer.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/TempDir.h"
#include "tests/transfer/TransferTestService.h"

namespace nimbora {
namespace {

using initial_manifests::InitialManifest;

class InitialManifestsTest : public test::TransferTest {};

TEST_F(InitialManifestsTest, TheServiceServesEachSeededManifestAndTheClientDecryptsIt) {
    EXPECT_EQ(initial_manifests::kMyZededuvi.description, "My Zededuvi");
    EXPECT_EQ(initial_manifests::kMySync.description, "My Sync");
    EXPECT_EQ(initial_manifests::kTemplateFolder.uuid, "ea028eeb-4d19-4880-913d-89d2bcde3d75");

    // Taken before the first fetch, so the GET lines compared after the loop come from this test
    // alone.
    const test::TranscriptMark mark(service());
    BlockTransfer transfer;
    std::vector<std::string> gets;
    for (const InitialManifest& initial : initial_manifests::kAll) {
        SCOPED_TRACE(initial.description);
        const std::string blockId(initial.blockId);
        // The service's copy is hashed first: a block id is the SHA-256 of the ciphertext in hex,
        // so a wrong seed shows up here and not as a failed fetch.
        const std::optional<std::string> held = service().block(blockId);
        ASSERT_TRUE(held);
        EXPECT_EQ(hexEncodeString(sha256Binary(*held)), blockId);

        // getBlock checks the block's id against its ciphertext and its key against the plaintext.
        std::string plain;
        ASSERT_TRUE(transfer.getBlockByHexId(initial.blockId, initial.key, plain));
        gets.push_back("GET:" + blockId);
        NimboraDataStructures::Manifest manifest;
        ASSERT_TRUE(model::parseManifest(manifest, plain));
        // The uuid and description come from the table entry, while the owner is the same setting
        // for all of them. The rest must describe a new, empty folder: version 1, no entries, zero
        // totals and no deletions.
        EXPECT_EQ(manifest.version(), 1u);
        EXPECT_EQ(manifest.uuid(), initial.uuid);
        EXPECT_EQ(manifest.description(), initial.description);
        EXPECT_EQ(manifest.owneruuid(), settings::kDefaultFolderOwner);
        EXPECT_EQ(manifest.entries_size(), 0);
        EXPECT_EQ(manifest.totalsize(), 0u);
        EXPECT_EQ(manifest.totalfiles(), 0u);
        EXPECT_EQ(manifest.deletelist_size(), 0);
    }
    // One GET per manifest in the order of kAll. A manifest answered from a local cache would
    // leave its line out, and a repeated fetch would add one.
    EXPECT_EQ(mark.commands("GET"), gets);
}

TEST(InitialManifestsGeneratorTest, WritesTheSameBytesOnEveryRun) {
    const test::TempDir dir("initial-manifests");
    // The tool takes the header path first and the seed path second. Both point into the temporary
    // folder, so the files of the build stay as they are for the comparison.
    test::ChildProcess generator(
        {NIMBORA_SEED_MANIFESTS_TOOL, (dir / "InitialManifests.h").string(), (dir / "seeds").string()});
    const std::optional<int> status = generator.wait(std::chrono::seconds(60));
    // No status, a death by signal or a non-zero exit ends the test here, before the output is
    // read.
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(test::readFile(dir / "InitialManifests.h"), test::readFile(NIMBORA_INITIAL_MANIFESTS_HEADER));
    EXPECT_EQ(test::readFile(dir / "seeds"), test::readFile(NIMBORA_SEED_BLOCKS_FILE));
}

}  // namespace
}  // namespace nimbora
