// The local paths never cloudified: system folders, the home and desktop folders themselves,
// temporary and recycle folders, the program's own product, cache and application-data folders,
// and the pseudo file systems of the kernel. The tree asks through shouldSkipPath (LocalItems.h)
// once installIgnoredPathFilter has run.
//
// Keys are compared element by element, byte for byte, so letter case matters. A trailing "/"
// on a key or a path is no element: "/proc/" is the folder /proc.
#pragma once

#include <filesystem>
#include <map>
#include <memory>

#include "core/vfs/LocalItems.h"

namespace nimbora {

// How `path` stands to `key`:
//   0  no relation, an empty key or path, a key with a root whose folder does not exist now (or
//      cannot be tested), or any error;
//   1  a key without a root (a bare name): some element of the path has that name;
//   2  a key with a root: the path lies below the key;
//   3  a key with a root: the path is the key.
int pathRelation(const std::filesystem::path& key, const std::filesystem::path& path);

class IgnoredPaths final : public IgnoredPathFilter {
  public:
    // Key to flag: true leaves out the key's folder alone, false the folder and everything below.
    using Entries = std::map<std::filesystem::path, bool>;

    // The list of this process, read now from the environment and the core's folders
    // (CoreFolders.h). Keys whose variable is unset are left out: they would never match. A key
    // read from a variable (the application-data tree, the system folders' variables) never
    // changes an entry already there, and "/" and the home folder are only ever left out alone.
    IgnoredPaths();

    // True when an entry matches: one with flag false when `path` has its bare name, is its
    // folder or lies below it; one with flag true when `path` has its bare name or is its folder.
    // Every entry with a root costs one existence query. Never fails; any thread.
    bool matches(const std::filesystem::path& path) const override;

    const Entries& entries() const { return entries_; }

  private:
    Entries entries_;
};

// The process's list, built at its first use (after main began, so the environment is the
// program's own) and kept from then on.
std::shared_ptr<const IgnoredPaths> ignoredPaths();

// Makes the process's list the tree's filter: shouldSkipPath answers from it from now on.
void installIgnoredPathFilter();

// For tests: the next use builds the list again from the environment as it is then.
void resetIgnoredPathsForTest();

}  // namespace nimbora
