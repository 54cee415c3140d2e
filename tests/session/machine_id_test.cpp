// Machine identity with in-process adapter lists and the known ids in a record store under a
// temporary folder; a crash test with a helper process; the real adapters against /sys/class/net.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/Hex.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/Sha256.h"
#include "core/session/ConfigStore.h"
#include "core/session/MachineID.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

// The length is given because the second byte is zero: built from the literal alone, each of the
// three strings would end after "\x02" and all adapters would be equal.
const std::string kAdapterA("\x02\x00\x5e\x10\x00\x0a", 6);
const std::string kAdapterB("\x02\x00\x5e\x10\x00\x0b", 6);
const std::string kAdapterC("\x02\x00\x5e\x10\x00\x0c", 6);

// The hash is taken over the raw address bytes, not over their hex text.
std::string idOf(const std::string& address) {
    return saltedSha256Hex(address);
}

// Gives the form in which known ids are listed and stored: ascending, without duplicates. The sort
// has to come first, since std::unique only drops neighbours that are equal.
Ids sorted(Ids ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// The user name and key are the ones the crash helper uses, so this process can read what the
// helper wrote and the other way round.
UuidRecordStore storeAt(const fs::path& root) {
    return UuidRecordStore(
        root, {[] { return std::string("machine-user"); }, [] { return std::string(32, '\x5a'); }});
}

// The machine identity and its two sources belong to the process, not to the fixture, so they are
// reset before and after each test.
class MachineIdTest : public ::testing::Test {
  protected:
    MachineIdTest() { resetMachineIdForTesting(); }
    ~MachineIdTest() override {
        // The sources go first: one test installs a function that captures the fixture, and it
        // must not be called once the fixture is gone.
        setAdapterAddressSource({});
        setMachineIdStoreSource({});
        resetMachineIdForTesting();
    }

    // A start of the program with these adapters and the record store under `root`.
    void start(const Ids& addresses, const fs::path& root) {
        // Only drops the old instance and sets the sources. The new one is built, and the store
        // read and written, at the first question asked afterwards, which is why one test calls
        // MachineID::instance() right after start().
        resetMachineIdForTesting();
        setAdapterAddressSource([addresses] { return addresses; });
        setMachineIdStoreSource([root] { return std::optional<UuidRecordStore>(storeAt(root)); });
    }

    Ids knownIds() {
        // Holding the shared pointer keeps the object alive, and both iterators in the same set,
        // while the ids are copied.
        const std::shared_ptr<MachineID> machine = MachineID::instance();
        return Ids(machine->knownIds().begin(), machine->knownIds().end());
    }

    test::TempDir dir_{"machine-id"};
    // Built from dir_, so it has to stay declared after it.
    fs::path elk_ = dir_ / "elk";
};

TEST_F(MachineIdTest, StartsUniteStoredLegacyAndPresentIds) {
    const std::string a = idOf(kAdapterA), b = idOf(kAdapterB), c = idOf(kAdapterC);
    std::string upperA = a;
    std::transform(upperA.begin(), upperA.end(), upperA.begin(),
                   [](unsigned char ch) { return std::toupper(ch); });
    // The starts run in order on the same folder, and each finds what the earlier ones stored.
    // After "A removed" the current id is B's, while A's stays known. The third start merges a
    // hand-written list, a legacy id and adapter C into six distinct ids. The last has no adapter,
    // so the current id is empty, but the six remain known.
    struct Start {
        const char* what;
        Ids adapters;
        std::function<void(const UuidRecordStore&)> before;
        std::string current;
        Ids notKnown;
        Ids stored;  // "MachineIDS" afterwards, which is also the whole known set
    };
    const std::vector<Start> starts = {
        {"adapters A and B", {kAdapterA, kAdapterB}, {}, a, {upperA, c}, sorted({a, b})},
        {"A removed", {kAdapterB}, {}, b, {upperA, c}, sorted({a, b})},
        {"a list with duplicates stored, a legacy id, C twice",
         {kAdapterC, kAdapterC},
         [&](const UuidRecordStore& store) {
             ASSERT_TRUE(store.writeElkList(kMachineIdsList, {"x2", "x1", "x1", b, a}));
             ASSERT_TRUE(store.writeElkRecord("uuid", "legacy-id", "default"));
         },
         c,
         {upperA},
         sorted({a, b, c, "legacy-id", "x1", "x2"})},
        {"no adapter", {}, {}, "", {upperA}, sorted({a, b, c, "legacy-id", "x1", "x2"})},
    };
    for (const Start& s : starts) {
        SCOPED_TRACE(s.what);
        // A failed ASSERT in this function leaves only the function, not the test; the checks
        // below would then report the missing ids.
        if (s.before) s.before(storeAt(elk_));
        start(s.adapters, elk_);
        EXPECT_EQ(currentMachineId(), s.current);
        EXPECT_EQ(knownIds(), s.stored);
        for (const std::string& id : s.stored) EXPECT_TRUE(isKnownMachineId(id)) << id;
        for (const std::string& id : s.notKnown) EXPECT_FALSE(isKnownMachineId(id)) << id;
        EXPECT_EQ(storeAt(elk_).readElkList(kMachineIdsList), s.stored);
        // The pending list exists only while a start is under way; a completed one leaves no
        // folder for it.
        EXPECT_FALSE(fs::exists(storeAt(elk_).folderPath(kMachineIdsPendingList)));
    }
}

// Inode and modification time of every file under `root`.
std::map<fs::path, std::pair<ino_t, std::int64_t>> fileStamps(const fs::path& root) {
    std::map<fs::path, std::pair<ino_t, std::int64_t>> stamps;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        if (::stat(item.path().c_str(), &status) == 0) {
            // Both values are needed: a file replaced by another shows in the inode, one rewritten
            // in place in the time. Folders are recorded too, and their time changes when an entry
            // is added or removed. The time is in nanoseconds, so 5 s and 7 ns give 5000000007.
            stamps[item.path()] = {status.st_ino,
                                   status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
        }
    }
    return stamps;
}

TEST_F(MachineIdTest, AnUnchangedUnionIsNotWrittenAgain) {
    start({kAdapterA, kAdapterB}, elk_);
    MachineID::instance();
    const auto before = fileStamps(elk_);
    ASSERT_FALSE(before.empty());
    // B is already in the stored list from the first start, so the union stays {A, B} although A
    // is gone, and no file may be touched.
    start({kAdapterB}, elk_);
    EXPECT_EQ(currentMachineId(), idOf(kAdapterB));
    EXPECT_EQ(fileStamps(elk_), before);
}

TEST_F(MachineIdTest, BeforeASignInIdsComeFromTheAdaptersAndNothingIsStored) {
    // An account reset together with an empty store source makes the state before a sign-in.
    // APPDATA points to a folder that doesn't exist yet, so anything stored by default would show
    // up there.
    SafeSingleton<ConfigStore>::instance()->resetAccountForTesting();
    const test::ScopedEnvironment appData({{"APPDATA", (dir_ / "appdata").string()}});
    setMachineIdStoreSource({});
    // Written straight to the folder, where the identity can't see it until the store source is
    // set further down.
    ASSERT_TRUE(storeAt(elk_).writeElkList(kMachineIdsList, {"stored-id"}));

    setAdapterAddressSource([] { return Ids{kAdapterA}; });
    EXPECT_EQ(currentMachineId(), idOf(kAdapterA));
    EXPECT_TRUE(isKnownMachineId(idOf(kAdapterA)));
    setAdapterAddressSource([] { return Ids{kAdapterB}; });
    EXPECT_EQ(currentMachineId(), idOf(kAdapterB)) << "nothing is kept before a sign-in";
    EXPECT_FALSE(isKnownMachineId(idOf(kAdapterA)));
    EXPECT_FALSE(isKnownMachineId("stored-id"));
    EXPECT_FALSE(fs::exists(dir_ / "appdata"));

    // The first call after the sign-in makes the instance, which is then kept.
    setMachineIdStoreSource([this] { return std::optional<UuidRecordStore>(storeAt(elk_)); });
    EXPECT_TRUE(isKnownMachineId("stored-id"));
    // Too late to count: the instance was made by the question just before, while the source still
    // gave B. C therefore becomes neither the current id nor part of the stored list.
    setAdapterAddressSource([] { return Ids{kAdapterC}; });
    EXPECT_EQ(currentMachineId(), idOf(kAdapterB));
    EXPECT_EQ(storeAt(elk_).readElkList(kMachineIdsList), sorted({"stored-id", idOf(kAdapterB)}));
}

// Runs the helper on the store under `root` with adapter A; its exit status. `calls` receives the
// count it prints when it runs to the end.
int runHelper(const fs::path& root, int killAt, std::string* calls = nullptr) {
    // The address travels as hex because a command-line argument ends at the first zero byte.
    test::ChildProcess child(
        {NIMBORA_MACHINE_ID_CRASH_HELPER, root.string(), std::to_string(killAt), hexEncodeString(kAdapterA)});
    // Reads until the helper's output ends or a line takes longer than a minute. A killed helper
    // never reaches its final print, so `calls` then keeps its old value.
    while (const std::optional<std::string> line = child.readLine(std::chrono::seconds(60))) {
        if (calls != nullptr && line->rfind("calls ", 0) == 0) *calls = line->substr(6);
    }
    // The raw wait status, which callers decode with WIFSIGNALED and WTERMSIG; -1 means the helper
    // did not end in time.
    return child.wait(std::chrono::seconds(60)).value_or(-1);
}

TEST_F(MachineIdTest, AStartKilledAtAnyStoreStepLeavesTheUnionForTheNext) {
    const fs::path pristine = dir_ / "pristine";
    ASSERT_TRUE(storeAt(pristine).writeElkList(kMachineIdsList, {"x1", "x2", "x3"}));
    ASSERT_TRUE(storeAt(pristine).writeElkRecord("uuid", "legacy-id", "default"));
    const Ids expected = sorted({"x1", "x2", "x3", "legacy-id", idOf(kAdapterA)});

    std::string calls;
    const fs::path dry = dir_ / "dry";
    fs::copy(pristine, dry, fs::copy_options::recursive);
    // A run without a kill point, on a copy of its own, counts the store calls of a whole start.
    // That count bounds the loop below, so each of those calls gets its turn as the kill point.
    ASSERT_EQ(runHelper(dry, 0, &calls), 0);
    ASSERT_FALSE(calls.empty());
    const int total = std::stoi(calls);
    // Guards against a helper that hardly touches the store, with which the loop would pass
    // without testing much.
    ASSERT_GT(total, 10);
    EXPECT_EQ(storeAt(dry).readElkList(kMachineIdsList), expected);

    for (int killAt = 1; killAt <= total; ++killAt) {
        SCOPED_TRACE("killed at store call " + std::to_string(killAt));
        const fs::path crashed = dir_ / ("crashed-" + std::to_string(killAt));
        // Each round begins from the same untouched state, so that no round profits from what an
        // earlier one had already written.
        fs::copy(pristine, crashed, fs::copy_options::recursive);
        const int status = runHelper(crashed, killAt);
        // Proves the kill really happened at this call; a helper that ran to its end would make
        // the recovery below meaningless.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        // The recovering start runs in this process, on the folder the killed helper left.
        // Wherever the kill fell, it must arrive at the same five ids and clear the pending list.
        start({kAdapterA}, crashed);
        EXPECT_EQ(knownIds(), expected);
        EXPECT_EQ(storeAt(crashed).readElkList(kMachineIdsList), expected);
        EXPECT_FALSE(fs::exists(storeAt(crashed).folderPath(kMachineIdsPendingList)));
    }
}

std::string readTrimmed(const fs::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

TEST_F(MachineIdTest, TheSystemListMatchesSysClassNet) {
    const fs::path net = "/sys/class/net";
    if (!fs::is_directory(net)) GTEST_SKIP() << "/sys/class/net is not available here";
    // The index comes first in the pair so that sorting puts the adapters in interface order,
    // which decides the one that gives the current id.
    std::vector<std::pair<int, std::string>> adapters;  // interface index, address
    for (const auto& item : fs::directory_iterator(net)) {
        // The file holds hex text, and base 16 accepts its 0x prefix: 0x1003 has bit 0x8 clear and
        // stays, a loopback's 0x9 has it set and is skipped.
        const unsigned long flags = std::stoul(readTrimmed(item.path() / "flags"), nullptr, 16);
        if ((flags & 0x8) != 0) continue;  // IFF_LOOPBACK
        std::string hex = readTrimmed(item.path() / "address");
        hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
        const std::string address = hexDecode(hex);
        // Skips addresses made of zeros, and also interfaces without an address, because all_of is
        // true for an empty string.
        if (std::all_of(address.begin(), address.end(), [](char ch) { return ch == 0; })) continue;
        adapters.emplace_back(std::stoi(readTrimmed(item.path() / "ifindex")), address);
    }
    std::sort(adapters.begin(), adapters.end());
    Ids expected;
    for (const auto& [index, address] : adapters) expected.push_back(idOf(address));

    // An empty source brings back the system's own adapters.
    setAdapterAddressSource({});
    EXPECT_EQ(adapterMachineIds(), expected);
    EXPECT_EQ(firstAdapterMachineId(), expected.empty() ? "" : expected.front());
}

}  // namespace
}  // namespace nimbora
