// One level of a folder as the directory watcher compares it: each entry's name, kind,
// modification time and size, read with one status query per entry relative to the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace nimbora {

// Which folder a path names: its file system and its number there.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// The identity of the folder at `path` (links in it followed); none when it is no folder.
std::optional<FolderIdentity> folderIdentity(const std::filesystem::path& path);

struct DirListingEntry {
    std::filesystem::path name;
    int kind = 2;                     // 1 a folder, 2 anything else, a link to a folder too
    bool statusRead = false;          // false when the entry vanished or its status could not be read
    std::int64_t lastWriteTime = -1;  // nanoseconds since 1970-01-01 UTC; -1 when unknown
    std::int64_t size = -1;           // bytes; -1 when unknown
};

enum class ListingResult {
    Listed,
    Missing,  // nothing is there, or no folder (a link counts as no folder unless followed)
    Failed,   // it could not be read, or it is not the expected folder
};

// Lists `dir` one level deep without "." and "..", in the order the file system gives. The last
// element of `dir` is opened through a link only with `followLink` (the watched root); `expected`,
// when given, must be the folder's identity. A path longer than the system takes in one call is
// opened a chunk at a time, so the depth of a tree is no limit. A path ending in "." or ".." fails.
ListingResult listDirectory(const std::filesystem::path& dir, bool followLink, const FolderIdentity* expected,
                            std::vector<DirListingEntry>& entries);

}  // namespace nimbora
