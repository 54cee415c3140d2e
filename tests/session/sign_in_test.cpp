// ConfigStore::signIn against the local service: the commands it sends, the account it leaves in
// the store, what it calls of the account configuration, and its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/runtime/BuildSettings.h"
#include "core/runtime/Hex.h"
#include "core/session/AccountResults.h"
#include "core/session/AccountSecrets.h"
#include "core/session/ServerConnectionLease.h"
#include "core/session/SessionState.h"
#include "tests/session/AccountTestFixture.h"

namespace nimbora {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Each result code goes through two mappings, authResultOf and then authResultText, so a test that
// checks textOf covers the wording as well as the code.
class SignInTest : public test::AccountTest {
  protected:
    // What the GUI shows for a sign-in result.
    static std::string_view textOf(int result) { return authResultText(authResultOf(result), false); }
};

TEST_F(SignInTest, SignsInLogsInUnwrapsTheKeyMeasuresTheClockAndSynchronises) {
    const test::SeededAccount account = seed();
    // The offset is shared by the whole process. Zeroing it keeps a value from an earlier sign-in
    // from satisfying the check further down.
    serverClockOffset = 0;
    service_->admin({{"cmd", "set-clock-skew"}, {"ms", 7'200'000}});
    // Taken after the seeding and the skew, so that sentPerConnection(since) reports the
    // connections of the sign-in alone.
    const int since = service_->lastConnectionId();

    const int result = store().signIn(account.email, account.passwordHash, "");
    EXPECT_EQ(result, kSignedIn);
    EXPECT_EQ(textOf(result), "Login success");

    EXPECT_EQ(store().getUserUuid(), account.uuid);
    EXPECT_EQ(store().getChallengeSecret(), account.verifier);
    // The store keeps the verifier derived from the password hash, not the hash itself; the
    // service's copy and a local derivation must both agree with it.
    EXPECT_EQ(store().getChallengeSecret(), secretVerifier(account.passwordHash));
    EXPECT_EQ(store().getSocialToken(), "");
    EXPECT_EQ(hexEncodeString(store().getDataKey()), account.dataKeyHex);
    // The skew is 7,200,000 ms, so the bound of 6,000,000 ms leaves 20 minutes of slack and still
    // fails if the offset stayed at 0.
    EXPECT_GT(serverClockOffset.load(), 6'000'000);  // two hours ahead, give or take round trips
    EXPECT_FALSE(sessionId().empty());

    // The synchronisation runs on the sign-in's own connection, which goes back to the pool open.
    EXPECT_THAT(recording_->calls(), ElementsAre("syncConfig connection '' 0"));
    ASSERT_NE(recording_->lastSyncConnection(), nullptr);
    EXPECT_TRUE(recording_->lastSyncConnection()->isConnected());

    // The sign-in's connection, then the clock measurement's, which resumes the new session.
    const auto sent = sentPerConnection(since);
    // The sizes are asserted, not just expected, because the indexing below would run past the end
    // of a shorter list.
    ASSERT_THAT(sent, SizeIs(2));
    ASSERT_THAT(sent[0], SizeIs(4));
    // The recorded line carries the length of the e-mail, not its text: an address of 18
    // characters gives GET-USER-UUID:18.
    EXPECT_EQ(sent[0][0], "GET-USER-UUID:" + std::to_string(account.email.size()));
    EXPECT_EQ(sent[0][1], "CHALLENGE-REQUEST:" + account.uuid);
    // An e-mail sign-in answers with 3 fields.
    const std::vector<std::string> response = fieldsOf(sent[0][2]);
    ASSERT_THAT(response, SizeIs(3));
    EXPECT_EQ(response[0], "CHALLENGE-RESPONSE");
    EXPECT_EQ(response[1], account.uuid);
    EXPECT_THAT(response[2], SizeIs(60));
    // A bcrypt string is 60 characters long and begins with its setting, so this shows that the
    // response was hashed under the fixed setting.
    EXPECT_THAT(response[2], StartsWith(std::string(settings::kBcryptSetting)));
    EXPECT_EQ(sent[0][3], "ENC-KEY-GET:" + account.uuid);
    // The session id differs from run to run, so the record holds a placeholder for it. The offset
    // comes from three TIME requests on this one connection.
    EXPECT_THAT(sent[1], ElementsAre("USE-SESSION:<session>", "TIME", "TIME", "TIME"));
}

// Two accounts signed in one after the other in one run: every request after each sign-in, on
// every connection of the pool, is made as the account signed in last.
TEST_F(SignInTest, AfterASignInToAnotherAccountEveryConnectionWorksAsIt) {
    // Both seed() calls finish before the first pass, so the second account already exists while
    // the first one signs in.
    for (const test::SeededAccount& account : {seed(), seed()}) {
        SCOPED_TRACE(account.email);
        ASSERT_EQ(store().signIn(account.email, account.passwordHash, ""), kSignedIn);
        // Both leases are held at once, which makes the pool hand out two different connections.
        // With one lease after the other, the same connection could serve twice.
        ServerConnectionLease first(*pool_);
        ServerConnectionLease second(*pool_);
        for (ServerConnectionLease* lease : {&first, &second}) {
            EXPECT_TRUE(lease->get()->putConfig(account.uuid, "configuration of " + account.email));
        }
    }
    // Still two after both passes: the second account was served by connections already used for
    // the first, so one that kept the old session would show up in putConfig.
    EXPECT_EQ(pool_->size(), 2u);
}

TEST_F(SignInTest, ASocialSignInAnswersWithTheTokenAsFourthField) {
    const nlohmann::json seeded = service_->admin({{"cmd", "seed-account"},
                                                   {"email", "social@example.com"},
                                                   {"password_hash", "social hash"},
                                                   {"social_network", "examplenet"}});
    const std::string uuid = seeded.at("uuid").get<std::string>();
    const int since = service_->lastConnectionId();

    EXPECT_EQ(store().signIn("social@example.com", "social hash", "examplenet"), kSignedIn);
    EXPECT_EQ(store().getSocialToken(), "examplenet");
    EXPECT_EQ(hexEncodeString(store().getDataKey()), seeded.at("data_key").get<std::string>());
    const auto sent = sentPerConnection(since);
    ASSERT_FALSE(sent.empty());
    // The social sign-in takes the same four commands as the e-mail one; only the third differs,
    // in its command word and its extra field.
    ASSERT_THAT(sent[0], SizeIs(4));
    const std::vector<std::string> response = fieldsOf(sent[0][2]);
    ASSERT_THAT(response, SizeIs(4));
    EXPECT_EQ(response[0], "CHALLENGE-RESPONSE-SOCIAL");
    EXPECT_EQ(response[1], uuid);
    EXPECT_EQ(response[3], "examplenet");
}

// Fields are separated by ':' and commands end at a newline. Unrefused, "net:extra" would turn
// four fields into five, and "net\nTIME" would start a TIME command of its own.
TEST_F(SignInTest, ATokenThatWouldAddFieldsOrLinesIsRefusedBeforeAnythingIsSent) {
    const test::SeededAccount account = seed();
    for (const std::string token : {"net:extra", "net\nTIME", "net\r"}) {
        const int since = service_->lastConnectionId();
        EXPECT_EQ(store().signIn(account.email, account.passwordHash, token), kSignInRefused);
        EXPECT_EQ(service_->lastConnectionId(), since);
        // The refusal comes before the uuid is stored, unlike a wrong password, which leaves it in
        // the store.
        EXPECT_EQ(store().getUserUuid(), "");
    }
}

TEST_F(SignInTest, RefusalsLeaveTheConnectionClosedInThePool) {
    const test::SeededAccount account = seed();
    // The cases follow the order of the exchange: lookup, challenge, key. uuidStored is false only
    // where the lookup itself fails; from then on the uuid stays in the store although the sign-in
    // is refused. An empty hookWord leaves the service's own replies in place.
    const struct {
        const char* what;
        std::string email;
        std::string passwordHash;
        std::string hookWord;
        std::string hookReply;
        bool uuidStored;
    } cases[] = {
        {"unknown e-mail", "nobody@example.com", account.passwordHash, "", "", false},
        {"wrong password", account.email, "wrong hash", "", "", true},
        {"login refused", account.email, account.passwordHash, "CHALLENGE-REQUEST", "ERROR\n", true},
        {"no key", account.email, account.passwordHash, "ENC-KEY-GET", "ENC-KEY\n", true},
        {"short key", account.email, account.passwordHash, "ENC-KEY-GET",
         "ENC-KEY:" + std::string(94, '0') + "\n", true},
        {"key under another hash", account.email, account.passwordHash, "ENC-KEY-GET",
         "ENC-KEY:" + wrapDataKey("another hash", std::string(32, 'k')) + "\n", true},
    };
    for (const auto& c : cases) {
        // Without the reset, the uuid stored by one case would still be there in the next and hide
        // what that case stored itself.
        store().resetAccountForTesting();
        if (!c.hookWord.empty()) service_->hookReply(c.hookWord, c.hookReply);
        const int result = store().signIn(c.email, c.passwordHash, "");
        EXPECT_EQ(result, kSignInRefused) << c.what;
        EXPECT_EQ(textOf(result), "Authentication failure") << c.what;
        EXPECT_EQ(store().getUserUuid(), c.uuidStored ? account.uuid : "") << c.what;
        EXPECT_EQ(store().getDataKey(), "") << c.what;
        EXPECT_TRUE(recording_->calls().empty()) << c.what;
        EXPECT_EQ(pool_->idleCount(), pool_->size()) << c.what;
        // Leased only after the idle count is compared, since a connection on lease is not idle
        // and would make the two numbers differ.
        ServerConnectionLease lease(*pool_);
        EXPECT_FALSE(lease.get()->isConnected()) << c.what;
    }
}

TEST_F(SignInTest, NoConnectionGivesResultFourAndChangesNothing) {
    // Nothing is expected to listen on port 1 of the loopback address, so connecting fails. The
    // store is given a pointer to this local pool, which therefore has to outlive the signIn call.
    ConnectionPool unreachable([this] {
        auto connection = std::make_unique<ServerConnection>("127.0.0.1:1");
        connection->setTiming(clock_.timing());
        return connection;
    });
    store().setAccountSources({&unreachable, {}, {}});
    const int result = store().signIn("someone@example.com", "hash", "");
    // A code distinct from kSignInRefused lets the user read of a network error instead of a wrong
    // password.
    EXPECT_EQ(result, kSignInNoConnection);
    EXPECT_EQ(textOf(result), "Network error");
    EXPECT_EQ(store().getUserUuid(), "");
    EXPECT_TRUE(recording_->calls().empty());
}

TEST_F(SignInTest, ASecondSignInOverwritesTheAccountAndCreatesNoDefaultFolders) {
    signInSeeded();
    // A different password hash gives the second account a different verifier, so a secret left
    // over from the first would be noticed.
    const test::SeededAccount second = seed("second hash");
    EXPECT_EQ(store().signIn(second.email, second.passwordHash, ""), kSignedIn);
    EXPECT_EQ(store().getUserUuid(), second.uuid);
    EXPECT_EQ(store().getChallengeSecret(), second.verifier);
    EXPECT_EQ(hexEncodeString(store().getDataKey()), second.dataKeyHex);
    // ElementsAre matches the whole list: one synchronisation for each sign-in, and no further
    // call that would create folders.
    EXPECT_THAT(recording_->calls(), ElementsAre("syncConfig connection '' 0", "syncConfig connection '' 0"));
}

// A failed sign-in leaves its credentials in the store; once the session is gone, resuming it
// with them fails. The next sign-in, with the right password, must not depend on that.
TEST_F(SignInTest, StaleCredentialsAndALostSessionDoNotBlockTheNextSignIn) {
    const test::SeededAccount account = signInSeeded();
    EXPECT_EQ(store().signIn(account.email, "wrong hash", ""), kSignInRefused);
    service_->admin({{"cmd", "drop-session"}, {"user", account.uuid}, {"close_connections", true}});
    auto other = apiConnection();
    // This attempt uses the wrong secret left in the store, and its failure puts the session id
    // into the must-authenticate state that the rest of the test starts from.
    EXPECT_FALSE(other->connect());
    ASSERT_EQ(sessionId(), kMustAuthSessionId);

    EXPECT_EQ(store().signIn(account.email, account.passwordHash, ""), kSignedIn);
    EXPECT_EQ(hexEncodeString(store().getDataKey()), account.dataKeyHex);
    EXPECT_NE(sessionId(), kMustAuthSessionId);
    // The connection that failed before now connects without being recreated, because it picks up
    // the session of the new sign-in.
    EXPECT_TRUE(other->connect());
}

}  // namespace
}  // namespace nimbora
