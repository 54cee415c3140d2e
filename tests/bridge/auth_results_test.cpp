/*
 * Compares the GUI result for codes 0 to 7 and -1 with a fixed table, one pair at a time.
 */
#include <gtest/gtest.h>

#include "gui/bridge/AuthResults.h"

namespace nimbora {
namespace {

using NimboraConstants::authResultFromCore;
using NimboraConstants::AuthResults;

TEST(AuthResults, CoreCodesMapToTheResultsTheScreensKnow) {
    // The codes 6, 7 and -1 all give AuthUnknownError, so a number without a result of its own
    // never reads as success.
    const struct {
        int core;
        AuthResults expected;
    } cases[] = {
        {0, NimboraConstants::AuthSuccess},           {1, NimboraConstants::AuthRegistrationNotAllowed},
        {2, NimboraConstants::AuthUserAlreadyExists}, {3, NimboraConstants::AuthEmailNotFound},
        {4, NimboraConstants::AuthNetworkError},      {5, NimboraConstants::AuthFailure},
        {6, NimboraConstants::AuthUnknownError},      {7, NimboraConstants::AuthUnknownError},
        {-1, NimboraConstants::AuthUnknownError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(authResultFromCore(c.core), c.expected) << "core code " << c.core;
    }
}

}  // namespace
}  // namespace nimbora
