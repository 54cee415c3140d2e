// The changes the driver tool makes to the system, behind one interface so that tests can record
// them. Each returns an empty text when done, else why not (one line).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/ostrel/DriverFacts.h"

namespace nimbora::ostrel {

class FixActions {
  public:
    virtual ~FixActions() = default;

    // Runs a program with its arguments (`arguments[0]` names it), without a shell, and waits.
    virtual std::string runProgram(const std::vector<std::string>& arguments) = 0;

    // Creates the character device `path` (relative to the root) with exactly `mode`; fails when
    // anything is there already.
    virtual std::string createDevice(const std::string& path, unsigned major, unsigned minor,
                                     mode_t mode) = 0;

    // Sets `mode` on `path` (relative to the root) when it is still the very file `checked` saw,
    // of the same kind and owner; a symbolic link there is never followed.
    virtual std::string setMode(const std::string& path, const FileFacts& checked, mode_t mode) = 0;
};

}  // namespace nimbora::ostrel
