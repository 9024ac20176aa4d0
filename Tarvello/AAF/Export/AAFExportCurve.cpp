/*
 * Turns automation envelopes and fades into curves whose times and values are fractions of 32-bit
 * integers. Times are carried over exactly or refused, while values are approximated by continued
 * fractions within a tolerance. Fades and safety ramps are first expressed as points on a 0 to 1
 * time axis and then pass through from, which checks their order and range. Envelopes can be moved
 * to another span, cut to a window or resampled on whole samples before they are written;
 * writtenAsPlayed decides when resampling is needed.
 */
#include "Tarvello/AAF/Export/AAFExportCurve.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace tarvello {

namespace {

// Held as 64-bit values so that comparisons and the headroom arithmetic below are done in 64 bits.
constexpr std::int64_t int32Max = 2147483647;
constexpr std::int64_t int32Min = -2147483648LL;
using C = AAFExportCoordinates;

[[noreturn]] void failRational(AAFExportRational::FailureCase c) { throw AAFExportRational::Failure(c); }
[[noreturn]] void failCurve(AAFExportCurve::FailureCase c) { throw AAFExportCurve::Failure(c); }

}  // namespace

std::string_view rawValue(AAFExportRational::FailureCase c) {
    return c == AAFExportRational::FailureCase::outOfRange ? "outOfRange" : "coefficientNotRepresentable";
}

std::string_view rawValue(AAFExportCurve::FailureCase c) {
    switch (c) {
        case AAFExportCurve::FailureCase::unsupportedCurve: return "unsupportedCurve";
        case AAFExportCurve::FailureCase::unorderedPoints: return "unorderedPoints";
        case AAFExportCurve::FailureCase::invalidFade: return "invalidFade";
        case AAFExportCurve::FailureCase::excessiveSafetyLength: return "excessiveSafetyLength";
    }
    return "unsupportedCurve";
}

namespace {

// Lowest terms, with zero always stored as 0/1. The sign stays on the numerator because std::gcd
// returns a non-negative value.
std::pair<std::int64_t, std::int64_t> reduced(std::int64_t n, std::int64_t d) {
    const std::int64_t g = std::gcd(n, d);
    if (g > 1) n /= g, d /= g;
    if (n == 0) d = 1;
    return {n, d};
}

// An unsupported interpolation leaves the switch and throws, so callers get a kind that can be
// written or no result at all.
AAFExportCurve::Interpolation mapped(const AAFAutomationInterpolation& interpolation) {
    switch (interpolation.kind()) {
        case AAFAutomationInterpolation::Case::constant: return AAFExportCurve::Interpolation::constant;
        case AAFAutomationInterpolation::Case::linear: return AAFExportCurve::Interpolation::linear;
        case AAFAutomationInterpolation::Case::power: return AAFExportCurve::Interpolation::power;
        case AAFAutomationInterpolation::Case::logarithmic: return AAFExportCurve::Interpolation::logarithmic;
        case AAFAutomationInterpolation::Case::unsupported: break;
    }
    failCurve(AAFExportCurve::FailureCase::unsupportedCurve);
}

bool positive(const AAFRational& r) { return r.numerator() >= 1; }

}  // namespace

// Exact, unlike approximating: the fraction is reduced first and only then checked against 32
// bits. So -2^63 over 2^32 is accepted as -2^31/1, though neither input fits, while a zero or
// negative denominator is refused outright.
AAFExportRational AAFExportRational::make(std::int64_t numerator, std::int64_t denominator) {
    if (denominator <= 0) failRational(FailureCase::outOfRange);
    // In 128 bits, so that -2^63 reduces like any other numerator.
    __int128 n = numerator, d = denominator;
    __int128 a = n < 0 ? -n : n, b = d;
    while (b != 0) {
        const __int128 t = a % b;
        a = b;
        b = t;
    }
    if (a > 1) n /= a, d /= a;
    if (n == 0) d = 1;
    if (n < int32Min || n > int32Max || d < 1 || d > int32Max) failRational(FailureCase::outOfRange);
    return {static_cast<std::int32_t>(n), static_cast<std::int32_t>(d)};
}

// Expands |x| as a continued fraction and keeps the last convergent whose parts fit 32 bits; the
// sign is put back at the end. For 2.5 the terms are 2 and 2, giving 2/1 and then (2*2 + 1)/(2*1 +
// 0) = 5/2, where the remainder is zero and the loop stops.
AAFExportRational AAFExportRational::approximating(double x) {
    if (!std::isfinite(x) || std::fabs(x) > 2147483647.0) failRational(FailureCase::outOfRange);
    if (x == 0) return {};
    const double target = std::fabs(x);
    // p1/q1 is the latest convergent and p2/q2 the one before it. The seeds 1/0 and 0/1 make the
    // first term a come out as a/1.
    std::int64_t p2 = 0, q2 = 1, p1 = 1, q1 = 0;
    std::int64_t bestP = 0, bestQ = 1;
    double y = target;
    for (int term = 0; term < 128; ++term) {
        if (!std::isfinite(y)) break;
        const double a = std::floor(y);
        std::int64_t amax = int32Max;
        bool bounded = false;
        // amax is the largest term that keeps both new parts within 32 bits. A part whose
        // multiplier is zero sets no bound: q1 is zero on the first term, and p1 on the second
        // when |x| is below 1.
        if (p1 > 0) amax = (int32Max - p2) / p1, bounded = true;
        if (q1 > 0) amax = bounded ? std::min(amax, (int32Max - q2) / q1) : (int32Max - q2) / q1;
        amax = std::max<std::int64_t>(amax, 0);
        if (a > static_cast<double>(amax)) {
            const std::int64_t p = amax * p1 + p2, q = amax * q1 + q2;
            if (q >= 1) {
                const auto [rp, rq] = reduced(p, q);
                const double semi = static_cast<double>(rp) / static_cast<double>(rq);
                const double best = static_cast<double>(bestP) / static_cast<double>(bestQ);
                // The next full term does not fit, so the largest one that does is tried instead.
                // Such a cut-off term can be further from the target than the convergent already
                // held, hence the comparison.
                if (std::fabs(semi - target) < std::fabs(best - target)) bestP = rp, bestQ = rq;
            }
            break;
        }
        const auto ai = static_cast<std::int64_t>(a);
        const std::int64_t p = ai * p1 + p2, q = ai * q1 + q2;
        std::tie(bestP, bestQ) = reduced(p, q);
        y -= a;
        // Must come before the reciprocal, which would otherwise divide by zero once the expansion
        // is exact.
        if (y == 0) break;
        y = 1 / y;
        p2 = p1, q2 = q1, p1 = p, q1 = q;
    }
    if (x < 0) bestP = -bestP;
    std::tie(bestP, bestQ) = reduced(bestP, bestQ);
    const double error = std::fabs(static_cast<double>(bestP) / static_cast<double>(bestQ) - x);
    // The tolerance is absolute below 1 and relative from 1 up. A value of 1e-10 therefore becomes
    // 0/1, its error being under 1e-9, while a value of 1000 may be off by 1e-6.
    if (error > (std::fabs(x) < 1 ? 1e-9 : std::fabs(x) * 1e-9)) failRational(FailureCase::coefficientNotRepresentable);
    if (bestP < int32Min || bestP > int32Max || bestQ < 1 || bestQ > int32Max) failRational(FailureCase::outOfRange);
    return {static_cast<std::int32_t>(bestP), static_cast<std::int32_t>(bestQ)};
}

std::string_view AAFExportCurve::rawValue(Interpolation interpolation) {
    switch (interpolation) {
        case Interpolation::constant: return "constant";
        case Interpolation::linear: return "linear";
        case Interpolation::power: return "power";
        case Interpolation::logarithmic: return "logarithmic";
    }
    return "linear";
}

// Needs at least two points, with times inside 0 to 1 and strictly increasing. Two points at one
// time are refused here, which is why steps must be resampled beforehand. The interpolation is
// mapped first, so an unsupported one is reported even when the points are bad too.
AAFExportCurve AAFExportCurve::from(const AAFAutomationInterpolation& interpolation,
                                    const std::vector<AAFAutomationPoint>& points) {
    const Interpolation kind = mapped(interpolation);
    if (points.size() < 2) failCurve(FailureCase::unorderedPoints);
    for (const auto& point : points)
        if (point.timelineOffset.numerator() < 0 || point.timelineOffset > AAFRational::one)
            failCurve(FailureCase::unorderedPoints);
    for (std::size_t i = 1; i < points.size(); ++i)
        if (!(points[i - 1].timelineOffset < points[i].timelineOffset)) failCurve(FailureCase::unorderedPoints);
    AAFExportCurve curve;
    curve.interpolation = kind;
    curve.points.reserve(points.size());
    for (const auto& point : points) {
        const AAFRational& t = point.timelineOffset;
        // A time is never approximated: one whose denominator exceeds 32 bits throws a rational
        // failure, which writtenAsPlayed can answer by resampling.
        if (t.numerator() < int32Min || t.numerator() > int32Max || t.denominator() < 1 || t.denominator() > int32Max)
            failRational(AAFExportRational::FailureCase::outOfRange);
        curve.points.push_back({{static_cast<std::int32_t>(t.numerator()), static_cast<std::int32_t>(t.denominator())},
                                AAFExportRational::approximating(point.value)});
    }
    return curve;
}

// Moves every point onto a whole sample, so times become n/frames and their denominators fit 32
// bits. With 10 frames, a point at 1/4 falls at 2.5 and yields samples 2 and 3; a step at 1/2
// yields 4, 5 and 6. Values are read from the original envelope and the result is linear.
AAFAutomationEnvelope AAFExportCurve::sampledEnvelope(const AAFAutomationEnvelope& envelope, std::int64_t frames) {
    if (frames < 1 || frames > int32Max || envelope.points.empty()) failCurve(FailureCase::unorderedPoints);
    // Between two samples beside no point the curve is a straight line through their
    // values; a point between two samples takes both of them.
    // A step (two points at one time) on a sample holds that sample on one side only:
    // the samples beside it take the lines on either side.
    std::vector<std::int64_t> samples{0, frames};
    const auto f = static_cast<double>(frames);
    const auto& points = envelope.points;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double at = std::clamp(points[i].timelineOffset.doubleValue() * f, 0.0, f);
        const auto below = static_cast<std::int64_t>(std::floor(at)), above = static_cast<std::int64_t>(std::ceil(at));
        samples.push_back(below);
        samples.push_back(above);
        const bool step = (i > 0 && points[i - 1].timelineOffset == points[i].timelineOffset) ||
                          (i + 1 < points.size() && points[i + 1].timelineOffset == points[i].timelineOffset);
        if (step) {
            samples.push_back(std::max<std::int64_t>(below - 1, 0));
            samples.push_back(std::min(above + 1, frames));
        }
    }
    std::sort(samples.begin(), samples.end());
    // Points close together produce the same samples, and from refuses equal times. Samples 0 and
    // frames are always present and differ, so at least two points remain.
    samples.erase(std::unique(samples.begin(), samples.end()), samples.end());
    AAFAutomationEnvelope sampled;
    sampled.interpolation = AAFAutomationInterpolation::linear();
    sampled.points.reserve(samples.size());
    for (const std::int64_t n : samples)
        sampled.points.push_back({AAFRational(n, frames), envelope.value(static_cast<double>(n) / f)});
    return sampled;
}

// A linear envelope with a step is resampled at once when the frame count is known. Anything else
// is first written as it stands and resampled only if a fraction did not fit. Other failures pass
// through, and without a frame count there is no second attempt, so write may be called twice.
AAFExportCurve AAFExportCurve::writtenAsPlayed(const AAFAutomationEnvelope& envelope, std::optional<std::int64_t> frames,
                                               const std::function<AAFExportCurve(const AAFAutomationEnvelope&)>& write) {
    const auto& points = envelope.points;
    const bool step = envelope.interpolation.kind() == AAFAutomationInterpolation::Case::linear &&
                      std::adjacent_find(points.begin(), points.end(), [](const auto& a, const auto& b) {
                          return a.timelineOffset == b.timelineOffset;
                      }) != points.end();
    if (frames && step) return write(sampledEnvelope(envelope, *frames));
    try {
        return write(envelope);
    } catch (const AAFExportRational::Failure&) {
        if (!frames) throw;
        return write(sampledEnvelope(envelope, *frames));
    }
}

AAFExportCurve AAFExportCurve::fromFade(const AAFFade& fade, bool isFadeOut) {
    if (fade.duration.numerator() < 1) failCurve(FailureCase::invalidFade);
    const Interpolation kind = mapped(fade.curve);
    // Points drawn on the fade win over its nominal shape. Without them a two-point ramp is built,
    // where logarithmic falls back to power and constant to linear.
    if (fade.points.size() >= 2) return from(fade.curve, fade.points);
    const bool powerShape = kind == Interpolation::power || kind == Interpolation::logarithmic;
    return from(powerShape ? AAFAutomationInterpolation::power() : AAFAutomationInterpolation::linear(),
                {{AAFRational::zero, isFadeOut ? 1.0 : 0.0}, {AAFRational::one, isFadeOut ? 0.0 : 1.0}});
}

AAFExportCurve AAFExportCurve::safetyFade(SafetyFadeShape shape, std::int64_t n, std::int64_t r, bool compact) {
    // The length limit is 5 ms rounded up to a whole sample: 221 at 44100 and 240 at 48000. The
    // rate is checked first, which keeps r * 5 from overflowing.
    if (r < 1 || r > AAFExportCoordinates::maximumSampleRate || n < 1 || n > (r * 5 + 999) / 1000)
        failCurve(FailureCase::excessiveSafetyLength);
    auto raised = [](double e) { return e < 0 ? 0.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * std::min(e, 1.0)); };
    std::vector<double> gains(static_cast<std::size_t>(n) + 1);
    for (std::int64_t i = 0; i <= n; ++i) {
        const double e = static_cast<double>(i) / static_cast<double>(n);
        // The quarter shapes are read one sample ahead. With n = 4 the sine starts at sin(pi/8),
        // about 0.38, rather than 0, and reaches 1 at sample 3 and holds it at sample 4.
        const double next = std::min(static_cast<double>(i + 1) / static_cast<double>(n), 1.0);
        double& value = gains[static_cast<std::size_t>(i)];
        switch (shape) {
            case SafetyFadeShape::raisedCosineIn: value = raised(e); break;
            case SafetyFadeShape::raisedCosineOut: value = raised(1 - e); break;
            case SafetyFadeShape::quarterSineIn: value = std::sin(next * std::numbers::pi / 2); break;
            case SafetyFadeShape::quarterCosineOut: value = std::cos(next * std::numbers::pi / 2); break;
        }
    }
    // Only the samples a straight line cannot stand for: each point reaches as
    // far as the line to it stays within the tolerance of every sample between,
    // so a ramp takes some 20 points at any length instead of one a sample.
    auto straight = [&](std::size_t a, std::size_t b) {
        // Refusing every longer line makes the loop below advance one sample at a time, so a ramp
        // that is not compact keeps all n + 1 points.
        if (!compact) return false;
        for (std::size_t j = a + 1; j < b; ++j) {
            const double t = static_cast<double>(j - a) / static_cast<double>(b - a);
            if (std::fabs(gains[a] + (gains[b] - gains[a]) * t - gains[j]) > safetyRampTolerance) return false;
        }
        return true;
    };
    std::vector<AAFAutomationPoint> points{{AAFRational::zero, gains.front()}};
    const auto last = static_cast<std::size_t>(n);
    for (std::size_t a = 0; a < last;) {
        std::size_t b = a + 1;
        while (b < last && straight(a, b + 1)) ++b;
        // b is at least a + 1, so each pass advances, and the final point lands on n/n = 1.
        points.push_back({AAFRational(static_cast<std::int64_t>(b), n), gains[b]});
        a = b;
    }
    return from(AAFAutomationInterpolation::linear(), points);
}

// Re-expresses times relative to L as times relative to M: t becomes (S - W + t * L) / M. With S =
// 3, L = 2, W = 1 and M = 8, the times 0, 1/2 and 1 become 1/4, 3/8 and 1/2. The span must lie
// wholly inside M, or ownerOutsideExport is thrown; an empty envelope comes back unchanged.
AAFAutomationEnvelope AAFExportCurve::rebasedEnvelope(const AAFAutomationEnvelope& envelope, const AAFRational& S,
                                                      const AAFRational& L, const AAFRational& W,
                                                      const AAFRational& M) {
    if (!positive(L) || !positive(M)) throw C::Failure(C::FailureCase::invalidSpan);
    const AAFRational offset = C::exactDifference(S, W);
    const AAFRational end = C::exactSum(offset, L);
    if (offset.numerator() < 0 || M < end) throw C::Failure(C::FailureCase::ownerOutsideExport);
    if (envelope.points.empty()) return envelope;
    AAFAutomationEnvelope result;
    result.interpolation = envelope.interpolation;
    for (const auto& point : envelope.points)
        result.points.push_back(
            {C::exactRatio(C::exactSum(offset, C::exactProduct(point.timelineOffset, L)), M), point.value});
    // The outermost values are held out to 0 and 1, so the result covers all of M.
    if (AAFRational::zero < result.points.front().timelineOffset)
        result.points.insert(result.points.begin(), {AAFRational::zero, envelope.points.front().value});
    if (result.points.back().timelineOffset < AAFRational::one)
        result.points.push_back({AAFRational::one, envelope.points.back().value});
    return result;
}

// Cuts the window from W to W + M out of an envelope of length L and stretches it to 0 to 1. Only
// linear envelopes qualify, since a piece of a straight line is still straight and its new ends
// can simply be read off. With L = 8, W = 2 and M = 4, the ends are read at 1/4 and 3/4, and a
// point at 1/2 stays at (4 - 2)/4 = 1/2.
AAFAutomationEnvelope AAFExportCurve::restrictedEnvelope(const AAFAutomationEnvelope& envelope, const AAFRational& L,
                                                         const AAFRational& W, const AAFRational& M) {
    if (!positive(L) || !positive(M) || W.numerator() < 0 ||
        envelope.interpolation.kind() != AAFAutomationInterpolation::Case::linear || envelope.points.empty())
        throw C::Failure(C::FailureCase::invalidSpan);
    const AAFRational E = C::exactSum(W, M);
    AAFAutomationEnvelope result;
    result.interpolation = AAFAutomationInterpolation::linear();
    result.points.push_back({AAFRational::zero, envelope.value(C::exactRatio(W, L).doubleValue())});
    for (const auto& point : envelope.points) {
        const AAFRational p = C::exactProduct(point.timelineOffset, L);
        // Strict on both sides, because a point exactly on a window edge would repeat the time of
        // the end point added there.
        if (W < p && p < E) result.points.push_back({C::exactRatio(C::exactDifference(p, W), M), point.value});
    }
    result.points.push_back({AAFRational::one, envelope.value(C::exactRatio(E, L).doubleValue())});
    return result;
}

}  // namespace tarvello
