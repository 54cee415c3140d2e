// A helper program run by a test: started with pipes on its standard input and output (its
// standard error goes to the test's), stopped and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbora::test {

class ChildProcess {
  public:
    // How the program is asked to stop: by the end of its standard input, or by SIGTERM.
    enum class Stop { kEndOfInput, kTerminate };

    // Runs `argv[0]` (searched on PATH) with the arguments. Throws std::runtime_error when it
    // cannot be started. `environment` entries ("NAME=value") are added to the test's own, in
    // place of the test's entries of the same names.
    explicit ChildProcess(const std::vector<std::string>& argv, Stop stop = Stop::kEndOfInput,
                          const std::vector<std::string>& environment = {});
    // Asks the program to stop, waits up to 5 s for it to end, then kills it.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of its standard output without the "\n"; nullopt when it ends its output
    // or nothing complete arrives within `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    // Writes `text` to its standard input; false when the program no longer reads it.
    bool writeInput(std::string_view text);
    // Closes its standard input (a lifeline for programs that stop at end of input).
    void closeInput();
    // Waits up to `timeout` for the program to end; its exit status (as waitpid gives it), or
    // nullopt when it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int input_ = -1;       // write end of its standard input
    int output_ = -1;      // read end of its standard output
    std::string pending_;  // output read past the last line returned
    bool reaped_ = false;
    Stop stop_;
};

}  // namespace nimbora::test
