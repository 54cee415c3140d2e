/*
 * Scores a block by adding its age against the mean, the share of its life in use and its hit rate
 * against the mean, all from whole-second differences.
 */
#include "core/blockstore/ExpirationRecord.h"

#include <cmath>

namespace nimbora {
namespace {

// Whole seconds from `from` to `to`, taken as a 32-bit signed number.
std::int32_t wholeSeconds(LocalTime from, LocalTime to) {
    return static_cast<std::int32_t>((to - from).count());
}

// a / b, or `whenZero` when b is 0.
float ratio(float a, float b, float whenZero) {
    return b == 0.0f ? whenZero : a / b;
}

}  // namespace

float ExpirationRecord::accessRate(LocalTime now) const {
    const std::int32_t age = wholeSeconds(firstAccess, now);
    if (age == 0) return 0.0f;
    return static_cast<float>(static_cast<double>(hits) / static_cast<float>(age));
}

float ExpirationRecord::computeScore(const ExpirationStats& stats, LocalTime now) {
    const float age = static_cast<float>(wholeSeconds(firstAccess, now));
    const float span = static_cast<float>(wholeSeconds(firstAccess, lastAccess));
    const float youth = ratio(stats.meanAge - age, stats.maxAge, 0.0f);
    // Zero or negative ages, the latter after the clock was set back, take the fixed value instead
    // of a division.
    const float usedFraction = age <= 0.0f ? 1.0f : span / age;
    const float popularity = ratio(accessRate(now) - stats.meanRate, stats.maxRate, 0.0f);
    // With mean age 100, maximum age 200, mean rate 0.1 and maximum rate 0.5, a block aged 50 with
    // span 40 and 10 hits gets 0.25 + 0.8 + 0.2 = 1.25.
    const float sum = youth + usedFraction + popularity;
    score = std::isfinite(sum) ? sum : 0.0f;
    return score;
}

}  // namespace nimbora
