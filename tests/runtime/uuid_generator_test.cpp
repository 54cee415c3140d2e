/*
 * Checks the text form of generated ids: 32 lower-case hex digits and 4 hyphens make 36
 * characters, with the version digit at index 14 and the variant digit at index 19. The size is
 * asserted first because fixed positions are then indexed.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/runtime/UuidGenerator.h"

namespace nimbora {
namespace {

TEST(UuidGeneratorTest, GivesDistinctVersion4Uuids) {
    const std::string a = generateUuidString();
    const std::string b = generateUuidString();
    EXPECT_NE(a, b);
    for (const std::string& uuid : {a, b}) {
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (std::size_t i = 0; i < uuid.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                EXPECT_EQ(uuid[i], '-') << uuid;
            } else {
                EXPECT_NE(std::string("0123456789abcdef").find(uuid[i]), std::string::npos) << uuid;
            }
        }
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    }
}

}  // namespace
}  // namespace nimbora
