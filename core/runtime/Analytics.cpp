/*
 * Counts by parsing each stored text, adding to it and writing the result back. Both writing
 * methods lock the mutex, reach the entry through textOf and rewrite it in place, while the
 * readers hand out a copy or the moved-out table, so no reference into the map outlives the lock.
 */
#include "core/runtime/Analytics.h"

#include <array>
#include <charconv>
#include <utility>

namespace nimbora {
namespace {

// Stores the decimal text of `value` in `text` with the classic "C" rules: digits and a leading
// "-". Reuses the text's buffer, which always has room once it has held a 20-digit value.
void storeDecimal(std::string& text, std::int64_t value) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
    // out of room and its error needs no check.
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    text.assign(digits.data(), written.ptr);
}

std::int64_t parseOrZero(const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // The whole text must be one number: "12x" stops before the end and gives 0, as does a new
    // key's empty text.
    return error == std::errc() && stop == end ? value : 0;
}

}  // namespace

Analytics::Analytics() = default;
Analytics::~Analytics() = default;

void Analytics::addToCounter(std::string_view key, std::int64_t amount) {
    std::lock_guard guard(countersMutex_);
    std::string& text = textOf(key);
    // Added as unsigned because signed overflow is undefined.
    const std::uint64_t sum =
        static_cast<std::uint64_t>(parseOrZero(text)) + static_cast<std::uint64_t>(amount);
    storeDecimal(text, static_cast<std::int64_t>(sum));
}

void Analytics::setValue(std::string_view key, std::int64_t value) {
    std::lock_guard guard(countersMutex_);
    storeDecimal(textOf(key), value);
}

std::string& Analytics::textOf(std::string_view key) {
    const auto found = counters_.find(key);
    if (found != counters_.end()) return found->second;
    return counters_.emplace(std::string(key), std::string()).first->second;
}

Analytics::Counters Analytics::counters() const {
    std::lock_guard guard(countersMutex_);
    return counters_;
}

Analytics::Counters Analytics::takeCounters() {
    std::lock_guard guard(countersMutex_);
    return std::exchange(counters_, Counters{});
}

void countUsage(std::string_view key) {
    SafeSingleton<Analytics>::instance()->addToCounter(key, 1);
}

}  // namespace nimbora
