// The real changes: files under a root folder, programs from the system's own folders.
#pragma once

#include <string>
#include <vector>

#include "tools/ostrel/FixActions.h"
#include "tools/ostrel/RootFolder.h"

namespace nimbora::ostrel {

class SystemActions final : public FixActions {
  public:
    // `root` must remain live while this object is in use. Programs are looked for in
    // `programFolders` (absolute, in order), never through PATH.
    explicit SystemActions(const RootFolder& root, std::vector<std::string> programFolders = {
                                                       "/usr/sbin", "/sbin", "/usr/bin", "/bin"});

    std::string runProgram(const std::vector<std::string>& arguments) override;
    std::string createDevice(const std::string& path, unsigned major, unsigned minor, mode_t mode) override;
    std::string setMode(const std::string& path, const FileFacts& checked, mode_t mode) override;

  private:
    const RootFolder& root_;
    std::vector<std::string> programFolders_;
};

}  // namespace nimbora::ostrel
