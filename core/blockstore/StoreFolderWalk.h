// Walking a block store's folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace nimbora {

// Calls `visit` for every regular file below `folder` (symbolic links are not followed), depth
// first. A folder that cannot be read, or vanishes during the walk, is skipped. The walk ends
// early when `visit` returns false.
void forEachFileBelow(const std::filesystem::path& folder,
                      const std::function<bool(const std::filesystem::directory_entry&)>& visit);

// True for a block file's name: no extension.
bool isBlockFileName(const std::filesystem::path& fileName);

// The stripe (0-255) of a first-level folder name or an identifier: the value of its first two
// characters read as hex digits of either case; nothing when they are not hex digits.
std::optional<std::size_t> blockStripe(std::string_view name);

}  // namespace nimbora
