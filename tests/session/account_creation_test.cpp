// ConfigStore::createAccount against the local service: what "CREATE-USER:" carries, what the
// service keeps, a sign-in with the new account from a fresh process, and the results of refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/blockstore/CacheManager.h"
#include "core/blockstore/RecordEncryption.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"
#include "core/session/AccountResults.h"
#include "core/session/AccountSecrets.h"
#include "core/session/SessionState.h"
#include "tests/session/AccountTestFixture.h"
#include "tests/support/core/ChildProcess.h"

namespace nimbora {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// A set of inputs that the service accepts. Tests copy it and change one field at a time, so a
// refusal can be traced to that field.
struct Registration {
    std::string email = "new.user@example.com";
    std::string password = "correct horse battery";
    std::string firstName = "Ada";
    std::string lastName = "Lovelace";
    std::int32_t question1 = 3;
    std::int32_t question2 = 7;
    std::string answer1 = "blue";
    std::string answer2 = "Paris";
};

class AccountCreationTest : public test::AccountTest {
  protected:
    int create(const Registration& r) {
        return store().createAccount(r.email, r.password, r.firstName, r.lastName, r.question1, r.question2,
                                     r.answer1, r.answer2);
    }
    // What the service keeps of an account.
    nlohmann::json storedAccount(const std::string& uuid) const {
        return nlohmann::json::parse(test::readFile(accountFolder(uuid) / "account.json"));
    }
    std::filesystem::path accountFolder(const std::string& uuid) const {
        return service_->dataFolder() / "service" / "accounts" / uuid;
    }
    // The "CREATE-USER:" lines the client sent after connection `since`, split into fields.
    std::vector<std::vector<std::string>> createUserLines(int since) const {
        // Indexes in a split line: 0 is the command, 1 the uuid, 2 and 3 the names, 4 and 5 the
        // password and answers verifiers, 6 and 7 the questions, 8 and 9 the wrapped keys, 10 the
        // length of the e-mail and 11 that of the encrypted configuration.
        std::vector<std::vector<std::string>> lines;
        for (const std::vector<std::string>& sent : sentPerConnection(since)) {
            for (const std::string& line : sent) {
                // rfind with position 0 can match only at the start, so this is a prefix test.
                if (line.rfind("CREATE-USER:", 0) == 0) lines.push_back(fieldsOf(line));
            }
        }
        return lines;
    }
    // What the GUI shows for a registration result.
    static std::string_view textOf(int result) { return authResultText(authResultOf(result), true); }
    // Has to give the same key as the store uses for the configuration block. The uuid is part of
    // it, so accounts do not share a block.
    static std::string configBlockKey(const std::string& uuid) {
        return saltedSha256Hex(uuid + "---CONFIGDATA");
    }
};

TEST_F(AccountCreationTest, ACreatedAccountSignsInFromAFreshProcess) {
    const std::string configuration =
        "the serialized configuration of the new account, long enough to compress";
    // Installed before the creation, which calls storeConfig on it.
    useConfiguration(configuration);
    const Registration r;
    // Taken before the creation, so that only connections opened after this point are examined.
    const int since = service_->lastConnectionId();
    ASSERT_EQ(create(r), kAccountCreated);
    const std::string uuid = store().getUserUuid();
    const std::string dataKey = store().getDataKey();
    ASSERT_THAT(uuid, SizeIs(36));
    ASSERT_THAT(dataKey, SizeIs(32));
    // The configuration is made after the new uuid is set, so its local copy goes under that uuid.
    EXPECT_THAT(recording_->calls(), ElementsAre("storeConfig " + uuid));

    // The line and the payload.
    const std::string passwordSecret = bcryptWithFixedSalt(r.password + uuid);
    const std::string answersSecret = bcryptWithFixedSalt(r.answer1 + r.answer2 + uuid);
    const std::string encryptedConfig = encryptString(dataKey, configuration, kRecordCompress);
    const auto lines = createUserLines(since);
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0],
                ElementsAre("CREATE-USER", uuid, "Ada", "Lovelace", secretVerifier(passwordSecret),
                            secretVerifier(answersSecret), "3", "7", wrapDataKey(passwordSecret, dataKey),
                            wrapDataKey(answersSecret, dataKey), std::to_string(r.email.size()),
                            std::to_string(encryptedConfig.size())));

    // What the service keeps: the verifiers, both wrapped keys and the encrypted configuration.
    const nlohmann::json stored = storedAccount(uuid);
    // The address travelled as payload, so this also shows that the service cut the payload at the
    // right place.
    EXPECT_EQ(stored.at("email"), r.email);
    EXPECT_EQ(stored.at("verifier2"), secretVerifier(answersSecret));
    // Either secret opens the same data key: the one from the password, or the one from the two
    // answers.
    EXPECT_EQ(unwrapDataKey(stored.at("wrapped_key1").get<std::string>(), passwordSecret, true), dataKey);
    EXPECT_EQ(unwrapDataKey(stored.at("wrapped_key2").get<std::string>(), answersSecret, true), dataKey);
    EXPECT_EQ(decryptString(dataKey, test::readFile(accountFolder(uuid) / "config")), configuration);

    // A fresh process signs in with the e-mail and the password.
    const int beforeSignIn = service_->lastConnectionId();
    // The child has none of this process's memory, so the data key it prints must come from the
    // service and the password.
    test::ChildProcess child({NIMBORA_SIGN_IN_HELPER, r.email, r.password});
    std::map<std::string, std::string> printed;
    std::vector<std::string> calls;
    // The helper prints lines of the form "key value" until "end". A "call" line can occur several
    // times and its order matters, so those go into a list; for other keys the last value counts.
    for (;;) {
        const std::optional<std::string> line = child.readLine(std::chrono::seconds(60));
        ASSERT_TRUE(line) << "the sign-in helper stopped early";
        if (*line == "end") break;
        const std::size_t space = line->find(' ');
        const std::string key = line->substr(0, space);
        // A line without a space is a key with an empty value.
        const std::string value = space == std::string::npos ? "" : line->substr(space + 1);
        if (key == "call") {
            calls.push_back(value);
        } else {
            printed[key] = value;
        }
    }
    // Indexing the map adds an empty string for a key the helper did not print, so the comparison
    // fails instead of throwing.
    EXPECT_EQ(printed["result"], "0");
    EXPECT_EQ(printed["datakey"], hexEncodeString(dataKey));
    EXPECT_EQ(printed["secret"], stored.at("verifier1").get<std::string>());
    // Another process: no account was created there, so no default folders.
    EXPECT_THAT(calls, ElementsAre("syncConfig connection '' 0"));

    // The uuid lookup before the sign-in, the sign-in, and the clock measurement.
    const auto sent = sentPerConnection(beforeSignIn);
    ASSERT_THAT(sent, SizeIs(3));
    const std::string lookup = "GET-USER-UUID:" + std::to_string(r.email.size());
    EXPECT_THAT(sent[0], ElementsAre(lookup));
    ASSERT_THAT(sent[1], SizeIs(4));
    // The sign-in looks the uuid up again on its own connection, although the lookup before it has
    // already asked.
    EXPECT_EQ(sent[1][0], lookup);
    EXPECT_EQ(sent[1][1], "CHALLENGE-REQUEST:" + uuid);
    // Only the start is compared, because what follows the uuid answers a challenge and cannot be
    // known beforehand.
    EXPECT_EQ(sent[1][2].rfind("CHALLENGE-RESPONSE:" + uuid + ":", 0), 0u) << sent[1][2];
    EXPECT_EQ(sent[1][3], "ENC-KEY-GET:" + uuid);
    EXPECT_THAT(sent[2], ElementsAre("USE-SESSION:<session>", "TIME", "TIME", "TIME"));
}

TEST_F(AccountCreationTest, NoPlainTextInConfig) {
    const std::string configuration = "folder list with manifest keys 5f4dcc3b5aa765d61d8327deb882cf99";
    useConfiguration(configuration);
    ASSERT_EQ(create(Registration()), kAccountCreated);
    const std::string uuid = store().getUserUuid();
    // The store's own block store "config" keeps the bytes sent with "CREATE-USER:", which only
    // the data key opens.
    std::string block;
    ASSERT_TRUE(store().configCache().getBlock(configBlockKey(uuid), block));
    // Compares the local block with the service's copy byte for byte: the configuration is
    // encrypted once and the same bytes are used for both.
    EXPECT_EQ(block, test::readFile(accountFolder(uuid) / "config"));
    EXPECT_EQ(decryptString(store().getDataKey(), block), configuration);
    // Searches the raw file, not what getBlock returns, so it covers whatever the block store
    // itself writes to disk.
    const std::string file = test::readFile(store().configCache().blockPath(configBlockKey(uuid)));
    EXPECT_EQ(file.find(configuration), std::string::npos);
    // A short piece of the key is searched as well, which would still be found if the text were
    // stored in parts.
    EXPECT_EQ(file.find("5f4dcc3b"), std::string::npos);
}

TEST_F(AccountCreationTest, TheNextSignInOfThisProcessCreatesTheDefaultFoldersOnce) {
    const Registration r;
    const int since = service_->lastConnectionId();
    ASSERT_EQ(create(r), kAccountCreated);
    // Without folder records the configuration is empty: its encryption is one cipher block.
    const auto lines = createUserLines(since);
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_EQ(lines[0][11], "16");
    const std::string uuid = store().getUserUuid();
    const std::string dataKey = store().getDataKey();
    // signIn takes the hash and not the password, and the hash needs the uuid that the creation
    // has just made.
    const std::string passwordHash = bcryptWithFixedSalt(r.password + uuid);

    EXPECT_EQ(store().signIn(r.email, passwordHash, ""), kSignedIn);
    EXPECT_EQ(store().getDataKey(), dataKey);
    // The second sign-in shows that the first one used up the note that this process created an
    // account.
    EXPECT_EQ(store().signIn(r.email, passwordHash, ""), kSignedIn);
    // createDefaultFolders comes before the first syncConfig, and the second sign-in adds a
    // syncConfig alone.
    EXPECT_THAT(recording_->calls(), ElementsAre("storeConfig " + uuid, "createDefaultFolders",
                                                 "syncConfig connection '' 0", "syncConfig connection '' 0"));
}

TEST_F(AccountCreationTest, EveryCreationMakesANewUuidKeyVerifiersAndWrappedKeys) {
    const Registration r;
    const int since = service_->lastConnectionId();
    ASSERT_EQ(create(r), kAccountCreated);
    // Copied now, because the refused attempt below replaces the data key in the store.
    const std::string firstKey = store().getDataKey();
    // The same inputs again: the e-mail is taken now.
    EXPECT_EQ(create(r), kUserAlreadyExists);
    EXPECT_NE(store().getDataKey(), firstKey);
    const auto lines = createUserLines(since);
    ASSERT_THAT(lines, SizeIs(2));
    // These are the uuid, both verifiers and both wrapped keys. The names, questions and lengths
    // checked next depend on the input alone and must stay equal.
    for (const std::size_t field : {1u, 4u, 5u, 8u, 9u}) EXPECT_NE(lines[0][field], lines[1][field]) << field;
    for (const std::size_t field : {2u, 3u, 6u, 7u, 10u, 11u})
        EXPECT_EQ(lines[0][field], lines[1][field]) << field;
}

TEST_F(AccountCreationTest, RefusalsOfTheServiceMapToTheirResultsAndTexts) {
    useConfiguration("configuration");
    const Registration r;
    ASSERT_EQ(create(r), kAccountCreated);
    EXPECT_EQ(textOf(kAccountCreated), "Registration success!");
    const std::string takenUuid = store().getUserUuid();

    // The service's own refusals.
    Registration other = r;
    EXPECT_EQ(textOf(create(other)), "User already exists");  // 10: the e-mail is taken
    other.email = "other@example.com";
    // The third source supplies the uuid for the new account. Returning one that is in use forces
    // a clash that random uuids would not produce, while the e-mail is still free.
    store().setAccountSources({pool_.get(), {}, [&] { return takenUuid; }});
    EXPECT_EQ(textOf(create(other)), "User already exists");  // 1001: the uuid is taken
    // Without this the later attempts would go on using the taken uuid.
    store().setAccountSources({pool_.get(), {}, {}});
    other.email = "no address";
    EXPECT_EQ(textOf(create(other)), "Email address not found");  // 1000
    other.email = "third@example.com";
    // A tab neither separates fields nor ends the line, so the name is sent and it is the service
    // that refuses it.
    other.lastName = "Love\tlace";
    EXPECT_EQ(create(other), kRegistrationNotAllowed);  // 2: a control character in a name
    EXPECT_EQ(textOf(kRegistrationNotAllowed), "Registration not allowed");
    // Back to a valid name, so the results below come from the scripted replies.
    other.lastName = r.lastName;

    // Codes the service does not give on its own.
    const struct {
        std::string reply;
        int result;
    } cases[] = {
        {"ERROR:10\n", kUserAlreadyExists},       {"ERROR:1001\n", kUserAlreadyExists},
        {"ERROR:1000\n", kEmailNotFound},         {"ERROR:1\n", kRegistrationNotAllowed},
        {"ERROR:255\n", kRegistrationNotAllowed}, {"ERROR:-3\n", kRegistrationNotAllowed},
        {"ERROR:256\n", kRegistrationFailed},     {"ERROR:9999\n", kRegistrationFailed},
        {"ERROR\n", kRegistrationFailed},         {"ERROR:x\n", kRegistrationFailed},
        {"REFUSED\n", kRegistrationFailed},
    };
    // 10, 1000 and 1001 have meanings of their own. Of the other codes, those up to 255, negative
    // ones included, mean "not allowed", while 256 and 9999 mean "failed". A reply without a
    // readable number counts as failed too.
    for (const auto& c : cases) {
        service_->hookReply("CREATE-USER", c.reply);
        EXPECT_EQ(create(other), c.result) << c.reply;
        std::string ignored;
        // A refused creation must leave no configuration block behind under the uuid the store
        // holds.
        EXPECT_FALSE(store().configCache().getBlock(configBlockKey(store().getUserUuid()), ignored))
            << c.reply;
    }
    EXPECT_EQ(textOf(kRegistrationFailed), "Unknown error");
    // A lost connection counts as 9999.
    service_->hookFail("CREATE-USER", 2);
    EXPECT_EQ(create(other), kRegistrationFailed);

    // An empty reply line counts as success.
    service_->hookReply("CREATE-USER", "\n");
    EXPECT_EQ(create(other), kAccountCreated);
    std::string block;
    // The counterpart of the check in the loop: after a success the block is there.
    EXPECT_TRUE(store().configCache().getBlock(configBlockKey(store().getUserUuid()), block));
}

TEST_F(AccountCreationTest, ANameThatWouldShiftOrAddFieldsIsRefusedBeforeAnythingIsSent) {
    // A ":" would move the later fields by one place, and "Ada\nTIME" would end the line early and
    // send TIME as a command of its own.
    for (const std::string name : {"Ada:Lovelace", "Ada\nTIME", "Ada\r", ":"}) {
        for (const bool first : {true, false}) {
            Registration r;
            (first ? r.firstName : r.lastName) = name;
            const int since = service_->lastConnectionId();
            EXPECT_EQ(create(r), kRegistrationNotAllowed);
            // An unchanged id means that no connection was even opened, so the check comes before
            // any network use.
            EXPECT_EQ(service_->lastConnectionId(), since);
            // No account was created earlier in this test, so an empty uuid shows that the refusal
            // came before a new one was set.
            EXPECT_EQ(store().getUserUuid(), "");
            EXPECT_TRUE(recording_->calls().empty());
        }
    }
    // The e-mail travels as payload: a ":" in it reaches the service, which judges the address.
    Registration r;
    r.email = "a:b@example.com";
    const int since = service_->lastConnectionId();
    // The result is left open on purpose; what matters is that the line was sent. It carries "15",
    // the length of the address, so the ":" cannot disturb its fields.
    create(r);
    EXPECT_THAT(createUserLines(since), SizeIs(1));
}

TEST_F(AccountCreationTest, AFailingRandomGeneratorSendsNothing) {
    // The second source fills buffers with random bytes; returning false stands for a generator
    // that cannot deliver.
    store().setAccountSources({pool_.get(), [](std::span<std::uint8_t>) { return false; }, {}});
    const int since = service_->lastConnectionId();
    EXPECT_EQ(create(Registration()), kRegistrationFailed);
    EXPECT_EQ(service_->lastConnectionId(), since);
    // Neither a uuid nor a key may remain, or the store would appear to hold an account that was
    // never made.
    EXPECT_EQ(store().getUserUuid(), "");
    EXPECT_EQ(store().getDataKey(), "");
}

}  // namespace
}  // namespace nimbora
