#include <gtest/gtest.h>

#include "Game/TrackFixtures.h"
#include "Tarvello/Game/VortaneRacingLine.h"

namespace tarvello::testing {
namespace {

using State = VortaneRacingLine::State;

TEST(VortaneRacingLineTest, EmptyAndStraightLines) {
    const auto empty = VortaneRacingLine::build(straightTunnel(16, 10, 6, 5), 1);
    EXPECT_TRUE(empty.points.empty());
    EXPECT_EQ(empty.layoutName, "STRAIGHT");
    EXPECT_EQ(empty.idealLapTime, 0);
    EXPECT_EQ(empty.speed(5), 94.30555555555556);
    EXPECT_FALSE(empty.point(0));
    EXPECT_EQ(empty.distance(1, 4), 0);
    EXPECT_EQ(empty.state(3, 1, 80), State::accelerate);

    const auto straight = VortaneRacingLine::build(straightTunnel(40, 10, 6, 5), 1);
    ASSERT_EQ(straight.points.size(), 39u);
    for (const auto& p : straight.points) {
        EXPECT_EQ(p.curvature, 0);
        EXPECT_EQ(p.cornerSpeed, 94.30555555555556);
        EXPECT_EQ(p.state, State::accelerate);
    }
    EXPECT_EQ(straight.point(-1)->position, straight.points.back().position);
}

TEST(VortaneRacingLineTest, LimitsDistancesAndStates) {
    auto nodes = levelCircle(12, 150, 2.5, 5);
    const auto narrow = VortaneTrack::assemble(nodes, VortaneTrack::makeRings(nodes, 3), "NARROW", 0, 3);
    for (const auto& p : VortaneRacingLine::build(narrow, 1).points) EXPECT_EQ(p.lateral, 0);

    nodes = levelCircle(12, 50, 9, 6);
    const auto round = VortaneTrack::assemble(nodes, VortaneTrack::makeRings(nodes, 3), "ROUND", 0, 3);
    const auto line = VortaneRacingLine::build(round, 1);
    ASSERT_EQ(line.points.size(), 36u);
    double inside = 0;
    for (const auto& p : line.points) {
        EXPECT_GT(p.curvature, 0);
        EXPECT_LT(p.cornerSpeed, 94.30555555555556);
        EXPECT_LE(p.speed, p.cornerSpeed);
        inside += p.lateral;
    }
    EXPECT_LT(std::fabs(inside / 36), 9 - 2.56 + 1e-9);
    EXPECT_NEAR(line.distance(10, 2), line.length - (line.arcLength[10] - line.arcLength[2]), 1e-9);
    EXPECT_NEAR(line.distance(2, 10), line.arcLength[10] - line.arcLength[2], 1e-9);

    VortaneRacingLine manual;
    manual.points.resize(100);
    for (int i = 0; i < 100; ++i) manual.arcLength.push_back(i * 10.0);
    manual.length = 1000;
    EXPECT_EQ(manual.distance(10, 2), 1000 - 80);
    manual.points[50].cornerSpeed = 50;
    EXPECT_EQ(manual.state(50, 0, 47.5), State::limit);
    EXPECT_EQ(manual.state(50, 49, 80), State::brake);
    EXPECT_EQ(manual.state(50, 0, 10), State::accelerate);
    // At the target the allowed speed is the corner speed itself.
    EXPECT_EQ(manual.state(50, 50, 50), State::limit);
    EXPECT_EQ(manual.state(50, 50, 50.01), State::brake);
}

TEST(VortaneRacingLineTest, CurrentFollowsTheTrackAndItsCalibration) {
    const auto nodes = levelCircle(16, 50, 9, 6);
    ASSERT_TRUE(VortaneTrack::install(nodes, "Monza", 3, false));
    const auto first = VortaneRacingLine::current();
    const auto snapshot = VortaneTrack::current();
    const auto expected = VortaneRacingLine::build(*snapshot, 0.82);
    ASSERT_EQ(first.points.size(), expected.points.size());
    for (std::size_t i = 0; i < first.points.size(); ++i) EXPECT_EQ(first.points[i].speed, expected.points[i].speed);
    EXPECT_EQ(VortaneRacingLine::current().idealLapTime, first.idealLapTime);

    ASSERT_TRUE(VortaneTrack::install(nodes, "Elsewhere", 3, false));
    const auto second = VortaneRacingLine::current();
    EXPECT_EQ(second.layoutName, "Elsewhere");
    EXPECT_LT(second.idealLapTime, first.idealLapTime);  // calibration 1.0 grips more than 0.82
}

}  // namespace
}  // namespace tarvello::testing
