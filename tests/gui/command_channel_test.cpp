// The local command channel: the socket's path and folder, the sender and the receiver over a real
// socket (in this process, in helper processes, and from another user), its bad input and its
// hold of messages until dispatch starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/bridge/GuiLog.h"
#include "gui/shell/Messenger.h"
#include "gui/shell/MessengerReceiver.h"
#include "platform/shell/CommandSocket.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Drives the command channel from both ends over a real socket. Messenger or a hand-written peer
// sends from a second thread or process, while the test's own thread processes the events in which
// the receiver reads, answers and, once startDispatch has been called, starts commands. Those
// commands run on the global pool and end as calls or signals of a fake core, which effects()
// gathers under a lock. Because of that path, tests wait for effects after a receipt and do not
// expect them at once. Other tests cover the socket's folder, rival instances and memory under
// many peers.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using test::FakeCore;
using test::TempDir;
using ChannelResult = MessengerReceiver::ConnectResult;

constexpr auto kChannelLimit = 50s;  // ten times the longest expected wait (a silent peer's 5 s)
const QString kChannelNonAsciiName = QStringLiteral("Ünïcödé 日本 ✓");

// Runs `work` on a thread of its own while this thread's events (the receiver's) are processed.
template <class Work>
auto whileReceiving(Work work) {
    // A blocking call made directly on this thread would keep the receiver from running, and the
    // two would wait for each other until the sender gave up. The future also hands back the
    // result, or rethrows an exception from the work.
    auto done = std::async(std::launch::async, std::move(work));
    while (done.wait_for(5ms) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done.get();
}

// Tests the condition first, so one that already holds returns without processing any event. After
// the limit it returns false and leaves it to the caller to decide whether that is a failure.
bool receiveUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kChannelLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A message is its length followed by its bytes. The optional length lets a test declare something
// untrue: an empty payload declared as 65537 gives a header that promises more than follows.
QByteArray channelFrame(const QByteArray& payload, std::optional<quint32> declaredLength = std::nullopt) {
    const auto length =
        commandMessageLengthBytes(declaredLength.value_or(static_cast<quint32>(payload.size())));
    return QByteArray(length.data(), static_cast<qsizetype>(length.size())) + payload;
}

// Returns a connected descriptor that the caller must close, or -1 when connecting fails for any
// reason but a full queue. It is a bare socket and not a Messenger, so that tests can send what
// Messenger would refuse.
int connectedChannelSocket(const QString& path, bool nonBlocking = false) {
    const int descriptor =
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    while (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EAGAIN) {
            ::close(descriptor);
            return -1;
        }
        std::this_thread::sleep_for(1ms);  // every place of the listener's queue is taken
    }
    return descriptor;
}

// What a raw peer saw: the receiver's receipt, or the connection closed without one, and when.
struct PeerOutcome {
    // Both flags are set in the normal case: the receiver answers and then closes. Closed without
    // a receipt is a refusal, and neither flag means that the exchange failed or timed out.
    bool receipt = false;
    bool closed = false;
    std::chrono::milliseconds after{};
};

// Writes `bytes` as a peer of the channel and waits for the receiver's answer or close.
PeerOutcome rawExchange(const QString& path, const QByteArray& bytes) {
    PeerOutcome outcome;
    const int descriptor = connectedChannelSocket(path);
    if (descriptor < 0) return outcome;
    // The clock starts after connecting but before sending, so the time measured covers the
    // receiver's whole wait for the message.
    const auto start = std::chrono::steady_clock::now();
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the test process. An empty input sends nothing and makes the peer a silent one.
    if (!bytes.isEmpty() && ::send(descriptor, bytes.constData(), static_cast<std::size_t>(bytes.size()),
                                   MSG_NOSIGNAL) != bytes.size()) {
        ::close(descriptor);
        return outcome;
    }
    pollfd wait{descriptor, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kChannelLimit).count())) == 1) {
        char answer = 0;
        // The first read gets either the receipt byte or the close. After a byte, the second read
        // waits for the close that should follow, so `closed` is true for both ways of ending.
        const ssize_t got = ::recv(descriptor, &answer, 1, 0);
        outcome.receipt = got == 1 && answer == kCommandMessageTaken;
        outcome.closed = got <= 0 || ::recv(descriptor, &answer, 1, 0) <= 0;
    }
    outcome.after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::close(descriptor);
    return outcome;
}

// The log lines written while alive.
class ChannelLogCapture {
  public:
    // Takes over the log sink and keeps the former one, which the destructor puts back. The lock
    // is there because lines may be written on other threads while the test is reading.
    ChannelLogCapture() {
        previous_ = setLogSink([this](LogLevel, std::string_view line) {
            const std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~ChannelLogCapture() { setLogSink(previous_); }

    bool contains(const std::string& fragment) const {
        const std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (line.find(fragment) != std::string::npos) return true;
        return false;
    }

  private:
    LogSink previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
};

// A receiver on a socket of a temporary folder, against a fake core whose effects it records.
class CommandChannelTest : public ::testing::Test {
  protected:
    // The signals are taken on the pool thread that emits them, under the lock that the end of the
    // test takes as well: the pool's own wait is inside Qt, where ThreadSanitizer does not see that
    // the emission came before the core goes.
    CommandChannelTest() {
        QObject::connect(
            &core_, &CoreApi::externalDriveDetectedEvent, &core_,
            [this](const QString& path) { see(QStringLiteral("drive(%1)").arg(path)); },
            Qt::DirectConnection);
        QObject::connect(
            &core_, &CoreApi::showUISignal, &core_, [this] { see(QStringLiteral("showUI")); },
            Qt::DirectConnection);
    }

    // The commands started on the pool use the core: they end before it goes.
    ~CommandChannelTest() override {
        // The receiver goes first so that no further command can be started; only then does
        // waiting for the pool leave nothing that could still use the core.
        receiver_.reset();
        QThreadPool::globalInstance()->waitForDone();
        const std::lock_guard lock(seenMutex_);
    }

    void see(const QString& effect) {
        const std::lock_guard lock(seenMutex_);
        seen_ << effect;
    }

    // Empties both parts that effects() joins, the recorded signals and the core's calls, so a row
    // of a table sees only what it caused itself.
    void forgetEffects() {
        core_.clearCalls();
        const std::lock_guard lock(seenMutex_);
        seen_.clear();
    }

    // Leaves dispatch off: messages are accepted but not carried out until the caller runs
    // startDispatch on the returned receiver. The test for held messages depends on that gap.
    MessengerReceiver& listen() {
        receiver_ = std::make_unique<MessengerReceiver>(CommandContext{&core_, socketPath_});
        EXPECT_EQ(receiver_->connectSocket(), ChannelResult::Listening);
        return *receiver_;
    }

    // True means that the receiver took the message, not that its command has run. Callers that
    // check an effect have to wait for it separately.
    bool send(const QString& command, const QString& argument) {
        return whileReceiving([&] { return Messenger(socketPath_).send(command, argument); });
    }

    PeerOutcome exchange(const QByteArray& bytes) {
        return whileReceiving([&] { return rawExchange(socketPath_, bytes); });
    }

    // Signals seen and core calls made, as texts.
    QStringList effects() const {
        // All signals come before all calls, whatever their order in time, so the order of the
        // list says something only within one of the two kinds.
        const std::lock_guard lock(seenMutex_);
        return seen_ + core_.callTexts();
    }

    TempDir folder_{"channel"};
    // The inner folder does not exist at first; listening on the socket has to create it.
    const QString socketPath_ = QString::fromStdString((folder_ / "nimbora" / "command").string());
    FakeCore core_;
    mutable std::mutex seenMutex_;
    QStringList seen_;  // guarded by seenMutex_
    std::unique_ptr<MessengerReceiver> receiver_;
};

// A variable counts only when it holds an absolute path: "run/user/7", "cache" and "home" are
// passed over like unset or empty ones. The fallback is XDG_CACHE_HOME, then .cache under HOME,
// and with nothing usable the path is empty. A closing slash does not double.
TEST(CommandSocketPathTest, FollowsTheRuntimeThenTheCacheFolder) {
    struct Row {
        const char* runtime;
        const char* cache;
        const char* home;
        std::string expected;
    };
    const Row rows[] = {
        {"/run/user/7", "/c", "/h", "/run/user/7/nimbora/command"},
        {"/run/user/7/", nullptr, nullptr, "/run/user/7/nimbora/command"},
        {"run/user/7", "/c", "/h", "/c/nimbora/run/command"},
        {nullptr, "/c", "/h", "/c/nimbora/run/command"},
        {nullptr, "cache", "/h", "/h/.cache/nimbora/run/command"},
        {nullptr, nullptr, "/h", "/h/.cache/nimbora/run/command"},
        {nullptr, nullptr, nullptr, ""},
        {"", "", "home", ""},
    };
    for (const Row& row : rows) {
        std::map<std::string, std::string> values;
        std::vector<std::string> cleared;
        for (const auto& [name, value] :
             {std::pair{"XDG_RUNTIME_DIR", row.runtime}, std::pair{"XDG_CACHE_HOME", row.cache},
              std::pair{"HOME", row.home}}) {
            // A null entry removes the variable and is not the same as setting it to an empty
            // text. The last row covers the empty case, which must behave alike.
            if (value != nullptr)
                values[name] = value;
            else
                cleared.emplace_back(name);
        }
        const test::ScopedEnvironment environment(values, cleared);
        EXPECT_EQ(commandSocketPath(), row.expected) << "expected " << row.expected;
    }
}

TEST(CommandSocketFolderTest, IsMadeOrNarrowedForThisUserAndRefusedOtherwise) {
    enum class Setup { Missing, OursOpen, OursPrivate, OtherUsers, AFile };
    struct Row {
        const char* name;
        Setup setup;
        bool usable;
    };
    const Row rows[] = {
        {"missing, with a missing parent", Setup::Missing, true},
        {"ours, open to all", Setup::OursOpen, true},
        {"ours, 0700", Setup::OursPrivate, true},
        {"another user's", Setup::OtherUsers, false},
        {"a file", Setup::AFile, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TempDir base("channel-folder");
        const auto folder = base / "parent" / "nimbora";
        const std::string socket = (folder / "command").string();
        // For the missing case even the parent is left out, so the code has to create more than
        // one level.
        if (row.setup != Setup::Missing) std::filesystem::create_directories(folder.parent_path());
        if (row.setup == Setup::AFile) test::writeFile(folder, "x");
        if (row.setup == Setup::OursOpen || row.setup == Setup::OursPrivate ||
            row.setup == Setup::OtherUsers) {
            ASSERT_EQ(::mkdir(folder.c_str(), row.setup == Setup::OursPrivate ? 0700 : 0777), 0);
        }
        if (row.setup == Setup::OursOpen) {
            // mkdir applies the umask to its mode, which would normally take away write permission
            // for others. The chmod makes the folder truly open, so the narrowing to 0700 has
            // something to do.
            ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        }
        // Giving a folder to another user needs root. Without it the row is skipped by itself and
        // the others still run.
        if (row.setup == Setup::OtherUsers &&
            (::geteuid() != 0 || ::chown(folder.c_str(), 65534, 65534) != 0)) {
            std::cout << "[ SKIPPED ROW ] another user's folder needs root to make one\n";
            continue;
        }

        std::string problem;
        EXPECT_EQ(prepareCommandSocketFolder(socket, &problem), row.usable) << problem;
        // The same folder is tried again through the receiver, to show that connectSocket reaches
        // the same verdict and passes the problem text on.
        MessengerReceiver receiver(CommandContext{nullptr, QString::fromStdString(socket)});
        QString receiverProblem;
        EXPECT_EQ(receiver.connectSocket(&receiverProblem),
                  row.usable ? ChannelResult::Listening : ChannelResult::Failed);
        if (row.usable) {
            struct stat status {};
            ASSERT_EQ(::stat(folder.c_str(), &status), 0);
            // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly
            // 0700 with none of them set.
            EXPECT_EQ(status.st_mode & 07777, 0700u);
            EXPECT_EQ(status.st_uid, ::geteuid());
        } else {
            EXPECT_NE(problem.find(folder.string()), std::string::npos) << problem;
            EXPECT_TRUE(receiverProblem.contains(QString::fromStdString(folder.string())))
                << receiverProblem.toStdString();
        }
    }
}

TEST_F(CommandChannelTest, CarriesOutEachMessageAsItsCommandSays) {
    const QString unicodePath =
        QString::fromStdString((folder_ / "data").string()) + u'/' + kChannelNonAsciiName;
    struct Row {
        const char* name;
        QByteArray payload;
        bool taken;
        QStringList effects;
        std::string logged;
    };
    // "-externalDrive" and its tab take 15 bytes, so 65536 - 15 = 65521 characters fill the
    // message to exactly the limit. The last row adds one more and must be refused.
    const QByteArray longArgument(static_cast<qsizetype>(kCommandMessageMaxBytes) - 15, 'x');
    // The command's case does not matter, a third part is dropped, and each byte that is not UTF-8
    // becomes U+FFFD. The row with a zero byte gives its length, 25, explicitly: 15 for the
    // command and tab, 8 for "/media/a", then the zero and the "b". Without it QByteArray would
    // stop at the zero.
    const Row rows[] = {
        {"a tab and nothing else", "-openWindow\t", true, {"showUI"}, ""},
        {"the drive command in any case", "-EXTERNALdrive\t/media/usb", true, {"drive(/media/usb)"}, ""},
        {"three parts", "-externalDrive\t/media/a\tthird", true, {"drive(/media/a)"}, ""},
        {"bytes that are not UTF-8",
         "-externalDrive\t/media/\xff\xfe",
         true,
         {QStringLiteral("drive(/media/\uFFFD\uFFFD)")},
         ""},
        {"a path beyond ASCII",
         "-cloudify\t" + unicodePath.toUtf8(),
         true,
         {QStringLiteral("cloudifying(%1, -cloudify)").arg(unicodePath)},
         ""},
        {"64 KiB",
         "-externalDrive\t" + longArgument,
         true,
         {"drive(" + QString::fromLatin1(longArgument) + ")"},
         ""},
        {"no tab", "-openWindow", false, {}, ""},
        {"a zero byte", QByteArray("-externalDrive\t/media/a\0b", 25), false, {}, "zero byte"},
        {"over 64 KiB", "-externalDrive\t" + longArgument + "x", false, {}, "more than 65536"},
    };
    listen().startDispatch();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ChannelLogCapture captured;
        forgetEffects();
        // Sent by a raw peer, because Messenger itself refuses a zero byte or too long a message
        // and the receiver's own checks would never be reached.
        const PeerOutcome outcome = exchange(channelFrame(row.payload));
        EXPECT_EQ(outcome.receipt, row.taken);
        EXPECT_TRUE(outcome.closed);
        // The command may still be on the pool when the receipt arrives. For rows without effects
        // the condition holds at once and the comparison below expects an empty list.
        EXPECT_TRUE(receiveUntil([&] { return effects().size() >= row.effects.size(); }));
        EXPECT_EQ(effects(), row.effects);
        if (!row.logged.empty()) {
            EXPECT_TRUE(captured.contains(row.logged));
        }
    }
}

TEST_F(CommandChannelTest, ClosesPeersThatDoNotBringAWholeMessage) {
    struct Row {
        const char* name;
        QByteArray bytes;
        bool silent;
        const char* logged;
    };
    // The second peer sends the first 8 bytes of a correct frame and then falls silent. The third
    // sends only a header that declares 65537 bytes, one above the limit.
    const Row rows[] = {
        {"nothing", "", true, "within 5 s"},
        {"half a message", channelFrame("-openWindow\t").left(8), true, "within 5 s"},
        {"a length over 64 KiB", channelFrame("", 65537), false, "more than"},
    };
    listen().startDispatch();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ChannelLogCapture captured;
        const PeerOutcome outcome = exchange(row.bytes);
        EXPECT_TRUE(outcome.closed);
        EXPECT_FALSE(outcome.receipt);
        // A silent peer is given its 5 s; an oversized message is refused for its length, at once.
        if (row.silent) {
            // Slightly under the 5 s, leaving 100 ms for differences between the two sides'
            // timing.
            EXPECT_GE(outcome.after, 4900ms);
        }
        EXPECT_TRUE(captured.contains(row.logged));
    }
    EXPECT_TRUE(effects().isEmpty());
    EXPECT_TRUE(send("-openWindow", ""));  // still serving
}

// The paths hold text that careless handling would change: letters beyond ASCII, a backslash, "?",
// a line break, and %1 and %2, which QString::arg would replace if the path were used as a
// pattern.
TEST_F(CommandChannelTest, MessengerSendsTextsByteExact) {
    const QString base = QString::fromStdString(folder_.path().string());
    const QStringList paths = {base + u'/' + kChannelNonAsciiName, base + QStringLiteral("/back\\slash?"),
                               base + QStringLiteral("/100% %1 %2"), base + QStringLiteral("/line\nbreak")};
    listen().startDispatch();
    for (const QString& path : paths) ASSERT_TRUE(send("-cloudify", path)) << path.toStdString();
    ASSERT_TRUE(core_.waitForCalls("cloudifying", static_cast<int>(paths.size())));
    QStringList sent;
    for (const auto& call : core_.calls()) sent << call.arguments.first();
    // The pool may run the commands in any order, so both lists are sorted before they are
    // compared.
    sent.sort();
    QStringList expected = paths;
    expected.sort();
    EXPECT_EQ(sent, expected);
}

TEST_F(CommandChannelTest, MessengerReportsWhatWasNotTaken) {
    const ChannelLogCapture captured;
    EXPECT_FALSE(send("-openWindow", "")) << "nobody listens";
    EXPECT_TRUE(captured.contains("cannot reach"));
    listen().startDispatch();
    EXPECT_FALSE(send("-cloudify", QStringLiteral("/a%1b").arg(QChar(0))));
    EXPECT_TRUE(captured.contains("zero byte"));
    // The argument alone fills the limit, so the command and tab in front of it push the message
    // over. This refusal comes from the sender, as the logged text shows.
    EXPECT_FALSE(send("-cloudify", QString(static_cast<qsizetype>(kCommandMessageMaxBytes), u'x')));
    EXPECT_TRUE(captured.contains("more than the channel carries"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(effects().isEmpty());
}

TEST_F(CommandChannelTest, HoldsUpTo64MessagesInOrderUntilDispatchStarts) {
    // Dispatch is left off here, so accepted messages can only wait. Numbers 0 to 63 fill the 64
    // places; 64 and 65 are refused, and their senders learn of it by getting no receipt.
    MessengerReceiver& receiver = listen();
    const ChannelLogCapture captured;
    for (int i = 0; i < 66; ++i)
        EXPECT_EQ(send("-externalDrive", QStringLiteral("/d%1").arg(i)), i < 64) << i;
    EXPECT_TRUE(captured.contains("64 commands already wait"));
    // Shows that processing events alone does not release the held messages; only startDispatch
    // does.
    QCoreApplication::processEvents();
    EXPECT_TRUE(effects().isEmpty());

    receiver.startDispatch();
    QStringList expected;
    for (int i = 0; i < 64; ++i) expected << QStringLiteral("drive(/d%1)").arg(i);
    EXPECT_TRUE(receiveUntil([&] { return effects().size() >= 64; }));
    EXPECT_EQ(effects(), expected);

    // After the backlog has gone, new messages pass straight through and the earlier refusals have
    // no lasting effect.
    EXPECT_TRUE(send("-externalDrive", "/later"));
    EXPECT_TRUE(receiveUntil([&] { return effects().size() == 65; }));
    EXPECT_EQ(effects().last(), "drive(/later)");
}

// Heap in use by this process.
std::size_t channelHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers replace malloc, so the C library's figures would not count the memory this
    // process uses.
    return __sanitizer_get_current_allocated_bytes();
#else
    // Adds the blocks in use inside the heap to those mapped separately; large buffers are often
    // in the second group and would be missed by the first figure alone.
    const auto heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
#endif
}

TEST_F(CommandChannelTest, FiveHundredPeersAtOnceHoldBoundedMemory) {
    listen().startDispatch();
    // One byte short of a whole message, so the receiver cannot finish with any peer and has to
    // keep what it has read. That is the costliest state for its memory.
    const QByteArray almostWhole =
        channelFrame(QByteArray(static_cast<qsizetype>(kCommandMessageMaxBytes), 'x')).chopped(1);
    constexpr int kPeers = 500;
    std::atomic<bool> connected{false}, release{false};
    auto flood = std::async(std::launch::async, [&] {
        std::vector<int> peers;
        for (int i = 0; i < kPeers; ++i) {
            // Non-blocking, so that a send into a full socket buffer returns at once. With a
            // blocking one the flood would stall on a peer that the receiver is not reading yet.
            const int peer = connectedChannelSocket(socketPath_, true);
            if (peer < 0) break;
            peers.push_back(peer);
            ::send(peer, almostWhole.constData(), static_cast<std::size_t>(almostWhole.size()), MSG_NOSIGNAL);
        }
        connected = true;
        while (!release) std::this_thread::sleep_for(5ms);
        for (const int peer : peers) ::close(peer);
        return peers.size();
    });
    const std::size_t before = channelHeapBytes();
    std::size_t peak = before;
    // Returns false so that it can serve as a condition that is never met: the wait then runs to
    // its limit and samples the heap on every turn.
    const auto sample = [&] {
        peak = std::max(peak, channelHeapBytes());
        return false;
    };
    EXPECT_TRUE(receiveUntil([&] { return sample() || connected; }));
    receiveUntil(sample, 2s);  // time enough to read every peer's 64 KiB, were they all read
    release = true;
    // Checks that all 500 peers really connected; with fewer, the memory bound would prove little.
    EXPECT_EQ(whileReceiving([&] { return flood.get(); }), static_cast<std::size_t>(kPeers));
    EXPECT_LT(peak - before, 16u << 20) << "500 peers of 64 KiB each would take 32 MiB";
    // Serving again once the closed peers are read off (which a loaded machine may take longer
    // than one send waits).
    EXPECT_TRUE(receiveUntil([&] { return send("-externalDrive", "/after"); }));
    EXPECT_TRUE(receiveUntil([&] { return effects().contains("drive(/after)"); }));
}

const char* const kChannelHelper = NIMBORA_COMMAND_CHANNEL_HELPER;

TEST_F(CommandChannelTest, FindsALiveInstanceAndReplacesAKilledOne) {
    test::ChildProcess instance({kChannelHelper, "listen", socketPath_.toStdString()});
    // The helper waits for a line before it tries to take the channel, so the test decides when it
    // starts.
    instance.writeInput("go\n");
    ASSERT_EQ(instance.readLine(kChannelLimit), "Listening");

    MessengerReceiver second(CommandContext{&core_, socketPath_});
    EXPECT_EQ(second.connectSocket(), ChannelResult::InstanceRunning);
    EXPECT_TRUE(send("-openWindow", "")) << "the live instance keeps its socket";

    // SIGKILL cannot be handled, so the helper has no chance to remove its socket file. The next
    // listener must find out that nobody answers behind that file.
    ASSERT_EQ(::kill(instance.pid(), SIGKILL), 0);
    ASSERT_TRUE(instance.wait(kChannelLimit).has_value());
    ASSERT_TRUE(QFile::exists(socketPath_)) << "a killed instance leaves its socket behind";
    // The same receiver object may try again after InstanceRunning; a failed attempt does not use
    // it up.
    EXPECT_EQ(second.connectSocket(), ChannelResult::Listening);
    second.startDispatch();
    EXPECT_TRUE(send("-externalDrive", "/new"));
    EXPECT_TRUE(receiveUntil([&] { return effects() == QStringList{"drive(/new)"}; }));
}

TEST_F(CommandChannelTest, OfStartsRacingToListenExactlyOneListens) {
    constexpr int kStarts = 4;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<test::ChildProcess>> starts;
        for (int i = 0; i < kStarts; ++i)
            starts.push_back(std::make_unique<test::ChildProcess>(
                std::vector<std::string>{kChannelHelper, "listen", socketPath_.toStdString()}));
        // All helpers have been started and wait on their input, so releasing them one right after
        // another brings their attempts close together. Starting each with its attempt would
        // mostly measure how long a process takes to start.
        for (auto& start : starts) start->writeInput("go\n");
        std::map<std::string, int> results;
        // A helper that prints nothing in time is counted under a name of its own, so it shows in
        // the comparison. The winner keeps listening while the others are read, as its input is
        // still open.
        for (auto& start : starts) ++results[start->readLine(kChannelLimit).value_or("no answer")];
        EXPECT_EQ(results, (std::map<std::string, int>{{"InstanceRunning", kStarts - 1}, {"Listening", 1}}))
            << "round " << round;
    }
}

TEST_F(CommandChannelTest, RefusesAPeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs setpriv to run a peer as another user";
    struct Row {
        const char* name;
        bool opened;  // the folder and socket opened to all, so that only the user check remains
        std::string logged;
    };
    // The order matters: the second row opens the folders and the socket, and they stay open. In
    // the first row the folder's permissions stop the peer before it can connect, so the receiver
    // has nothing to log.
    const Row rows[] = {
        {"the folder keeps others out", false, ""},
        {"the peer's user is checked", true, "closed a connection of user 65534 unread"},
    };
    listen().startDispatch();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.opened) {
            for (const auto& path : {folder_.path(), folder_ / "nimbora", folder_ / "nimbora" / "command"})
                ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
        }
        const ChannelLogCapture captured;
        // The receiver has to run while the helper sends, or in the second row the refusal would
        // come from nobody serving and not from the user check.
        const auto status = whileReceiving([&] {
            test::ChildProcess peer({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     kChannelHelper, "send", socketPath_.toStdString(), "-externalDrive",
                                     "/other"});
            return peer.wait(kChannelLimit);
        });
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "the helper exits 1 when not taken";
        if (!row.logged.empty()) {
            EXPECT_TRUE(captured.contains(row.logged));
        }
        // Gives a message taken by mistake a chance to be handled before the list is required to
        // be empty.
        QCoreApplication::processEvents();
        EXPECT_TRUE(effects().isEmpty());
    }
}

}  // namespace
}  // namespace nimbora
