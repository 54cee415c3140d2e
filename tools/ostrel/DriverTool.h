// The driver tool's command line. The "driver" is the system's FUSE support that the kit mounts
// through: the tool reports it, fixes what it can as root, and removes nothing.
//
//   ostrel        the banner, then the status: installed with libfuse's version, or not
//                 installed with one error line per unmet requirement and its fix
//   ostrel ARG    i (either case, anywhere in ARG): check, and as root fix what is unmet;
//                 u without i: says that nothing is removed. Other characters are ignored.
//   two or more arguments: the banner only
//
// Exit status: 0; 1 when only a restart can bring FUSE support; -1 (255) when an install or
// upgrade failed.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/ostrel/CVersionInfo.h"
#include "tools/ostrel/DriverFacts.h"
#include "tools/ostrel/FixActions.h"

namespace nimbora::ostrel {

struct DriverToolSetup {
    std::string buildStamp;                  // e.g. "Wed Aug 22 12:42:25 2012"
    CVersionInfo leastLibrary;               // the least libfuse the kit needs, as X.Y.Z.0
    bool asRoot = false;                     // fixes are made only as root
    std::function<DriverFacts()> readFacts;  // reads the system's facts anew at each call
    FixActions* actions = nullptr;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

// Runs the tool for the command line `argv` (the program's path first) and returns its exit code.
int runDriverTool(const std::vector<std::string>& argv, const DriverToolSetup& setup);

}  // namespace nimbora::ostrel
