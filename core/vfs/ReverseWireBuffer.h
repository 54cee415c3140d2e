// Protocol-buffer wire bytes written from the last byte to the first, so that a nested message's
// length is known when its tag and length are written, without a pass to size it first.
//
// A message is written by writing its fields in descending field order, each field's value before
// its tag, and a nested message's fields before its length and tag. Writes do not check for room:
// reserve() makes it beforehand. The bytes end up as the
// message library writes them for the same fields when every field goes out in ascending field
// order (as its generated serialisers write them).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace nimbora {

class ReverseWireBuffer {
  public:
    enum WireType : std::uint32_t { kVarint = 0, kLengthDelimited = 2 };

    // `reserve` bytes are made room for at once; the buffer grows beyond that when needed.
    explicit ReverseWireBuffer(std::size_t reserve) : buffer_(reserve, '\0'), start_(reserve) {}

    // Bytes written so far.
    std::size_t size() const { return buffer_.size() - start_; }

    // Makes room for `bytes` more bytes: every write below must be preceded by one that covers it.
    void reserve(std::size_t bytes) {
        if (bytes > start_) grow(bytes);
    }

    // Room a varint field, a string field's tag and length, or a nested message's, take at most.
    static constexpr std::size_t kMaxFieldOverhead = 16;

    void bytes(std::string_view data) {
        if (data.empty()) return;
        start_ -= data.size();
        std::memcpy(&buffer_[start_], data.data(), data.size());
    }

    // Inlined: an entry writes some twenty of them.
    [[gnu::always_inline]] void varint(std::uint64_t value) {
        if (value < 0x80) {
            buffer_[--start_] = static_cast<char>(value);
            return;
        }
        // Seven bits a byte: the length from the highest bit set.
        const auto length = static_cast<std::size_t>((std::bit_width(value) + 6) / 7);
        start_ -= length;
        char* out = &buffer_[start_];
        for (; value >= 0x80; value >>= 7) *out++ = static_cast<char>(value | 0x80);
        *out = static_cast<char>(value);
    }

    void tag(std::uint32_t field, WireType type) { varint((static_cast<std::uint64_t>(field) << 3) | type); }

    // A varint field (uint32, uint64, bool, or a non-negative enum).
    void varintField(std::uint32_t field, std::uint64_t value) {
        varint(value);
        tag(field, kVarint);
    }
    // A string or bytes field; `value.size()` bytes and kMaxFieldOverhead reserved.
    void stringField(std::uint32_t field, std::string_view value) {
        bytes(value);
        varint(value.size());
        tag(field, kLengthDelimited);
    }
    // Ends a nested message whose fields were written since size() was `sizeBefore`.
    void endMessage(std::uint32_t field, std::size_t sizeBefore) {
        varint(size() - sizeBefore);
        tag(field, kLengthDelimited);
    }

    // The bytes written, followed by `tail`; the buffer is left empty.
    std::string take(std::string_view tail) {
        const std::size_t length = size();
        reserve(tail.size());
        std::memmove(buffer_.data(), buffer_.data() + start_, length);
        std::memcpy(buffer_.data() + length, tail.data(), tail.size());
        buffer_.resize(length + tail.size());
        start_ = 0;
        std::string out = std::move(buffer_);
        buffer_.clear();
        return out;
    }

  private:
    void grow(std::size_t needed) {
        const std::size_t length = size();
        const std::size_t capacity = std::max(buffer_.size() * 2, length + needed + 64);
        std::string grown(capacity, '\0');
        std::memcpy(grown.data() + capacity - length, buffer_.data() + start_, length);
        buffer_ = std::move(grown);
        start_ = capacity - length;
    }

    std::string buffer_;  // the bytes written are buffer_[start_, size)
    std::size_t start_;
};

}  // namespace nimbora
