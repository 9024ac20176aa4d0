/*
 * Builds one integer edit rate that the given sample rates and time denominators all divide, and
 * converts times to whole counts of it without rounding. The list constructor folds its inputs
 * into editRate, which both units overloads then pass to exactQuotient. The rational helpers need
 * no grid: they cross-multiply in 128 bits and leave reduction and the 64-bit check to
 * exactRational. A result that cannot be held exactly throws a Failure.
 */
#include "Tarvello/AAF/Export/AAFExportCoordinates.h"

#include <limits>

namespace tarvello {

namespace {

using Int128 = __int128;
using UInt128 = unsigned __int128;
using Case = AAFExportCoordinates::FailureCase;

constexpr Int128 int64Max = std::numeric_limits<std::int64_t>::max();
constexpr Int128 int64Min = std::numeric_limits<std::int64_t>::min();

// Subtracts as unsigned, because negating -2^127 as a signed value would overflow.
UInt128 magnitude(Int128 v) { return v < 0 ? UInt128(0) - static_cast<UInt128>(v) : static_cast<UInt128>(v); }

// Euclid's algorithm; gcd(0, 0) gives 1, so callers can divide by the result untested.
UInt128 gcd(UInt128 a, UInt128 b) {
    while (b != 0) {
        const UInt128 t = a % b;
        a = b;
        b = t;
    }
    return a == 0 ? 1 : a;
}

[[noreturn]] void fail(Case c) { throw AAFExportCoordinates::Failure(c); }

}  // namespace

// Failure takes its what() text from here. The last return serves only a value outside the enum.
std::string_view rawValue(AAFExportCoordinates::FailureCase failureCase) {
    switch (failureCase) {
        case Case::invalidRate: return "invalidRate";
        case Case::editRateNotRepresentable: return "editRateNotRepresentable";
        case Case::timeNotOnGrid: return "timeNotOnGrid";
        case Case::timeOverflow: return "timeOverflow";
        case Case::invalidSpan: return "invalidSpan";
        case Case::ownerOutsideExport: return "ownerOutsideExport";
        case Case::rationalNotRepresentable: return "rationalNotRepresentable";
    }
    return "invalidRate";
}

AAFExportCoordinates::AAFExportCoordinates(const std::vector<std::int64_t>& sampleRates,
                                           const std::vector<AAFRational>& times) {
    if (sampleRates.empty()) fail(Case::invalidRate);
    // Checked before any folding, since a zero rate would turn the running multiple into zero.
    for (std::int64_t rate : sampleRates)
        if (rate < 1 || rate > maximumSampleRate) fail(Case::invalidRate);
    UInt128 running = 1;
    auto fold = [&](std::int64_t value) {
        const UInt128 v = magnitude(value);
        const UInt128 g = gcd(running, v);
        // 44100 and 48000 share 300, so the multiple is 147 * 48000 = 7056000. Checking the limit
        // on each fold keeps running below 2^31, so the next product fits 128 bits.
        running = running / g * v;
        if (running > static_cast<UInt128>(maximumEditRate)) fail(Case::editRateNotRepresentable);
    };
    for (std::int64_t rate : sampleRates) fold(rate);
    for (const AAFRational& time : times) fold(time.denominator());
    editRate = static_cast<std::int64_t>(running);
}

AAFExportCoordinates::AAFExportCoordinates(std::int64_t rate) : editRate(rate) {
    if (rate < 1 || rate > maximumEditRate) fail(Case::invalidRate);
}

std::int64_t AAFExportCoordinates::exactQuotient(std::int64_t numerator, std::int64_t denominator, std::int64_t rate) {
    if (denominator == 0) fail(Case::invalidSpan);
    const Int128 product = Int128(numerator) * Int128(rate);
    // 1/3 s at rate 48000 gives 16000; 1/7 s leaves a remainder and throws.
    if (product % Int128(denominator) != 0) fail(Case::timeNotOnGrid);
    const Int128 quotient = product / Int128(denominator);
    if (quotient > int64Max || quotient < int64Min) fail(Case::timeOverflow);
    return static_cast<std::int64_t>(quotient);
}

std::int64_t AAFExportCoordinates::units(std::int64_t samples, std::int64_t sampleRate) const {
    if (samples < 0 || sampleRate < 1) fail(Case::invalidRate);
    // 441 samples at 44100 are 1/100 s, or 480 units on a grid of 48000.
    return exactQuotient(AAFRational(samples, sampleRate), editRate);
}

AAFRational AAFExportCoordinates::exactRational(Int128 numerator, Int128 denominator) {
    if (denominator == 0) fail(Case::invalidSpan);
    const UInt128 g = gcd(magnitude(numerator), magnitude(denominator));
    // Dividing magnitudes keeps -2^127 out of the way of a negation.
    UInt128 n = magnitude(numerator) / g, d = magnitude(denominator) / g;
    // The sign moves to the numerator: 6/-4 becomes -3/2 and -6/-4 becomes 3/2.
    const bool negative = (numerator < 0) != (denominator < 0) && n != 0;
    if (d > static_cast<UInt128>(int64Max)) fail(Case::rationalNotRepresentable);
    // A negative numerator may reach 2^63, one further than a positive one, as int64 does.
    if (negative ? n > static_cast<UInt128>(int64Max) + 1 : n > static_cast<UInt128>(int64Max))
        fail(Case::rationalNotRepresentable);
    const Int128 signedN = negative ? -static_cast<Int128>(n) : static_cast<Int128>(n);
    return AAFRational(static_cast<std::int64_t>(signedN), static_cast<std::int64_t>(d));
}

AAFRational AAFExportCoordinates::exactSum(const AAFRational& a, const AAFRational& b) {
    Int128 n;
    // 1/3 + 1/6 is (6 + 3)/18, which exactRational reduces to 1/2.
    if (__builtin_add_overflow(Int128(a.numerator()) * b.denominator(), Int128(b.numerator()) * a.denominator(), &n))
        fail(Case::timeOverflow);
    return exactRational(n, Int128(a.denominator()) * b.denominator());
}

AAFRational AAFExportCoordinates::exactDifference(const AAFRational& a, const AAFRational& b) {
    Int128 n;
    if (__builtin_sub_overflow(Int128(a.numerator()) * b.denominator(), Int128(b.numerator()) * a.denominator(), &n))
        fail(Case::timeOverflow);
    return exactRational(n, Int128(a.denominator()) * b.denominator());
}

AAFRational AAFExportCoordinates::exactProduct(const AAFRational& a, const AAFRational& b) {
    return exactRational(Int128(a.numerator()) * b.numerator(), Int128(a.denominator()) * b.denominator());
}

AAFRational AAFExportCoordinates::exactRatio(const AAFRational& a, const AAFRational& b) {
    // A negative divisor is fine: it makes the denominator negative and exactRational moves the
    // sign.
    if (b.numerator() == 0) fail(Case::invalidSpan);
    return exactRational(Int128(a.numerator()) * b.denominator(), Int128(a.denominator()) * b.numerator());
}

}  // namespace tarvello
