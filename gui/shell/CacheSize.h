// The size of the core's block cache: the value the user chose (the setting "cacheSize", in GiB),
// else a tenth of the free space where the cache lives, at least 1 GiB, which is then stored so
// that later starts keep it.
//
// Threads: the GUI thread (it reads and writes the settings store).
#pragma once

#include <QtGlobal>

namespace nimbora {

class CoreApi;

// 1 GiB in bytes.
inline constexpr double kBytesPerGiB = 1073741824.0;

// The cache size in GiB: the stored "cacheSize" when it reads as a positive number; else the
// automatic size max(1, free GiB * 0.1) of the cache's folder (core.getCacheFreeSpace), stored
// under "cacheSize". When the free space cannot be read, 1 GiB is used for this run and nothing is
// stored, so that the next start measures again.
double cacheSizeGiB(CoreApi& core);

// `gib` * kBytesPerGiB, truncated; 0 for a value that is not positive or not finite.
quint64 cacheSizeBytes(double gib);

}  // namespace nimbora
