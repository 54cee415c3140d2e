// Counts the allocations of each thread: this program replaces the global operator new.
#pragma once

#include <cstdint>

namespace nimbora::bench {

// Calls of operator new on the calling thread so far.
std::uint64_t threadAllocationCount();

}  // namespace nimbora::bench
