// One item a folder's search found: its local path (UTF-8) and whether the tree holds a folder
// there. The tree knows the kind whether or not the folder is presented at that path now.
#pragma once

#include <string>

namespace nimbora {

struct SearchMatch {
    std::string path;
    bool folder = false;

    friend bool operator==(const SearchMatch&, const SearchMatch&) = default;
};

}  // namespace nimbora
