// Local paths of a mirrored folder taken apart and reached beneath it: the mirror's writes,
// deletions and its scan go through descriptors opened below the folder without following any
// link, so no name from another computer and no link in the folder leads out of it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/DescriptorFiles.h"
#include "platform/shell/FileDescriptor.h"

namespace nimbora {

// `folder`'s text without trailing "/" ("/" stays).
std::string withoutTrailingSlash(const std::filesystem::path& folder);

// The components of `path` below `root` (its text with `root` removed as an exact prefix), each a
// valid entry name; false (logged unless `logRefusal` is false) when `path` is `root`, lies
// elsewhere or holds another name.
bool componentsBelow(const std::filesystem::path& root, const std::filesystem::path& path,
                     std::vector<std::string>& components, bool logRefusal = true);

// A local path taken apart below the local folder: the folder that holds it, opened beneath the
// local folder without following links, its name, and its path in the tree.
class LocalTarget {
  public:
    // None (logged when a name is refused) when `path` does not lie below `root`, a component is
    // no valid entry name, or a folder on the way is missing (created when `createParents`) or
    // cannot be opened.
    static std::unique_ptr<LocalTarget> resolve(const std::filesystem::path& root,
                                                const std::filesystem::path& path, bool createParents);

    LocalTarget(const LocalTarget&) = delete;
    LocalTarget& operator=(const LocalTarget&) = delete;

    int folder() const { return folder_.get(); }
    const std::string& name() const { return name_; }
    const std::string& treePath() const { return treePath_; }
    std::filesystem::path viaDescriptor() const { return descriptorPath(folder_.get(), name_); }

  private:
    LocalTarget() = default;

    FileDescriptor folder_{-1};
    std::string name_;
    std::string treePath_;
};

}  // namespace nimbora
