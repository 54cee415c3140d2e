// CoreInterface in front of a running core: the answers without a core, the account calls against
// the local service, the metatypes of its seen, search, share links and moving a mount point.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QByteArray>
#include <QMetaType>
#include <QSignalSpy>
#include <QStringList>
#include <QThread>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/runtime/FilesystemInfo.h"
#include "gui/bridge/AuthResults.h"
#include "gui/bridge/BridgeEvents.h"
#include "gui/bridge/CoreInterface.h"
#include "gui/bridge/LoginCredentials.h"
#include "gui/bridge/RegistrationInfo.h"
#include "gui/bridge/TaskResponse.h"
#include "gui/bridge/TaskResponseHandler.h"
#include "tests/bridge/BridgeTestSupport.h"
#include "tests/support/core/OwnProcess.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/drive/DriveTestSupport.h"
#include "tests/support/fuse/FuseTestSupport.h"
#include "tests/support/service/LocalService.h"
#include "tests/support/service/LogCapture.h"

namespace nimbora {
namespace {

// A cloud folder built from `files` (name to content) in `tree`, committed to the service, its tree
// open in the core and its record not mounted; its mount point is `home` joined with `description`.
std::string buildTestFolder(const std::filesystem::path& home, const std::filesystem::path& tree,
                            const std::string& description, const std::map<std::string, std::string>& files) {
    // Each temporary stream closes at the end of its statement, so the contents are written out
    // before buildFolder reads the tree. The stream creates no folders: a name has to be a plain
    // file name.
    for (const auto& [name, content] : files) std::ofstream(tree / name, std::ios::binary) << content;
    return test::buildFolder(tree, 0, description, (home / description).string())->folderUuid();
}

// Whether the folder `uuid` is mounted at `path`, as its record and the system say.
bool mountedAt(const QString& uuid, const std::filesystem::path& path) {
    // The record and the system must agree, since either alone could show a mount that is half
    // done or half undone. The list is fetched once, so the state and the mount point come from
    // the same moment.
    const CoreInterface::MountedFileSystems folders = CoreInterface::instance()->getMountedFileSystems();
    return folders.contains(uuid) && folders[uuid].state == FileSystemState_Mounted &&
           folders[uuid].mountPoint == QString::fromStdString(path.string()) && test::isMountPoint(path);
}

// The core started through CoreInterface, against the local service with an account signed in.
class CoreRunningTest : public ::testing::Test {
  protected:
    // The service comes first, because the core is started against it. There is no matching
    // TearDown: the core stays up from test to test, and a further initialize() starts nothing.
    void SetUp() override {
        test::driveTestService();
        ASSERT_TRUE(CoreInterface::instance()->initialize());
    }
    static CoreInterface& core() { return *CoreInterface::instance(); }

    // The folder's mount point is home_ joined with its description, which is how the tests work
    // out the path. Every call writes into the same tree_, so a test that needs two separate
    // folders needs a second tree.
    std::string folder(const std::string& description, const std::map<std::string, std::string>& files) {
        return buildTestFolder(home_.path(), tree_.path(), description, files);
    }

    test::TempDir home_{"bridge-home"};
    test::TempDir tree_{"bridge-tree"};
};

// What every call answers while there is no core.
void expectNoCoreAnswers() {
    // Shared by two tests, one where no core was ever started and one where it was shut down, so
    // both states have to give the same answers. The spies are set up before the first call to
    // catch whatever any of them emits.
    CoreInterface& core = *CoreInterface::instance();
    QSignalSpy uploads(&core, &CoreInterface::uploadInitiatedSignal);
    QSignalSpy cloudifyResults(&core, &CoreInterface::cloudifyFailSignal);
    QSignalSpy adding(&core, &CoreInterface::addingSentFilesystem);
    QSignalSpy added(&core, &CoreInterface::doneAddingSentFilesystem);
    QSignalSpy linkAsked(&core, &CoreInterface::shareLinkInitiated);
    QSignalSpy links(&core, &CoreInterface::shareLinkSignal);

    EXPECT_FALSE(core.mount("folder"));
    // Without a core, mount answers false but unmount answers true, as nothing is left mounted.
    EXPECT_TRUE(core.unmount("folder", false));
    EXPECT_TRUE(core.getMountedFileSystems().isEmpty());
    EXPECT_TRUE(core.searchFiles("folder", "a").isEmpty());
    EXPECT_EQ(core.getPendingWorkCount(), 0);
    EXPECT_EQ(core.getDiskCacheSize(), 0u);
    // The length is given because the data holds zero bytes: without it QByteArray would stop at
    // the first one and keep a single byte.
    EXPECT_TRUE(core.resolveDroppedPath(QByteArray("\x01\x00\x00\x00", 4)).isNull());
    EXPECT_TRUE(core.hashPassword("password", "a@b.c").isEmpty());
    EXPECT_TRUE(core.getAccountId().isEmpty());
    EXPECT_TRUE(core.getCurrentUser().isEmpty());
    core.cloudifying("/home/u/Music/", "-sync");
    EXPECT_FALSE(core.addSentFilesystem("https://portal/send/x", ""));
    core.changeMountPoint("folder", "/home/u/elsewhere");
    core.pauseCloudification("folder");
    core.cancelCloudification("folder");
    core.removeFilesystem("folder");
    core.setDiskCacheSize(1024);
    core.clearDiskCache();
    // A count cannot be negative, so a sum of 0 means that none of the four signals came, neither
    // from cloudifying nor from addSentFilesystem.
    EXPECT_EQ(uploads.size() + cloudifyResults.size() + adding.size() + added.size(), 0);

    // A share-link request still announces itself and its empty link.
    EXPECT_TRUE(core.getSendThisReqLink1("/home/u/a.txt").isEmpty());
    // The signal carries the second argument, not the first: the request is announced as "a.txt",
    // where getSendThisReqLink1 announces the path it was given.
    EXPECT_TRUE(core.getSendThisReqLink2("/home/u/a.txt", "a.txt").isEmpty());
    EXPECT_EQ(linkAsked.size(), 2);
    ASSERT_EQ(links.size(), 2);
    EXPECT_EQ(links[0], QVariantList({"/home/u/a.txt", ""}));
    EXPECT_EQ(links[1], QVariantList({"a.txt", ""}));

    {
        // The sign-in logs its e-mail and answers 5; the registration answers 5 without a line.
        test::LogCapture log;
        EXPECT_EQ(core.signIn({"a@b.c", "hash", ""}), NimboraConstants::AuthUnknownError);
        RegistrationInfo registration;
        registration.email = "a@b.c";
        EXPECT_EQ(core.registerUser(registration), NimboraConstants::AuthUnknownError);
        std::vector<std::string> lines;
        // Keeps only the lines that begin with the CoreInterface prefix, so that other log output
        // cannot disturb the exact comparison below.
        for (const std::string& line : log.lines()) {
            if (line.rfind("[gui] CoreInterface", 0) == 0) lines.push_back(line);
        }
        EXPECT_EQ(lines, std::vector<std::string>({"[gui] CoreInterface: Signing in with \"a@b.c\""}));
    }
    EXPECT_TRUE(core.shutdown(false));
    EXPECT_TRUE(core.shutdown(true));
}

// Other tests of this program start a core that stays up, so the checks run only in a process of
// their own.
TEST(CoreInterfaceTest, WithoutACoreEveryCallGivesItsFixedAnswer) {
    if (!test::runsInOwnProcess()) return;
    expectNoCoreAnswers();
}

TEST(CoreInterfaceTest, AfterACompletedShutdownEveryCallGivesItsFixedAnswer) {
    if (!test::runsInOwnProcess()) return;
    test::driveTestService();
    CoreInterface& core = *CoreInterface::instance();
    ASSERT_TRUE(core.initialize());
    EXPECT_TRUE(core.initialize());  // a second call starts nothing
    // Shows that the core really ran and had a user, so the empty answer expected later is the
    // work of the shutdown.
    EXPECT_FALSE(core.getCurrentUser().isEmpty());
    ASSERT_TRUE(core.shutdown(false));
    expectNoCoreAnswers();
}

TEST(CoreInterfaceTest, ClientIdAndShellEventsWorkWithoutACore) {
    CoreInterface& core = *CoreInterface::instance();
    const QString id = core.getClientId();
    // The 38 characters are a UUID in its usual text form: 32 hexadecimal digits, 4 dashes and the
    // 2 braces.
    EXPECT_TRUE(id.startsWith('{') && id.endsWith('}') && id.size() == 38) << id.toStdString();
    EXPECT_EQ(core.getClientId(), id);

    QSignalSpy drives(&core, &CoreInterface::externalDriveDetectedEvent);
    QSignalSpy requests(&core, &CoreInterface::sendThisRequestEvent);
    QSignalSpy shown(&core, &CoreInterface::showUISignal);
    // The events are created with new and not deleted here because postEvent takes ownership of
    // them. The third one, a plain event of type 1005, must leave each of the three counts at one.
    QCoreApplication::postEvent(&core, new ExternalDriveDetectedEvent("/media/u/Stick"));
    QCoreApplication::postEvent(&core, new SendThisRequestEvent("https://portal/send/x"));
    QCoreApplication::postEvent(&core, new QEvent(static_cast<QEvent::Type>(1005)));
    // Delivers the events waiting for this object at once, so the counts can be checked without
    // running an event loop.
    QCoreApplication::sendPostedEvents(&core);
    core.emitShowUISignal();
    ASSERT_EQ(drives.size(), 1);
    EXPECT_EQ(drives[0][0].toString(), "/media/u/Stick");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0][0].toString(), "https://portal/send/x");
    EXPECT_EQ(shown.size(), 1);
}

// The account calls change who is signed in: each case runs in a process of its own.
TEST(CoreInterfaceTest, AccountCallsGiveTheCoreResultsAsAccountResults) {
    if (!test::runsInOwnProcess()) return;
    test::LocalService& service = test::driveTestService();
    CoreInterface& core = *CoreInterface::instance();
    ASSERT_TRUE(core.initialize());
    const test::SeededAccount account = service.seedAccount("bridge@example.com", "bridge password hash");
    const QString email = QString::fromStdString(account.email);
    const QString hash = QString::fromStdString(account.passwordHash);

    RegistrationInfo fresh;
    fresh.email = "new.user@example.com";
    fresh.password = "pässword";
    fresh.firstName = "Zoë";
    fresh.lastName = "Lee";
    fresh.question1 = 1;
    fresh.question2 = 2;
    fresh.answer1 = "blue";
    fresh.answer2 = "Tokyo";
    // The two copies differ from `fresh` in the e-mail alone, so a different result comes from the
    // address or from the service's reply, not from an incomplete record.
    RegistrationInfo existing = fresh;
    existing.email = email;
    RegistrationInfo refused = fresh;
    refused.email = "refused@example.com";

    // The cases run in this order and build on one another: "new account" creates the account that
    // the sign-in after the loop uses. The calls are lambdas so that nothing happens while the
    // table is built; the hooked reply is set just before the registration it is meant for.
    const struct {
        const char* name;
        std::function<NimboraConstants::AuthResults()> call;
        NimboraConstants::AuthResults expected;
    } cases[] = {
        {"right hash",
         [&] {
             return core.signIn({email, hash, ""});
         },
         NimboraConstants::AuthSuccess},
        // Only the exact social names take the social sign-in.
        {"social type Facebook",
         [&] {
             return core.signIn({email, hash, "Facebook"});
         },
         NimboraConstants::AuthSuccess},
        {"wrong hash: the core's 5",
         [&] {
             return core.signIn({email, "wrong", ""});
         },
         NimboraConstants::AuthFailure},
        {"new account", [&] { return core.registerUser(fresh); }, NimboraConstants::AuthSuccess},
        {"existing e-mail", [&] { return core.registerUser(existing); },
         NimboraConstants::AuthUserAlreadyExists},
        {"service error 9999: the core's 6",
         [&] {
             service.hookReply("CREATE-USER", "ERROR:9999\n");
             return core.registerUser(refused);
         },
         NimboraConstants::AuthUnknownError},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;

    // The registration was given the plain password, while signIn takes a hash. The sign-in below
    // therefore succeeds only if hashPassword gives the hash that belongs to the new account.
    const QString newHash = core.hashPassword(fresh.password, fresh.email);
    EXPECT_EQ(newHash.size(), 60) << newHash.toStdString();
    EXPECT_EQ(core.signIn({fresh.email, newHash, ""}), NimboraConstants::AuthSuccess);
    EXPECT_FALSE(core.getAccountId().isEmpty());
    // The seeded account was signed in by the first cases, so a different id shows that the later
    // sign-in replaced it.
    EXPECT_NE(core.getAccountId().toStdString(), account.uuid);
}

// A folder in use refuses to move, and a quit it refuses leaves the core running, its calls answering
// and its cloudify messages coming; the forced quit then stops it. The stop is for good: a process of its
// own.
TEST(CoreInterfaceTest, AFolderInUseStaysAndARefusedShutdownKeepsTheCoreAndItsMessagesGoing) {
    if (const auto reason = test::fuseUnavailableReason())
        GTEST_SKIP() << "FUSE cannot be used here: " << *reason;
    if (!test::runsInOwnProcess()) return;
    test::driveTestService();
    CoreInterface& core = *CoreInterface::instance();
    ASSERT_TRUE(core.initialize());
    const test::TempDir home("bridge-home");
    const test::TempDir tree("bridge-tree");
    const QString uuid = QString::fromStdString(
        buildTestFolder(home.path(), tree.path(), "Busy Folder", {{"open.txt", "busy"}}));
    const std::filesystem::path mountPoint = home / "Busy Folder";
    const test::MountGuard guard(mountPoint, std::chrono::seconds(300));
    ASSERT_TRUE(core.mount(uuid));
    // A true answer from mount is not taken as proof: the test polls for up to 60 seconds until
    // both the record and the system show the folder.
    ASSERT_TRUE(
        test::processEventsUntil([&] { return mountedAt(uuid, mountPoint); }, std::chrono::seconds(60)));

    // This open file is what makes the folder busy. It has to stay open through the move, the
    // refused quit and the forced one, or the refusals would have no cause.
    test::ScopedFd open(::open((mountPoint / "open.txt").c_str(), O_RDONLY));
    ASSERT_GE(open.get(), 0) << std::strerror(errno);
    // A move of the folder in use is refused by its unmount: it stays where it is.
    const std::filesystem::path elsewhere = home / "Elsewhere";
    core.changeMountPoint(uuid, QString::fromStdString(elsewhere.string()));
    EXPECT_TRUE(mountedAt(uuid, mountPoint));
    EXPECT_FALSE(test::isMountPoint(elsewhere));

    EXPECT_FALSE(core.shutdown(false));
    EXPECT_TRUE(mountedAt(uuid, mountPoint));
    test::StateSignals seen;
    coreStateCallBack(CoreInterface::CloudifyProgress, {{"uuid", "f"}, {"sentBytes", "1"}});
    ASSERT_TRUE(seen.waitForCount(1));
    EXPECT_EQ(seen.lines().join(" | ").toStdString(), "cloudifyStateChange 4 sentBytes=1,uuid=f");

    EXPECT_TRUE(core.shutdown(true));
    // Closed only after the forced quit has returned true, which shows that shutdown(true) does
    // not depend on the file being released.
    open.reset();
    EXPECT_FALSE(test::isMountPoint(mountPoint));
    EXPECT_TRUE(core.getMountedFileSystems().isEmpty());
}

TEST_F(CoreRunningTest, NonAsciiSearchTermsFindTheirFiles) {
    const std::string uuid =
        folder("Search Folder", {{"café.txt", "1"}, {"日本.txt", "2"}, {"plain.txt", "3"}});
    const struct {
        QString term;
        std::string name;
    } cases[] = {{"café", "/café.txt"}, {"日本", "/日本.txt"}};
    // Exactly one hit is expected of the three files, so a term that matched too widely would
    // fail. The slash in the expected ending makes the whole file name count, not just its tail.
    for (const auto& c : cases) {
        const CoreInterface::SearchResults found = core().searchFiles(QString::fromStdString(uuid), c.term);
        ASSERT_EQ(found.size(), 1) << c.term.toStdString();
        EXPECT_TRUE(found[0].path.ends_with(c.name)) << found[0].path;
        EXPECT_FALSE(found[0].folder) << found[0].path;
    }
}

TEST_F(CoreRunningTest, AShareLinkReachesTheGuiWhileTheLogMasksItsSecret) {
    const std::string uuid = folder("Share Folder", {{"a.txt", "shared"}});
    QSignalSpy links(&core(), &CoreInterface::shareLinkSignal);
    // Capturing starts after the folder is built and before the link is asked for, so the lines
    // searched below include those of the request itself.
    test::LogCapture log;
    const QString link = core().getSendThisReqLink2(QString::fromStdString(uuid), "Share Folder");
    ASSERT_TRUE(link.startsWith("https://")) << link.toStdString();
    ASSERT_EQ(links.size(), 1);
    EXPECT_EQ(links[0], QVariantList({"Share Folder", link}));

    // The last 64 characters of the link are the secret. No captured line may contain them, and
    // the line that reports the link must show 64 asterisks instead.
    const std::string secret = link.right(64).toStdString();
    bool logged = false;
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        if (line.find("getSendThisReqLink2 for Share Folder is ") != std::string::npos) {
            logged = true;
            EXPECT_NE(line.find(std::string(64, '*')), std::string::npos) << line;
        }
    }
    // Without this check the test would also pass if the link were not logged at all, since the
    // loop would then find nothing to object to.
    EXPECT_TRUE(logged);
}

TEST_F(CoreRunningTest, CloudifyStartsReachTheGuiBeforeAnEarlierProgressThatStillWaits) {
    test::StateSignals seen;
    // The progress is handed over first but expected last. It waits for the handler's next cycle,
    // while the starting and scanning states pass it, so the order seen is 2, 3, 4.
    coreStateCallBack(CoreInterface::CloudifyProgress, {{"uuid", "f"}, {"sentBytes", "1"}});
    coreStateCallBack(CoreInterface::CloudifyStarting, {{"uuid", "f"}});
    coreStateCallBack(CoreInterface::CloudifyScanning, {{"uuid", "f"}});
    ASSERT_TRUE(seen.waitForCount(3));
    EXPECT_EQ(seen.lines().join(" | ").toStdString(),
              "cloudifyStateChange 2 uuid=f | cloudifyStateChange 3 uuid=f | "
              "cloudifyStateChange 4 sentBytes=1,uuid=f");
}

TEST_F(CoreRunningTest, TaskResponsesReachTheGuiThroughCoreInterface) {
    QSignalSpy logins(&core(), &CoreInterface::loginStatus);
    QSignalSpy registrations(&core(), &CoreInterface::registerStatus);
    test::StateSignals seen;
    TaskResponseHandler& responses = *TaskResponseHandler::instance();
    responses.dispatch(LoginTaskResponse(NimboraConstants::AuthFailure));
    // Despite its name, a SignInTaskResponse comes out as registerStatus, not as loginStatus; the
    // counts of one for each spy pin this down.
    responses.dispatch(SignInTaskResponse(NimboraConstants::AuthUserAlreadyExists));
    responses.dispatch(CoreTaskResponse(CoreInterface::MountFailed, {{"uuid", "u1"}}));
    // Both counts are read without processing events first, so dispatch must have emitted the two
    // signals before it returned.
    ASSERT_EQ(logins.size(), 1);
    EXPECT_EQ(logins[0][0].value<NimboraConstants::AuthResults>(), NimboraConstants::AuthFailure);
    ASSERT_EQ(registrations.size(), 1);
    EXPECT_EQ(registrations[0][0].value<NimboraConstants::AuthResults>(),
              NimboraConstants::AuthUserAlreadyExists);
    // The single MountFailed response gives two signals, mountStateChange with state 12 and then
    // mountFailed, hence the wait for 2. The space at the end of the expected text belongs to the
    // mountFailed line.
    ASSERT_TRUE(seen.waitForCount(2));
    EXPECT_EQ(seen.lines().join(" | ").toStdString(), "mountStateChange 12 u1 | mountFailed u1 ");
}

TEST_F(CoreRunningTest, AMountPointMovesToANonAsciiPathByteForByte) {
    if (const auto reason = test::fuseUnavailableReason())
        GTEST_SKIP() << "FUSE cannot be used here: " << *reason;
    const std::string content = "content of the moved folder";
    const QString uuid = QString::fromStdString(folder("Move Folder", {{"日本.txt", content}}));
    const std::filesystem::path before = home_ / "Move Folder";
    const QString moved = QString::fromStdString((home_ / "Übersicht 日本 café").string());
    const std::filesystem::path after = moved.toStdString();

    ASSERT_TRUE(core().mount(uuid));
    ASSERT_TRUE(test::processEventsUntil([&] { return mountedAt(uuid, before); }, std::chrono::seconds(60)));
    {
        const test::MountGuard guard(after, std::chrono::seconds(300));
        // A refused unmount (the mount check's look at the folder may still be closing) leaves the
        // folder where it is: the move is asked again until it happened.
        ASSERT_TRUE(test::processEventsUntil(
            [&] {
                // The condition also does the work: each round asks for the move again, but only
                // while the folder is still at its old place, so a move that has begun is not
                // asked for twice.
                if (mountedAt(uuid, before)) core().changeMountPoint(uuid, moved);
                return mountedAt(uuid, after);
            },
            std::chrono::seconds(120)));

        const CoreInterface::MountedFS record = core().getMountedFileSystems()[uuid];
        EXPECT_EQ(record.mountPoint, moved);
        EXPECT_FALSE(test::isMountPoint(before));
        std::ifstream file(after / "日本.txt", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), content);
        // An open file would make the folder busy and the unmount below would be refused, so the
        // stream is closed before it goes out of scope.
        file.close();
        // A plain unmount can be refused for a moment, so it is repeated until it answers true.
        // The last check stands outside the block and so runs after the guard is gone.
        ASSERT_TRUE(test::processEventsUntil([&] { return core().unmount(uuid, false); }));
    }
    EXPECT_FALSE(test::isMountPoint(after));
}

}  // namespace
}  // namespace nimbora
