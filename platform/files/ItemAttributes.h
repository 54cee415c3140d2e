// Extended attributes ("user.*" names) of an item itself: a link's own, never its target's.
// Failures are reported as false or nothing with errno set, as the system reports them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nimbora {

// The value of attribute `name` of the item at `path`; nothing (errno set, ENODATA when the item
// has no such attribute) when it cannot be read.
std::optional<std::string> readItemAttribute(const std::filesystem::path& path, const std::string& name);

// Sets attribute `name` of the item at `path` to `value`, made or replaced; false (errno set) on
// failure.
bool setItemAttribute(const std::filesystem::path& path, const std::string& name, const std::string& value);

// Removes attribute `name` from the item at `path`; false (errno set) on failure.
bool removeItemAttribute(const std::filesystem::path& path, const std::string& name);

}  // namespace nimbora
