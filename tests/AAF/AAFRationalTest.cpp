/*
 * Pins the exact terms that AAFRational stores and prints, so a change in normalisation, overflow
 * handling or JSON reading shows up as a changed numerator or denominator. Tables of inputs go
 * through the constructor, the approximation and the JSON decoder, while the arithmetic, rounding
 * and ordering tests spell out single calls. Many values sit at the int64 limits, where exact
 * arithmetic gives way to doubles and saturation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Coding/PlanDecodingError.h"
#include "Tarvello/AAF/Timeline/AAFRational.h"

namespace tarvello {
namespace {

constexpr std::int64_t rationalMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t rationalMax = std::numeric_limits<std::int64_t>::max();

struct Fraction {
    std::int64_t numerator, denominator;
};

// Compares the stored terms one by one instead of using operator==, so an unreduced 2/4 would not
// pass for 1/2.
void expectFraction(const AAFRational& value, Fraction expected) {
    EXPECT_EQ(value.numerator(), expected.numerator) << value.description();
    EXPECT_EQ(value.denominator(), expected.denominator) << value.description();
}

TEST(AAFRational, NormalisationPutsTheSignUpFrontReducesAndSaturatesWhereAFlipCannotBeHeld) {
    // MIN / -2 must become MAX / 2: negating MIN saturates at MAX first, and MAX is odd, so no
    // factor 2 cancels. Reducing before the flip would give 2^62 / 1 instead. With a positive
    // denominator no flip is needed, so MIN / 2 reduces exactly.
    const struct {
        Fraction in, out;
    } cases[] = {
        {{0, -7}, {0, 1}},
        {{6, -4}, {-3, 2}},
        {{2, 4}, {1, 2}},
        {{rationalMin, rationalMin}, {1, 1}},
        {{rationalMin, -2}, {rationalMax, 2}},
        {{3, rationalMin}, {-3, rationalMax}},
        {{rationalMin, 2}, {rationalMin / 2, 1}},
        {{rationalMax, rationalMax}, {1, 1}},
    };
    for (const auto& c : cases) expectFraction(AAFRational(c.in.numerator, c.in.denominator), c.out);
    EXPECT_THROW(AAFRational(1, 0), std::invalid_argument);
}

TEST(AAFRational, ArithmeticIsExactUntilItOverflowsThenApproximatesTheDoubleResult) {
    const AAFRational max(rationalMax);
    expectFraction(AAFRational(1, 3) + AAFRational(1, 6), {1, 2});
    expectFraction(AAFRational(1, 3) - AAFRational(1, 2), {-1, 6});
    // Multiplied straight across, both products would be 2 * MAX and exceed 64 bits; the result
    // must still come out as 1/1.
    expectFraction(AAFRational(rationalMax, 2) * AAFRational(2, rationalMax), {1, 1});
    expectFraction(AAFRational(3, 4) / AAFRational(-3, 8), {-2, 1});
    // MAX + 1 is 2^63 as a double, which saturates at MAX.
    expectFraction(max + AAFRational::one, {rationalMax, 1});
    expectFraction(AAFRational(rationalMin) - AAFRational::one, {rationalMin, 1});
    // Overflowing denominators: the six-decimal approximation of the double sum.
    expectFraction(AAFRational(1518500254, 3037000507) + AAFRational(3037000492, 3037000493), {3, 2});
    expectFraction(max * AAFRational(3), {rationalMax, 1});
    // Division by zero must throw and not fall through to the double path, where an infinity would
    // saturate at MAX.
    EXPECT_THROW(AAFRational::one / AAFRational::zero, std::invalid_argument);
}

TEST(AAFRational, ApproximationKeepsAtMostSixDecimalsAndSaturates) {
    // The double is rounded at a power-of-ten scale and then reduced: 0.1 is 100000/1000000, hence
    // 1/10, while 1/3 stays 333333/1000000. NaN has no nearest fraction and maps to zero.
    const struct {
        double in;
        Fraction out;
    } cases[] = {
        {0.1, {1, 10}},
        {1.0 / 3.0, {333333, 1000000}},
        {-2.5, {-5, 2}},
        {std::nan(""), {0, 1}},
        {-INFINITY, {rationalMin, 1}},
        {INFINITY, {rationalMax, 1}},
        {1e15, {1000000000000000, 1}},  // scale 1000: the larger scales reach 2^63
        {9.3e18, {rationalMax, 1}},
        {-9.2e18, {-9200000000000000000, 1}},
    };
    for (const auto& c : cases) expectFraction(AAFRational::approximation(c.in), c.out);
}

TEST(AAFRational, RoundingGoesHalfAwayFromZeroAndSaturates) {
    EXPECT_EQ(AAFRational(5, 2).roundedInt64(), 3);
    EXPECT_EQ(AAFRational(-5, 2).roundedInt64(), -3);
    EXPECT_EQ(AAFRational(7, 3).roundedInt64(), 2);
    EXPECT_EQ(AAFRational(rationalMax).roundedInt64(), rationalMax);
    EXPECT_EQ(AAFRational(rationalMin).roundedInt64(), rationalMin);
}

TEST(AAFRational, OrderingFallsBackToDoublesWhereCrossProductsOverflow) {
    // The right side reduces to 166667/500000, and the cross products 500000 and 500001 decide.
    EXPECT_LT(AAFRational(1, 3), AAFRational(333334, 1000000));
    EXPECT_GT(AAFRational(1, 3), AAFRational(333, 1000));
    EXPECT_LE(AAFRational(2, 4), AAFRational(1, 2));
    EXPECT_GE(AAFRational(-1, 2), AAFRational(-2, 3));
    // (MAX - 1)/3 reduces to a whole number, so its cross products with MAX/3 fit.
    EXPECT_LT(AAFRational(rationalMax - 1, 3), AAFRational(rationalMax, 3));
    // These cross products overflow and both quotients round to one double:
    // neither is less nor greater, yet they are not equal.
    const AAFRational a(rationalMax, 3), b(rationalMax - 3, 3);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a > b);
    EXPECT_TRUE(a <= b && a >= b);
    // Equality stays exact where the ordering cannot tell two values apart. Code that infers
    // equality from two failed < tests would treat these as the same value.
    EXPECT_NE(a, b);
    EXPECT_EQ(AAFRational(30000, 1001).description(), "30000/1001");
    EXPECT_EQ(AAFRational(1, -2).description(), "-1/2");
}

TEST(AAFRational, JSONNormalisesAndRejectsAZeroDenominatorOrNonIntegers) {
    const AAFRational read = nlohmann::json::parse(R"({"numerator": 2, "denominator": -4, "other": 1})").get<AAFRational>();
    expectFraction(read, {-1, 2});
    EXPECT_EQ(nlohmann::json(AAFRational(30000, 1001)), nlohmann::json::parse(R"({"numerator":30000,"denominator":1001})"));

    try {
        nlohmann::json::parse(R"({"numerator": 1, "denominator": 0})").get<AAFRational>();
        FAIL() << "a zero denominator was read";
    } catch (const PlanDecodingError& error) {
        EXPECT_EQ(error.kind(), PlanDecodingError::Kind::dataCorrupted);
        // The path names the offending key, so the error points at the denominator and not at the
        // whole object.
        EXPECT_EQ(error.codingPath(), "denominator");
        EXPECT_EQ(error.debugDescription(), "AAFRational denominator must not be zero");
    }
    // A missing key, a null and a wrong type each have a kind of their own. Numbers that int64
    // cannot hold, such as 1.5 or 2^63, count as corrupted data and not as a type mismatch.
    const struct {
        const char* json;
        PlanDecodingError::Kind kind;
    } broken[] = {
        {R"({"numerator": 1})", PlanDecodingError::Kind::keyNotFound},
        {R"({"numerator": null, "denominator": 2})", PlanDecodingError::Kind::valueNotFound},
        {R"({"numerator": 1.5, "denominator": 2})", PlanDecodingError::Kind::dataCorrupted},
        {R"({"numerator": "1", "denominator": 2})", PlanDecodingError::Kind::typeMismatch},
        {R"({"numerator": 9223372036854775808, "denominator": 2})", PlanDecodingError::Kind::dataCorrupted},
        {R"([1, 2])", PlanDecodingError::Kind::typeMismatch},
    };
    for (const auto& c : broken) {
        try {
            nlohmann::json::parse(c.json).get<AAFRational>();
            ADD_FAILURE() << c.json << " was read";
        } catch (const PlanDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.json << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace tarvello
