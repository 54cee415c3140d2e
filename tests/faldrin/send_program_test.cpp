// faldrin-send as the service menus run it: the built program against a receiver socket under a
// temporary runtime folder, and the installed service menu's actions run as the file manager runs
// them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/faldrin/FaldrinCommands.h"
#include "tests/faldrin/ChannelReceiver.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

// Passed on to the spawned program, which is how the fixture's XDG_RUNTIME_DIR reaches it.
extern char** environ;

namespace nimbora::faldrin {
namespace {

using namespace std::chrono_literals;

// Bounds each wait for output in runProgram, and also serves as the limit for a run that must not
// hang.
constexpr auto kLiveness = 20s;  // a run takes milliseconds; generous under sanitizers on a busy machine

struct ProgramRun {
    int status = -1;  // the exit status, or -1 when it did not exit normally in time
    std::string errors;
    std::chrono::steady_clock::duration took{};
};

// Runs the program with `arguments` and waits for it; its standard error is captured.
ProgramRun runProgram(const std::vector<std::string>& arguments) {
    ProgramRun run;
    int pipe[2];
    // Close-on-exec keeps both pipe ends out of the program. The copy that dup2 places on standard
    // error does not inherit that flag, so it is the only write end the program holds.
    if (::pipe2(pipe, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
    std::vector<char*> argv;
    // posix_spawn takes pointers to non-const characters but does not change them. They point into
    // `arguments`, which outlives the call.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // Takes argv[0] as a path and does not search PATH, so the first argument must be the
    // program's full path and the list must not be empty.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        return run;
    }
    pollfd readable{pipe[0], POLLIN, 0};
    char buffer[1024];
    // A read of zero bytes marks the end of the output and comes only when all write ends are
    // closed. That is why the parent closed its own before this loop.
    while (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kLiveness).count())) == 1) {
        const ssize_t n = ::read(pipe[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        run.errors.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.took = std::chrono::steady_clock::now() - start;
    // A program ended by a signal has no exit status and keeps the -1.
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

// A runtime folder of the test's own, with the channel socket's folder as the program makes it.
class FaldrinSendTest : public ::testing::Test {
  protected:
    // Runs after the members below are built, so runtime_ already exists. Only the folder is made:
    // a test that creates no receiver finds no socket in it.
    FaldrinSendTest() { ::mkdir((runtime_ / "nimbora").c_str(), 0700); }

    // Takes the list by value so that the program's path can be put in front without touching the
    // caller's.
    ProgramRun send(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), NIMBORA_FALDRIN_SEND);
        return runProgram(arguments);
    }

    std::string folder(const std::string& name) const { return (runtime_ / name).string(); }

    const nimbora::test::TempDir runtime_{"faldrin-send"};
    const nimbora::test::ScopedEnvironment environment_{{{"XDG_RUNTIME_DIR", runtime_.path().string()}}};
    const std::string socketPath_ = (runtime_ / "nimbora" / "command").string();
};

TEST_F(FaldrinSendTest, SendsTheFirstPathWithEachWord) {
    test::ChannelReceiver receiver(runtime_.path(), 16);
    // The name holds a space, non-ASCII letters, a slash and percent signs, so splitting or
    // expanding it anywhere on the way would show in the message. The test does not create these
    // folders; a path is sent without one being there.
    const std::string first = folder("café 日本/100% %1");
    for (const FaldrinCommand& command : kFaldrinCommands) {
        SCOPED_TRACE(command.word);
        const ProgramRun run = send({std::string(command.word), first, folder("second")});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(receiver.takeWaiting(),
                  std::vector<std::string>{test::framedMessage(std::string(command.word), first)});
    }
    // The longest path the system names goes whole.
    const std::string longest = "/" + std::string(PATH_MAX - 2, 'x');
    // PATH_MAX counts the ending zero, so a slash and PATH_MAX - 2 letters make the longest usable
    // path. The refusal test below uses one letter more.
    EXPECT_EQ(send({"-sync", longest}).status, 0);
    EXPECT_EQ(receiver.takeWaiting(), std::vector<std::string>{test::framedMessage("-sync", longest)});
}

TEST_F(FaldrinSendTest, RefusesMisuseWithOneLineAndSendsNothing) {
    test::ChannelReceiver receiver(runtime_.path(), 16);
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        const char* reason;  // part of the line on standard error
    };
    const std::string good = folder("a");
    // In several rows a good path follows the bad one. The program must still refuse, not move on
    // to the next path.
    const Row rows[] = {
        {"no word", {}, "usage: faldrin-send WORD PATH..."},
        {"an unknown word", {"-openWindow", good}, "unknown command word \"-openWindow\""},
        {"a word in another case", {"-SYNC", good}, "unknown command word"},
        {"the word as a path", {good}, "unknown command word"},
        {"no path", {"-sync"}, "no path given"},
        {"an empty path", {"-sync", "", good}, "empty"},
        {"a relative path", {"-sync", "relative/folder", good}, "relative"},
        {"a path with a tab", {"-backup", folder("a\tb"), good}, "tab"},
        {"a path that is not UTF-8", {"-cloudify", folder("a\xff"), good}, "UTF-8"},
        {"a path longer than the system's longest",
         {"-sendThis", "/" + std::string(PATH_MAX - 1, 'x')},
         "longer than"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ProgramRun run = send(row.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.errors.find(row.reason), std::string::npos) << run.errors;
        // The first newline must be the last character, which allows exactly one line. Empty
        // output would pass this check, as both sides would be npos, but the search for the reason
        // above has already failed then.
        EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << "not one line: " << run.errors;
        EXPECT_EQ(receiver.takeWaiting(), std::vector<std::string>{});
    }
}

TEST_F(FaldrinSendTest, EndsAtOnceAndSilentlyWhenNobodyTakesTheMessage) {
    // Status 0 with no output means that an undelivered message is not reported as an error,
    // unlike the misuse above, which gives 2.
    const auto runQuietly = [&](const char* name) {
        SCOPED_TRACE(name);
        const ProgramRun run = send({"-sync", folder("a")});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.errors, "");
        EXPECT_LT(run.took, kLiveness);
    };
    // The three situations build on each other: no socket file yet, then one left behind by a
    // receiver that has gone, which is unlinked before the last receiver binds to the same path.
    runQuietly("no socket");
    { test::ChannelReceiver ended(runtime_.path(), 1); }
    runQuietly("the socket of an ended program");
    ::unlink(socketPath_.c_str());

    // A program that takes nothing: its queue is filled first, so the connection cannot be made.
    test::ChannelReceiver stuck(runtime_.path(), 0);
    ASSERT_LT(stuck.fillBacklog(), 1000) << "the queue never filled";
    runQuietly("a full queue");
}

// The service menu's groups: "[group]" -> key -> value.
using DesktopGroups = std::map<std::string, std::map<std::string, std::string>>;

DesktopGroups readDesktopFile(const std::string& path) {
    DesktopGroups groups;
    std::ifstream file(path);
    std::string line;
    std::string group;
    while (std::getline(file, line)) {
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            group = line.substr(1, line.size() - 2);
            EXPECT_EQ(groups.count(group), 0u) << "group " << group << " twice";
            // Creates the group even if no key follows, so that an empty group still counts in the
            // comparison with the number of actions.
            groups[group];
            continue;
        }
        // Cuts at the first equals sign, so a value may contain more of them.
        const auto equals = line.find('=');
        EXPECT_NE(equals, std::string::npos) << line;
        if (equals == std::string::npos) continue;
        // emplace keeps the first value when a key comes twice and reports false, which fails the
        // test.
        EXPECT_TRUE(groups[group].emplace(line.substr(0, equals), line.substr(equals + 1)).second)
            << "key twice: " << line;
    }
    return groups;
}

// Empty parts are dropped, so "a;b;" gives two parts, as does "a;;b". Desktop-file lists end with
// a separator, and a doubled space in a command line adds no argument.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

TEST_F(FaldrinSendTest, ServiceMenuOffersTheFourCommandsThatSendTheFirstFolder) {
    DesktopGroups groups = readDesktopFile(NIMBORA_FALDRIN_SERVICE_MENU);
    ASSERT_EQ(groups.count("Desktop Entry"), 1u);
    // Looking up a missing key with [] adds an empty value, so an absent key shows up as a failed
    // comparison below.
    auto& entry = groups["Desktop Entry"];
    EXPECT_EQ(entry["Type"], "Application");
    EXPECT_EQ(entry["NoDisplay"], "true");
    EXPECT_EQ(entry["MimeType"], "inode/directory;");
    const std::vector<std::string> actions = split(entry["Actions"], ';');
    // The counts must agree because the loop pairs action i with command i; the order of the
    // Actions line is therefore checked as well.
    ASSERT_EQ(actions.size(), kFaldrinCommands.size());
    // One group for the entry itself and one for each action. This has to come before the loop,
    // whose lookup with [] would add a missing action's group.
    EXPECT_EQ(groups.size(), 1 + actions.size()) << "a group that no action names";

    test::ChannelReceiver receiver(runtime_.path(), 16);
    const std::string first = folder("Müsik");
    const std::string second = folder("other");
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const FaldrinCommand& command = kFaldrinCommands[i];
        SCOPED_TRACE(command.word);
        auto& action = groups["Desktop Action " + actions[i]];
        EXPECT_EQ(action["Name"], command.label);
        EXPECT_EQ(action["Icon"], "nimbora");

        // The file manager puts the chosen folders in place of %F.
        std::string exec = action["Exec"];
        const auto field = exec.find("%F");
        ASSERT_NE(field, std::string::npos) << exec;
        // A line such as "faldrin-send -sync %F" becomes the word followed by both folders. The
        // split below cuts at each space, so the two folder names are chosen without one.
        exec.replace(field, 2, first + ' ' + second);
        std::vector<std::string> arguments = split(exec, ' ');
        ASSERT_EQ(arguments.front(), "faldrin-send");
        // The menu names the program bare, for the file manager to find. The built one is put in
        // its place because runProgram does not search PATH.
        arguments.front() = NIMBORA_FALDRIN_SEND;
        EXPECT_EQ(runProgram(arguments).status, 0);
        EXPECT_EQ(receiver.takeWaiting(),
                  std::vector<std::string>{test::framedMessage(std::string(command.word), first)});
    }
}

// File managers and desktop tools read only an entry that the desktop-entry rules accept.
TEST_F(FaldrinSendTest, ServiceMenuPassesDesktopFileValidate) {
    const std::string validator = "/usr/bin/desktop-file-validate";
    // The validator is an optional tool, so a machine without it skips the test instead of failing
    // it.
    if (::access(validator.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "desktop-file-validate is not installed (scripts/install-deps installs it)";
    }
    const ProgramRun run = runProgram({validator, NIMBORA_FALDRIN_SERVICE_MENU});
    EXPECT_EQ(run.status, 0) << run.errors;
}

}  // namespace
}  // namespace nimbora::faldrin
