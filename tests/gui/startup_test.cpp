// The program's start, each start a process of its own: tests/gui/startup/startup_child.cpp (the
// start with a fake core, tray icon, prompts and login window, reporting what they saw on its
// output), with runtime, configuration and cache folders of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QSettings>
#include <QString>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/TempDir.h"

namespace {

namespace fs = std::filesystem;
using nimbora::test::ChildProcess;
using nimbora::test::TempDir;

// Generous: a start takes well under a second, a refused hand-over a few seconds.
constexpr std::chrono::seconds kStartupReportWait{60};

// The logged-out tray: its picture, menu (a separator has no text), visibility and tooltip (the
// program's version, then the core's).
const std::string kLoggedOutTray =
    "tray :reduxAssets/taskbarIcon.png|&Login to Nimbora,,&About Nimbora...,&Exit Nimbora|shown|"
    "NimboraUI:0.9.14.1692 (*";
// Has no trailing star, so icon, title and text must match the child's report to the last
// character.
const std::string kForceQuestion =
    "prompt Question|Nimbora|You have files being used by Nimbora. Are you sure you want to force exit?";

// One step of a start's script: the next report must be `text` (a trailing "*" matches any
// rest), or `text` is written to its input, or `signal` is sent to it.
struct StartupStep {
    // The kind decides which field counts: text for kExpect and kSend, signal for kSignal.
    enum Kind { kExpect, kSend, kSignal } kind;
    std::string text;
    int signal = 0;
};
StartupStep reportIs(std::string report) {
    return {StartupStep::kExpect, std::move(report)};
}
// The child acts on a command when it has read the line's end, so the newline is added here and
// callers leave it out.
StartupStep writeLine(std::string line) {
    return {StartupStep::kSend, std::move(line) + "\n"};
}
StartupStep sendSignal(int number) {
    return {StartupStep::kSignal, {}, number};
}

// The folders that one test's starts share.
class StartupFolders {
  public:
    // The runtime folder gets mode 0700 explicitly, because create_directories leaves the mode to
    // the umask and a runtime folder has to be closed to other users.
    StartupFolders() : root_("startup") {
        for (const char* folder : {"runtime", "config", "cache", "home"})
            fs::create_directories(root_ / folder);
        ::chmod((root_ / "runtime").c_str(), 0700);
    }

    const fs::path& root() const { return root_.path(); }
    // QSettings puts a user's file at organization/application.conf below XDG_CONFIG_HOME, which
    // start() points at the config folder.
    fs::path settingsFile() const { return root_ / "config" / "nimbora" / "nimboraui.conf"; }
    fs::path socketFolder() const { return root_ / "runtime" / "nimbora"; }

    // The arguments exclude the program's own name, which is put in front here. Starts made from
    // one StartupFolders object get the same four folders, and that is how they find each other's
    // command channel and settings.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment = {},
                                        const std::string& program = NIMBORA_STARTUP_CHILD) const {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> variables{"XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
                                           "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                           "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                           "HOME=" + (root_ / "home").string()};
        variables.insert(variables.end(), environment.begin(), environment.end());
        return std::make_unique<ChildProcess>(argv, ChildProcess::Stop::kTerminate, variables);
    }

  private:
    // Tests declare their StartupFolders before the processes they start, so C++ destroys the
    // processes first and the folders are still there while a child is being stopped.
    TempDir root_;
};

// With a star, the text before it must be a prefix of the report: "ab*" accepts "abc" but not "a",
// since compare() clips to the shorter report and finds a difference. A star anywhere but at the
// end is an ordinary character.
bool startupReportMatches(const std::string& report, const std::string& expected) {
    if (!expected.empty() && expected.back() == '*') {
        return report.compare(0, expected.size() - 1, expected, 0, expected.size() - 1) == 0;
    }
    return report == expected;
}

// The ASSERT macros need a function returning void and leave just this function: after a failed
// step the remaining steps are skipped, but the calling test goes on with its next statement.
void runStartupSteps(ChildProcess& child, const std::vector<StartupStep>& steps) {
    for (const StartupStep& step : steps) {
        if (step.kind == StartupStep::kSend) {
            ASSERT_TRUE(child.writeInput(step.text));
        } else if (step.kind == StartupStep::kSignal) {
            // A signal is sent as soon as its turn comes; putting it after an expected report is
            // what fixes the point the child has reached by then.
            ASSERT_EQ(::kill(child.pid(), step.signal), 0);
        } else {
            // Takes exactly one line per step, so reports can be neither skipped nor reordered; an
            // extra one fails the next expectation or, at the end, startupExitCode().
            const std::optional<std::string> report = child.readLine(kStartupReportWait);
            ASSERT_TRUE(report.has_value()) << "no report; expected: " << step.text;
            ASSERT_TRUE(startupReportMatches(*report, step.text))
                << "report: " << *report << "\nexpected: " << step.text;
        }
    }
}

// Waits for the end: its exit code, after checking that it reported nothing more.
int startupExitCode(ChildProcess& child) {
    // Reads on until no line comes, so leftover reports are each listed as a failure of their own
    // and the exit code is still returned.
    while (const std::optional<std::string> report = child.readLine(kStartupReportWait)) {
        ADD_FAILURE() << "unexpected report: " << *report;
    }
    const std::optional<int> status = child.wait(kStartupReportWait);
    // An exit status lies between 0 and 255, so -1 stands apart from them: it means the child did
    // not end in time or was ended by a signal.
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

// What a start leaves or finds besides its reports.
enum StartupTrace : unsigned {
    // Each value is a bit of its own, tested with & against StartupCase::traces. A row with 0
    // still checks something: IsStartUp must then be absent.
    kNoTrace = 1,            // neither the settings nor the command channel's folder were made
    kStartUpSet = 2,         // the setting IsStartUp is 1 afterwards (else absent)
    kChannelFolderFile = 4,  // the command channel's folder is a file before the start
    kStartUpCleared = 8,     // the setting IsStartUp is 0 afterwards: the user quit from the tray
};

struct StartupCase {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<StartupStep> steps;
    // The status of the process itself, checked apart from the "exit" report: the child prints
    // what runNimbora returned and then returns it from main.
    int exitCode;
    unsigned traces;
};

TEST(StartupTest, StartsEndAsTheirArgumentsAndTheDesktopSay) {
    const std::vector<StartupCase> cases{
        {"version", {"--version"}, {}, {reportIs("exit 0")}, 0, kNoTrace},
        {"version inside a word, with --startup",
         {"--startup", "a--versionb"},
         {},
         {reportIs("exit 0")},
         0,
         kNoTrace},
        {"no UTF-8 argument", {"/tmp/\xff\xfe"}, {}, {reportIs("exit 2")}, 2, kNoTrace},
        {"no system tray",
         {"--startup"},
         {"NIMBORA_TEST_TRAY=none"},
         {reportIs("prompt Critical|Systray|No system tray available"), reportIs("exit 1")},
         1,
         kStartUpSet},
        {"command channel unusable",
         {},
         {},
         {reportIs("prompt Critical|Nimbora|Nimbora cannot open its command channel: *"), reportIs("exit 1")},
         1,
         kChannelFolderFile},
        {"core start fails",
         {},
         {"NIMBORA_TEST_CORE=fails"},
         {reportIs("prompt Critical|Nimbora|Failed to initialize Core Interface"), reportIs("exit 0")},
         0,
         0},
        {"--startup, and a longer word sent at login",
         {"--startup", "--startupX"},
         {},
         {reportIs(kLoggedOutTray), reportIs("ready"), writeLine("login"),
          reportIs("call cloudifying(--startupX, -cloudify)"), sendSignal(SIGTERM),
          reportIs("call shutdown(true)"), reportIs("exit 0")},
         0,
         kStartUpSet},
        {"SIGTERM while the core starts",
         {},
         {"NIMBORA_TEST_HOLD_START=1"},
         {reportIs("held"), sendSignal(SIGTERM), writeLine("go"), reportIs("call shutdown(true)"),
          reportIs("exit 0")},
         0,
         0},
        {"SIGHUP",
         {},
         {},
         {reportIs(kLoggedOutTray), reportIs("ready"), sendSignal(SIGHUP), reportIs("call shutdown(true)"),
          reportIs("exit 0")},
         0,
         0},
        {"exit from the tray",
         {},
         {},
         {reportIs(kLoggedOutTray), reportIs("ready"), writeLine("exit"), reportIs("call shutdown(false)"),
          reportIs("exit 0")},
         0,
         kStartUpCleared},
        {"exit from the tray while files are in use, forced",
         {},
         {"NIMBORA_TEST_BUSY=1", "NIMBORA_TEST_ANSWERS=Ok"},
         {reportIs(kLoggedOutTray), reportIs("ready"), writeLine("exit"), reportIs("call shutdown(false)"),
          reportIs(kForceQuestion), reportIs("call shutdown(true)"), reportIs("exit 0")},
         0,
         kStartUpCleared},
        {"exit from the tray while files are in use, kept running",
         {},
         {"NIMBORA_TEST_BUSY=1", "NIMBORA_TEST_ANSWERS=Cancel"},
         {reportIs(kLoggedOutTray), reportIs("ready"), writeLine("exit"), reportIs("call shutdown(false)"),
          reportIs(kForceQuestion), sendSignal(SIGTERM), reportIs("call shutdown(true)"), reportIs("exit 0")},
         0,
         0},
    };
    for (const StartupCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Fresh folders for each row, so that no setting or channel of an earlier row can change
        // how this one starts.
        const StartupFolders folders;
        // Has to happen before the start: with a plain file at that path, the program cannot make
        // its folder there.
        if (row.traces & kChannelFolderFile) nimbora::test::writeFile(folders.socketFolder(), "a file");
        const std::unique_ptr<ChildProcess> start = folders.start(row.arguments, row.environment);
        runStartupSteps(*start, row.steps);
        // Waiting for the end comes before the checks below, because the child may write its
        // settings until it exits.
        EXPECT_EQ(startupExitCode(*start), row.exitCode);
        if (row.traces & kNoTrace) {
            // Checked before the QSettings object below is made, so what is found here can come
            // from the child alone.
            EXPECT_FALSE(fs::exists(folders.settingsFile()));
            EXPECT_FALSE(fs::exists(folders.socketFolder()));
        }
        // Opened by its path, since the child's XDG_CONFIG_HOME does not apply to the test's own
        // process.
        const QSettings settings(QString::fromStdString(folders.settingsFile().string()),
                                 QSettings::IniFormat);
        // A missing key gives an invalid QVariant, whose string is empty. So traces 2 expects "1",
        // traces 8 expects "0", and 0, 1 or 4 expect "".
        EXPECT_EQ(settings.value(QStringLiteral("IsStartUp")).toString().toStdString(),
                  (row.traces & kStartUpSet)       ? "1"
                  : (row.traces & kStartUpCleared) ? "0"
                                                   : "");
    }
}

TEST(StartupTest, SecondStartsHandOverToTheFirstWhichRunsThemOnceAtLogin) {
    const StartupFolders folders;
    // Characters outside ASCII and a backslash are what a hand-over could garble by wrong encoding
    // or escaping; the reports are compared with the paths unchanged.
    const fs::path unicode = folders.root() / "Ünïcödé 日本 ✓";
    const fs::path backslash = folders.root() / "back\\slash";
    fs::create_directories(unicode);
    fs::create_directories(backslash);
    const std::string link = "https://example.invalid/s/0123abcd";

    // Started at login: the login opens no window of its own.
    const auto first = folders.start({"--startup"});
    // Waiting for "ready" makes sure this start is the running one before the others begin;
    // otherwise one of them could take that place.
    runStartupSteps(*first, {reportIs(kLoggedOutTray), reportIs("ready")});
    // Lists what the first instance says at once for each later start. An empty list is not a
    // check by itself: an unwanted report would show up as a mismatch at the next expected line.
    const struct {
        std::vector<std::string> arguments;
        std::vector<StartupStep> seenByTheFirst;
    } seconds[] = {
        {{unicode.string(), backslash.string(), link}, {}},
        // A start without arguments brings the account window forward before the login.
        {{}, {reportIs("call showUISignal()"), reportIs("page 0")}},
        {{"--startup"}, {}},
    };
    // One at a time, each awaited to its end, so that the hand-overs reach the first instance in
    // the order of the table.
    for (const auto& second : seconds) {
        const auto start = folders.start(second.arguments);
        runStartupSteps(*start, {reportIs("exit 0")});
        EXPECT_EQ(startupExitCode(*start), 0);
        runStartupSteps(*first, second.seenByTheFirst);
    }
    // Nothing handed over before the login was carried out until now. The paths and the link then
    // come in the order of their arguments, the link going to addSentFilesystem instead of
    // cloudifying.
    runStartupSteps(*first,
                    {writeLine("login"), reportIs("call cloudifying(" + unicode.string() + ", -cloudify)"),
                     reportIs("call cloudifying(" + backslash.string() + ", -cloudify)"),
                     reportIs("call addSentFilesystem(" + link + ", )")});

    // Now that the first instance is logged in, a path handed over is carried out without a
    // further command.
    const auto afterLogin = folders.start({backslash.string()});
    runStartupSteps(*afterLogin, {reportIs("exit 0")});
    EXPECT_EQ(startupExitCode(*afterLogin), 0);
    // Expecting this call next also shows that the earlier ones ran once: a repeat would be read
    // here in its place.
    runStartupSteps(*first, {reportIs("call cloudifying(" + backslash.string() + ", -cloudify)"),
                             sendSignal(SIGTERM), reportIs("call shutdown(true)"), reportIs("exit 0")});
    EXPECT_EQ(startupExitCode(*first), 0);
}

// A run started at login that ends by a logout (SIGHUP), not by the tray's Exit: the next start by
// the user opens the main window at its login.
TEST(StartupTest, AStartAfterALogoutStopOpensTheMainWindow) {
    const StartupFolders folders;
    const auto atLogin = folders.start({"--startup"});
    runStartupSteps(*atLogin, {reportIs(kLoggedOutTray), reportIs("ready"), writeLine("login"),
                               sendSignal(SIGHUP), reportIs("call shutdown(true)"), reportIs("exit 0")});
    // The first run must be over before the next start, which would otherwise hand over to it
    // instead of running.
    EXPECT_EQ(startupExitCode(*atLogin), 0);

    // Uses the same folders on purpose, so this start finds the settings that the run ended by
    // SIGHUP left behind.
    const auto byTheUser = folders.start({});
    runStartupSteps(*byTheUser,
                    {reportIs(kLoggedOutTray), reportIs("ready"), writeLine("login"), reportIs("window main"),
                     sendSignal(SIGTERM), reportIs("call shutdown(true)"), reportIs("exit 0")});
    EXPECT_EQ(startupExitCode(*byTheUser), 0);
}

TEST(StartupTest, AHandOverTheRunningOneDoesNotTakeEndsWithOne) {
    const StartupFolders folders;
    const auto stopped = folders.start({});
    // SIGSTOP suspends the process without ending it: it still counts as running but cannot
    // answer. It is sent after "ready", when the start is complete.
    runStartupSteps(*stopped, {reportIs(kLoggedOutTray), reportIs("ready"), sendSignal(SIGSTOP)});
    const auto second = folders.start({"/tmp/folder"});
    // The child's prompts have no answers listed here, so the box returns NoButton at once and the
    // start goes on to its end.
    runStartupSteps(*second,
                    {reportIs("prompt Critical|Nimbora|Nimbora is already running, but it did not take "
                              "\"/tmp/folder\"."),
                     reportIs("exit 1")});
    EXPECT_EQ(startupExitCode(*second), 1);
    // SIGCONT has to come first, as a suspended process does not act on SIGTERM until it is
    // continued.
    runStartupSteps(*stopped, {sendSignal(SIGCONT), sendSignal(SIGTERM), reportIs("call shutdown(true)"),
                               reportIs("exit 0")});
    EXPECT_EQ(startupExitCode(*stopped), 0);
}

TEST(StartupTest, OfTwoStartsAtOnceOneRuns) {
    const StartupFolders folders;
    // Started at login: the one that hands over asks for no window.
    std::unique_ptr<ChildProcess> starts[] = {folders.start({"--startup"}), folders.start({"--startup"})};
    std::optional<std::string> firstReports[2];
    // Both first reports are read before either process is told to stop. If the running one were
    // ended sooner, the other might find nobody to hand over to and run as well.
    for (int i = 0; i < 2; ++i) firstReports[i] = starts[i]->readLine(kStartupReportWait);
    int running = 0;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(firstReports[i].has_value());
        // Either of the two may win, so the first report tells the roles: the tray line means this
        // one runs, while the other must have handed over and say "exit 0".
        if (startupReportMatches(*firstReports[i], kLoggedOutTray)) {
            ++running;
            runStartupSteps(*starts[i], {reportIs("ready"), sendSignal(SIGTERM),
                                         reportIs("call shutdown(true)"), reportIs("exit 0")});
        } else {
            EXPECT_EQ(*firstReports[i], "exit 0");
        }
        EXPECT_EQ(startupExitCode(*starts[i]), 0);
    }
    // It would be 0 if neither had started up and 2 if both had.
    EXPECT_EQ(running, 1);
}

TEST(StartupTest, AfterTheFirstWasKilledTheNextStartRuns) {
    const StartupFolders folders;
    const auto killed = folders.start({});
    // SIGKILL cannot be caught, so the process gets no chance to clean up and whatever it had put
    // in the runtime folder stays for the next start to deal with.
    runStartupSteps(*killed, {reportIs(kLoggedOutTray), reportIs("ready"), sendSignal(SIGKILL)});
    // Waited for directly, since startupExitCode() gives -1 for an end by signal as well as for a
    // timeout. The next start makes sense only once this process is known to be dead.
    const std::optional<int> status = killed->wait(kStartupReportWait);
    ASSERT_TRUE(status && WIFSIGNALED(*status));

    const auto next = folders.start({});
    runStartupSteps(*next, {reportIs(kLoggedOutTray), reportIs("ready"), sendSignal(SIGTERM),
                            reportIs("call shutdown(true)"), reportIs("exit 0")});
    EXPECT_EQ(startupExitCode(*next), 0);
}

// scripts/run takes 1 as "no desktop": it runs the core alone then.
TEST(StartupTest, TheProgramEndsWithOneWhenItsDisplayCannotBeReached) {
    const StartupFolders folders;
    // Runs the real program instead of the child with fakes. The empty variables keep the test's
    // own platform and Wayland session out, and no X server is expected at the display named here.
    const auto program = folders.start(
        {}, {"QT_QPA_PLATFORM=", "DISPLAY=:4711", "WAYLAND_DISPLAY=", "XAUTHORITY=/nonexistent"},
        NIMBORA_PROGRAM);
    // An abort would come back as -1, so this also requires that the program ends by itself.
    EXPECT_EQ(startupExitCode(*program), 1);
}

TEST(StartupTest, TheProgramAnswersVersionWithZeroWithoutADisplay) {
    const StartupFolders folders;
    // With no display to be had, a zero exit shows that the version is answered before a
    // connection to the desktop is needed.
    const auto program =
        folders.start({"--version"}, {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY="}, NIMBORA_PROGRAM);
    EXPECT_EQ(startupExitCode(*program), 0);
    // Asking for the version must leave nothing behind: neither settings nor a command channel.
    EXPECT_FALSE(fs::exists(folders.settingsFile()));
    EXPECT_FALSE(fs::exists(folders.socketFolder()));
}

}  // namespace
