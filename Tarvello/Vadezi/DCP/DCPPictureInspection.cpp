/*
 * Turns a movie's track facts into the picture description that evaluate() grades, or into one
 * localized message when the movie cannot be used. inspectPicture drives the work: it reads the
 * facts, maps the transform to a quarter turn, derives the displayed size and hands the sample
 * times to analyzeFrameTiming. That decides whether the frame spacing is constant and asks
 * exactStandardRates which listed rates fit. nearestEditRate then snaps the measured rate to the
 * list.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/PictureTrackFacts.h"
#include "Tarvello/Vadezi/DCP/DCPPreflight.h"

namespace tarvello::DCPPreflight {

const std::vector<VadeziEditRate>& standardEditRates() {
    static const std::vector<VadeziEditRate> rates{{24000, 1001}, {24, 1}, {25, 1},        {30000, 1001}, {30, 1},
                                                   {48, 1},       {50, 1}, {60000, 1001}, {60, 1}};
    return rates;
}

std::optional<DCPRotation> rotation(double a, double b, double c, double d) {
    constexpr double epsilon = 1e-6;
    // A mirrored transform has a negative determinant and a collapsed one has zero, so both stop
    // here: -1, 0, 0, 1 gives -1.
    if (a * d - b * c <= epsilon) return std::nullopt;
    const double s = std::sqrt(a * a + b * b);
    if (s <= epsilon) return std::nullopt;
    // Both rows are divided by the length of the first, so a uniform scale drops out while an
    // uneven one leaves the second row with a length other than 1. The values 0, 2, -2, 0 become
    // 0, 1, -1, 0 and are reported as deg90.
    c /= s;
    d /= s;
    if (std::fabs(std::sqrt(c * c + d * d) - 1) >= epsilon) return std::nullopt;
    a /= s;
    b /= s;
    if (std::fabs(a * c + b * d) >= epsilon) return std::nullopt;
    auto near = [&](double value, double target) { return std::fabs(value - target) <= epsilon; };
    // A turn by 45 degrees passes the tests above but matches none of these four cases, so it ends
    // as nullopt.
    if (near(a, 1) && near(b, 0) && near(c, 0) && near(d, 1)) return DCPRotation::none;
    if (near(a, 0) && near(b, 1) && near(c, -1) && near(d, 0)) return DCPRotation::deg90;
    if (near(a, -1) && near(b, 0) && near(c, 0) && near(d, -1)) return DCPRotation::deg180;
    if (near(a, 0) && near(b, -1) && near(c, 1) && near(d, 0)) return DCPRotation::deg270;
    return std::nullopt;
}

// Expects ascending times, since the index j serves as the frame number counted from the first
// sample. Mixed time scales yield an empty list, because the test needs one common scale.
std::vector<VadeziEditRate> exactStandardRates(const std::vector<SampleTime>& times) {
    std::vector<VadeziEditRate> fitting;
    if (times.empty()) return fitting;
    const std::int64_t T = times.front().timeScale;
    for (const SampleTime& time : times)
        if (time.timeScale != T) return fitting;
    for (const VadeziEditRate& rate : standardEditRates()) {
        bool fits = true;
        for (std::size_t j = 0; j < times.size() && fits; ++j) {
            std::int64_t delta = 0, left = 0, step = 0, right = 0, difference = 0;
            // An overflow rules the rate out instead of letting a wrapped value decide. The
            // smallest int64 is excluded too, because llabs cannot represent its magnitude.
            if (__builtin_sub_overflow(times[j].value, times.front().value, &delta) ||
                __builtin_mul_overflow(delta, rate.numerator, &left) ||
                __builtin_mul_overflow(std::int64_t(j), rate.denominator, &step) ||
                __builtin_mul_overflow(step, T, &right) || __builtin_sub_overflow(left, right, &difference) ||
                difference == std::numeric_limits<std::int64_t>::min()) {
                fits = false;
                break;
            }
            // Sample j may sit at most one tick, 1/T second, from its ideal place. With 25-tick
            // steps at scale 600, 24/1 has difference 0, while 24000/1001 drifts by 600 per frame
            // and stays within 24000 up to j = 40. So 41 frames fit both rates, and a 42nd leaves
            // only 24/1.
            if (std::llabs(difference) > rate.numerator) fits = false;
        }
        if (fits) fitting.push_back(rate);
    }
    return fitting;
}

std::optional<FrameTiming> analyzeFrameTiming(const std::vector<SampleTime>& presentationTimes,
                                              const std::vector<SampleTime>& durations) {
    if (presentationTimes.size() < 2) return std::nullopt;
    for (const SampleTime& time : presentationTimes)
        if (time.timeScale < 1) return std::nullopt;
    std::vector<SampleTime> sorted = presentationTimes;
    auto seconds = [](const SampleTime& t) { return double(t.value) / double(t.timeScale); };
    // Exact comparison by cross-multiplication in 128 bits.
    auto less = [](const SampleTime& x, const SampleTime& y) {
        return __int128(x.value) * y.timeScale < __int128(y.value) * x.timeScale;
    };
    std::stable_sort(sorted.begin(), sorted.end(), less);
    std::vector<double> intervals;
    std::int32_t largestScale = 1;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        // Intervals are taken in presentation order whatever order the samples came in. Two
        // samples at the same time reject the whole track.
        if (!less(sorted[i - 1], sorted[i])) return std::nullopt;
        const double interval = seconds(sorted[i]) - seconds(sorted[i - 1]);
        if (!std::isfinite(interval) || interval <= 0) return std::nullopt;
        intervals.push_back(interval);
        largestScale = std::max({largestScale, sorted[i].timeScale, sorted[i - 1].timeScale});
    }
    std::vector<double> ordered = intervals;
    std::sort(ordered.begin(), ordered.end());
    const double median = ordered[ordered.size() / 2];
    if (!std::isfinite(median) || median <= 0) return std::nullopt;
    // Spacing counts as constant within 0.01 % of the median or two ticks of the finest scale,
    // whichever is larger. For 25-tick frames at scale 600 that is about 0.0033 s, so intervals of
    // 24 or 26 ticks still pass.
    const double tolerance = std::max(median * 1e-4, 2.0 / double(largestScale));
    const bool constant = std::all_of(intervals.begin(), intervals.end(),
                                      [&](double interval) { return std::fabs(interval - median) <= tolerance; });
    double lastDuration = median;
    if (!durations.empty() && durations.back().timeScale >= 1) {
        const double last = seconds(durations.back());
        if (std::isfinite(last) && last > 0) lastDuration = last;
    }
    FrameTiming timing;
    timing.frameCount = std::int64_t(presentationTimes.size());
    // The span from first to last covers one interval fewer than there are frames, so a last
    // duration is added: 48 frames of 25 ticks at scale 600 give 47 * 25 / 600 + 25 / 600 = 2
    // seconds.
    timing.durationSeconds = seconds(sorted.back()) - seconds(sorted.front()) + lastDuration;
    const std::vector<VadeziEditRate> exact = constant ? exactStandardRates(sorted) : std::vector<VadeziEditRate>{};
    // A single fitting rate supplies its exact fraction, free of tick rounding. With none or
    // several, the median interval decides.
    timing.framesPerSecond =
        exact.size() == 1 ? double(exact.front().numerator) / double(exact.front().denominator) : 1.0 / median;
    timing.timeScale = largestScale;
    timing.isVariable = !constant;
    timing.hasAmbiguousFrameRate = exact.size() >= 2;
    return timing;
}

// 24.5 is equally far from 24 and 25 and yields 24. NaN or infinity is never closer than the
// starting distance, so 24/1 is returned.
VadeziEditRate nearestEditRate(double framesPerSecond) {
    VadeziEditRate choice{24, 1};
    double distance = std::numeric_limits<double>::infinity();
    for (const VadeziEditRate& rate : standardEditRates()) {
        const double d = std::fabs(double(rate.numerator) / double(rate.denominator) - framesPerSecond);
        if (d < distance) {
            distance = d;
            choice = rate;
        }
    }
    return choice;
}

PictureInspection inspectPicture(const std::filesystem::path& movie) {
    const std::string name = movie.filename().string();
    auto failure = [&](std::string_view key) {
        return PictureInspection{std::nullopt, localizedFormat(key, {name})};
    };
    PictureTrackFacts facts;
    try {
        facts = readPictureTrackFacts(movie);
    } catch (const MediaError& error) {
        return failure(error.errorCase() == MediaError::Case::noTrack ? "vadezi.dcp.error.noVideoTrack"
                                                                      : "vadezi.dcp.error.pictureUnreadable");
    } catch (const std::exception&) {
        return failure("vadezi.dcp.error.pictureUnreadable");
    }
    if (!facts.decodedSizeMatches) return failure("vadezi.dcp.error.pictureUnreadable");
    const auto turn = rotation(facts.transform[0], facts.transform[1], facts.transform[2], facts.transform[3]);
    if (!turn) return failure("vadezi.dcp.error.unsupportedTransform");
    // The displayed width of an anamorphic picture: the pixel aspect applied to the width.
    const double presentedWidth = double(facts.decodedWidth) * facts.pixelAspectNum / facts.pixelAspectDen;
    if (!std::isfinite(presentedWidth)) return failure("vadezi.dcp.error.pictureUnreadable");
    std::int64_t width = std::llround(presentedWidth);
    std::int64_t height = facts.decodedHeight;
    // The swap has to follow the pixel aspect, which applies to the stored width and not to the
    // width after turning.
    if (swapsDimensions(*turn)) std::swap(width, height);

    std::vector<SampleTime> times, durations;
    for (std::size_t i = 0; i < facts.presentationTimes.size(); ++i) {
        times.push_back({facts.presentationTimes[i], facts.timeScale});
        durations.push_back({facts.durations[i], facts.timeScale});
    }
    const auto timing = analyzeFrameTiming(times, durations);
    if (!timing) return failure("vadezi.dcp.error.pictureUnreadable");

    DCPSourcePicture picture;
    picture.url = movie;
    picture.width = width;
    picture.height = height;
    picture.frameCount = timing->frameCount;
    // The edit rate is filled in for variable or ambiguous timing as well; the two flags below are
    // what make evaluate() block such a picture.
    picture.editRate = nearestEditRate(timing->framesPerSecond);
    picture.nominalFrameRate = timing->framesPerSecond;
    picture.durationSeconds = timing->durationSeconds;
    if (facts.fullRange) picture.videoRange = !*facts.fullRange;
    picture.colorPrimaries = facts.colorPrimaries;
    picture.transferFunction = facts.transferFunction;
    picture.codec = facts.fourCC;
    picture.timeScale = timing->timeScale;
    picture.isVariableFrameRate = timing->isVariable;
    picture.hasAmbiguousFrameRate = timing->hasAmbiguousFrameRate;
    picture.rotation = *turn;
    return {picture, std::nullopt};
}

}  // namespace tarvello::DCPPreflight
