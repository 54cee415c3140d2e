// The 4 MiB read buffers of whole-file uploads: a process-wide pool of spare buffers, and the
// owning handle through which an upload borrows one and gives it back however it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace nimbora {

inline constexpr std::uint32_t kReadAheadBufferSize = 0x400000;  // 4 MiB: eight 512 KiB blocks
static_assert(kReadAheadBufferSize == 8 * 524288);

// Buffers are reused across uploads and never freed while the process runs: the pool settles at
// the largest number borrowed at once. Any thread may call it.
class ReadAheadBufferPool {
  public:
    using Buffer = std::unique_ptr<unsigned char[]>;

    // The process-wide pool, created on first use.
    static ReadAheadBufferPool& instance();

    ReadAheadBufferPool() = default;
    ReadAheadBufferPool(const ReadAheadBufferPool&) = delete;
    ReadAheadBufferPool& operator=(const ReadAheadBufferPool&) = delete;

    // The most recently returned spare buffer, or a new one (uninitialised content either way).
    // An allocation failure propagates with the pool unchanged.
    Buffer acquire();
    // Keeps `buffer` as a spare, not cleared; null is ignored.
    void release(Buffer buffer);

    std::size_t spareCount() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Buffer> spare_;  // guarded by mutex_; a stack, last returned on top
};

// The inner object of a SwappableObject: a pointer to the data and its length.
template <class T>
class SwappableObject_AbstractInner {
  public:
    SwappableObject_AbstractInner() = default;
    virtual ~SwappableObject_AbstractInner() = default;
    SwappableObject_AbstractInner(const SwappableObject_AbstractInner&) = delete;
    SwappableObject_AbstractInner& operator=(const SwappableObject_AbstractInner&) = delete;

    T* data = nullptr;
    std::uint32_t length = 0;
};

// Creation policy of a read buffer handle: borrows from and returns to the process-wide pool.
struct SimpleObjectCreationInterface_ReadAheadBuffer {
    using Element = unsigned char;
    using Owned = ReadAheadBufferPool::Buffer;
    static constexpr std::uint32_t kLength = kReadAheadBufferSize;

    static Owned create() { return ReadAheadBufferPool::instance().acquire(); }
    static void destroy(Owned buffer) { ReadAheadBufferPool::instance().release(std::move(buffer)); }
};

// An owning handle of one object made by the creation policy P; empty by default. Used by one thread.
template <class P>
class SwappableObject {
  public:
    using Element = typename P::Element;

    // Holds what P creates for as long as it lives; its destruction gives it back through P.
    class Inner : public SwappableObject_AbstractInner<Element> {
      public:
        Inner() : owned_(P::create()) {
            this->data = owned_.get();
            this->length = P::kLength;
        }
        ~Inner() override { P::destroy(std::move(owned_)); }

      private:
        typename P::Owned owned_;
    };

    struct Create {};
    static constexpr Create create{};

    // An empty handle.
    SwappableObject() = default;
    // A handle holding a newly created object.
    explicit SwappableObject(Create) : inner_(std::make_unique<Inner>()) {}

    SwappableObject(SwappableObject&&) noexcept = default;
    SwappableObject& operator=(SwappableObject&&) noexcept = default;
    SwappableObject(const SwappableObject&) = delete;
    SwappableObject& operator=(const SwappableObject&) = delete;

    void swap(SwappableObject& other) noexcept { inner_.swap(other.inner_); }

    // Null for an empty handle.
    Element* data() const { return inner_ ? inner_->data : nullptr; }
    std::uint32_t length() const { return inner_ ? inner_->length : 0; }

  private:
    std::unique_ptr<SwappableObject_AbstractInner<Element>> inner_;  // null when empty
};

using ReadAheadBuffer = SwappableObject<SimpleObjectCreationInterface_ReadAheadBuffer>;

}  // namespace nimbora
