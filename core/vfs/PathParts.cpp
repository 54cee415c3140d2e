#include "core/vfs/PathParts.h"

#include <algorithm>

namespace nimbora {

PathParts::PathParts(std::string_view path) {
    const std::size_t cut = path.find_last_of("/\\");
    if (cut == std::string_view::npos) {
        dir_ = "/";
        name_ = path;
        return;
    }
    name_ = path.substr(cut + 1);
    dir_ = path.substr(0, cut);
    while (dir_.size() > 1 && (dir_.back() == '/' || dir_.back() == '\\')) dir_.remove_suffix(1);
    if (dir_.empty() || dir_ == "\\") {
        dir_ = "/";
    } else if (dir_.find('\\') != std::string_view::npos) {
        ownedDir_ = dir_;
        std::replace(ownedDir_.begin(), ownedDir_.end(), '\\', '/');
    }
}

}  // namespace nimbora
