// The range of an entry's times, and the reading of the times another computer sent.
//
// Manifests, patches and the mirror's sync records carry a time in seconds as an unsigned 32-bit
// number, and an entry's nimboraTime of 0 stands for "not sent": the reader then orders the entry
// by its mtime. So an entry keeps its times in that unsigned range, and every reader reads back
// what was sent: a file time before 1970, or one that cannot be read, is kept as 0 (1970-01-01),
// and one after 2106-02-07 06:28:15 as that second. A local file's time is brought into the range
// before it is compared with an entry's.
#pragma once

#include <cstdint>

namespace nimbora {

// The last second a 32-bit time holds.
inline constexpr std::int64_t kLastEntrySecond = 0xFFFFFFFF;

// `seconds` since 1970 (a local file's time, a time set on the drive) within the range above.
constexpr std::int64_t entrySeconds(std::int64_t seconds) {
    return seconds < 0 ? 0 : seconds > kLastEntrySecond ? kLastEntrySecond : seconds;
}

// The change time in milliseconds of a file last written at `seconds`: entrySeconds(seconds)
// × 1000 plus `offsetMillis` (the server-clock offset, or 0); 0 when that is not above 0.
std::uint64_t fileChangeTime(std::int64_t seconds, std::int64_t offsetMillis);

// A 32-bit time of an entry received in a manifest or a patch whose nimboraTime is
// `nimboraTime`. A nimboraTime of 0 comes only with a file time not above 0 or from a writer that
// never sent one; with it, a time whose top bit is set is a time before 1970 that an older
// computer sent as its low 32 bits (a later time always comes with a nimboraTime of its own), and
// it reads as 0, as this computer keeps such a time. Any other time is widened.
std::int64_t receivedSeconds(std::uint32_t seconds, std::uint64_t nimboraTime);

// The nimboraTime of an entry read from a manifest: the one sent; when that is 0, the mtime as
// receivedSeconds reads it × 1000.
std::uint64_t receivedChangeTime(std::uint32_t mtime, std::uint64_t nimboraTime);

}  // namespace nimbora
