// The name an item takes when another item was made under its name on another computer.
#pragma once

#include <cstdint>
#include <string>

namespace nimbora {

// "<stem> (conflict YYYY-MM-DD HHMM[ n])<extension>" for the item `name` changed at `nimboraTime`
// (milliseconds, shown in UTC so that every computer that settles the same clash gives the same
// name); `number` above 1 tells apart names already taken. A folder's name keeps its dots.
std::string conflictName(const std::string& name, bool directory, std::uint64_t nimboraTime, int number);

}  // namespace nimbora
