/*
 * Builds a conflict name from the item's own name and change time alone, without looking at which
 * names are taken.
 */
#include "core/vfs/ConflictName.h"

#include <array>
#include <ctime>

namespace nimbora {

std::string conflictName(const std::string& name, bool directory, std::uint64_t nimboraTime, int number) {
    std::string stem = name;
    std::string extension;
    if (!directory) {
        const std::size_t dot = stem.rfind('.');
        // A leading dot starts no extension: "a.tar.gz" splits into "a.tar" and ".gz", while
        // ".profile" stays whole and gets the suffix at its end.
        if (dot != std::string::npos && dot > 0) {
            extension = stem.substr(dot);
            stem.resize(dot);
        }
    }
    const auto seconds = static_cast<std::time_t>(nimboraTime / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H%M", &utc);
    std::string result = stem + " (conflict " + stamp.data();
    if (number > 1) result += " " + std::to_string(number);
    return result + ")" + extension;
}

}  // namespace nimbora
