// Folder manifests on the server and the broadcasts to the account's other computers, against the
// local service: what is sent is read back from the service's transcript, what the broadcasts
// carry from a second subscriber of the account on the sync host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/blockstore/RecordEncryption.h"
#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"
#include "core/session/FolderRecords.h"
#include "tests/session/AccountTestFixture.h"

namespace nimbora::test {
namespace {

using ::testing::ElementsAre;
namespace nds = NimboraDataStructures;

const std::string kFolderUuid = "6f1c2a0e-5b7d-4c3e-9a21-0d4e8f7b6c51";
const std::string kOtherClient = "0a1b2c3d-0000-4000-8000-0000000000ee";

// The tests assign signedIn_ before anything else, because subscriber() and the expected broadcast
// lines take the account's uuid from it.
class FolderManifestsTest : public AccountTest {
  protected:
    // Another computer of the account, subscribed on the sync host.
    std::unique_ptr<ServerConnection> subscriber() {
        auto connection = std::make_unique<ServerConnection>(syncHost());
        EXPECT_TRUE(connection->subscribe(signedIn_.uuid, kOtherClient));
        return connection;
    }

    // The next broadcast the subscriber receives, decrypted and parsed; the folder updates the
    // service itself pushes are passed over.
    nds::UserBroadcast nextBroadcast(ServerConnection& connection) {
        nds::UserBroadcast broadcast;
        for (;;) {
            // A broadcast is a header line of three fields, the last being the payload's length in
            // bytes, followed by exactly that many bytes. A "SERVER-ALIVE" line stands alone, with
            // no payload to read.
            const std::string line = connection.readLine();
            if (line == "SERVER-ALIVE") continue;
            const std::vector<std::string> fields = fieldsOf(line);
            EXPECT_EQ(fields.size(), 3u) << line;
            // Without three fields the payload's length is unknown and the stream can't be
            // followed further, so an empty message goes back and the caller's own checks fail as
            // well.
            if (fields.size() != 3) return broadcast;
            std::string payload(std::stoul(fields[2]), '\0');
            // The payload is read before the kind is looked at: left unread, the bytes of a
            // skipped broadcast would be taken for the next header line.
            EXPECT_EQ(connection.readExact(payload.size(), payload.data()), static_cast<int>(payload.size()));
            if (fields[0] != "USER-UPDATED") continue;
            EXPECT_TRUE(model::parseMessage(broadcast, store().decryptPayload(payload)));
            return broadcast;
        }
    }

    // The lines the client sent on each sync-host connection after `since`, by connection.
    std::vector<std::vector<std::string>> syncLines(int since) const {
        // One inner list per connection, even for a connection that sent no lines, so the outer
        // size is the number of sync-host connections made after `since`.
        std::vector<std::vector<std::string>> lines;
        for (const TranscriptConnection& connection : service_->transcripts(since, "sync")) {
            lines.push_back(connection.texts("in"));
        }
        return lines;
    }

    // Asked of the local service itself, so the subscriber reaches it without relying on the
    // client's own idea of the host.
    std::string syncHost() const { return service_->syncHost(); }

    SeededAccount signedIn_;
};

TEST_F(FolderManifestsTest, AnUploadIsAnnouncedWithTheHashOfTheExactBodyOnOneBroadcastConnection) {
    signedIn_ = signInSeeded();
    // Subscribed before the upload, so that no broadcast is missed, and before `since` is read, so
    // that its own sync-host connection is not counted with the client's below.
    const std::unique_ptr<ServerConnection> other = subscriber();
    const int since = service_->lastConnectionId();
    const std::string manifest =
        "a serialized manifest, long enough to be compressed: " + std::string(200, 'm');

    ASSERT_TRUE(store().uploadManifest(kFolderUuid, manifest, true));
    const std::string fsid = folderFsid(kFolderUuid);
    const std::string stored = service_->manifest(fsid).value_or("");
    // The service holds the encrypted form; the plain manifest comes back only through the
    // account's data key.
    EXPECT_EQ(decryptString(store().getDataKey(), stored), manifest);
    const nds::UserBroadcast updated = nextBroadcast(*other);
    EXPECT_EQ(updated.type(), nds::UserBroadcast_BroadcastType_FS_UPDATED);
    EXPECT_EQ(updated.fsid(), kFolderUuid);  // the uuid itself, not its hash
    // The hash covers the encrypted body as stored, not the plain manifest, so a receiver can
    // compare it with downloaded bytes before decrypting them.
    EXPECT_EQ(updated.manifesthash(), hexEncodeString(sha256Binary(stored)));
    EXPECT_FALSE(updated.has_partialmanifest());
    EXPECT_FALSE(updated.has_payload());

    ASSERT_TRUE(store().broadcastPatchUpdate(kFolderUuid, "patch bytes"));
    const nds::UserBroadcast patch = nextBroadcast(*other);
    EXPECT_EQ(patch.type(), nds::UserBroadcast_BroadcastType_FS_PATCH_UPDATE);
    EXPECT_EQ(patch.fsid(), kFolderUuid);
    EXPECT_EQ(patch.partialmanifest(), "patch bytes");
    EXPECT_FALSE(patch.has_manifesthash());

    ASSERT_TRUE(store().broadcastListChanged("plain configuration"));
    const nds::UserBroadcast list = nextBroadcast(*other);
    EXPECT_EQ(list.type(), nds::UserBroadcast_BroadcastType_FS_LIST_CHANGED);
    EXPECT_EQ(list.payload(), "plain configuration");
    EXPECT_FALSE(list.has_fsid());

    // The upload on the API host; the three broadcasts on one sync-host connection, made at the
    // first.
    const std::string client = store().getClientInstanceId();
    std::vector<std::string> puts;
    for (const TranscriptConnection& connection : service_->transcripts(since, "api")) {
        for (const std::string& line : connection.texts("in")) {
            if (line.rfind("FS-PUT-MANIFEST:", 0) == 0) puts.push_back(line);
        }
    }
    // Exactly one upload, addressed by the hashed fsid where the broadcast carries the plain uuid.
    // The last field is the length of the encrypted body, not that of the manifest.
    EXPECT_THAT(puts,
                ElementsAre("FS-PUT-MANIFEST:" + fsid + ":" + client + ":" + std::to_string(stored.size())));
    const std::vector<std::vector<std::string>> sync = syncLines(since);
    // Has to stop the test on failure, because front() below needs a connection to exist.
    ASSERT_EQ(sync.size(), 1u);
    std::vector<std::string> broadcasts;
    for (const std::string& line : sync.front()) {
        // Cuts off the last field, so that three broadcasts of different content compare equal to
        // one prefix: "USER-BROADCAST:u:c:123" becomes "USER-BROADCAST:u:c".
        if (line.rfind("USER-BROADCAST:", 0) == 0) broadcasts.push_back(line.substr(0, line.rfind(':')));
    }
    const std::string prefix = "USER-BROADCAST:" + signedIn_.uuid + ":" + client;
    EXPECT_THAT(broadcasts, ElementsAre(prefix, prefix, prefix));
}

TEST_F(FolderManifestsTest, AFetchGivesTheFirstPartOfADataReplyAndNothingElse) {
    signedIn_ = signInSeeded();
    const std::string fsid = folderFsid(kFolderUuid);
    // With false the id and the body are used as given, so the caller passes the fsid and gets the
    // same bytes back from the fetch. With true, as in the test above, the uuid is hashed and the
    // manifest encrypted on the way.
    ASSERT_TRUE(store().uploadManifest(fsid, "the encrypted body", false));
    EXPECT_EQ(store().fetchManifest(fsid), "the encrypted body");

    struct Case {
        std::string reply;
        std::string fetched;
    };
    // In the first row "DATA:2" announces two parts, each led by a line with its name and length:
    // m1 has 5 bytes, "first", and m2 has 6, "second". Only m1's bytes are returned. The other
    // rows show that an empty data reply, missing data and a refusal all come back as an empty
    // string, so the caller can't tell them apart.
    const std::vector<Case> cases = {
        {"DATA:2\nm1:5\nfirstm2:6\nsecond\n", "first"},
        {"DATA:0\n", ""},
        {"NO-DATA\n", ""},
        {"UNAUTHORIZED\n", ""},
        {"OK\n", ""},
    };
    for (const Case& c : cases) {
        // Set anew in each round, just before the fetch it is to answer.
        service_->hookReply("FS-GET-MANIFEST", c.reply);
        EXPECT_EQ(store().fetchManifest(fsid), c.fetched) << c.reply;
    }
}

TEST_F(FolderManifestsTest, AFailedUploadSendsNoBroadcast) {
    signedIn_ = signInSeeded();
    const int since = service_->lastConnectionId();
    service_->hookReply("FS-PUT-MANIFEST", "ERROR\n");
    EXPECT_FALSE(store().uploadManifest(kFolderUuid, "manifest", true));
    // Stronger than finding no broadcast line: the client did not even open a sync-host connection
    // after the failed upload.
    EXPECT_TRUE(syncLines(since).empty());
}

TEST_F(FolderManifestsTest, APayloadDecryptsUnderTheDataKeyOnly) {
    signedIn_ = signInSeeded();
    EXPECT_EQ(store().decryptPayload(encryptString(store().getDataKey(), "payload", kRecordCompress)),
              "payload");
    // A wrong key and data that was never encrypted both end in an empty string, not in an
    // exception or in garbled text.
    EXPECT_EQ(store().decryptPayload(encryptString("another key", "payload", kRecordCompress)), "");
    EXPECT_EQ(store().decryptPayload("not encrypted at all"), "");
}

}  // namespace
}  // namespace nimbora::test
