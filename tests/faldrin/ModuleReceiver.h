// The running program's end of the command channel, for the module's tests: a listening socket at
// "<runtime folder>/nimbora/command" that takes whole connections when asked, never by itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nimbora::faldrin::test {

class ModuleReceiver {
  public:
    // Listens at `runtimeFolder`/nimbora/command (the folder made with mode 0700) with `backlog`.
    ModuleReceiver(const std::filesystem::path& runtimeFolder, int backlog);
    ~ModuleReceiver();
    ModuleReceiver(const ModuleReceiver&) = delete;
    ModuleReceiver& operator=(const ModuleReceiver&) = delete;

    // What each connection waiting now carried, in the order they came; read to their ends.
    std::vector<std::string> takeWaiting();

    // Connects without sending until the backlog takes no more; returns how many connected.
    int fillBacklog();

  private:
    std::string path_;
    int listening_ = -1;
    std::vector<int> fillers_;  // the connections that fill the backlog, closed with the receiver
};

}  // namespace nimbora::faldrin::test
