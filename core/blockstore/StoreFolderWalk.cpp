/*
 * Visits the regular files of a folder tree by recursion and interprets block store names. The
 * visitor's false travels up through every level of the walk and ends it, whereas a folder that
 * fails to read ends only its own level.
 */
#include "core/blockstore/StoreFolderWalk.h"

#include <system_error>

namespace nimbora {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Returns false when the walk was ended by `visit`.
bool walk(const std::filesystem::path& folder,
          const std::function<bool(const std::filesystem::directory_entry&)>& visit) {
    // The error_code forms keep an unreadable folder from throwing: the loop ends, true is
    // returned and the parent goes on with its next entry.
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        const std::filesystem::directory_entry& entry = *it;
        std::error_code statusError;
        // The status is that of the link itself, so a link is neither folder nor regular file here
        // and cannot lead the walk in a circle.
        const std::filesystem::file_status status = entry.symlink_status(statusError);
        if (statusError) continue;
        if (std::filesystem::is_directory(status)) {
            if (!walk(entry.path(), visit)) return false;
        } else if (std::filesystem::is_regular_file(status)) {
            if (!visit(entry)) return false;
        }
    }
    return true;
}

}  // namespace

void forEachFileBelow(const std::filesystem::path& folder,
                      const std::function<bool(const std::filesystem::directory_entry&)>& visit) {
    walk(folder, visit);
}

bool isBlockFileName(const std::filesystem::path& fileName) {
    return !fileName.has_extension();
}

std::optional<std::size_t> blockStripe(std::string_view name) {
    if (name.size() < 2) return std::nullopt;
    const int high = hexValue(name[0]);
    const int low = hexValue(name[1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example "a3f0" gives 10 * 16 + 3 = 163.
    return static_cast<std::size_t>(high * 16 + low);
}

}  // namespace nimbora
