#include "core/watch/IgnoredFileName.h"

#include <string_view>

namespace nimbora {

bool isIgnoredFileName(const std::filesystem::path& name) {
    static constexpr std::string_view kNames[] = {".DS_Store", "._.DS_Store", "._.", ".VolumeIcon.icns"};
    for (const std::string_view ignored : kNames) {
        if (name.native() == ignored) return true;
    }
    return name.extension().native() == ".nimboratemp";
}

}  // namespace nimbora
