/*
 * Reruns the current test in a child copy of this program and turns the child's exit status into
 * expectations here. An environment variable holding the test's full name tells the two processes
 * apart.
 */
#include "tests/support/core/OwnProcess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "tests/support/core/ChildProcess.h"

namespace nimbora::test {
namespace {

constexpr const char* kOwnProcessVariable = "NIMBORA_OWN_PROCESS_TEST";
// Applies to each line and then to the exit, not to the whole run.
constexpr auto kChildPatience = std::chrono::minutes(2);

}  // namespace

bool runsInOwnProcess() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const char* running = std::getenv(kOwnProcessVariable);
    if (running != nullptr && name == running) return true;

    // /proc/self/exe is resolved before the exec replaces the image, so it names this same test
    // program.
    ChildProcess child({"/proc/self/exe", "--gtest_filter=" + name}, ChildProcess::Stop::kEndOfInput,
                       {std::string(kOwnProcessVariable) + "=" + name});
    while (const std::optional<std::string> line = child.readLine(kChildPatience)) {
        std::cout << "child: " << *line << '\n';
    }
    const std::optional<int> status = child.wait(kChildPatience);
    EXPECT_TRUE(status.has_value()) << name << " did not end in its own process";
    if (status) {
        // A child killed by a signal fails WIFEXITED. The message shows the raw wait status, so
        // exit code 1 appears as 256.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "exit status " << *status;
    }
    return false;
}

}  // namespace nimbora::test
