#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Tarvello/AAF/Timeline/AAFRational.h"

namespace tarvello {

// A failure of the export's exact arithmetic and curves: one case, no text of
// its own; what() is the case name (found by rawValue of the case).
template <typename Case>
class AAFExportFailure : public std::runtime_error {
public:
    explicit AAFExportFailure(Case failureCase)
        : std::runtime_error(std::string(rawValue(failureCase))), case_(failureCase) {}
    Case failureCase() const { return case_; }

private:
    Case case_;
};

// The one integer grid of an AAF export: every position, length and source
// offset is a whole number of edit units. Every operation gives the exact
// result or throws; nothing is rounded. Intermediates are 128-bit.
struct AAFExportCoordinates {
    enum class FailureCase {
        invalidRate,
        editRateNotRepresentable,
        timeNotOnGrid,
        timeOverflow,
        invalidSpan,
        ownerOutsideExport,
        rationalNotRepresentable,
    };
    using Failure = AAFExportFailure<FailureCase>;

    static constexpr std::int64_t maximumEditRate = 2147483647;
    static constexpr std::int64_t maximumSampleRate = 384000;

    // The least common multiple of every sample rate and every time's denominator.
    AAFExportCoordinates(const std::vector<std::int64_t>& sampleRates, const std::vector<AAFRational>& times);
    // A grid already chosen (a plan's); invalidRate outside 1...2^31-1.
    explicit AAFExportCoordinates(std::int64_t editRate);

    std::int64_t editRate = 1;

    // n * r / d, which must be whole and fit 64 bits; d >= 1.
    static std::int64_t exactQuotient(std::int64_t numerator, std::int64_t denominator, std::int64_t rate);
    static std::int64_t exactQuotient(const AAFRational& seconds, std::int64_t rate) {
        return exactQuotient(seconds.numerator(), seconds.denominator(), rate);
    }
    // Seconds on this grid.
    std::int64_t units(const AAFRational& seconds) const { return exactQuotient(seconds, editRate); }
    // A sample position at its own rate, on this grid.
    std::int64_t units(std::int64_t samples, std::int64_t sampleRate) const;

    static AAFRational exactSum(const AAFRational& a, const AAFRational& b);
    static AAFRational exactDifference(const AAFRational& a, const AAFRational& b);
    static AAFRational exactProduct(const AAFRational& a, const AAFRational& b);
    static AAFRational exactRatio(const AAFRational& a, const AAFRational& b);
    static AAFRational exactRational(__int128 numerator, __int128 denominator);

};

std::string_view rawValue(AAFExportCoordinates::FailureCase failureCase);

}  // namespace tarvello
