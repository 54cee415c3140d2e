#include <gtest/gtest.h>

#include "gui/updater/VersionControl.h"

namespace nimbora {
namespace {

TEST(VersionControl, Placeholder) {
    EXPECT_EQ(VersionControl::compareTokens("1.10", "1.9"), 1);
}

}  // namespace
}  // namespace nimbora
