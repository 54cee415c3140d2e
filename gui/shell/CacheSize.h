// The size of the core's block cache: the value the user chose (the setting "cacheSize", in GiB),
// else a tenth of the free space where the cache lives, at least 1 GiB, which is then stored so
// that later starts keep it.
//
// Threads: the GUI thread (it reads and writes the settings store).
#pragma once

#include <QtGlobal>
#include <optional>

namespace nimbora {

class CoreApi;

// 1 GiB in bytes.
inline constexpr double kBytesPerGiB = 1073741824.0;

// The cache size in GiB: the stored "cacheSize" when it is valid (readStoredCacheSizeGiB); else the
// automatic size of the cache's folder (core.getCacheFreeSpace), stored under "cacheSize". When the
// free space cannot be read, 1 GiB is used for this run and nothing is stored, so that the next
// start measures again.
double cacheSizeGiB(CoreApi& core);

// The stored "cacheSize" in GiB; nullopt when it is absent, no number, not finite, below 1 GiB or
// more bytes than 64 bits hold.
std::optional<double> readStoredCacheSizeGiB();

// The size the cache gets without a choice of the user: a tenth of `freeBytes`, at least 1 GiB.
double automaticCacheSizeGiB(quint64 freeBytes);

// `gib` * kBytesPerGiB, truncated; 0 for a value that is not positive or not finite.
quint64 cacheSizeBytes(double gib);

}  // namespace nimbora
