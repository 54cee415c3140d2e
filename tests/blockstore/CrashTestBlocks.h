// The blocks that block_store_crash_helper puts and cache_crash_test checks: each block's data
// follows from its identifier alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"

namespace nimbora::test {

inline std::string crashTestBlockId(int number) {
    return hexEncode(sha256Digest(std::string_view("crash block " + std::to_string(number))));
}

// The identifier's text repeated 1 to 8192 times (up to 512 KiB), by its first four hex digits.
inline std::string crashTestBlockData(const std::string& id) {
    const std::size_t repeats = std::stoul(id.substr(0, 4), nullptr, 16) % 8192 + 1;
    std::string data;
    data.reserve(repeats * id.size());
    for (std::size_t i = 0; i < repeats; ++i) data += id;
    return data;
}

}  // namespace nimbora::test
