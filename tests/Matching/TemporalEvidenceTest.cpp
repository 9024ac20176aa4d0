/*
 * Grades how well two loudness-like curves, each a list of window levels with a window length in
 * seconds, agree when slid against each other. The first test covers the grades and the reach of
 * the lags, the second the inputs that must grade as none, or stay comparable despite odd window
 * lengths.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "Matching/MatchingFixtures.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;

std::vector<double> curve(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> level(0.01, 0.5);
    std::vector<double> out(count);
    for (auto& v : out) v = level(random);
    return out;
}

AudioTemporalSignature signature(std::vector<double> windows, double windowSeconds = 0.5) {
    return {windowSeconds, std::move(windows)};
}

TEST(TemporalEvidenceTest, Grades) {
    // Of 21 levels, `first` takes 0 to 19 and `shifted` 1 to 20, so they share 19 values at a lag
    // of one window.
    const auto base = curve(21, 1);
    const std::vector<double> first(base.begin(), base.begin() + 20), shifted(base.begin() + 1, base.end());
    EXPECT_EQ(E::temporalEvidence(signature(first), signature(first)), E::AudioEvidence::strong);
    EXPECT_EQ(E::temporalEvidence(signature(first), signature(shifted)), E::AudioEvidence::strong);
    // With 4 s windows only the lags -1, 0 and +1 are tried.
    EXPECT_EQ(E::temporalEvidence(signature(first, 4.0), signature(shifted, 4.0)), E::AudioEvidence::strong);
    const std::vector<double> twoLater(base.begin() + 2, base.end());
    // These two match exactly at a lag of two windows, 8 s, which is not tried. Chance may still
    // give a lower grade, so just strong is ruled out.
    EXPECT_NE(E::temporalEvidence(signature(std::vector<double>(base.begin(), base.begin() + 19), 4.0),
                                  signature(twoLater, 4.0)),
              E::AudioEvidence::strong);

    const auto [x, y] = testing::correlatedSeries(0.72, 40, 2);
    EXPECT_EQ(E::temporalEvidence(signature(x), signature(y)), E::AudioEvidence::medium);
    const auto [u, v] = testing::correlatedSeries(0.5, 40, 3);
    EXPECT_EQ(E::temporalEvidence(signature(u), signature(v)), E::AudioEvidence::none);
}

TEST(TemporalEvidenceTest, WhatCannotBeCompared) {
    const auto c = curve(20, 4);
    EXPECT_EQ(E::temporalEvidence(std::nullopt, signature(c)), E::AudioEvidence::none);
    EXPECT_EQ(E::temporalEvidence(signature(c), std::nullopt), E::AudioEvidence::none);
    // Window lengths may differ slightly: 0.0005 s apart still compares, 0.002 s apart does not,
    // even for identical curves.
    EXPECT_EQ(E::temporalEvidence(signature(c, 0.5), signature(c, 0.5005)), E::AudioEvidence::strong);
    EXPECT_EQ(E::temporalEvidence(signature(c, 0.5), signature(c, 0.502)), E::AudioEvidence::none);
    const std::vector<double> eleven(c.begin(), c.begin() + 11);
    // Identical curves, but eleven windows are too few to grade.
    EXPECT_EQ(E::temporalEvidence(signature(eleven), signature(eleven)), E::AudioEvidence::none);
    // A constant curve has no variation to normalise by, so normalizedWindows gives nothing and no
    // correlation exists.
    EXPECT_EQ(E::temporalEvidence(signature(std::vector<double>(20, 0.3)), signature(c)), E::AudioEvidence::none);
    EXPECT_FALSE(E::normalizedWindows(std::vector<double>(20, 0.3)));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto damaged = c;
    // One NaN among twenty levels is enough to void the whole comparison.
    damaged[5] = nan;
    EXPECT_EQ(E::temporalEvidence(signature(damaged), signature(c)), E::AudioEvidence::none);
    for (double seconds : {0.0, -1.0, nan, std::numeric_limits<double>::infinity()})
        EXPECT_EQ(E::temporalEvidence(signature(c, seconds), signature(c, seconds)), E::AudioEvidence::none) << seconds;
    // Tiny windows would ask for endless lags; the curves' own length bounds them.
    EXPECT_EQ(E::temporalEvidence(signature(c, 1e-300), signature(c, 1e-300)), E::AudioEvidence::strong);
}

}  // namespace
}  // namespace tarvello
