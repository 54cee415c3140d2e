// Watches the program's allocations: a program that links this part has its global operator new
// replaced (the plain and the nothrow forms; the others and every delete reach malloc and free).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbora::test {

// Calls of operator new on the calling thread so far.
std::uint64_t threadAllocationCount();

// From now on notes the largest single allocation of any thread.
void watchLargestAllocation();
// Stops noting and returns the largest allocation since watchLargestAllocation.
std::size_t largestAllocationWatched();

}  // namespace nimbora::test
