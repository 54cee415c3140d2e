// The file search of the main window over one folder's tree.
#include <string>
#include <vector>

#include "core/runtime/FileHelpers.h"
#include "core/runtime/PathText.h"
#include "core/runtime/TextUtils.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

// The query's words, cut at every " " and ","; two delimiters in a row give an empty word.
std::vector<std::string> queryWords(const std::string& query) {
    std::vector<std::string> words(1);
    for (const char c : query) {
        if (c == ' ' || c == ',') {
            words.emplace_back();
        } else {
            words.back() += c;
        }
    }
    return words;
}

}  // namespace

std::vector<SearchMatch> VirtualFilesystem::search(const std::string& query) {
    const std::vector<std::string> words = queryWords(query);
    const std::string mount = mountPoint();
    std::vector<SearchMatch> found;
    std::lock_guard lock(treeLock_);
    for (const auto& [key, names] : directories_) {
        const std::filesystem::path dir = joinPath(mount, key.spelling());
        if (containsAllWordsIgnoreCase(words, key.spelling())) found.push_back({toNarrowString(dir), true});
        for (const auto& [name, entry] : names) {
            if (!entry || entry->name.empty() || entry->name.rfind("._", 0) == 0) continue;
            if (containsAllWordsIgnoreCase(words, entry->name)) {
                found.push_back({toNarrowString(joinPath(dir, entry->name)), entry->type == kDirectoryEntry});
            }
        }
    }
    return found;
}

}  // namespace nimbora
