/*
 * Pins the block salt to 16 hexadecimal digits and the hash salt to 26 characters of unchecked
 * content.
 */
#include "core/runtime/BuildSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

TEST(BuildSettings, SaltsHaveTheirFixedLengths) {
    EXPECT_EQ(nimbora::settings::kBlockSaltHex.size(), 16u);
    // std::isxdigit is undefined for negative characters, hence the cast.
    EXPECT_TRUE(std::all_of(nimbora::settings::kBlockSaltHex.begin(), nimbora::settings::kBlockSaltHex.end(),
                            [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }));
    EXPECT_EQ(nimbora::settings::kHashSalt.size(), 26u);
}

}  // namespace
