#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Tarvello/AAF/Export/AAFExportCoordinates.h"
#include "Tarvello/AAF/Timeline/AAFAutomationEnvelope.h"

namespace tarvello {

// An exact rational of two 32-bit integers, in lowest terms with the sign on
// the numerator (zero is 0/1), so equal values have equal fields.
struct AAFExportRational {
    enum class FailureCase { outOfRange, coefficientNotRepresentable };
    using Failure = AAFExportFailure<FailureCase>;

    std::int32_t numerator = 0;
    std::int32_t denominator = 1;

    // n/d reduced; outOfRange when d < 1 or the reduced parts leave 32 bits.
    static AAFExportRational make(std::int64_t numerator, std::int64_t denominator);
    // The nearest rational within 1e-9 (relative above 1) of a continued-fraction expansion.
    static AAFExportRational approximating(double value);

    double doubleValue() const { return static_cast<double>(numerator) / static_cast<double>(denominator); }
    AAFRational exact() const { return AAFRational(numerator, denominator); }

    friend bool operator==(const AAFExportRational&, const AAFExportRational&) = default;
};

// Automation or a fade's gain shape as the export plan carries it: normalised
// times over the owner (0 start, 1 end) and exact values.
struct AAFExportCurve {
    enum class Interpolation : std::uint8_t { constant = 0, linear = 1, power = 2, logarithmic = 3 };
    enum class FailureCase { unsupportedCurve, unorderedPoints, invalidFade, excessiveSafetyLength };
    using Failure = AAFExportFailure<FailureCase>;
    enum class SafetyFadeShape : std::uint8_t { raisedCosineIn = 0, raisedCosineOut = 1, quarterSineIn = 2, quarterCosineOut = 3 };

    struct Point {
        AAFExportRational time;
        AAFExportRational value;
        friend bool operator==(const Point&, const Point&) = default;
    };

    Interpolation interpolation = Interpolation::linear;
    std::vector<Point> points;

    AAFExportCurve() = default;
    AAFExportCurve(Interpolation interpolation, std::vector<Point> points)
        : interpolation(interpolation), points(std::move(points)) {}
    // Checks and converts a timeline envelope: at least two points, times in
    // [0, 1] strictly rising, values approximated.
    static AAFExportCurve from(const AAFAutomationInterpolation& interpolation,
                               const std::vector<AAFAutomationPoint>& points);
    static AAFExportCurve fromFade(const AAFFade& fade, bool isFadeOut);
    // A generated safety fade or crossfade ramp of n samples at rate r: a point
    // a sample, the renderer's gain exactly; compact, only the points a straight
    // line cannot stand for within `safetyRampTolerance` of every sample, for a
    // project whose exact ramps no reader could take.
    static constexpr double safetyRampTolerance = 1e-3;
    static AAFExportCurve safetyFade(SafetyFadeShape shape, std::int64_t length, std::int64_t sampleRate,
                                     bool compact = false);

    // The envelope of an owner [S, S+L) re-based onto a window [W, W+M) that holds it.
    static AAFAutomationEnvelope rebasedEnvelope(const AAFAutomationEnvelope& envelope, const AAFRational& ownerStart,
                                                 const AAFRational& ownerLength, const AAFRational& windowStart,
                                                 const AAFRational& windowLength);
    // The part [W, W+M) of a linear envelope over an owner of length L (W from the owner's start).
    static AAFAutomationEnvelope restrictedEnvelope(const AAFAutomationEnvelope& envelope, const AAFRational& ownerLength,
                                                    const AAFRational& windowStart, const AAFRational& windowLength);

    // The envelope as a render of `frames` samples hears it (sample N at N / frames): a
    // linear one through its value at each sample beside one of its points, for points
    // closer together than any rational of 32-bit terms can stand for.
    static AAFAutomationEnvelope sampledEnvelope(const AAFAutomationEnvelope& envelope, std::int64_t frames);
    // `write` of the envelope, or of the samples a render of `frames` heard of it (none: no
    // render to take them from) where the envelope cannot go out as it stands: points closer
    // than a file's rationals can place (a reader's steps through a nested dissolve), or a
    // straight line's step, two points at one time, which a file's rising times cannot carry
    // (the import sets one where a fade's piece ends at a clip's edge).
    static AAFExportCurve writtenAsPlayed(const AAFAutomationEnvelope& envelope, std::optional<std::int64_t> frames,
                                          const std::function<AAFExportCurve(const AAFAutomationEnvelope&)>& write);

    static std::string_view rawValue(Interpolation interpolation);

    friend bool operator==(const AAFExportCurve&, const AAFExportCurve&) = default;
};

std::string_view rawValue(AAFExportRational::FailureCase failureCase);
std::string_view rawValue(AAFExportCurve::FailureCase failureCase);

}  // namespace tarvello
