// The four commands that the file manager's context menu offers on a local folder, in menu order,
// and the words that carry them to the running program's command channel.
#pragma once

#include <array>
#include <string_view>

namespace nimbora::faldrin {

struct FaldrinCommand {
    std::string_view name;   // unique among the file manager's menu items
    std::string_view label;  // the menu text
    std::string_view word;   // the command word sent on the channel
};

inline constexpr std::array<FaldrinCommand, 4> kFaldrinCommands{{
    {"NimboraFaldrin::cloudify", "Nimbora Make Zededuvi", "-cloudify"},
    {"NimboraFaldrin::sync", "Nimbora Sync This", "-sync"},
    {"NimboraFaldrin::sendThis", "Nimbora Send This", "-sendThis"},
    {"NimboraFaldrin::backup", "Nimbora Backup This", "-backup"},
}};

// The tip of the first item; the others have none.
inline constexpr std::string_view kFaldrinHelpText = "This is the simple shell extension's help";

// The command whose word is `word` (exactly), or null.
constexpr const FaldrinCommand* findFaldrinCommand(std::string_view word) {
    for (const FaldrinCommand& command : kFaldrinCommands)
        if (command.word == word) return &command;
    return nullptr;
}

}  // namespace nimbora::faldrin
