// The running program's end of the command channel, for the tests of the file-manager commands: a
// listening socket at "<runtime folder>/nimbora/command" that takes whole connections when asked,
// never by itself; and the bytes one message should carry.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nimbora::faldrin::test {

// What one message carries: its length in 4 bytes, most significant first, then "<word>\t<path>".
std::string framedMessage(const std::string& word, const std::string& path);

class ChannelReceiver {
  public:
    // Listens at `runtimeFolder`/nimbora/command (the folder made with mode 0700 when missing) with
    // `backlog`.
    ChannelReceiver(const std::filesystem::path& runtimeFolder, int backlog);
    ~ChannelReceiver();
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;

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
