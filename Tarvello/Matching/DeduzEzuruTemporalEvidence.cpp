/*
 * Grades how well two curves of windowed values match, one from each signature. Both curves are
 * first brought to mean 0 and deviation 1, so a constant offset or gain between them does not
 * count. The second is then slid against the first, and the shift with the highest correlation
 * decides the grade. A signature that is absent, too short, flat or spaced differently gives no
 * evidence.
 */
#include <algorithm>
#include <cmath>

#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello::DeduzEzuruEngine {
namespace {

constexpr double windowTolerance = 0.001;
constexpr double shiftRangeSeconds = 2.0;
// Holds for a whole curve and again for the overlap at each lag, so two curves of exactly 12
// windows are compared at lag 0 alone.
constexpr std::size_t minimumWindows = 12;
constexpr double flatCurveLimit = 1e-6;
constexpr double varianceFloor = 1e-9;
// In standard deviations, since it is applied to normalized values.
constexpr double closenessLimit = 0.8;
constexpr double strongCorrelation = 0.8;
constexpr double strongCloseFraction = 0.55;
constexpr double mediumCorrelation = 0.65;

}  // namespace

std::optional<std::vector<double>> normalizedWindows(const std::vector<double>& values) {
    if (values.size() < minimumWindows) return std::nullopt;
    const auto n = static_cast<double>(values.size());
    double sum = 0;
    for (double v : values) sum += v;
    const double mean = sum / n;
    double squares = 0;
    for (double v : values) squares += (v - mean) * (v - mean);
    const double deviation = std::sqrt(squares / n);
    // Not above the limit also refuses a curve with a damaged value (NaN).
    if (!(deviation > flatCurveLimit)) return std::nullopt;
    std::vector<double> out;
    out.reserve(values.size());
    for (double v : values) out.push_back((v - mean) / deviation);
    return out;
}

AudioEvidence temporalEvidence(const std::optional<AudioTemporalSignature>& audio,
                               const std::optional<AudioTemporalSignature>& video) {
    if (!audio || !video || !(audio->windowSeconds > 0) ||
        !(std::fabs(audio->windowSeconds - video->windowSeconds) < windowTolerance))
        return AudioEvidence::none;
    const auto first = normalizedWindows(audio->windows);
    const auto second = normalizedWindows(video->windows);
    if (!first || !second) return AudioEvidence::none;

    // Lags beyond either curve pair nothing, so the search never needs more.
    const auto longest = static_cast<double>(std::max(first->size(), second->size()));
    // Bounded as a double, before the cast, because a tiny window length could give a quotient too
    // large for the integer. Windows of 0.5 s give 4 lags; windows of 3 s give 0, which the next
    // line raises to 1.
    const double lags = std::min(std::floor(shiftRangeSeconds / audio->windowSeconds), longest);
    const auto maximumLag = std::max<std::int64_t>(static_cast<std::int64_t>(lags), 1);
    const auto firstCount = static_cast<std::int64_t>(first->size());
    const auto secondCount = static_cast<std::int64_t>(second->size());

    double best = -1;
    double bestClose = 0;
    for (std::int64_t lag = -maximumLag; lag <= maximumLag; ++lag) {
        // Keeps both j and j + lag inside their curves: with 20 and 18 windows, lag 3 pairs j from
        // 0 to 14 and lag -3 pairs j from 3 to 19.
        const std::int64_t from = std::max<std::int64_t>(0, -lag);
        const std::int64_t to = std::min(firstCount, secondCount - lag);
        if (to - from < static_cast<std::int64_t>(minimumWindows)) continue;
        const auto n = static_cast<double>(to - from);
        double sumX = 0, sumY = 0;
        std::int64_t close = 0;
        for (std::int64_t j = from; j < to; ++j) {
            const double x = (*first)[static_cast<std::size_t>(j)], y = (*second)[static_cast<std::size_t>(j + lag)];
            sumX += x;
            sumY += y;
            if (std::fabs(x - y) < closenessLimit) ++close;
        }
        // The overlap is only part of each curve, so its mean need not be 0 and is taken afresh.
        const double meanX = sumX / n, meanY = sumY / n;
        double covariance = 0, varianceX = 0, varianceY = 0;
        for (std::int64_t j = from; j < to; ++j) {
            const double x = (*first)[static_cast<std::size_t>(j)] - meanX;
            const double y = (*second)[static_cast<std::size_t>(j + lag)] - meanY;
            covariance += x * y;
            varianceX += x * x;
            varianceY += y * y;
        }
        // A curve that varies as a whole can still be flat within the overlap, which would make
        // the division below meaningless.
        if (!(varianceX > varianceFloor) || !(varianceY > varianceFloor)) continue;
        const double r = covariance / std::sqrt(varianceX * varianceY);
        // The close fraction belongs to the best-correlated lag and is not maximized itself; on a
        // tie the earlier lag stays.
        if (r > best) {
            best = r;
            bestClose = static_cast<double>(close) / n;
        }
    }
    // Correlation 0.9 with a close fraction of 0.4 falls through to medium.
    if (best >= strongCorrelation && bestClose >= strongCloseFraction) return AudioEvidence::strong;
    return best >= mediumCorrelation ? AudioEvidence::medium : AudioEvidence::none;
}

}  // namespace tarvello::DeduzEzuruEngine
