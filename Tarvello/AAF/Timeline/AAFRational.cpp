/*
 * Exact fractions of 64-bit integers, kept in lowest terms with a positive denominator by the
 * constructor. Arithmetic first tries checked integer products and hands the result to that
 * constructor. When a product overflows, it computes in doubles and returns through approximation,
 * which gives up exactness but neither wraps nor throws. Comparison falls back to doubles in the
 * same way.
 */
#include "Tarvello/AAF/Timeline/AAFRational.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/Coding/RecordDecoding.h"

namespace tarvello {
namespace {

constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
// 2^63 is exact as a double, while int64Max would round up to it; range checks therefore use >=
// against this value.
constexpr double twoTo63 = 9223372036854775808.0;

std::uint64_t magnitude(std::int64_t value) {
    // Negates in unsigned arithmetic, so that the minimum, whose positive has no signed form,
    // gives 2^63.
    return value < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

// Greatest common divisor; with one argument zero it returns the other, and with both zero it
// returns 0.
std::uint64_t euclid(std::uint64_t a, std::uint64_t b) {
    while (b != 0) {
        const std::uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// A divisor of two magnitudes as a signed value; below 1 (both zero) counts as 1.
std::int64_t crossDivisor(std::int64_t a, std::int64_t b) {
    const std::uint64_t g = euclid(magnitude(a), magnitude(b));
    // Never above 2^63 - 1 here: one of the two is a positive denominator.
    return g < 1 ? 1 : static_cast<std::int64_t>(g);
}


}  // namespace

const AAFRational AAFRational::zero{};
const AAFRational AAFRational::one{1, 1};

AAFRational::AAFRational(std::int64_t n, std::int64_t d) {
    if (d == 0) throw std::invalid_argument("AAFRational denominator must not be zero");
    if (n == 0) return;  // 0/1 whatever the sign of d
    if (d < 0) {
        // Where a sign flip cannot be represented (MIN), MAX stands in.
        if (n == int64Min && d == int64Min) {
            n = 1;
            d = 1;
        } else if (n == int64Min) {
            n = int64Max;
            d = -d;
        } else if (d == int64Min) {
            n = -n;
            d = int64Max;
        } else {
            n = -n;
            d = -d;
        }
    }
    // Example: 6/-8 has become -6/8 by now, the divisor is 2, and -3/4 is stored.
    const std::uint64_t g = euclid(magnitude(n), static_cast<std::uint64_t>(d));
    // g <= d <= MAX, so it is a valid signed divisor.
    numerator_ = n / static_cast<std::int64_t>(g);
    denominator_ = d / static_cast<std::int64_t>(g);
}

double AAFRational::doubleValue() const { return double(numerator_) / double(denominator_); }

std::int64_t AAFRational::roundedInt64() const {
    // Halves round away from zero: 5/2 gives 3 and -5/2 gives -3. The limits below come before the
    // cast, which is undefined for a double out of range.
    const double q = std::round(doubleValue());
    if (!std::isfinite(q)) return 0;
    if (q >= twoTo63) return int64Max;
    if (q <= -twoTo63) return int64Min;
    return static_cast<std::int64_t>(q);
}

std::string AAFRational::description() const {
    return std::to_string(numerator_) + "/" + std::to_string(denominator_);
}

// Turns a double into a fraction over a power of ten, at most a million. NaN becomes zero and
// values out of range saturate. Magnitudes under half a millionth become 0.
AAFRational AAFRational::approximation(double x) {
    if (std::isnan(x)) return zero;
    if (x >= twoTo63) return AAFRational(int64Max);
    if (x <= -twoTo63) return AAFRational(int64Min);
    std::int64_t scale = 1;
    // Takes the finest scale whose numerator fits: 5e13 times a million is 5e19, too large, but
    // times 100000 it is 5e18, which fits.
    for (std::int64_t candidate : {1'000'000, 100'000, 10'000, 1'000, 100, 10}) {
        if (std::fabs(std::round(x * double(candidate))) < twoTo63) {
            scale = candidate;
            break;
        }
    }
    const double r = std::round(x * double(scale));
    if (std::fabs(r) >= twoTo63) return AAFRational(x < 0 ? int64Min : int64Max);
    return AAFRational(static_cast<std::int64_t>(r), scale);
}

namespace {

AAFRational sumOrDifference(const AAFRational& x, const AAFRational& y, bool subtract) {
    const std::int64_t a = x.numerator(), b = x.denominator(), c = y.numerator(), d = y.denominator();
    std::int64_t ad = 0, cb = 0, bd = 0, top = 0;
    bool overflow = __builtin_mul_overflow(a, d, &ad);
    overflow |= __builtin_mul_overflow(c, b, &cb);
    overflow |= __builtin_mul_overflow(b, d, &bd);
    // Runs only when all three products fit, since ad and cb would otherwise be wrapped. Example:
    // 1/4 + 1/6 gives 6 + 4 over 24, reduced to 5/12.
    if (!overflow) overflow = subtract ? __builtin_sub_overflow(ad, cb, &top) : __builtin_add_overflow(ad, cb, &top);
    if (!overflow) return AAFRational(top, bd);
    return AAFRational::approximation(subtract ? x.doubleValue() - y.doubleValue()
                                               : x.doubleValue() + y.doubleValue());
}

}  // namespace

AAFRational operator+(const AAFRational& a, const AAFRational& b) { return sumOrDifference(a, b, false); }
AAFRational operator-(const AAFRational& a, const AAFRational& b) { return sumOrDifference(a, b, true); }

AAFRational operator*(const AAFRational& x, const AAFRational& y) {
    const std::int64_t a = x.numerator(), b = x.denominator(), c = y.numerator(), d = y.denominator();
    // Cancels across the two fractions before multiplying, so fewer products overflow: 24000/1001
    // * 1001/24 becomes 1000/1 * 1/1.
    const std::int64_t g1 = crossDivisor(a, d), g2 = crossDivisor(c, b);
    std::int64_t top = 0, bottom = 0;
    const bool overflow = __builtin_mul_overflow(a / g1, c / g2, &top) | __builtin_mul_overflow(b / g2, d / g1, &bottom);
    if (!overflow) return AAFRational(top, bottom);
    return AAFRational::approximation(x.doubleValue() * y.doubleValue());
}

AAFRational operator/(const AAFRational& x, const AAFRational& y) {
    if (y.numerator() == 0) throw std::invalid_argument("AAFRational division by zero");
    // The constructor moves a negative divisor's sign to the numerator of the reciprocal.
    return x * AAFRational(y.denominator(), y.numerator());
}

bool operator<(const AAFRational& x, const AAFRational& y) {
    std::int64_t ad = 0, cb = 0;
    const bool overflow = __builtin_mul_overflow(x.numerator(), y.denominator(), &ad) |
                          __builtin_mul_overflow(y.numerator(), x.denominator(), &cb);
    // Cross-multiplying keeps the order because denominators are positive: 1/3 < 1/2 compares 2
    // with 3. In the fallback below, values that round to the same double count as not less either
    // way.
    if (!overflow) return ad < cb;
    return x.doubleValue() < y.doubleValue();
}

void to_json(nlohmann::json& json, const AAFRational& value) {
    json = nlohmann::json{{"numerator", value.numerator()}, {"denominator", value.denominator()}};
}

AAFRational decodeAAFRational(const nlohmann::json& json, const std::string& path) {
    using namespace RecordDecoding;
    requireObject(json, path);
    const std::int64_t n = readInt64(presentMember(json, "numerator", path), join(path, "numerator"));
    const std::int64_t d = readInt64(presentMember(json, "denominator", path), join(path, "denominator"));
    // Checked before constructing, so that a zero denominator is reported as corrupted data at its
    // path instead of as std::invalid_argument. Unreduced input is accepted: 2/4 reads as 1/2.
    if (d == 0) failCorrupted(join(path, "denominator"), "AAFRational denominator must not be zero");
    return AAFRational(n, d);
}

void from_json(const nlohmann::json& json, AAFRational& value) { value = decodeAAFRational(json, ""); }

}  // namespace tarvello
