// A tree path cut into its directory and name, as VirtualFilesystem::splitPath cuts it, borrowing
// the path's text where it can. The path must outlive the object.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nimbora {

class PathParts {
  public:
    explicit PathParts(std::string_view path);
    PathParts(const PathParts&) = delete;
    PathParts& operator=(const PathParts&) = delete;

    std::string_view dir() const { return ownedDir_.empty() ? dir_ : std::string_view(ownedDir_); }
    std::string_view name() const { return name_; }

  private:
    std::string_view dir_;
    std::string_view name_;
    std::string ownedDir_;  // the directory with "\" made "/", when it held one
};

// The path of `name` in the directory `dir`.
std::string childPath(std::string_view dir, std::string_view name);

// The last non-empty "/"-separated component of `path`; "" when it has none.
std::string lastPathComponent(std::string_view path);

// True when the local path `path` is `folder` or lies below it, compared element by element once
// both are made lexically normal (no link is resolved).
bool isAtOrBelow(const std::filesystem::path& path, const std::filesystem::path& folder);

// True when every component of the directory key `dir` ("/" has none) is a valid entry name.
bool hasValidComponents(std::string_view dir);

}  // namespace nimbora
