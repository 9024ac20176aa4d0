#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/AAF/Timeline/AAFHashing.h"

namespace tarvello {

// An exact time, duration or rate of an imported composition: a reduced
// fraction with the sign on the numerator and a positive denominator, so that
// two equal values have equal fields. Arithmetic that would overflow 64 bits
// falls back to a six-decimal approximation of the double result, saturating
// at the ends of the 64-bit range.
class AAFRational {
public:
    // 0/1.
    constexpr AAFRational() = default;
    // Normalises n/d. A zero denominator is a programming error (throws
    // std::invalid_argument); decoding rejects it before it gets here.
    AAFRational(std::int64_t numerator, std::int64_t denominator = 1);

    static const AAFRational zero;
    static const AAFRational one;

    std::int64_t numerator() const { return numerator_; }
    std::int64_t denominator() const { return denominator_; }

    double doubleValue() const;
    // Nearest integer, halves away from zero; saturates, and gives 0 for a
    // quotient that is not finite.
    std::int64_t roundedInt64() const;
    // "30000/1001", "-1/2".
    std::string description() const;

    // The value that stands for a double: NaN is 0, the ends of the range
    // saturate, and at most six decimal places are kept (1/3 is 333333/1000000).
    static AAFRational approximation(double value);

    friend AAFRational operator+(const AAFRational& a, const AAFRational& b);
    friend AAFRational operator-(const AAFRational& a, const AAFRational& b);
    friend AAFRational operator*(const AAFRational& a, const AAFRational& b);
    // A zero divisor is a programming error (throws std::invalid_argument).
    friend AAFRational operator/(const AAFRational& a, const AAFRational& b);

    // Cross products where they fit, doubles where they do not: two values that
    // differ but round to one double are then neither less nor greater.
    friend bool operator<(const AAFRational& a, const AAFRational& b);
    friend bool operator>(const AAFRational& a, const AAFRational& b) { return b < a; }
    friend bool operator<=(const AAFRational& a, const AAFRational& b) { return !(b < a); }
    friend bool operator>=(const AAFRational& a, const AAFRational& b) { return !(a < b); }
    friend bool operator==(const AAFRational&, const AAFRational&) = default;

private:
    std::int64_t numerator_ = 0;
    std::int64_t denominator_ = 1;
};

// {"numerator": n, "denominator": d}; reading normalises and rejects a zero
// denominator ("AAFRational denominator must not be zero").
void to_json(nlohmann::json& json, const AAFRational& value);
void from_json(const nlohmann::json& json, AAFRational& value);
AAFRational decodeAAFRational(const nlohmann::json& json, const std::string& codingPath);

}  // namespace tarvello

TARVELLO_AAF_HASH(tarvello::AAFRational, v.numerator(), v.denominator());
