// The replaced global allocation functions, in a file of their own so that the compiler never
// sees a call to them inlined next to the malloc and free inside.
#include "bench/runtime/AllocationCount.h"

#include <cstdlib>
#include <new>

namespace nimbora::bench {
namespace {

thread_local std::uint64_t allocations = 0;

}  // namespace

std::uint64_t threadAllocationCount() {
    return allocations;
}

}  // namespace nimbora::bench

void* operator new(std::size_t size) {
    ++nimbora::bench::allocations;
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
