// The texts of the about box: the version line, and the block of system information a user copies
// into a support request (versions, the block cache's size, the operating system).
//
// Threads: the GUI thread (the cache line reads the settings store).
#pragma once

#include <QString>

namespace nimbora {

class CoreApi;

// "NimboraUI:" and the program's version, a line end, and the core's version.
QString aboutVersionText(CoreApi& core);

// "Cache Size: <GiB> GB." for a stored "cacheSize" (six significant digits, as short as they
// go: "10", "2.5"); "Cache Size not specified yet." when it is absent or no usable size (not
// finite, below 1 GiB, or more bytes than 64 bits hold).
QString cacheSizeLine();

// The operating system as Qt reports it: "<product>; kernel <type> <version>; CPU <architecture>".
QString systemLine();

// The block: the version text, the cache line, a rule, an empty line and the system line.
QString systemInformation(CoreApi& core);

}  // namespace nimbora
