// The name pattern of a directory listing: "*" stands for any run of characters (none included),
// "?" for exactly one; every other character matches itself, without regard to case.
#pragma once

#include <string_view>

namespace nimbora {

// True when `name` matches the whole of `mask`. Case is compared by simple case folding, one code
// point against one.
bool matchesNameMask(std::wstring_view name, std::wstring_view mask);

}  // namespace nimbora
