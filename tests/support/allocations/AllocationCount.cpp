// The replaced global allocation functions, in a file of their own so that the compiler never
// sees a call to them inlined next to the malloc and free inside.
#include "tests/support/allocations/AllocationCount.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace nimbora::test {
namespace {

thread_local std::uint64_t allocations = 0;
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

void note(std::size_t size) {
    ++allocations;
    if (!watching.load(std::memory_order_relaxed)) return;
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

}  // namespace

std::uint64_t threadAllocationCount() {
    return allocations;
}

void watchLargestAllocation() {
    largest = 0;
    watching = true;
}

std::size_t largestAllocationWatched() {
    watching = false;
    return largest.load();
}

}  // namespace nimbora::test

void* operator new(std::size_t size) {
    nimbora::test::note(size);
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    nimbora::test::note(size);
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
