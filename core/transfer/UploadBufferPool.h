// The owning handle through which a whole-file upload borrows one of its 4 MiB read buffers
// (BufferPool.h) and gives it back however it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/transfer/BufferPool.h"

namespace nimbora {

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
