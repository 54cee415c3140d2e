// The usage collector: a table of named counters, each kept as the decimal text of a signed
// 64-bit number, that the core's operations record into from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/runtime/SafeSingleton.h"

namespace nimbora {

class Analytics : public SafeSingleton<Analytics> {
  public:
    using Counters = std::unordered_map<std::string, std::string>;

    virtual ~Analytics();

    Analytics(const Analytics&) = delete;
    Analytics& operator=(const Analytics&) = delete;

    // Adds `amount` to the key's counter (wrapping on overflow); an absent key, or a text that is
    // not a decimal 64-bit number, counts as 0.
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

    Counters counters_;  // guarded by countersMutex_
    mutable std::recursive_mutex countersMutex_;
};

// Adds 1 to the process's usage counter `key`.
void countUsage(std::string_view key);

}  // namespace nimbora
