/*
 * Checks how read-ahead buffers are borrowed, returned and reused, first on a pool of its own and
 * then through ReadAheadBuffer handles on the process's shared pool. A handle borrows at creation
 * and returns its buffer when it is destroyed. The shared pool keeps spares from one test to the
 * next, so those tests read spareCount() first and expect values relative to it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/transfer/UploadBufferPool.h"

namespace nimbora {
namespace {

TEST(ReadAheadBufferPoolTest, HandsOutTheLastReturnedBufferFirst) {
    ReadAheadBufferPool pool;
    ReadAheadBufferPool::Buffer a = pool.acquire();
    ReadAheadBufferPool::Buffer b = pool.acquire();
    ASSERT_NE(a.get(), b.get());
    unsigned char* const first = a.get();
    unsigned char* const second = b.get();
    pool.release(std::move(a));
    pool.release(std::move(b));
    pool.release(nullptr);  // ignored
    EXPECT_EQ(pool.spareCount(), 2u);
    // The temporary buffer does not return to the pool by itself: if it did, the next line would
    // get `second` again instead of `first`.
    EXPECT_EQ(pool.acquire().get(), second);
    EXPECT_EQ(pool.acquire().get(), first);
}

TEST(ReadAheadBufferPoolTest, SettlesAtTheMostBuffersBorrowedAtOnce) {
    ReadAheadBufferPool& pool = ReadAheadBufferPool::instance();
    const std::size_t before = pool.spareCount();
    std::vector<unsigned char*> held;
    {
        std::vector<ReadAheadBuffer> handles;
        // Three more than the spares, so the pool runs empty and has to make three new buffers.
        // With 2 spares at the start, 5 handles are held and 5 spares remain afterwards.
        for (std::size_t i = 0; i < before + 3; ++i) {
            handles.emplace_back(ReadAheadBuffer::create);
            EXPECT_EQ(handles.back().length(), kReadAheadBufferSize);
            held.push_back(handles.back().data());
        }
        EXPECT_EQ(pool.spareCount(), 0u);
    }
    EXPECT_EQ(pool.spareCount(), before + 3);
    // Another round of as many handles reuses exactly those buffers.
    std::vector<ReadAheadBuffer> again;
    // The handles of the first round are gone, so their buffers may be handed out again; a pointer
    // not in `held` would mean a needless allocation.
    for (std::size_t i = 0; i < before + 3; ++i) {
        again.emplace_back(ReadAheadBuffer::create);
        EXPECT_NE(std::find(held.begin(), held.end(), again.back().data()), held.end());
    }
    EXPECT_EQ(pool.spareCount(), 0u);
}

TEST(ReadAheadBufferPoolTest, AHandleLeftByAnExceptionReturnsItsBuffer) {
    ReadAheadBufferPool& pool = ReadAheadBufferPool::instance();
    const std::size_t before = pool.spareCount();
    unsigned char* borrowed = nullptr;
    EXPECT_THROW(
        {
            ReadAheadBuffer handle(ReadAheadBuffer::create);
            borrowed = handle.data();
            throw std::runtime_error("upload failed");
        },
        std::runtime_error);
    // With no spare at the start the handle made a new buffer, which leaves 1; with 4 it took one
    // and gave it back, which leaves 4.
    EXPECT_EQ(pool.spareCount(), std::max<std::size_t>(before, 1));
    ReadAheadBuffer next(ReadAheadBuffer::create);
    // The buffer returned last is handed out first, so getting it again proves that unwinding
    // returned it.
    EXPECT_EQ(next.data(), borrowed);
}

TEST(ReadAheadBufferPoolTest, SwapTakesTheNewBufferAndReturnsTheOld) {
    ReadAheadBufferPool& pool = ReadAheadBufferPool::instance();
    // An empty handle swapped with a new one: the temporary then holds nothing to return.
    ReadAheadBuffer handle;
    EXPECT_EQ(handle.data(), nullptr);
    const std::size_t spareAtStart = pool.spareCount();
    {
        ReadAheadBuffer fresh(ReadAheadBuffer::create);
        handle.swap(fresh);
    }
    ASSERT_NE(handle.data(), nullptr);
    // `fresh` took one spare if there was one, and `handle` keeps it: 3 spares become 2, and 0
    // stay 0.
    EXPECT_EQ(pool.spareCount(), spareAtStart == 0 ? 0 : spareAtStart - 1);

    // A handle holding a buffer swapped with a new one: the old buffer goes back to the pool.
    unsigned char* const old = handle.data();
    const std::size_t spareBefore = pool.spareCount();
    {
        ReadAheadBuffer fresh(ReadAheadBuffer::create);
        // After the swap `fresh` owns the old buffer, and its destructor returns that at the
        // closing brace.
        handle.swap(fresh);
    }
    EXPECT_NE(handle.data(), old);
    // Taking one and returning one balances out, 3 to 2 to 3. From 0 the new buffer is allocated
    // and the old one becomes the first spare.
    EXPECT_EQ(pool.spareCount(), spareBefore == 0 ? 1 : spareBefore);
    ReadAheadBuffer next(ReadAheadBuffer::create);
    EXPECT_EQ(next.data(), old);
}

}  // namespace
}  // namespace nimbora
