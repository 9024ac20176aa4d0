#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "Platform/Coding/PlanDecodingError.h"
#include "Tarvello/AAF/Timeline/AAFAutomationEnvelope.h"

namespace tarvello {
namespace {

using Interpolation = AAFAutomationInterpolation;

AAFAutomationEnvelope envelopeOf(Interpolation interpolation, std::vector<std::pair<AAFRational, double>> points) {
    AAFAutomationEnvelope envelope{interpolation, {}};
    for (const auto& [offset, value] : points) envelope.points.push_back({offset, value});
    return envelope;
}

TEST(AAFAutomation, ValueFollowsTheInterpolationBetweenPointsAndHoldsTheEdges) {
    const auto half = AAFRational(1, 2);
    const struct {
        AAFAutomationEnvelope envelope;
        double position, expected;
    } cases[] = {
        {envelopeOf(Interpolation::linear(), {}), 0.3, 1},
        {envelopeOf(Interpolation::linear(), {{half, 0.2}}), 0.9, 0.2},
        {envelopeOf(Interpolation::linear(), {{AAFRational(0), 0}, {AAFRational(1), 1}}), 0.25, 0.25},
        {envelopeOf(Interpolation::linear(), {{AAFRational(1, 4), 0.4}, {AAFRational(1), 1}}), 0.1, 0.4},
        {envelopeOf(Interpolation::linear(), {{AAFRational(0), 0.4}, {AAFRational(3, 4), 1}}), 0.9, 1},
        {envelopeOf(Interpolation::constant(), {{AAFRational(0), 0.2}, {AAFRational(1), 1}}), 0.75, 0.2},
        {envelopeOf(Interpolation::power(), {{AAFRational(0), 0}, {AAFRational(1), 1}}), 0.25, 0.5},
        {envelopeOf(Interpolation::power(), {{AAFRational(0), 0}, {AAFRational(1), 0}}), 0.5, 0},
        {envelopeOf(Interpolation::logarithmic(), {{AAFRational(0), 0.1}, {AAFRational(1), 1}}), 0.5, std::sqrt(0.1)},
        {envelopeOf(Interpolation::logarithmic(), {{AAFRational(0), 0}, {AAFRational(1), 1}}), 0.5, 0.5},
        {envelopeOf(Interpolation::unsupported("bezier"), {{AAFRational(0), 0}, {AAFRational(1), 1}}), 0.5, 0.5},
        // At a step the first point at the position answers.
        {envelopeOf(Interpolation::linear(), {{AAFRational(0), 0}, {half, 0.2}, {half, 0.8}, {AAFRational(1), 1}}), 0.5,
         0.2},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_NEAR(cases[i].envelope.value(cases[i].position), cases[i].expected, 1e-12) << "case " << i;
    EXPECT_TRUE(std::isfinite(cases[2].envelope.value(std::nan(""))));
}

TEST(AAFAutomation, RestrictionToTheOwnerKeepsTheValuesAtItsEdges) {
    const auto linear = Interpolation::linear();
    const auto restricted = envelopeOf(linear, {{AAFRational(-1, 2), 0}, {AAFRational(1, 2), 1}}).restrictedToOwnerRange();
    EXPECT_EQ(restricted, envelopeOf(linear, {{AAFRational(0), 0.5}, {AAFRational(1, 2), 1}, {AAFRational(1), 1}}));

    const auto inside = envelopeOf(linear, {{AAFRational(1, 4), 0.3}, {AAFRational(3, 4), 0.6}});
    EXPECT_EQ(inside.restrictedToOwnerRange(), inside);

    const auto outside = envelopeOf(Interpolation::power(), {{AAFRational(-1), 0.5}, {AAFRational(2), 0.5}});
    EXPECT_EQ(outside.restrictedToOwnerRange(),
              envelopeOf(Interpolation::power(), {{AAFRational(0), 0.5}, {AAFRational(1), 0.5}}));
    EXPECT_TRUE(outside.hasPointsOutsideOwnerRange());
    EXPECT_FALSE(inside.hasPointsOutsideOwnerRange());
}

TEST(AAFAutomation, SortingIsStableAndEqualNeighboursAreInOrder) {
    const auto linear = Interpolation::linear();
    const auto unordered = envelopeOf(linear, {{AAFRational(1, 2), 1}, {AAFRational(1, 5), 2}, {AAFRational(1, 5), 3}});
    EXPECT_TRUE(unordered.hasUnorderedPoints());
    EXPECT_EQ(unordered.sortedByTime(),
              envelopeOf(linear, {{AAFRational(1, 5), 2}, {AAFRational(1, 5), 3}, {AAFRational(1, 2), 1}}));
    const auto equal = envelopeOf(linear, {{AAFRational(0), 1}, {AAFRational(1, 2), 2}, {AAFRational(1, 2), 3}});
    EXPECT_FALSE(equal.hasUnorderedPoints());
    EXPECT_EQ(equal.sortedByTime(), equal);
}

TEST(AAFAutomation, InterpolationIsOneObjectWithExactlyOneCaseKey) {
    const struct {
        const char* json;
        std::optional<Interpolation> expected;
    } cases[] = {
        {R"({"constant": {}})", Interpolation::constant()},
        {R"({"logarithmic": {}, "note": 1})", Interpolation::logarithmic()},
        {R"({"unsupported": {"identifier": "x"}})", Interpolation::unsupported("x")},
        {R"({})", std::nullopt},
        {R"({"cubic": {}})", std::nullopt},
        {R"({"linear": {}, "power": {}})", std::nullopt},
        {R"({"unsupported": {}})", std::nullopt},
        {R"("linear")", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto coded = nlohmann::json::parse(c.json);
        if (c.expected) {
            EXPECT_EQ(decodeAAFAutomationInterpolation(coded, ""), *c.expected) << c.json;
            EXPECT_EQ(decodeAAFAutomationInterpolation(nlohmann::json(*c.expected), ""), *c.expected) << c.json;
            continue;
        }
        EXPECT_THROW(decodeAAFAutomationInterpolation(coded, ""), PlanDecodingError) << c.json;
    }
    try {
        decodeAAFAutomationInterpolation(nlohmann::json::parse(R"({"linear": {}, "power": {}})"), "curve");
    } catch (const PlanDecodingError& error) {
        EXPECT_EQ(error.kind(), PlanDecodingError::Kind::typeMismatch);
        EXPECT_EQ(error.debugDescription(), "Invalid number of keys found, expected one.");
    }
    EXPECT_NE(Interpolation::unsupported("x"), Interpolation::unsupported("y"));
    EXPECT_NE(std::hash<Interpolation>{}(Interpolation::unsupported("x")), std::hash<Interpolation>{}(Interpolation::linear()));
}

TEST(AAFAutomation, FadeNeedsItsPointsAndMayLeaveTheReversalOut) {
    const auto withoutReversal = nlohmann::json::parse(
        R"({"direction": "fadeOut", "duration": {"numerator": 1, "denominator": 2}, "curve": {"linear": {}}, "points": []})");
    const AAFFade fade = decodeAAFFade(withoutReversal, "");
    EXPECT_EQ(fade.direction, AAFFade::Direction::fadeOut);
    EXPECT_FALSE(fade.reversesPointTime.has_value());
    EXPECT_FALSE(nlohmann::json(fade).contains("reversesPointTime"));

    auto withoutPoints = withoutReversal;
    withoutPoints.erase("points");
    EXPECT_THROW(decodeAAFFade(withoutPoints, ""), PlanDecodingError);
    auto wrongDirection = withoutReversal;
    wrongDirection["direction"] = "FadeOut";
    EXPECT_THROW(decodeAAFFade(wrongDirection, ""), PlanDecodingError);
}

}  // namespace
}  // namespace tarvello
