// The challenge login, the session resumption that every connect runs, and the account commands
// around the login ("GET-USER-UUID:", "ENC-KEY-GET:"), against the local service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/blockstore/RecordEncryption.h"
#include "core/runtime/Hex.h"
#include "core/session/AccountSecrets.h"
#include "core/session/ServerConnection.h"
#include "core/session/SessionState.h"
#include "tests/session/AccountTestFixture.h"

namespace nimbora {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The tests read lastConnectionId() before the traffic of interest, so that sentPerConnection()
// lists just the commands of later connections, one inner list per connection. Session ids appear
// there as "<session>", since their values differ from run to run.
class ChallengeLoginTest : public test::AccountTest {};

TEST_F(ChallengeLoginTest, AProcessThatNeverLoggedInConnectsWithoutPresentingASession) {
    auto connection = apiConnection();
    const int since = service_->lastConnectionId();
    ASSERT_TRUE(connection->connect());
    std::int64_t time = 0;
    EXPECT_TRUE(connection->getServerTime(time));
    // With no session id stored, connect() sends no command of its own, so TIME is the only one.
    EXPECT_THAT(sentPerConnection(since), ElementsAre(ElementsAre("TIME")));
    EXPECT_EQ(sessionId(), "");
}

TEST_F(ChallengeLoginTest, EveryNewConnectionResumesTheSessionOfTheLogin) {
    const test::SeededAccount account = signInSeeded();
    const std::string id = sessionId();
    ASSERT_FALSE(id.empty());

    auto second = apiConnection();
    // Read after signing in, so the login's own connection stays out of the list.
    const int since = service_->lastConnectionId();
    ASSERT_TRUE(second->connect());
    // "ENC-KEY-GET:" needs the session: the resumed one serves it.
    std::string dataKey;
    EXPECT_TRUE(second->getEncryptionKey(account.passwordHash, account.uuid, dataKey, true));
    EXPECT_EQ(hexEncodeString(dataKey), account.dataKeyHex);
    EXPECT_THAT(sentPerConnection(since),
                ElementsAre(ElementsAre("USE-SESSION:<session>", "ENC-KEY-GET:" + account.uuid)));
    // Resuming keeps the id; only a login replaces it.
    EXPECT_EQ(sessionId(), id);
}

TEST_F(ChallengeLoginTest, RefusedResumptionLogsInOnTheSameConnectionAndEveryConnectionTakesTheNewId) {
    const test::SeededAccount account = signInSeeded();
    const std::string oldId = sessionId();
    // The refusal is served once: the third connection below presents its session and is accepted.
    service_->hookReply("USE-SESSION", "UNAUTHORIZED\n");

    auto second = apiConnection();
    int since = service_->lastConnectionId();
    ASSERT_TRUE(second->connect());
    const auto sent = sentPerConnection(since);
    ASSERT_THAT(sent, SizeIs(1));
    ASSERT_THAT(sent[0], SizeIs(3));
    EXPECT_EQ(sent[0][0], "USE-SESSION:<session>");
    EXPECT_EQ(sent[0][1], "CHALLENGE-REQUEST:" + account.uuid);
    // The response carries a bcrypt hash of cost 12. Only its fixed start can be compared, because
    // the rest depends on the nonce.
    EXPECT_THAT(sent[0][2], StartsWith("CHALLENGE-RESPONSE:" + account.uuid + ":$2a$12$"));
    const std::string newId = sessionId();
    EXPECT_NE(newId, oldId);
    EXPECT_FALSE(newId.empty());
    // This constant is a marker kept in place of an id, so finding it here would mean that the
    // login had failed.
    EXPECT_NE(newId, kMustAuthSessionId);

    // A third connection presents the new id, and the service accepts it.
    auto third = apiConnection();
    since = service_->lastConnectionId();
    ASSERT_TRUE(third->connect());
    std::string dataKey;
    EXPECT_TRUE(third->getEncryptionKey(account.passwordHash, account.uuid, dataKey, true));
    // One USE-SESSION and no challenge shows that the new id is shared by the process, not kept by
    // the connection that logged in.
    EXPECT_THAT(sentPerConnection(since),
                ElementsAre(ElementsAre("USE-SESSION:<session>", "ENC-KEY-GET:" + account.uuid)));
    EXPECT_EQ(sessionId(), newId);
}

TEST_F(ChallengeLoginTest, AConnectWhoseResumptionAndLoginFailMakesTheNextConnectLogInFully) {
    const test::SeededAccount account = signInSeeded();
    service_->hookReply("USE-SESSION", "UNAUTHORIZED\n");
    // With the resumption refused as well, this closes the last way in, so connect() has to fail
    // and leave the connection closed.
    service_->hookReply("CHALLENGE-REQUEST", "ERROR\n");
    auto second = apiConnection();
    EXPECT_FALSE(second->connect());
    EXPECT_FALSE(second->isConnected());
    // The old id is dropped for the marker, which tells the next connect() that a login is due.
    EXPECT_EQ(sessionId(), kMustAuthSessionId);

    const int since = service_->lastConnectionId();
    ASSERT_TRUE(second->connect());
    const auto sent = sentPerConnection(since);
    ASSERT_THAT(sent, SizeIs(1));
    // Two commands, not three: under the marker, USE-SESSION is skipped and the challenge comes
    // first.
    ASSERT_THAT(sent[0], SizeIs(2));
    EXPECT_EQ(sent[0][0], "CHALLENGE-REQUEST:" + account.uuid);
    EXPECT_THAT(sent[0][1], StartsWith("CHALLENGE-RESPONSE:"));
    EXPECT_NE(sessionId(), kMustAuthSessionId);
}

TEST_F(ChallengeLoginTest, LoginResultsForEachFormOfReply) {
    signInSeeded();
    auto connection = apiConnection();
    ASSERT_TRUE(connection->connect());
    // Result 1 stands for a refusal or an empty line, 3 for a reply of the wrong form, 0 for
    // success. Each row replaces the reply to one of the two login commands, so a
    // CHALLENGE-RESPONSE row first passes through a genuine challenge.
    const struct {
        const char* word;
        std::string reply;
        std::int32_t result;
        const char* sessionIdAfter;  // nullptr: unchanged
    } cases[] = {
        {"CHALLENGE-REQUEST", "CHALLENGE\n", 3, nullptr},  // no nonce
        {"CHALLENGE-REQUEST", "ERROR\n", 1, nullptr},
        {"CHALLENGE-REQUEST", "\n", 1, nullptr},
        {"CHALLENGE-REQUEST", "NONCE:abc\n", 3, nullptr},
        {"CHALLENGE-RESPONSE", "ERROR\n", 1, nullptr},
        {"CHALLENGE-RESPONSE", "SESSION-ID:two-fields\n", 3, nullptr},
        {"CHALLENGE-RESPONSE", "SESSION:id:4\n", 3, nullptr},
        // The id is stored before the count is judged.
        {"CHALLENGE-RESPONSE", "SESSION-ID:zero-bytes:0\n", 3, "zero-bytes"},
        {"CHALLENGE-RESPONSE", "SESSION-ID:no-count:x\n", 3, "no-count"},
        // The announced bytes are read and dropped: the next reply is read in step.
        {"CHALLENGE-RESPONSE", "SESSION-ID:four-bytes:4\nabcd", 0, "four-bytes"},
    };
    for (const auto& c : cases) {
        // Taken anew for each row, because rows that store an id change what "unchanged" means for
        // the next.
        const std::string before = sessionId();
        service_->hookReply(c.word, c.reply);
        EXPECT_EQ(connection->login(), c.result) << c.reply;
        EXPECT_EQ(sessionId(), c.sessionIdAfter != nullptr ? c.sessionIdAfter : before) << c.reply;
        std::int64_t time = 0;
        // A further request on the same connection shows that nothing of the reply was left
        // unread. Had "abcd" stayed behind, it would be taken for the start of the TIME reply.
        EXPECT_TRUE(connection->getServerTime(time)) << "out of step after " << c.reply;
    }

    // Announced bytes that do not all arrive.
    service_->hookReply("CHALLENGE-RESPONSE", "SESSION-ID:short:4\nab", 1, true);
    // Two of the four announced bytes come. Result 5 sets this broken transfer apart from a
    // malformed reply, and the id has been stored by then.
    EXPECT_EQ(connection->login(), 5);
    EXPECT_EQ(sessionId(), "short");
    EXPECT_FALSE(connection->isConnected());

    // A count beyond any payload is not read on: the connection is closed at once.
    setSessionId({});  // no resumption on the next connect
    // The failed login closed the connection, so it must be opened again; with the id cleared,
    // "short", which the service did not issue, is not presented.
    ASSERT_TRUE(connection->connect());
    service_->hookReply("CHALLENGE-RESPONSE", "SESSION-ID:huge:99999999999\n", 1, true);
    // The count does not fit in 32 bits. Result 3, not 5, shows that it is rejected as a number
    // before any payload is awaited.
    EXPECT_EQ(connection->login(), 3);
    EXPECT_EQ(sessionId(), "huge");
    EXPECT_FALSE(connection->isConnected());
}

TEST_F(ChallengeLoginTest, LoginWithoutAUserUuidSendsNothing) {
    auto connection = apiConnection();
    ASSERT_TRUE(connection->connect());
    // One less than the last id, so that the connection opened just above is itself in the list.
    const int since = service_->lastConnectionId() - 1;
    EXPECT_EQ(connection->login(), 1);
    // One connection with an empty command list, which differs from no connection at all.
    EXPECT_THAT(sentPerConnection(since), ElementsAre(ElementsAre()));
}

TEST_F(ChallengeLoginTest, GetUserUuidSendsTheEmailAsPayload) {
    const test::SeededAccount account = seed();
    auto connection = apiConnection();
    const int since = service_->lastConnectionId();
    std::string uuid;
    // No connect() comes first: the request opens the connection itself, and the single transcript
    // below confirms it.
    EXPECT_TRUE(connection->getUserUuid(account.email, uuid));
    EXPECT_EQ(uuid, account.uuid);
    EXPECT_FALSE(connection->getUserUuid("nobody@example.com", uuid));
    // A failed lookup leaves the caller's earlier value in place.
    EXPECT_EQ(uuid, account.uuid);
    // The right word without its uuid field counts as a failure too.
    service_->hookReply("GET-USER-UUID", "USER-UUID\n");
    EXPECT_FALSE(connection->getUserUuid(account.email, uuid));

    const auto connections = service_->transcripts(since);
    ASSERT_THAT(connections, SizeIs(1));
    const std::vector<test::TranscriptLine>& lines = connections[0].lines;
    ASSERT_FALSE(lines.empty());
    // The command line gives only the length of the email; the address follows as that many
    // payload bytes.
    EXPECT_EQ(lines[0].text, "GET-USER-UUID:" + std::to_string(account.email.size()));
    EXPECT_EQ(lines[0].payload, static_cast<std::int64_t>(account.email.size()));
}

TEST_F(ChallengeLoginTest, EncryptionKeyNeedsExactly96HexDigitsThatUnwrapTo32Bytes) {
    const test::SeededAccount account = signInSeeded();
    auto connection = apiConnection();
    ASSERT_TRUE(connection->connect());
    // Padding to 16-byte blocks turns 40 bytes into 48, just as it does 32, so both give 96 hex
    // digits. Only the size after decryption can tell this key from a proper one.
    const std::string longerKey(40, 'k');
    const std::string wrappedLonger =
        hexEncodeString(encryptString(account.passwordHash, longerKey, kRecordRaw));
    ASSERT_EQ(wrappedLonger.size(), 96u);
    // Each reply fails at a different check: the refusal, a missing field, too few or too many
    // digits, the wrong word before a well-formed value, and last the unwrapped size.
    const std::string replies[] = {
        "UNAUTHORIZED\n",
        "ENC-KEY\n",
        "ENC-KEY:" + account.dataKeyHex.substr(0, 2) + std::string(92, '0') + "\n",  // 94 digits
        "ENC-KEY:" + std::string(98, '0') + "\n",
        "KEY:" + wrappedLonger + "\n",
        "ENC-KEY:" + wrappedLonger + "\n",  // 48 bytes that decrypt to 40
    };
    for (const std::string& reply : replies) {
        service_->hookReply("ENC-KEY-GET", reply);
        // A preset value shows that the output is written only on success.
        std::string dataKey = "unchanged";
        EXPECT_FALSE(connection->getEncryptionKey(account.passwordHash, account.uuid, dataKey, true))
            << reply;
        EXPECT_EQ(dataKey, "unchanged");
    }
    std::string dataKey;
    // The reply is genuine here and the failure lies in unwrapping it, so the same connection can
    // still serve the correct hash next.
    EXPECT_FALSE(connection->getEncryptionKey("another password hash", account.uuid, dataKey, true));
    EXPECT_TRUE(connection->getEncryptionKey(account.passwordHash, account.uuid, dataKey, true));
    EXPECT_EQ(hexEncodeString(dataKey), account.dataKeyHex);
}

}  // namespace
}  // namespace nimbora
