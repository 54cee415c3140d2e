#include "platform/faldrin/nautilus/FolderMenuItems.h"

#include <nautilus-extension.h>

#include <array>
#include <optional>
#include <string>

#include "platform/faldrin/CommandSender.h"
#include "platform/faldrin/FaldrinCommands.h"
#include "platform/faldrin/FaldrinMessage.h"

namespace nimbora::faldrin {
namespace {

constexpr char kMessageKey[] = "nimbora-faldrin-message";

void releaseMessage(gpointer message) {
    g_bytes_unref(static_cast<GBytes*>(message));
}

// Runs on the file manager's interface thread; the sender never waits.
void onActivate(NautilusMenuItem* item, gpointer /*unused*/) noexcept {
    try {
        auto* const message = static_cast<GBytes*>(g_object_get_data(G_OBJECT(item), kMessageKey));
        if (message == nullptr) return;
        gsize size = 0;
        const auto* const bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
        sendCommandMessageNow(std::string_view(bytes, size));
    } catch (...) {
        // Out of memory while naming the socket: the command is lost, as when nobody listens.
    }
}

}  // namespace

GList* folderMenuItems(std::string_view path) {
    // Every message is made before any item, so that a folder gets all four items or none.
    std::array<std::string, kFaldrinCommands.size()> messages;
    for (std::size_t i = 0; i < kFaldrinCommands.size(); ++i) {
        std::optional<std::string> message = faldrinMessage(kFaldrinCommands[i].word, path);
        if (!message) return nullptr;
        messages[i] = std::move(*message);
    }

    GList* items = nullptr;
    for (std::size_t i = 0; i < kFaldrinCommands.size(); ++i) {
        const std::string name(kFaldrinCommands[i].name);
        const std::string label(kFaldrinCommands[i].label);
        const std::string tip(kFaldrinHelpText);
        NautilusMenuItem* const item =
            nautilus_menu_item_new(name.c_str(), label.c_str(), i == 0 ? tip.c_str() : nullptr, nullptr);
        g_object_set_data_full(G_OBJECT(item), kMessageKey,
                               g_bytes_new(messages[i].data(), messages[i].size()), releaseMessage);
        g_signal_connect(item, "activate", G_CALLBACK(onActivate), nullptr);
        items = g_list_prepend(items, item);
    }
    return g_list_reverse(items);
}

}  // namespace nimbora::faldrin
