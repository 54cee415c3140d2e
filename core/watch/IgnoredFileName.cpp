/*
 * Compares a name with a fixed list first, then looks at its extension.
 */
#include "core/watch/IgnoredFileName.h"

namespace nimbora {

bool isIgnoredFileName(std::string_view name) {
    static constexpr std::string_view kNames[] = {".DS_Store", "._.DS_Store", "._.", ".VolumeIcon.icns"};
    for (const std::string_view ignored : kNames) {
        if (name == ignored) return true;
    }
    // The name ".nimboratemp" alone has its dot at 0 and is not ignored; "a.nimboratemp" is.
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot) == ".nimboratemp";
}

}  // namespace nimbora
