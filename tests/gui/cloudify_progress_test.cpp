// The tray's cloudify progress against a fake core, a real folder model and the fake tray icon:
// the report each core state gives, the resume list in memory and in the settings store, its
// resumption through the real local channel, the refusal and activation notifications under the
// notification settings, and reports made on another thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <optional>
#include <thread>

#include "gui/shell/CloudifyEvent.h"
#include "gui/shell/CloudifyProgress.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/MessengerReceiver.h"
#include "tests/gui/support/ChannelListening.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/FakeTrayIcon.h"
#include "tests/gui/support/GuiTestFolders.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/core/ThreadTestHelpers.h"

namespace nimbora {
namespace {

namespace Keys = NimboraConstants;
using test::FakeCore;
using test::FakeTrayIcon;
using Info = NimboraConstants::ProgressInfo;
using Arguments = CoreApi::CoreStateCallBackArguments;
using State = CoreApi::CoreState;

using test::guiSettingsStore;

// The stored "resume" entries; nullopt when the array is absent.
std::optional<QStringList> storedResume() {
    return test::storedArray(QStringLiteral("resume"), QStringLiteral("path"));
}

// Writes the group as an earlier run would have left it, under the same array and key names that
// storedResume reads back.
void storeResume(const QStringList& entries) {
    test::storeArray(QStringLiteral("resume"), QStringLiteral("path"), entries);
}

// The local path is built from the name, while the reports in the tests carry start paths of their
// own. For the Sync folder the description is "Work <b>Sync</b>" and the reported path ends in
// "Work", so a notification's text shows which of the two it was made from.
CoreApi::MountedFS folder(const QString& uuid, const QString& name, qint32 type, FileSystemState state) {
    CoreApi::MountedFS record;
    record.uuid = uuid;
    record.description = name;
    record.localPath = QStringLiteral("/home/user/") + name;
    record.folderType = type;
    record.state = state;
    record.ownerUUID = FakeCore::kAccountId;
    record.originUUID = FakeCore::kMachineId;
    return record;
}

// The folders the reports name: one of each type letter, one of a type without a letter and one
// cloudified for a share link.
const QString kZededuvi = QStringLiteral("u1-zededuvi");
const QString kSync = QStringLiteral("u2-sync");
const QString kBackup = QStringLiteral("u3-backup");
const QString kOtherType = QStringLiteral("u4-other");
const QString kShareLink = QStringLiteral("u5-share");
// Left out of sampleFolders on purpose: the model cannot resolve it, which is how the tests reach
// the branches for a folder that is not known.
const QString kUnknown = QStringLiteral("u9-unknown");

// Types 0, 4 and 5 give resume entries the letters i, s and b, and type 2 gives none. The share
// link's folder also has type 0, so it is its state alone, not its type, that keeps it off the
// resume list.
CoreApi::MountedFileSystems sampleFolders() {
    CoreApi::MountedFileSystems folders;
    for (const CoreApi::MountedFS& record : {
             folder(kZededuvi, QStringLiteral("Music"), 0, FileSystemState_CloudifyingZededuvi),
             folder(kSync, QStringLiteral("Work <b>Sync</b>"), 4, FileSystemState_CloudifyingSyncOrBackup),
             folder(kBackup, QStringLiteral("Laptop Backup"), 5, FileSystemState_CloudifyingSyncOrBackup),
             folder(kOtherType, QStringLiteral("Odd"), 2, FileSystemState_Mounted),
             folder(kShareLink, QStringLiteral("Shared"), 0, FileSystemState_CloudifyingForShareLink),
         })
        folders.insert(record.uuid, record);
    return folders;
}

// A core report: uuid and start path, and the byte counts when given (five entries, as the core
// sends them).
struct Report {
    State state;
    QString uuid;
    QString path;
    // Most cases need plausible counts and not particular ones, so these are the default. Passing
    // nullopt leaves the counts out altogether, which differs from sending counts that cannot be
    // read.
    std::optional<std::pair<QString, QString>> sentAndTotal = std::pair<QString, QString>{"300", "1000"};
};

// Gives two entries without counts and five with them. The difference matters to the code under
// test: a progress or paused report of fewer than three arguments emits no progress info.
Arguments argumentsOf(const Report& report) {
    Arguments arguments{{QStringLiteral("uuid"), report.uuid}, {QStringLiteral("startPath"), report.path}};
    if (report.sentAndTotal) {
        arguments.insert(QStringLiteral("sentBytes"), report.sentAndTotal->first);
        arguments.insert(QStringLiteral("totalBytes"), report.sentAndTotal->second);
        arguments.insert(QStringLiteral("queuedBytes"), QStringLiteral("0"));
    }
    return arguments;
}

// Reports as the core does and lets the GUI thread handle what was posted.
void deliver(CloudifyProgress& progress, const QList<Report>& reports) {
    // onCloudifyStateChange only posts an event, so nothing has been handled when this loop ends.
    // The reports are then handled in the order they were posted.
    for (const Report& report : reports) progress.onCloudifyStateChange(report.state, argumentsOf(report));
    // Handles the posted events at once, without an event loop, so callers can check results on
    // the next line. The receiver and type arguments confine it to this object's cloudify events;
    // anything else in the queue stays there.
    QCoreApplication::sendPostedEvents(&progress, CloudifyEvent::kType);
}

// Holds one core, model and tray for the whole test. Tests with a table mostly build a
// CloudifyProgress of their own for each row, since the resume list in memory would otherwise
// carry over from one row to the next; progress_ and infos_ serve the tests that follow a single
// object.
class CloudifyProgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Resume entries and notification settings live in a store that outlasts the test object,
        // so each test begins by emptying it.
        guiSettingsStore().clear();
        // The core and the model start with the same folders. A done report makes the code read
        // the list from the core again, and without this answer that refill would not match what
        // the model held before.
        core_.setAnswer(QStringLiteral("getMountedFileSystems"), QVariant::fromValue(sampleFolders()));
        model_.setMountedFileSystems(sampleFolders());
        QObject::connect(&progress_, &CloudifyProgress::cloudifyProgressInfo,
                         [this](const Info& info) { infos_.append(info); });
    }
    void TearDown() override { guiSettingsStore().clear(); }

    // An argument of nullopt leaves the key unwritten, which is not the same as writing 0: an
    // absent DisableAllNotify silences the notifications, while a stored 0 lets them through.
    void setNotifySettings(std::optional<int> disableAll, std::optional<int> uploadStatus) {
        if (disableAll) GuiSettings::writeInt(QString::fromLatin1(Keys::kDisableAllNotify), *disableAll);
        if (uploadStatus)
            GuiSettings::writeInt(QString::fromLatin1(Keys::kUploadStatusNotify), *uploadStatus);
    }

    FakeCore core_;
    FSModel model_;
    FakeTrayIcon tray_;
    // Declared after the core, model and tray because it is built from them, and members are
    // constructed in order of declaration and destroyed in reverse. Its socket path is empty, as
    // the tests on this object send no commands.
    CloudifyProgress progress_{CommandContext{&core_, QString()}, model_, tray_};
    QList<Info> infos_;
};

// Compares field by field, so that a failure names the field that differs and the remaining fields
// are still compared.
void expectInfo(const Info& actual, const Info& expected) {
    EXPECT_EQ(actual.uuid, expected.uuid);
    EXPECT_EQ(actual.type, expected.type);
    EXPECT_EQ(actual.path, expected.path);
    EXPECT_EQ(actual.baseBytes, expected.baseBytes);
    EXPECT_EQ(actual.totalBytes, expected.totalBytes);
    EXPECT_EQ(actual.sentBytes, expected.sentBytes);
    EXPECT_EQ(actual.message, expected.message);
}

// Each row sets the scene with earlier reports and perhaps a stored group, delivers one report and
// checks everything it may touch: the emitted info, the started signal, the list in memory, the
// stored list, and the mounts asked of the core.
TEST_F(CloudifyProgressTest, EachReportGivesItsProgressInfoAndResumeList) {
    const QString music = QStringLiteral("/home/user/Music");
    const QString work = QStringLiteral("/home/user/Work");
    const QString laptop = QStringLiteral("/home/user/Laptop");
    // Lies in the store but is not in the new object's memory. What becomes of it shows whether a
    // report wrote the store: a report that saves its empty list removes the group, and a report
    // that is ignored leaves the group as it was.
    const QStringList olderRun = {QStringLiteral("i/home/user/Earlier")};
    const auto none = std::nullopt;
    struct Case {
        const char* name;
        QList<Report> before;
        std::optional<QStringList> storedBefore;  // a group left by an earlier run
        Report report;
        std::optional<Info> info;
        QStringList resume;
        std::optional<QStringList> stored;  // nullopt: no group
        int started = 0;
        QStringList mounts = {};
    };
    // Progress adds an entry once, as letter plus path. Cancelled removes the path's entries
    // whatever their letter, so "i" and "s" of Work both go, while done removes only the entry of
    // its own folder type and leaves "i". For the counts "many" and 18446744073709551615, the
    // numbers become 0 and the largest qint64, but the message still shows the total as the core
    // wrote it.
    const Case cases[] = {
        {"started",
         {},
         none,
         {State::CloudifyStarting, kZededuvi, music},
         Info{kZededuvi, Info::Started, music, 0, 0, 0, "Cloudifying Started"},
         {},
         none,
         1},
        {"scanning",
         {},
         none,
         {State::CloudifyScanning, kZededuvi, music},
         Info{kZededuvi, Info::Running, music, 0, 0, 0, "Cloudifying Scanning"},
         {},
         none},
        {"progress of a Zededuvi folder",
         {},
         none,
         {State::CloudifyProgress, kZededuvi, music},
         Info{kZededuvi, Info::Running, music, 0, 1000, 300, "processing...300/1000"},
         {"i" + music},
         QStringList{"i" + music}},
        {"progress of a Sync folder",
         {},
         none,
         {State::CloudifyProgress, kSync, work},
         Info{kSync, Info::Running, work, 0, 1000, 300, "processing...300/1000"},
         {"s" + work},
         QStringList{"s" + work}},
        {"progress of a Backup folder",
         {},
         none,
         {State::CloudifyProgress, kBackup, laptop},
         Info{kBackup, Info::Running, laptop, 0, 1000, 300, "processing...300/1000"},
         {"b" + laptop},
         QStringList{"b" + laptop}},
        {"progress of a type without a letter",
         {},
         none,
         {State::CloudifyProgress, kOtherType, music},
         Info{kOtherType, Info::Running, music, 0, 1000, 300, "processing...300/1000"},
         {music},
         QStringList{music}},
        {"a second progress adds no second entry",
         {{State::CloudifyProgress, kZededuvi, music}},
         none,
         {State::CloudifyProgress, kZededuvi, music, std::pair<QString, QString>{"700", "1000"}},
         Info{kZededuvi, Info::Running, music, 0, 1000, 700, "processing...700/1000"},
         {"i" + music},
         QStringList{"i" + music}},
        {"progress of a share link's folder is no resume entry",
         {},
         olderRun,
         {State::CloudifyProgress, kShareLink, music},
         Info{kShareLink, Info::Running, music, 0, 1000, 300, "processing...300/1000"},
         {},
         none},
        {"progress counts that are no numbers, or beyond the signed range",
         {},
         none,
         {State::CloudifyProgress, kZededuvi, music,
          std::pair<QString, QString>{"many", "18446744073709551615"}},
         Info{kZededuvi, Info::Running, music, 0, std::numeric_limits<qint64>::max(), 0,
              "processing...0/18446744073709551615"},
         {"i" + music},
         QStringList{"i" + music}},
        {"progress of fewer than three arguments emits nothing and removes an empty list's group",
         {},
         olderRun,
         {State::CloudifyProgress, kZededuvi, music, std::nullopt},
         none,
         {},
         none},
        {"progress of a folder the model lacks touches nothing",
         {},
         olderRun,
         {State::CloudifyProgress, kUnknown, music},
         none,
         {},
         olderRun},
        {"paused keeps the entry",
         {{State::CloudifyProgress, kZededuvi, music}},
         none,
         {State::CloudifyPaused, kZededuvi, music, std::pair<QString, QString>{"400", "1000"}},
         Info{kZededuvi, Info::Paused, music, 0, 1000, 400, "Cloudifying Paused"},
         {"i" + music},
         QStringList{"i" + music}},
        {"paused without counts emits nothing",
         {},
         olderRun,
         {State::CloudifyPaused, kZededuvi, music, std::nullopt},
         none,
         {},
         none},
        {"cancelled removes every letter's entry of its path",
         {{State::CloudifyProgress, kZededuvi, work},
          {State::CloudifyProgress, kSync, work},
          {State::CloudifyProgress, kBackup, laptop}},
         none,
         {State::CloudifyCancelled, kSync, work},
         Info{kSync, Info::Cancelled, work, -1, -1, -1, "Cloudifying Cancelled"},
         {"b" + laptop},
         QStringList{"b" + laptop}},
        {"done removes its own entry and mounts",
         {{State::CloudifyProgress, kZededuvi, work}, {State::CloudifyProgress, kSync, work}},
         none,
         {State::CloudifyDone, kSync, work},
         Info{kSync, Info::Done, work, -1, -1, -1, "Cloudifying Done"},
         {"i" + work},
         QStringList{"i" + work},
         0,
         {"mount(" + kSync + ")"}},
        {"done of the last entry removes the group",
         {{State::CloudifyProgress, kBackup, laptop}},
         none,
         {State::CloudifyDone, kBackup, laptop},
         Info{kBackup, Info::Done, laptop, -1, -1, -1, "Cloudifying Done"},
         {},
         none,
         0,
         {"mount(" + kBackup + ")"}},
        {"a mount state is no cloudify report",
         {},
         olderRun,
         {State::MountFailed, kZededuvi, music},
         none,
         {},
         olderRun},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        guiSettingsStore().clear();
        if (c.storedBefore) storeResume(*c.storedBefore);
        // Starts with an empty resume list even when storedBefore has filled the store: stored
        // entries are not read in at construction, as the rows that expect an empty list beside an
        // untouched group show.
        CloudifyProgress progress(CommandContext{&core_, QString()}, model_, tray_);
        deliver(progress, c.before);
        // Drops the calls made by the preparatory reports, so that the mounts counted below belong
        // to the report under test.
        core_.clearCalls();

        QList<Info> infos;
        int started = 0;
        // Connected only after the earlier reports were handled; otherwise their infos would be
        // counted along with the one expected from the row's own report.
        QObject::connect(&progress, &CloudifyProgress::cloudifyProgressInfo,
                         [&infos](const Info& info) { infos.append(info); });
        QObject::connect(&progress, &CloudifyProgress::cloudifyStarted, [&started] { ++started; });
        deliver(progress, {c.report});

        // Fatal, because the next line takes the first element and the list may be empty.
        ASSERT_EQ(infos.size(), c.info ? 1 : 0);
        if (c.info) expectInfo(infos.front(), *c.info);
        EXPECT_EQ(started, c.started);
        // Memory and store are checked apart because they can differ: after a report on an unknown
        // folder the list is empty while the older run's group is still stored.
        EXPECT_EQ(progress.resumeList(), c.resume);
        EXPECT_EQ(storedResume(), c.stored);
        EXPECT_EQ(core_.callTexts(QStringLiteral("mount")), c.mounts);
        // A finished folder's row is read afresh.
        EXPECT_EQ(core_.callCount(QStringLiteral("getMountedFileSystems")), c.mounts.size());
    }
}

// A plain std::thread plays the core and posts while this thread handles events, so posting and
// handling overlap. The index of each report travels as its sent bytes and reveals any loss,
// repetition or change of order.
TEST_F(CloudifyProgressTest, ReportsFromAnotherThreadArriveOnTheGuiThreadInOrder) {
    constexpr int kReports = 300;
    QList<QThread*> threads;
    // No receiver object is given, so the lambda runs directly on the thread that emits the
    // signal. That makes currentThread() a true record of where the emission took place.
    QObject::connect(&progress_, &CloudifyProgress::cloudifyProgressInfo,
                     [&threads](const Info&) { threads.append(QThread::currentThread()); });
    std::thread core([this] {
        for (int i = 0; i < kReports; ++i) {
            // Every third report is a pause, so two kinds of report are interleaved and must keep
            // their order relative to each other. Indexes 0 and 1 are progress, 2 is paused, 3 is
            // progress again.
            const State state = i % 3 == 2 ? State::CloudifyPaused : State::CloudifyProgress;
            progress_.onCloudifyStateChange(
                state,
                argumentsOf({state, kZededuvi, QStringLiteral("/home/user/Music"),
                             std::pair<QString, QString>{QString::number(i), QStringLiteral("1000")}}));
            // Sent between the others to show that a state outside the cloudify ones adds no info;
            // the exact count below would otherwise exceed kReports.
            progress_.onCloudifyStateChange(State::SyncIdle, {});  // ignored
        }
    });
    // Events must be processed inside the wait, since the posted reports are handled only on this
    // thread. The result is kept and not asserted here because the thread is still running.
    const bool arrived = test::waitUntil([this] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return infos_.size() >= kReports;
    });
    // Comes before any fatal assertion: returning from the test with a thread that can still be
    // joined would end the whole process through std::terminate.
    core.join();
    // With the thread finished nothing more can be posted, so this handles whatever is left. A
    // surplus report would then show in the exact count.
    QCoreApplication::sendPostedEvents(&progress_, CloudifyEvent::kType);
    ASSERT_TRUE(arrived);
    ASSERT_EQ(infos_.size(), kReports);
    for (int i = 0; i < kReports; ++i) {
        // Report i carries i as its sent bytes, so equality at every index proves both order and
        // completeness.
        EXPECT_EQ(infos_.at(i).sentBytes, i);
        EXPECT_EQ(infos_.at(i).type, i % 3 == 2 ? Info::Paused : Info::Running);
    }
    EXPECT_TRUE(std::all_of(threads.begin(), threads.end(), [](QThread* t) { return t == qApp->thread(); }));
    // Two hundred progress reports on the same folder leave a single entry, and the pauses between
    // them do not remove it.
    EXPECT_EQ(progress_.resumeList(), QStringList{QStringLiteral("i/home/user/Music")});
}

TEST_F(CloudifyProgressTest, RefusalsNotifyTheirTexts) {
    // The closing slash checks that the name is still the last folder of the path and not empty.
    // The ampersand and angle brackets must reach the notification as they are, without being
    // escaped.
    const QString path = QStringLiteral("/home/user/Music & <more>/");
    const QString name = QStringLiteral("Music & <more>");
    // The codes -1, 0, 1 and 8 show nothing. An unlisted code such as 99 still notifies, with the
    // usual title and an empty text, so a new refusal code is not lost in silence.
    const struct {
        int code;
        std::optional<QString> text;  // nullopt: no notification
    } cases[] = {
        {-1, std::nullopt},
        {0, std::nullopt},
        {1, std::nullopt},
        {2, name + " has already been uploaded!"},
        {3, QStringLiteral("You can't upload this folder due to security/stability reasons.")},
        {4, QStringLiteral("This folder name contains characters not supported by Nimbora.")},
        {5, name + " is not a folder!"},
        {6, QStringLiteral("You are already uploading this folder!")},
        {8, std::nullopt},  // files left out: the done report notifies them
        {99, QString()},
    };
    // Needed for anything to be shown: with DisableAllNotify absent, every row that expects a
    // message would fail.
    setNotifySettings(0, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A new tray for each row keeps its message list to that row, so a count of 0 or 1 is
        // enough to check.
        FakeTrayIcon tray;
        CloudifyProgress progress(CommandContext{&core_, QString()}, model_, tray);
        // Called directly and not through deliver: the refusal is handled within the call, so the
        // tray can be checked on the next line without processing events.
        progress.handleCloudifyFail(path, c.code);
        ASSERT_EQ(tray.messages().size(), c.text ? 1 : 0);
        if (!c.text) continue;
        const FakeTrayIcon::Message& message = tray.messages().front();
        EXPECT_EQ(message.title, "Nimbora failed to upload\n  '" + name + "'!");
        EXPECT_EQ(message.text, *c.text);
        EXPECT_EQ(message.icon, QSystemTrayIcon::Warning);
        EXPECT_EQ(message.msecs, 50000);
    }
}

// A failedFiles argument of "0" means the same as none at all. From 1 up, the warning takes the
// place of the success message and does not come in addition to it, and its text changes between
// singular and plural.
TEST_F(CloudifyProgressTest, ADoneReportWithFailedFilesWarnsInsteadOfSuccess) {
    const QString work = QStringLiteral("/home/user/Work");
    // The two titles name the folder differently: the success text uses the model's description,
    // "Work <b>Sync</b>", and the warning uses the last part of the reported path, 'Work'.
    const struct {
        std::optional<QString> failedFiles;
        QString title;
        QString text;
        QSystemTrayIcon::MessageIcon icon;
    } cases[] = {
        {std::nullopt, QStringLiteral("Success!"), QStringLiteral("Work <b>Sync</b> has been uploaded!"),
         QSystemTrayIcon::Information},
        {QStringLiteral("0"), QStringLiteral("Success!"),
         QStringLiteral("Work <b>Sync</b> has been uploaded!"), QSystemTrayIcon::Information},
        {QStringLiteral("1"), QStringLiteral("Nimbora failed to upload\n  'Work'!"),
         QStringLiteral("1 file could not be uploaded; see the program's log for its name."),
         QSystemTrayIcon::Warning},
        {QStringLiteral("3"), QStringLiteral("Nimbora failed to upload\n  'Work'!"),
         QStringLiteral("3 files could not be uploaded; see the program's log for their names."),
         QSystemTrayIcon::Warning},
    };
    setNotifySettings(0, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failedFiles.value_or(QStringLiteral("absent")).toStdString());
        core_.clearCalls();
        FakeTrayIcon tray;
        CloudifyProgress progress(CommandContext{&core_, QString()}, model_, tray);
        Arguments arguments = argumentsOf({State::CloudifyDone, kSync, work});
        // Added here because Report has no field for it. That is also why this test posts and
        // handles the event itself instead of calling deliver.
        if (c.failedFiles) arguments.insert(QStringLiteral("failedFiles"), *c.failedFiles);
        progress.onCloudifyStateChange(State::CloudifyDone, arguments);
        QCoreApplication::sendPostedEvents(&progress, CloudifyEvent::kType);

        ASSERT_EQ(tray.messages().size(), 1);
        EXPECT_EQ(tray.messages().front().title, c.title);
        EXPECT_EQ(tray.messages().front().text, c.text);
        EXPECT_EQ(tray.messages().front().icon, c.icon);
        // The folder is mounted and the model refilled either way.
        EXPECT_EQ(core_.callTexts(QStringLiteral("mount")), QStringList{"mount(" + kSync + ")"});
        EXPECT_EQ(core_.callTexts(QStringLiteral("getMountedFileSystems")).size(), 1);
    }
}

// One upload success, one refusal and one failed activation are put through each combination of
// settings, and the titles shown are compared as a list, so a missing, extra or misplaced message
// fails the row.
TEST_F(CloudifyProgressTest, NotificationsFollowTheSettingsAndMessageSupport) {
    // DisableAllNotify must be stored as 0 for anything to appear. UploadStatusNotify then governs
    // uploads only: 0 or absent shows success and failure, 1 shows failures, 2 shows neither. The
    // activation message does not depend on it. A tray without message support shows nothing,
    // whatever the settings are.
    const struct {
        std::optional<int> disableAll;
        std::optional<int> uploadStatus;
        bool supportsMessages;
        bool done;
        bool failed;
        bool activation;
    } cases[] = {
        {std::nullopt, std::nullopt, true, false, false, false},
        {std::nullopt, 0, true, false, false, false},
        {1, 0, true, false, false, false},
        {0, std::nullopt, true, true, true, true},
        {0, 0, true, true, true, true},
        {0, 1, true, false, true, true},
        {0, 2, true, false, false, true},
        {0, 0, false, false, false, false},
    };
    const QString work = QStringLiteral("/home/user/Work");
    for (const auto& c : cases) {
        // Prints -1 for an absent setting, which no row stores, so the trace tells absent apart
        // from 0.
        SCOPED_TRACE(::testing::Message()
                     << "DisableAllNotify " << c.disableAll.value_or(-1) << ", UploadStatusNotify "
                     << c.uploadStatus.value_or(-1) << ", messages " << c.supportsMessages);
        guiSettingsStore().clear();
        setNotifySettings(c.disableAll, c.uploadStatus);
        core_.clearCalls();
        FakeTrayIcon tray;
        tray.setSupportsMessages(c.supportsMessages);
        CloudifyProgress progress(CommandContext{&core_, QString()}, model_, tray);

        // The order of these three calls is the order in which the expected titles are put
        // together below. The last one passes an empty reason, as only its title matters here.
        deliver(progress, {{State::CloudifyDone, kSync, work}});
        progress.handleCloudifyFail(work, 3);
        progress.onMountFailed(kSync, QString());

        QStringList titles;
        for (const FakeTrayIcon::Message& message : tray.messages()) titles.append(message.title);
        QStringList expected;
        if (c.done) expected.append(QStringLiteral("Success!"));
        if (c.failed) expected.append(QStringLiteral("Nimbora failed to upload\n  'Work'!"));
        if (c.activation) expected.append(QStringLiteral("Work <b>Sync</b> failed to activate!"));
        EXPECT_EQ(titles, expected);
        if (c.done) {
            EXPECT_EQ(tray.messages().front().text, QStringLiteral("Work <b>Sync</b> has been uploaded!"));
            EXPECT_EQ(tray.messages().front().icon, QSystemTrayIcon::Information);
        }
        // The finished folder is mounted whatever is shown.
        EXPECT_EQ(core_.callTexts(QStringLiteral("mount")), QStringList{"mount(" + kSync + ")"});
    }
}

// The title depends on the folder's state in the model. Music, still cloudifying, "failed to
// activate", while Odd, already mounted, "stopped syncing" and gets the warning icon. A folder the
// model lacks has no name to show, and nothing appears.
TEST_F(CloudifyProgressTest, AKnownFoldersFailureIsNotifiedWithWhatToDo) {
    // With 2 the upload messages are off, so this also shows that failures of known folders are
    // reported regardless of that setting.
    setNotifySettings(0, 2);
    const QString why =
        QStringLiteral("The folder is empty while its cloud folder is not. To resume, restore it.");
    const struct {
        QString uuid;
        bool shown;
        QString title;
        QSystemTrayIcon::MessageIcon icon;
    } cases[] = {
        {kZededuvi, true, QStringLiteral("Music failed to activate!"), QSystemTrayIcon::Information},
        // A mounted folder whose sync stopped.
        {kOtherType, true, QStringLiteral("Odd stopped syncing!"), QSystemTrayIcon::Warning},
        {kUnknown, false, QString(), QSystemTrayIcon::NoIcon},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uuid.toStdString());
        FakeTrayIcon tray;
        CloudifyProgress progress(CommandContext{&core_, QString()}, model_, tray);
        progress.onMountFailed(c.uuid, why);
        ASSERT_EQ(tray.messages().size(), c.shown ? 1 : 0);
        if (!c.shown) continue;
        EXPECT_EQ(tray.messages().front().title, c.title);
        EXPECT_EQ(tray.messages().front().text, why);
        EXPECT_EQ(tray.messages().front().icon, c.icon);
        EXPECT_EQ(tray.messages().front().msecs, 50000);
    }
}

// Resumed folders go through a real local channel to a receiver of this process, as the
// program's "This" commands do.
class CloudifyResumeTest : public CloudifyProgressTest {
  protected:
    void SetUp() override {
        CloudifyProgressTest::SetUp();
        // Must listen before a test resumes anything: the resumed entries are sent as commands
        // over the socket, and without a listener none would reach the core. Fatal, so a test does
        // not go on to wait for calls that cannot come.
        ASSERT_TRUE(test::startListening(receiver_));
    }
    void TearDown() override {
        // Commands run on the global pool and use core_, a member of this object. Waiting here
        // ends them before the members are destroyed.
        QThreadPool::globalInstance()->waitForDone();
        CloudifyProgressTest::TearDown();
    }

    // The cloudifies the core was asked for, sorted (the pool runs them in any order), once
    // `count` have come and the pool is idle.
    QStringList cloudifiesAfter(int count) {
        // The count alone would miss a call too many that is still under way, so the wait for an
        // idle pool follows. Events are processed during that wait because the receiver works on
        // this thread.
        EXPECT_TRUE(core_.waitForCalls(QStringLiteral("cloudifying"), count));
        EXPECT_TRUE(test::waitUntil([] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return QThreadPool::globalInstance()->activeThreadCount() == 0;
        }));
        QStringList calls = core_.callTexts(QStringLiteral("cloudifying"));
        calls.sort();
        return calls;
    }

    // Declared before the receiver, whose socket lies inside it, so the folder is removed only
    // after the receiver has gone.
    test::TempDir folder_{"resume-channel"};
    MessengerReceiver receiver_{
        CommandContext{&core_, QString::fromStdString((folder_ / "run" / "command").string())}};
    // Carries the receiver's own socket path, so a CloudifyProgress built from it sends to the
    // listener above. The progress_ of the base class has an empty path and is not used for
    // resuming.
    CommandContext context_{&core_, receiver_.socketPath()};
};

// Covers the full round: reports fill the list, it is saved, a second object reads it and the core
// gets the calls. The path with a question mark and a backslash must come through unchanged,
// although older entries use "?" in place of "/".
TEST_F(CloudifyResumeTest, SavedEntriesAreResumedByteExactAtTheNextLogin) {
    const QString odd = QStringLiteral("/home/user/why?/C:\\x");
    const QString plain = QStringLiteral("/home/user/Laptop");
    {
        // Confined to its own block so that it is gone before the next one is built, as between
        // two runs. Only the settings store links the two.
        CloudifyProgress earlier(context_, model_, tray_);
        deliver(earlier, {{State::CloudifyProgress, kZededuvi, odd},
                          {State::CloudifyProgress, kSync, plain},
                          {State::CloudifyProgress, kBackup, plain}});
        earlier.saveResumeList();
    }
    // Entries are stored in the order they were added, and the same path may stand twice with
    // different letters, since each stands for a different kind of upload.
    EXPECT_EQ(storedResume(), (QStringList{"i" + odd, "s" + plain, "b" + plain}));

    CloudifyProgress next(context_, model_, tray_);
    next.resumeCloudifies();
    // The group is removed by the time resumeCloudifies returns, before the core calls are
    // awaited, so the same entries are not resumed again at a later start.
    EXPECT_EQ(storedResume(), std::nullopt);
    // Sorted, as cloudifiesAfter gives them.
    EXPECT_EQ(cloudifiesAfter(3),
              (QStringList{"cloudifying(" + plain + ", -backup)", "cloudifying(" + plain + ", -sync)",
                           "cloudifying(" + odd + ", -cloudify)"}));
    // Resuming does not itself fill the new object's list. An entry comes back when the core
    // reports progress for that folder.
    EXPECT_TRUE(next.resumeList().isEmpty());
}

TEST_F(CloudifyResumeTest, StoredEntriesOfEveryFormResumeAsTheyCan) {
    // The letters i, s and b become -cloudify, -sync and -backup. An entry without any slash has
    // each "?" turned into "/", so "i?home?me?Music" resumes /home/me/Music. In the third row the
    // empty entry stops the reading: First is resumed, Third is not, and the whole group stays
    // stored.
    const struct {
        const char* name;
        QStringList stored;
        QStringList cloudifies;
        std::optional<QStringList> storedAfter;
    } cases[] = {
        {"an older entry, every / as ?",
         {"i?home?me?Music", "b?home?me?Back up"},
         {"cloudifying(/home/me/Back up, -backup)", "cloudifying(/home/me/Music, -cloudify)"},
         std::nullopt},
        {"an entry without a letter is skipped",
         {"/home/me/Odd", "s/home/me/Sync"},
         {"cloudifying(/home/me/Sync, -sync)"},
         std::nullopt},
        {"an empty entry ends the list and keeps the group",
         {"i/home/me/First", "", "i/home/me/Third"},
         {"cloudifying(/home/me/First, -cloudify)"},
         QStringList{"i/home/me/First", "", "i/home/me/Third"}},
        {"nothing stored", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guiSettingsStore().clear();
        core_.clearCalls();
        // An empty list is not written, so the last row starts with no group and not with an empty
        // one.
        if (!c.stored.isEmpty()) storeResume(c.stored);
        CloudifyProgress progress(context_, model_, tray_);
        progress.resumeCloudifies();
        EXPECT_EQ(storedResume(), c.storedAfter);
        // The expected calls are listed in sorted order, "Back up" before "Music", although they
        // are stored the other way round.
        EXPECT_EQ(cloudifiesAfter(static_cast<int>(c.cloudifies.size())), c.cloudifies);
    }
}

}  // namespace
}  // namespace nimbora
