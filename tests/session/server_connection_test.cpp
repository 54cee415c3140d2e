// ServerConnection and its commands against the local service: what goes on the wire (as the
// service's transcript records it), how replies are decoded, and the retry rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/runtime/Analytics.h"
#include "core/runtime/BuildSettings.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/ServerConnection.h"
#include "core/session/SessionState.h"
#include "tests/session/SessionTestFixture.h"
#include "tests/support/service/PlainRelay.h"

namespace nimbora {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::TranscriptLine;
using ::testing::ElementsAre;

// getBlock() answers this id with empty data and success without asking the service, so no GET
// line for it appears in a transcript.
const std::string kZeroId(64, '0');
// Well formed but not stored by these tests, so HAS reports it as "0" and GET finds no data.
const std::string kMissingId(64, 'e');
const std::string kFsid(64, 'f');
const std::string kClientId = "0a1b2c3d-0000-4000-8000-000000000001";

// "CREATE-USER:" fields of a well-formed new account.
CreateUserFields newUserFields(const std::string& uuid, const std::string& email, std::size_t configLength) {
    // The last two fields are the byte lengths of the email and the configuration, which follow
    // the line as one payload. A 20-byte email with a 6-byte configuration ends the line in
    // ":20:6" and sends 26 bytes.
    return {uuid,
            "First",
            "Last",
            std::string(64, 'a'),
            std::string(64, 'b'),
            "1",
            "2",
            std::string(96, 'c'),
            std::string(96, 'd'),
            std::to_string(email.size()),
            std::to_string(configLength)};
}

// Tests observe the client through the service's own record, so retries and reconnects are counted
// where they arrive. The counts keep running within a test, which is why many checks save a value
// first and compare the difference.
class ServerConnectionTest : public test::SessionTest {
  protected:
    // The lines the client sent on the connections accepted after `since`.
    std::vector<std::string> sentSince(int since, const std::string& role = "") const {
        return service_->receivedLines(since, role);
    }
    // How many lines starting with `prefix` the client has sent so far, on every connection.
    int countSent(const std::string& prefix) const {
        // Starting from 0 takes in earlier connections as well, so a command repeated after a
        // reconnect counts twice.
        int count = 0;
        for (const std::string& line : sentSince(0)) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }
    // Shared by the TLS and the plain TCP test, since both transports must decode the same bytes
    // in the same way.
    void checkRepliesOfEveryForm(ServerConnection& c);
    std::int64_t counter(const std::string& key) const {
        // Counters are stored as text and a counter that has not been raised has no entry, which
        // reads as 0. The Analytics instance is shared by the process, so callers compare against
        // an earlier value.
        const Analytics::Counters counters = Analytics::instance()->counters();
        const auto it = counters.find(key);
        return it == counters.end() ? 0 : std::stoll(it->second);
    }
};

TEST_F(ServerConnectionTest, EveryCommandOnTheWireAndItsReply) {
    auto connection = loggedInConnection();
    // This is the login's own connection. The transcript is later requested from first - 1,
    // because the id given there is excluded and the login lines are part of the expected list.
    const int first = service_->lastConnectionId();
    const std::int64_t gets = counter("GetCount");
    const std::int64_t puts = counter("PutCount");
    const std::int64_t has = counter("HasCount");
    // The size is taken from the array, less its terminator, because building the string from the
    // pointer alone would stop at the embedded zero byte. The newline and the zero show that the
    // payload is framed by length.
    const char raw[] = "block bytes \n with a newline and \0 a zero";
    const std::string block(raw, sizeof raw - 1);
    const std::string blockId = test::blockIdOf(block);
    const std::string manifest = "manifest:bytes";

    // The last argument differs from the block's real size on purpose: 999 must appear as the
    // final field of the PUT line, while the payload keeps the length of the block.
    EXPECT_TRUE(connection->putBlock(blockId, block, 999));
    // The reply has one digit for each id in the order asked: 1 for the stored block, 0 for the
    // missing one.
    EXPECT_EQ(connection->hasBlocks(blockId + ":" + kMissingId), "10");
    std::string data;
    EXPECT_TRUE(connection->getBlock(blockId, data));
    EXPECT_EQ(data, block);
    EXPECT_FALSE(connection->getBlock(kMissingId, data));  // "NO-DATA"
    EXPECT_TRUE(connection->getBlock(kZeroId, data));      // sends nothing
    EXPECT_EQ(data, "");
    EXPECT_TRUE(connection->sendPrefetchHint(blockId + "," + kMissingId));
    EXPECT_TRUE(connection->sendPrefetchHint(blockId, "b"));
    std::int64_t serverTime = 0;
    EXPECT_TRUE(connection->getServerTime(serverTime));
    EXPECT_GT(serverTime, 1600000000000);

    EXPECT_TRUE(connection->createFilesystemHash(kFsid));
    EXPECT_TRUE(connection->putManifest(kFsid, kClientId, manifest));
    std::vector<std::string> parts;
    EXPECT_TRUE(connection->getManifest(kFsid, parts));
    EXPECT_THAT(parts, ElementsAre(manifest));
    std::string head;
    EXPECT_TRUE(connection->getFilesystemHead(kFsid, head));
    EXPECT_EQ(head, test::blockIdOf(manifest));
    EXPECT_TRUE(connection->putPatch(kFsid, "patch"));
    EXPECT_TRUE(connection->deleteFilesystem(kFsid));

    EXPECT_TRUE(connection->putConfig(account_.uuid, "configuration"));
    EXPECT_TRUE(connection->getConfig(account_.uuid, data));
    EXPECT_EQ(data, "configuration");
    EXPECT_TRUE(connection->putConfig(account_.uuid, ""));     // a payload of 0 bytes still ends with "\n"
    EXPECT_FALSE(connection->getConfig(account_.uuid, data));  // "DATA:0" reads as "NO-DATA"
    EXPECT_TRUE(connection->putVersion("key", "version"));
    EXPECT_TRUE(connection->getVersion("key", data));
    EXPECT_EQ(data, "version");
    EXPECT_TRUE(connection->sendClientMeta("1.2.3"));
    EXPECT_TRUE(connection->sendClientMeta("1.2.3", std::string_view("xy")));

    const std::string email = "new.user@example.com";
    const CreateUserFields fields = newUserFields("0a1b2c3d-0000-4000-8000-0000000000aa", email, 6);
    EXPECT_EQ(connection->createUser(fields, email + "config"), 0);
    EXPECT_TRUE(connection->dump());  // no reply: the next command still reads its own
    // A ping goes out as a TIME command, so the expected list ends with two TIME lines after DUMP.
    // If dump() waited for a reply, or left one behind, these two would read the wrong line.
    EXPECT_TRUE(connection->ping());
    EXPECT_TRUE(connection->getServerTime(serverTime));

    // Three getBlock() calls raise the counter by 3 although only two GET lines are sent: the call
    // with the zero id is counted too.
    EXPECT_EQ(counter("GetCount"), gets + 3);
    EXPECT_EQ(counter("PutCount"), puts + 1);
    EXPECT_EQ(counter("HasCount"), has + 1);

    const std::vector<test::TranscriptConnection> transcripts = service_->transcripts(first - 1);
    ASSERT_EQ(transcripts.size(), 1u) << "everything ran on one connection";
    std::vector<TranscriptLine> sent;
    for (const TranscriptLine& line : transcripts[0].lines) {
        // Directions are recorded from the service's side, so "in" marks what the client sent.
        if (line.direction == "in") sent.push_back(line);
    }
    // Lines appear in the order of the calls above, each with its payload length. std::nullopt
    // means a frame without a payload, which differs from 0, a frame with an empty one. A command
    // added above needs its row at the same place here.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> expected = {
        {"CHALLENGE-REQUEST:" + account_.uuid, std::nullopt},
        {"", std::nullopt},  // the challenge response (checked by the login)
        {"PUT:" + blockId + ":" + std::to_string(block.size()) + ":999", block.size()},
        {"HAS:" + blockId + ":" + kMissingId, std::nullopt},
        {"GET:" + blockId, std::nullopt},
        {"GET:" + kMissingId, std::nullopt},
        {"PRE:" + blockId + "," + kMissingId, std::nullopt},
        {"PRE:" + blockId + ":b", std::nullopt},
        {"TIME", std::nullopt},
        {"FS-CREATE-HASH:" + kFsid, std::nullopt},
        {"FS-PUT-MANIFEST:" + kFsid + ":" + kClientId + ":" + std::to_string(manifest.size()),
         manifest.size()},
        {"FS-GET-MANIFEST:" + kFsid, std::nullopt},
        {"FS-GET-HEAD:" + kFsid, std::nullopt},
        {"FS-PUT-PATCH:" + kFsid + ":5", 5},
        {"FS-DELETE:" + kFsid, std::nullopt},
        {"CONFIG-PUT:" + account_.uuid + ":13", 13},
        {"CONFIG-GET:" + account_.uuid, std::nullopt},
        {"CONFIG-PUT:" + account_.uuid + ":0", 0},
        {"CONFIG-GET:" + account_.uuid, std::nullopt},
        {"VERSION-PUT:key:7", 7},
        {"VERSION-GET:key", std::nullopt},
        {"CLIENT-META:1.2.3", std::nullopt},
        {"CLIENT-META:1.2.3:2", 2},
        {"CREATE-USER:0a1b2c3d-0000-4000-8000-0000000000aa:First:Last:" + std::string(64, 'a') + ":" +
             std::string(64, 'b') + ":1:2:" + std::string(96, 'c') + ":" + std::string(96, 'd') + ":20:6",
         26},
        {"DUMP", std::nullopt},
        {"TIME", std::nullopt},
        {"TIME", std::nullopt},
    };
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The rest of the response is a bcrypt hash that cannot be written down in advance, so
        // only its fixed start with cost 12 is compared.
        if (i == 1) {
            EXPECT_EQ(sent[i].text.rfind("CHALLENGE-RESPONSE:" + account_.uuid + ":$2a$12$", 0), 0u);
            continue;
        }
        // The longest expected line is CREATE-USER with 392 characters, so the cut at 500 compares
        // each expected line in full and only keeps failure output short.
        EXPECT_EQ(sent[i].text.substr(0, 500), expected[i].first.substr(0, 500)) << "line " << i;
        EXPECT_EQ(sent[i].payload, expected[i].second) << "line " << i;
    }

    // The sync host: a connection of its own presents the session, then broadcasts and subscribes.
    const int beforeSync = service_->lastConnectionId();
    ServerConnection sync(syncHost());
    sync.setTiming(clock_.timing());
    EXPECT_TRUE(sync.sendUserBroadcast(account_.uuid, kClientId, "broadcast"));
    EXPECT_TRUE(sync.subscribe(account_.uuid, kClientId));
    // The session line must come first, because the sync connection has no login of its own. The 9
    // is the byte length of "broadcast".
    EXPECT_THAT(
        sentSince(beforeSync, "sync"),
        ElementsAre("USE-SESSION:<session>", "USER-BROADCAST:" + account_.uuid + ":" + kClientId + ":9",
                    "USER-SUB:" + account_.uuid + ":" + kClientId));
}

// Each case answers the next command `word` with raw bytes and checks what the operation makes
// of them; a TIME afterwards shows that the connection is still in step.
void ServerConnectionTest::checkRepliesOfEveryForm(ServerConnection& c) {
    std::string data;
    std::vector<std::string> parts;
    std::int64_t time = 0;
    const CreateUserFields fields = newUserFields("0a1b2c3d-0000-4000-8000-0000000000bb", "a@example.com", 0);
    struct Case {
        std::string word;
        std::string reply;
        std::function<void()> check;
    };
    // The checks capture the connection and the result variables by reference, so they may run
    // only inside this method. The results are reused from case to case, and a case can start with
    // the values an earlier one left behind.
    const std::vector<Case> cases = {
        {"TIME", "-5\n",
         [&] {
             EXPECT_TRUE(c.getServerTime(time));
             EXPECT_EQ(time, -5);
         }},
        {"TIME", "+5\n",
         [&] {
             EXPECT_TRUE(c.getServerTime(time));
             EXPECT_EQ(time, 5);
         }},
        {"TIME", "5a\n", [&] { EXPECT_FALSE(c.getServerTime(time)); }},
        {"TIME", "\n", [&] { EXPECT_FALSE(c.getServerTime(time)); }},
        {"TIME", "UNAUTHORIZED\n", [&] { EXPECT_FALSE(c.getServerTime(time)); }},
        {"HAS", "101\n",
         [&] { EXPECT_EQ(c.hasBlocks(kMissingId + ":" + kMissingId + ":" + kMissingId), "101"); }},
        {"HAS", "UNAUTHORIZED\n", [&] { EXPECT_EQ(c.hasBlocks(kMissingId), ""); }},
        {"GET", "DATA\n", [&] { EXPECT_FALSE(c.getBlock(kMissingId, data)); }},
        {"GET", "DATA:0\n", [&] { EXPECT_FALSE(c.getBlock(kMissingId, data)); }},
        {"GET", "DATA:-3\n", [&] { EXPECT_FALSE(c.getBlock(kMissingId, data)); }},
        {"GET", "NO-DATA\n", [&] { EXPECT_FALSE(c.getBlock(kMissingId, data)); }},
        {"GET", "UNAUTHORIZED\n", [&] { EXPECT_FALSE(c.getBlock(kMissingId, data)); }},
        {"GET", "DATA:3\na\nb",
         [&] {
             // The announced length decides where the data ends: 3 bytes are "a", the newline and
             // "b". A reader that stopped at the newline would leave "b" in front of the next
             // reply.
             EXPECT_TRUE(c.getBlock(kMissingId, data));
             EXPECT_EQ(data, "a\nb");
         }},
        {"GET", "DATA:2:extra\nxy",
         [&] {
             // Fields after the length are ignored, so ":extra" changes nothing and 2 bytes are
             // read.
             EXPECT_TRUE(c.getBlock(kMissingId, data));
             EXPECT_EQ(data, "xy");
         }},
        {"FS-GET-MANIFEST", "DATA:2\nm1:3\nabcm2:0\n",
         [&] {
             // A part's header follows the previous part's bytes directly, with no separator. The
             // part "m2" has length 0 and is left out, so two announced parts give a list of one.
             EXPECT_TRUE(c.getManifest(kFsid, parts));
             EXPECT_THAT(parts, ElementsAre("abc"));
         }},
        {"FS-GET-MANIFEST", "DATA:3\na:2\nxyb:1\nzc:4\nw\nyz",
         [&] {
             // Lengths 2, 1 and 4 give "xy", "z" and "w\nyz"; the newline inside the last part
             // counts as one of its four bytes.
             EXPECT_TRUE(c.getManifest(kFsid, parts));
             EXPECT_THAT(parts, ElementsAre("xy", "z", "w\nyz"));
         }},
        {"FS-GET-MANIFEST", "DATA:2\nnameonly\nb:1\nz",
         [&] {
             // A part header without a length counts toward the announced two but has no bytes to
             // read and adds nothing to the list.
             EXPECT_TRUE(c.getManifest(kFsid, parts));
             EXPECT_THAT(parts, ElementsAre("z"));
         }},
        {"FS-GET-MANIFEST", "DATA:0\n",
         [&] {
             // Zero parts is a success, unlike "DATA:0" for GET. The list still holds "z" from the
             // case before, so this also shows that the call empties it.
             EXPECT_TRUE(c.getManifest(kFsid, parts));
             EXPECT_TRUE(parts.empty());
         }},
        {"FS-GET-MANIFEST", "UNAUTHORIZED\n", [&] { EXPECT_FALSE(c.getManifest(kFsid, parts)); }},
        {"FS-GET-HEAD", "DATA:abc\n",
         [&] {
             EXPECT_TRUE(c.getFilesystemHead(kFsid, data));
             EXPECT_EQ(data, "abc");
         }},
        {"FS-GET-HEAD", "NO-DATA\n", [&] { EXPECT_FALSE(c.getFilesystemHead(kFsid, data)); }},
        {"FS-CREATE-HASH", "OK \n", [&] { EXPECT_FALSE(c.createFilesystemHash(kFsid)); }},
        {"FS-CREATE-HASH", "OK\r\n", [&] { EXPECT_FALSE(c.createFilesystemHash(kFsid)); }},
        {"CREATE-USER", "OK\n", [&] { EXPECT_EQ(c.createUser(fields, "a@example.com"), 0); }},
        {"CREATE-USER", "\n", [&] { EXPECT_EQ(c.createUser(fields, "a@example.com"), 0); }},
        {"CREATE-USER", "ERROR:1000\n", [&] { EXPECT_EQ(c.createUser(fields, "a@example.com"), 1000); }},
        {"CREATE-USER", "ERROR: -12x\n", [&] { EXPECT_EQ(c.createUser(fields, "a@example.com"), -12); }},
        {"CREATE-USER", "ERROR:9999\n", [&] { EXPECT_EQ(c.createUser(fields, "a@example.com"), 9999); }},
        {"CREATE-USER", "ERROR\n", [&] { EXPECT_EQ(c.createUser(fields, "a@example.com"), 9999); }},
        {"CREATE-USER", "ERROR:x1\n", [&] { EXPECT_EQ(c.createUser(fields, "a@example.com"), 9999); }},
        {"CREATE-USER", "WHAT\n", [&] { EXPECT_EQ(c.createUser(fields, "a@example.com"), 9999); }},
    };
    const int connections = service_->lastConnectionId();
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.word + " answered " + testCase.reply);
        // The hook serves one command only. In the TIME cases the check uses it up, so the TIME
        // sent afterwards gets the service's real clock.
        service_->hookReply(testCase.word, testCase.reply);
        testCase.check();
        EXPECT_TRUE(c.getServerTime(time));
        // The bound lies far above the scripted 5 and -5, so a value left over from an earlier
        // case cannot pass as a fresh reply.
        EXPECT_GT(time, 1600000000000);
    }
    EXPECT_EQ(service_->lastConnectionId(), connections) << "no case needed a new connection";
}

TEST_F(ServerConnectionTest, RepliesOfEveryFormAreDecoded) {
    auto connection = loggedInConnection();
    checkRepliesOfEveryForm(*connection);
}

// Plain TCP reads are buffered; the bytes after a reply line still belong to the next read.
// The service speaks TLS only: a relay (openssl s_client per connection) carries the plain
// connection to it.
TEST_F(ServerConnectionTest, PlainTcpRepliesAreReadInStep) {
    test::PlainRelay relay(service_->apiPort(), service_->caPath());
    // The order matters: the variable is set, the networking state is reset so that it takes
    // effect, and only then is the connection created. The environment must stay in scope as long
    // as the connection is used.
    test::ScopedEnvironment plain(std::map<std::string, std::string>{{"NIMBORA_TLS", "off"}});
    resetNetworkingForTesting();
    ServerConnection connection(relay.host());
    connection.setTiming(clock_.timing());
    logIn(connection);
    checkRepliesOfEveryForm(connection);

    // A reply with its data and the next reply arriving together.
    const std::string block(100000, 'q');
    ASSERT_TRUE(connection.putBlock(test::blockIdOf(block), block, block.size()));
    std::string data;
    // Repeated reads reveal bytes that were lost or left in the buffer: either would shift the
    // header or the data of the following round.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(connection.getBlock(test::blockIdOf(block), data));
        EXPECT_EQ(data, block);
    }
}

TEST_F(ServerConnectionTest, LongReplyLinesAreWholeUpToTheBufferAndBrokenBeyond) {
    auto connection = loggedInConnection();
    // The largest line that fits is one byte shorter than the buffer. The newline is not part of
    // the returned text, so the reply must equal this string exactly.
    const std::string longest(kLineBufferSize - 1, 'a');
    service_->hookReply("TIME", longest + "\n");
    EXPECT_EQ(connection->sendCommand("TIME"), longest);
    EXPECT_TRUE(connection->isConnected());

    // One byte more does not fit: the reply is broken, the connection closed, and the command
    // sent again on a new connection, whose reply is read in step.
    const int before = service_->lastConnectionId();
    service_->hookReply("TIME", longest + "a\n");
    std::int64_t time = 0;
    EXPECT_TRUE(connection->getServerTime(time));
    EXPECT_GT(time, 1600000000000);
    EXPECT_EQ(service_->lastConnectionId(), before + 1);
    // The first TIME went to the old connection; the new one shows the resumed session and then
    // the single repeat.
    EXPECT_THAT(sentSince(before), ElementsAre("USE-SESSION:<session>", "TIME"));
    EXPECT_GE(clock_.paused(), milliseconds(1000));

    // Broken every time: no reply at all.
    service_->hookReply("TIME", std::string(kLineBufferSize + 10, 'b') + "\n", 2);
    EXPECT_EQ(connection->sendCommand("TIME"), kNetworkError);
}

TEST_F(ServerConnectionTest, AnnouncedLengthsAreCheckedAndShortPayloadsFail) {
    auto connection = loggedInConnection();
    // Stored directly at the service, so the client's connection sends nothing before the first
    // faulty GET.
    const std::string block = "stored block";
    const std::string blockId = service_->putBlock(block);
    const std::string overLimit = std::to_string(settings::kMaxDataPayload + 1);
    // A length that is no number, beyond the payload limit or beyond 64 bits, and a payload cut
    // short by the server closing: the connection is closed and the command sent once more.
    const std::vector<std::function<void(int)>> faults = {
        [&](int count) { service_->hookReply("GET", "DATA:12abc\n", count); },
        [&](int count) { service_->hookReply("GET", "DATA:" + overLimit + "\n", count); },
        [&](int count) { service_->hookReply("GET", "DATA:99999999999999999999999\n", count); },
        [&](int count) { service_->hookReply("GET", "DATA:5\nabc", count, /*closeAfter=*/true); },
        [&](int count) { service_->hookTruncate("GET", 2, count); },
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE("fault " + std::to_string(i));
        std::string data;
        int sent = countSent("GET:");
        faults[i](1);
        EXPECT_TRUE(connection->getBlock(blockId, data));
        EXPECT_EQ(data, block);
        // Two GET lines either way: the failed attempt and one repeat, whether or not that repeat
        // succeeds.
        EXPECT_EQ(countSent("GET:"), sent + 2);

        sent = countSent("GET:");
        faults[i](2);
        // A marker to show that a failed read leaves the caller's string alone and does not hand
        // over a partial block such as "abc".
        data = "unchanged";
        EXPECT_FALSE(connection->getBlock(blockId, data));
        EXPECT_EQ(data, "unchanged");
        EXPECT_EQ(countSent("GET:"), sent + 2);
    }

    // The same rules for every part of a multi-part reply.
    std::vector<std::string> parts;
    // The first part arrives whole as "x" before the second header breaks the limit. The list must
    // still end up empty, so a caller does not mistake it for a short manifest.
    service_->hookReply("FS-GET-MANIFEST", "DATA:2\na:1\nxb:" + overLimit + "\n", 2);
    EXPECT_FALSE(connection->getManifest(kFsid, parts));
    EXPECT_TRUE(parts.empty());
    // The number of parts has a limit of its own, checked here with one part too many and no part
    // data at all.
    service_->hookReply("FS-GET-MANIFEST", "DATA:" + std::to_string(kMaxDataParts + 1) + "\n", 2);
    EXPECT_FALSE(connection->getManifest(kFsid, parts));
    service_->hookReply("FS-GET-MANIFEST", "DATA:1\na:4\nxy", 2, /*closeAfter=*/true);
    EXPECT_FALSE(connection->getManifest(kFsid, parts));
    EXPECT_TRUE(parts.empty());
}

TEST_F(ServerConnectionTest, PutIsSentFiveTimesOnErrorAndOnceOnUnauthorized) {
    auto connection = loggedInConnection();
    const std::string block(1000, 'p');
    const std::string blockId = test::blockIdOf(block);

    service_->hookFail("PUT", 5, "error");
    EXPECT_FALSE(connection->putBlock(blockId, block, 1000));
    EXPECT_EQ(countSent("PUT:"), 5);
    // The pauses add up to one second for each of the five attempts, measured on the test's clock.
    EXPECT_EQ(clock_.paused(), milliseconds(5000));

    service_->hookReply("PUT", "UNAUTHORIZED\n");
    EXPECT_FALSE(connection->putBlock(blockId, block, 1000));
    // Counts are running totals: 5 from the errors plus 1 here, since a refusal for lack of
    // authority is not repeated. The five attempts below then bring the total to 11.
    EXPECT_EQ(countSent("PUT:"), 6);

    // Four errors, then the fifth attempt is stored.
    service_->hookFail("PUT", 4, "error");
    EXPECT_TRUE(connection->putBlock(blockId, block, 1000));
    EXPECT_EQ(countSent("PUT:"), 11);
    EXPECT_EQ(service_->block(blockId), block);
}

TEST_F(ServerConnectionTest, IdleConnectionReconnectsOnlyPastTheLimit) {
    auto connection = loggedInConnection();
    std::int64_t time = 0;
    const int first = service_->lastConnectionId();

    // Exactly the limit still counts as usable; only a longer idle time leads to a new connection.
    clock_.advance(kIdleLimit);
    EXPECT_TRUE(connection->getServerTime(time));
    EXPECT_EQ(service_->lastConnectionId(), first) << "240 s idle: the connection is used";

    clock_.advance(kIdleLimit + seconds(1));
    EXPECT_TRUE(connection->getServerTime(time));
    EXPECT_EQ(service_->lastConnectionId(), first + 1) << "241 s idle: a new connection";
    EXPECT_THAT(sentSince(first), ElementsAre("USE-SESSION:<session>", "TIME"));

    // The data readers apply the same limit.
    clock_.advance(kIdleLimit + seconds(1));
    std::string data;
    // False is the normal answer for a block that does not exist. What this step checks is the
    // connection id, which shows that the read reconnected first.
    EXPECT_FALSE(connection->getBlock(kMissingId, data));
    EXPECT_EQ(service_->lastConnectionId(), first + 2);
    std::vector<std::string> parts;
    clock_.advance(kIdleLimit + seconds(1));
    EXPECT_TRUE(connection->getManifest(kFsid, parts));
    EXPECT_EQ(service_->lastConnectionId(), first + 3);
}

TEST_F(ServerConnectionTest, ServerClosingAfterEachCommandGetsItTwiceThenNetworkError) {
    auto connection = loggedInConnection();
    service_->hookFail("TIME", 2, "close");
    // Both closes are used up by the command and its one repeat, so the request made afterwards is
    // answered normally.
    EXPECT_EQ(connection->sendCommand("TIME"), kNetworkError);
    EXPECT_EQ(countSent("TIME"), 2);
    EXPECT_FALSE(connection->isConnected());
    EXPECT_EQ(openConnectionCount(), 0);

    // The next request connects again by itself.
    std::int64_t time = 0;
    EXPECT_TRUE(connection->getServerTime(time));
    EXPECT_EQ(openConnectionCount(), 1);
}

TEST_F(ServerConnectionTest, RequestAllAnswersEachFrameInOrderAndSendsNothingAgain) {
    auto connection = loggedInConnection();
    const std::string missing = "HAS:" + std::string(64, '0');
    const std::string payload = "not a block";
    // The PUT line brings its own newline while the others do not, and each still makes exactly
    // one frame. Replies are matched to frames by position, so a failed PUT must not shift the
    // answer to HAS.
    const std::vector<std::string> replies = connection->requestAll(
        {{"TIME", std::nullopt},
         {"PUT:" + std::string(64, '0') + ":" + std::to_string(payload.size()) + ":1\n", payload},
         {missing, std::nullopt}});
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_FALSE(replies[0].empty());
    EXPECT_EQ(replies[0].find_first_not_of("0123456789"), std::string::npos) << replies[0];
    EXPECT_EQ(replies[1].rfind("ERROR", 0), 0u) << replies[1];  // the payload is not that block
    EXPECT_EQ(replies[2], "0");
    EXPECT_TRUE(connection->isConnected());

    // A connection that ends mid-way: that frame and the rest fail, nothing is sent again, and
    // the next request connects anew.
    const int times = countSent("TIME");
    service_->hookFail("TIME", 1, "close");
    EXPECT_EQ(connection->requestAll({{"TIME", std::nullopt}, {missing, std::nullopt}}),
              (std::vector<std::string>{std::string(kNetworkError), std::string(kNetworkError)}));
    EXPECT_FALSE(connection->isConnected());
    // Only one more TIME, unlike sendCommand(), which would repeat it. The caller has to decide
    // what to do with the failed frames.
    EXPECT_EQ(countSent("TIME"), times + 1);
    EXPECT_EQ(connection->sendCommand(missing), "0");
}

TEST_F(ServerConnectionTest, ConnectOnAnOpenConnectionKeepsIt) {
    auto connection = loggedInConnection();
    const int first = service_->lastConnectionId();
    EXPECT_TRUE(connection->connect());
    EXPECT_TRUE(connection->isConnected());
    std::int64_t time = 0;
    EXPECT_TRUE(connection->getServerTime(time));
    EXPECT_EQ(service_->lastConnectionId(), first);
    EXPECT_EQ(openConnectionCount(), 1);
    connection->close();
    // Closing twice must lower the count of open connections only once, leaving it at 0.
    connection->close();
    EXPECT_EQ(openConnectionCount(), 0);
}

TEST_F(ServerConnectionTest, NewConnectionsResumeTheSession) {
    auto first = loggedInConnection();
    auto second = apiConnection();
    EXPECT_TRUE(second->connect());
    EXPECT_TRUE(second->putConfig(account_.uuid, "x")) << "the resumed session is bound";
    // Going back one from the newest id limits the list to the second connection, leaving out the
    // login on the first.
    EXPECT_THAT(sentSince(service_->lastConnectionId() - 1),
                ElementsAre("USE-SESSION:<session>", "CONFIG-PUT:" + account_.uuid + ":1"));

    // A fresh process state: no session id, so no "USE-SESSION:" and no authority.
    setSessionId("");
    auto third = apiConnection();
    // Connecting succeeds without a session; the lack of authority only shows when a command needs
    // it.
    EXPECT_TRUE(third->connect());
    EXPECT_FALSE(third->putConfig(account_.uuid, "x"));
    EXPECT_THAT(sentSince(service_->lastConnectionId() - 1),
                ElementsAre("CONFIG-PUT:" + account_.uuid + ":1"));
}

TEST_F(ServerConnectionTest, ResumptionAgainstAServerThatClosesEveryConnectionIsBounded) {
    auto connection = loggedInConnection();
    const int before = service_->lastConnectionId();
    // The pattern covers any command and the count is far higher than needed, so an endless
    // reconnect loop would show up as extra connections instead of ending by itself.
    service_->hookFail("*", 1000, "close");
    auto fresh = apiConnection();
    EXPECT_EQ(fresh->sendCommand("TIME"), kNetworkError);
    EXPECT_FALSE(fresh->isConnected());
    // The failed resumption also replaces the stored session id, so the state shows that a login
    // is needed. The TIME command itself does not reach the service.
    EXPECT_EQ(sessionId(), kMustAuthSessionId);
    // One connection per connect, each closed after its one "USE-SESSION:": no reconnect
    // happens inside the resumption.
    EXPECT_EQ(service_->lastConnectionId(), before + 1);
    EXPECT_THAT(sentSince(before), ElementsAre("USE-SESSION:<session>"));
    service_->clearHooks();
}

TEST_F(ServerConnectionTest, TimedReadReportsATimeOutAndKeepsTheConnection) {
    auto connection = loggedInConnection();
    // A clock that moves 100 ms each time it is read, so the limit passes without waiting.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    connection->setTiming({[now] { return *now += milliseconds(100); }, [](milliseconds) { return true; }});
    connection->setReceiveTimeout(1);
    // No command was sent, so no reply can arrive and only the time limit can end this read. The
    // connection stays open, unlike after the stalled requests that close it.
    EXPECT_EQ(connection->readLineWithTimeout(), kSockTimeout);
    EXPECT_TRUE(connection->isConnected());

    // A clock that stands still: the timed read waits for the reply.
    connection->setTiming(clock_.timing());
    EXPECT_TRUE(connection->writeAll("TIME\n"));
    const std::string reply = connection->readLineWithTimeout();
    EXPECT_GT(std::stoll(reply), 1600000000000);

    // A peer that goes away ends the timed read too.
    service_->hookReply("TIME", "", 1, /*closeAfter=*/true);
    EXPECT_TRUE(connection->writeAll("TIME\n"));
    EXPECT_EQ(connection->readLineWithTimeout(), kSockEof);
    EXPECT_FALSE(connection->isConnected());
}

TEST_F(ServerConnectionTest, APeerThatLeavesWithOrWithoutTheTlsGoodbyeEndsTheStream) {
    auto connection = loggedInConnection();
    for (const char* mode : {"close", "abort"}) {
        SCOPED_TRACE(mode);
        // The first pass leaves the connection closed, so it is opened again here. The frame is
        // then written and read in separate steps, because a full command would reconnect and hide
        // the end of the stream.
        ASSERT_TRUE(connection->connect());
        service_->hookFail("TIME", 1, mode);
        ASSERT_TRUE(connection->writeFrame("TIME", std::nullopt));
        EXPECT_EQ(connection->readLine(), kSockEof);
        EXPECT_FALSE(connection->isConnected());
    }
}

TEST_F(ServerConnectionTest, ReadsOnAClosedConnectionFailAtOnce) {
    auto connection = apiConnection();
    // A connection that was not opened reports an error, which callers can tell from kSockEof, the
    // result when a peer leaves.
    EXPECT_EQ(connection->readLine(), kSockErr);
    char byte = 0;
    EXPECT_EQ(connection->readExact(1, &byte), 0);
    EXPECT_EQ(connection->readExact(0, &byte), 0);
    EXPECT_FALSE(connection->writeAll("TIME\n"));
    // With no reply to wait for, the result of dump() rests on the write alone; it fails here and
    // does not open the connection by itself.
    EXPECT_FALSE(connection->dump());
}

TEST_F(ServerConnectionTest, PlainTcpUsesItsOwnPort) {
    test::ScopedEnvironment plain({{"NIMBORA_TLS", "off"},
                                   {"NIMBORA_API_HOST", "localhost"},
                                   {"NIMBORA_BOOTSTRAP_HOST", "127.0.0.1:1"}});
    // The new variables count only after this reset, so it stands between setting them and
    // creating the connections. Nothing is connected here; only the chosen ports are read.
    resetNetworkingForTesting();
    ServerConnection connection;
    EXPECT_EQ(connection.port(), settings::kPlainPort);
    ServerConnection withPort("localhost:9");
    // A port in the host text wins over the plain TCP default.
    EXPECT_EQ(withPort.port(), 9);
}

}  // namespace
}  // namespace nimbora
