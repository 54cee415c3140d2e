// A file version of four unsigned 16-bit parts (major, minor, build, revision) and its text form
// "major.minor.build.revision". The driver tool reports libfuse's X.Y.Z as X.Y.Z.0.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbora::ostrel {

struct CVersionInfo {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t build = 0;
    std::uint16_t revision = 0;

    // "%d.%d.%d.%d", major first.
    std::string text() const;

    // Part by part in order of significance; the first difference decides.
    friend auto operator<=>(const CVersionInfo&, const CVersionInfo&) = default;
};

// "X.Y.Z" (decimal parts of at most 65535, nothing else) as X.Y.Z.0; nullopt for any other text.
std::optional<CVersionInfo> versionFromTriple(std::string_view text);

}  // namespace nimbora::ostrel
