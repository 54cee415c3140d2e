/*
 * Turns one command line into a status report, an install attempt or an uninstall message. The
 * facts are read and assessed once up front, and the resulting Assessment goes to Run, which
 * writes progress to one stream and problems to another. Only the install path changes the system:
 * it applies fixes through FixActions and assesses fresh facts after each, so the exit code
 * reflects the state reached, not the commands that ran.
 */
#include "tools/ostrel/DriverTool.h"

#include <set>

#include "tools/ostrel/Requirements.h"

namespace nimbora::ostrel {

namespace {

constexpr int kDone = 0;
constexpr int kRestartRequired = 1;
constexpr int kFailed = -1;

struct Letters {
    bool install = false;
    bool uninstall = false;
};

// Every character counts, so "-i" and "/I" both set install. A word such as "uninstall" sets both
// letters, because it contains an i as well.
Letters lettersOf(const std::string& argument) {
    Letters letters;
    for (const char c : argument) {
        if (c == 'i' || c == 'I') letters.install = true;
        if (c == 'u' || c == 'U') letters.uninstall = true;
    }
    return letters;
}

class Run {
  public:
    // Keeps references, so the setup and both streams must outlive the Run, and neither stream
    // pointer may be null.
    explicit Run(const DriverToolSetup& setup) : setup_(setup), out_(*setup.out), err_(*setup.err) {}

    void report(const Assessment& state) {
        if (state.installed()) {
            out_ << "Driver installed: Version " << state.libraryVersion->text() << "\n\n";
            // A library that is too old still counts as installed; it only adds an error line to
            // the status.
            if (*state.libraryVersion < setup_.leastLibrary)
                err_ << libraryTooOldLine(state, setup_.leastLibrary) << "\n";
        } else {
            out_ << "Driver is not installed\n";
            for (const Finding& finding : state.findings) {
                if (!finding.met) err_ << finding.line() << "\n";
            }
        }
        if (state.mountLimitWarning) err_ << *state.mountLimitWarning << "\n";
    }

    int install(const Assessment& state) {
        if (state.installed()) return upgrade(state);
        out_ << "Installing driver\n";
        Assessment now = setup_.asRoot ? applyFixes(state) : state;
        // Both tests are needed, because installed() ignores the least version: with 3.10.0
        // needed, a sound 3.2.0 passes the first and fails the second.
        if (now.installed() && !(*now.libraryVersion < setup_.leastLibrary)) return kDone;
        // Tested before the failures are printed, so this case ends with 1 and the restart message
        // instead of -1.
        if (now.onlyRestartHelps) {
            out_ << "Reboot required.\n";
            return kRestartRequired;
        }
        for (const Finding& finding : now.findings) {
            if (!finding.met) failure(finding.line());
        }
        if (now.installed()) failure(libraryTooOldLine(now, setup_.leastLibrary));
        out_ << "Unable to install driver: \n";
        return kFailed;
    }

    int uninstall(const Assessment& state) {
        if (!state.installed()) return kDone;
        out_ << "Uninstalling driver\n";
        out_ << "Nothing was removed: FUSE support belongs to the system\n";
        return kDone;
    }

  private:
    // libfuse cannot be upgraded from here: an older one than the kit needs is a failed upgrade.
    int upgrade(const Assessment& state) {
        // The version can be read without a check because install() comes here only when every
        // finding is met, and the library finding is met only once its version is set.
        if (!(*state.libraryVersion < setup_.leastLibrary)) {
            err_ << "Driver already installed, version " << state.libraryVersion->text() << "\n";
            return kDone;
        }
        out_ << "Upgrading to version " << setup_.leastLibrary.text() << "\n";
        failure(libraryTooOldLine(state, setup_.leastLibrary));
        err_ << "Could not upgrade driver\n";
        return kFailed;
    }

    // Makes the fixes one at a time, reading the facts anew after each: loading the module may
    // bring the device with it.
    Assessment applyFixes(Assessment state) {
        // This also ends the loop: a fix that reports success but leaves its requirement unmet is
        // not chosen again.
        std::set<std::string> tried;  // requirements whose fix was made: each gets one try
        for (;;) {
            const Finding* next = nullptr;
            for (const Finding& finding : state.findings) {
                if (!finding.met && finding.fix && !tried.contains(finding.requirement)) {
                    next = &finding;
                    break;
                }
            }
            if (next == nullptr) return state;
            tried.insert(next->requirement);
            out_ << next->fix->command << "\n";
            const std::string problem = apply(*next->fix);
            // A failed fix does not stop the others; the next unmet requirement still gets its
            // turn.
            if (!problem.empty()) failure(problem);
            // This replaces the findings that next points into, so next must not be used after it.
            state = assess(setup_.readFacts());
        }
    }

    std::string apply(const Fix& fix) {
        FixActions& actions = *setup_.actions;
        switch (fix.kind) {
            case Fix::Kind::kLoadModule:
                return actions.runProgram(fix.arguments);
            case Fix::Kind::kCreateDevice:
                return actions.createDevice(fix.path, kFuseDeviceMajor, kFuseDeviceMinor, fix.mode);
            case Fix::Kind::kSetMode:
                return actions.setMode(fix.path, fix.checked, fix.mode);
        }
        return "unknown fix";
    }

    // What went wrong, in the two lines of a failed step.
    void failure(const std::string& message) { err_ << "Exception thrown\n" << message << "\n"; }

    const DriverToolSetup& setup_;
    std::ostream& out_;
    std::ostream& err_;
};

}  // namespace

int runDriverTool(const std::vector<std::string>& argv, const DriverToolSetup& setup) {
    *setup.out << (argv.empty() ? std::string() : argv.front()) << " " << setup.buildStamp << "\n";
    // Returns before any facts are read.
    if (argv.size() > 2) return kDone;
    Run run(setup);
    const Assessment state = assess(setup.readFacts());
    if (argv.size() < 2) {
        run.report(state);
        return kDone;
    }
    const Letters letters = lettersOf(argv[1]);
    // Install is tested first and so wins when the argument holds both letters.
    if (letters.install) return run.install(state);
    if (letters.uninstall) return run.uninstall(state);
    return kDone;
}

}  // namespace nimbora::ostrel
