// faldrin-send WORD PATH...: asks the running program to act on one folder, as the file manager's
// context menu does. For file managers that run a command per menu item (a service menu): WORD is
// one of the menu's command words and the first PATH is the folder; further paths are ignored.
//
// Exit status 0 whether or not the program took the message (the channel does not wait for the
// program; nothing is printed when nobody listens), 2 on misuse with one line on standard error.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/faldrin/CommandSender.h"
#include "platform/faldrin/FaldrinCommands.h"
#include "platform/faldrin/FaldrinMessage.h"

namespace {

constexpr int kMisuse = 2;

int misuse(const std::string& reason) {
    std::fprintf(stderr, "faldrin-send: %s\n", reason.c_str());
    return kMisuse;
}

std::string usage() {
    std::string words;
    for (const nimbora::faldrin::FaldrinCommand& command : nimbora::faldrin::kFaldrinCommands)
        words.append(words.empty() ? "" : ", ").append(command.word);
    return "usage: faldrin-send WORD PATH... (WORD one of " + words + ")";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return misuse(usage());
    const std::string_view word = argv[1];
    if (nimbora::faldrin::findFaldrinCommand(word) == nullptr)
        return misuse("unknown command word \"" + std::string(word) + "\"; " + usage());
    if (argc < 3) return misuse("no path given; " + usage());
    const std::string_view path = argv[2];
    const std::optional<std::string> message = nimbora::faldrin::faldrinMessage(word, path);
    if (!message) return misuse(nimbora::faldrin::pathRefusal(path));
    nimbora::faldrin::sendCommandMessageNow(*message);
    return 0;
}
