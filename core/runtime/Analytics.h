// The usage collector: a table of named counters, each kept as the decimal text of a signed
// 64-bit number, that the core's operations record into from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/runtime/SafeSingleton.h"

namespace nimbora {

// Hashes a key given as any text, so that the table is searched without building a std::string.
struct CounterKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

class Analytics : public SafeSingleton<Analytics> {
  public:
    using Counters = std::unordered_map<std::string, std::string, CounterKeyHash, std::equal_to<>>;

    virtual ~Analytics();

    Analytics(const Analytics&) = delete;
    Analytics& operator=(const Analytics&) = delete;

    // Adds `amount` to the key's counter (wrapping on overflow); an absent key, or a text that is
    // not a decimal 64-bit number, counts as 0. Updating a key that is present allocates nothing.
    void addToCounter(std::string_view key, std::int64_t amount);
    // Sets the key's counter to `value`.
    void setValue(std::string_view key, std::int64_t value);

    // A copy of the table.
    Counters counters() const;
    // The table, which is left empty: what a report carries.
    Counters takeCounters();

  private:
    friend class SafeSingleton<Analytics>;
    Analytics();

    // The key's text, added empty when absent (the caller holds countersMutex_). A key that is
    // present is found without building a std::string.
    std::string& textOf(std::string_view key);

    Counters counters_;  // guarded by countersMutex_
    mutable std::recursive_mutex countersMutex_;
};

// Adds 1 to the process's usage counter `key`.
void countUsage(std::string_view key);

}  // namespace nimbora
