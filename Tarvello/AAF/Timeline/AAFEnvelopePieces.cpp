#include "Tarvello/AAF/Timeline/AAFEnvelopePieces.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

namespace tarvello::AAFEnvelopePieces {
namespace {

using Case = AAFAutomationInterpolation::Case;

// An envelope's values at ascending places inside the intervals between its points,
// in one walk over them (as `AAFAutomationEnvelope::value` gives them one at a time).
std::vector<double> valuesAt(const AAFAutomationEnvelope& envelope, const std::vector<AAFRational>& places) {
    std::vector<double> values;
    values.reserve(places.size());
    const auto& points = envelope.points;
    std::size_t i = 1;
    for (const AAFRational& place : places) {
        const double p = place.doubleValue();
        if (points.size() < 2 || p <= points.front().timelineOffset.doubleValue() ||
            p >= points.back().timelineOffset.doubleValue()) {
            values.push_back(envelope.value(p));
            continue;
        }
        while (i < points.size() && !(points[i].timelineOffset.doubleValue() >= p)) ++i;
        const double a = points[i - 1].timelineOffset.doubleValue(), b = points[i].timelineOffset.doubleValue();
        const double y0 = points[i - 1].value, y1 = points[i].value;
        const auto kind = envelope.interpolation.kind();
        const double t = b > a ? (p - a) / (b - a) : 1;
        if (!(b > a)) values.push_back(y1);
        else if (kind == Case::constant) values.push_back(y0);
        else if (kind == Case::power) {
            const double sum = y1 * y1 * t + y0 * y0 * (1 - t);
            values.push_back(sum > 0 ? std::sqrt(sum) : 0);
        } else if (kind == Case::logarithmic && y0 > 0 && y1 > 0) values.push_back(y0 * std::pow(y1 / y0, t));
        else values.push_back(y0 + (y1 - y0) * t);
    }
    return values;
}

// An envelope's value as it is played at each of ascending places, and just after it:
// they differ where it steps (two points at one place, a constant curve's point).
struct Limits {
    double at = 1, after = 1;
};
std::vector<Limits> limitsAt(const AAFAutomationEnvelope& envelope, const std::vector<AAFRational>& places) {
    std::vector<Limits> limits;
    limits.reserve(places.size());
    const auto& points = envelope.points;
    if (points.empty()) return std::vector<Limits>(places.size());
    const bool constant = envelope.interpolation.kind() == Case::constant;
    std::size_t first = 0;  // the first point at or after the place
    for (const AAFRational& place : places) {
        while (first < points.size() && points[first].timelineOffset < place) ++first;
        std::size_t last = first;
        while (last < points.size() && points[last].timelineOffset == place) ++last;
        if (first == last) {
            const double value = first == 0 ? points.front().value : first == points.size() ? points.back().value
                                                                                             : envelope.value(place.doubleValue());
            limits.push_back({value, value});
        } else {
            // At the place the piece before it ends (a constant one at its own value); after it the last point's holds.
            limits.push_back({first > 0 && constant ? points[first - 1].value : points[first].value, points[last - 1].value});
        }
    }
    return limits;
}

bool flat(const AAFAutomationEnvelope& e) {
    return std::all_of(e.points.begin(), e.points.end(), [&](const auto& p) { return p.value == e.points.front().value; });
}

}  // namespace

AAFAutomationEnvelope ofFade(const AAFFade& fade) {
    if (fade.points.size() > 1) {
        AAFAutomationEnvelope envelope{fade.curve, fade.points};
        if (fade.reversesPointTime.value_or(false)) {
            for (auto& point : envelope.points) point.timelineOffset = AAFRational::one - point.timelineOffset;
            std::reverse(envelope.points.begin(), envelope.points.end());
        }
        return envelope;
    }
    const auto kind = fade.curve.kind();
    const bool rooted = kind == Case::power || kind == Case::logarithmic;
    const bool in = fade.direction != AAFFade::Direction::fadeOut;
    return {rooted ? AAFAutomationInterpolation::power() : AAFAutomationInterpolation::linear(),
            {{AAFRational::zero, in ? 0.0 : 1.0}, {AAFRational::one, in ? 1.0 : 0.0}}};
}

AAFAutomationEnvelope window(const AAFAutomationEnvelope& envelope, const AAFRational& from, const AAFRational& to) {
    if (from == AAFRational::zero && to == AAFRational::one) return envelope;
    AAFAutomationEnvelope window{envelope.interpolation, {}};
    const AAFRational width = to - from;
    window.points.push_back({AAFRational::zero, envelope.value(from.doubleValue())});
    if (width > AAFRational::zero)
        for (const AAFAutomationPoint& point : envelope.points)
            if (point.timelineOffset > from && point.timelineOffset < to)
                window.points.push_back({(point.timelineOffset - from) / width, point.value});
    window.points.push_back({AAFRational::one, envelope.value(to.doubleValue())});
    return window;
}

AAFAutomationEnvelope pieceOver(const AAFAutomationEnvelope& piece, const AAFRational& over, const AAFRational& until,
                                const AAFRational& start, const AAFRational& end) {
    const AAFRational length = end - start;
    AAFAutomationEnvelope curve{piece.interpolation, {}};
    if (over > start) curve.points.push_back({AAFRational::zero, piece.points.front().value});
    for (const auto& point : piece.points)
        curve.points.push_back({(over - start + point.timelineOffset * (until - over)) / length, point.value});
    if (until < end) curve.points.push_back({AAFRational::one, piece.points.back().value});
    return curve;
}

Product product(const AAFAutomationEnvelope& a, const AAFAutomationEnvelope& b,
                const std::function<void(std::size_t)>& points) {
    // A flat curve scales the other exactly.
    if (flat(a) || flat(b)) {
        const double factor = flat(b) ? b.value(0) : a.value(0);
        Product scaled{flat(b) ? a : b, true, 0};
        if (points) points(scaled.envelope.points.size());
        for (auto& point : scaled.envelope.points) point.value *= factor;
        return scaled;
    }
    std::set<AAFRational> breakSet{AAFRational::zero, AAFRational::one};
    for (const AAFAutomationEnvelope* e : {&a, &b})
        for (const auto& point : e->points)
            if (point.timelineOffset > AAFRational::zero && point.timelineOffset < AAFRational::one) breakSet.insert(point.timelineOffset);
    const std::vector<AAFRational> breaks(breakSet.begin(), breakSet.end());
    const std::vector<Limits> la = limitsAt(a, breaks), lb = limitsAt(b, breaks);
    // What runs between two breaks: which of the two vary there.
    auto moves = [](const AAFAutomationEnvelope& e, const std::vector<Limits>& l, std::size_t k) {
        return e.interpolation.kind() != Case::constant && l[k].after != l[k + 1].at;
    };
    std::optional<AAFAutomationInterpolation> kind;
    bool exact = true;
    for (std::size_t k = 0; exact && k + 1 < breaks.size(); ++k) {
        const bool ma = moves(a, la, k), mb = moves(b, lb, k);
        if (ma && mb) exact = false;
        else if (ma || mb) {
            const AAFAutomationInterpolation& mover = ma ? a.interpolation : b.interpolation;
            if (kind && *kind != mover) exact = false;
            kind = mover;
        }
    }
    // Each break's value, and the value after it where the product steps there.
    auto breakPoints = [&](std::size_t k, AAFAutomationEnvelope& into) {
        const double at = la[k].at * lb[k].at, after = la[k].after * lb[k].after;
        into.points.push_back({breaks[k], at});
        if (after != at) into.points.push_back({breaks[k], after});
    };
    std::size_t stepPoints = 0;
    for (std::size_t k = 0; k < breaks.size(); ++k)
        stepPoints += la[k].at * lb[k].at != la[k].after * lb[k].after ? 2 : 1;
    if (exact) {
        if (points) points(stepPoints);
        Product p{{kind.value_or(AAFAutomationInterpolation::linear()), {}}, true, 0};
        for (std::size_t k = 0; k < breaks.size(); ++k) breakPoints(k, p.envelope);
        return p;
    }
    // Between two breaks where both run straight their product is a parabola of second
    // derivative 2·Δa·Δb, which n straight lines miss by at most |Δa·Δb| / (4·n²): such a
    // piece gets the fewest steps that keep it within `exactness`. Any other piece that
    // varies gets the most, and how far its lines stray is measured between them.
    const auto linear = AAFAutomationInterpolation::linear();
    std::vector<int> pieceSteps(breaks.size(), 1);
    std::vector<bool> measured(breaks.size(), false);
    std::size_t total = stepPoints;
    double stray = 0;
    for (std::size_t k = 0; k + 1 < breaks.size(); ++k) {
        const bool ma = moves(a, la, k), mb = moves(b, lb, k);
        if (!ma && !mb) continue;
        const bool straight = (!ma || a.interpolation == linear) && (!mb || b.interpolation == linear);
        if (straight && !(ma && mb)) continue;
        int n = steps;
        if (straight) {
            const double bend = std::abs((la[k + 1].at - la[k].after) * (lb[k + 1].at - lb[k].after));
            n = static_cast<int>(std::clamp(std::ceil(std::sqrt(bend / (4.0 * exactness))), 1.0, static_cast<double>(steps)));
            stray = std::max(stray, bend / (4.0 * n * n));
        } else {
            measured[k] = true;
        }
        pieceSteps[k] = n;
        total += static_cast<std::size_t>(n - 1);
    }
    if (points) points(total);
    Product p{{linear, {}}, false, 0};
    p.envelope.points.reserve(total);
    std::vector<AAFRational> inside;
    for (std::size_t k = 0; k < breaks.size(); ++k) {
        breakPoints(k, p.envelope);
        if (k + 1 == breaks.size() || pieceSteps[k] == 1) continue;
        const int n = pieceSteps[k];
        const AAFRational width = breaks[k + 1] - breaks[k];
        inside.clear();
        for (int step = 1; step < n; ++step) inside.push_back(breaks[k] + width * AAFRational(step, n));
        const std::vector<double> ia = valuesAt(a, inside), ib = valuesAt(b, inside);
        std::vector<double> samples{la[k].after * lb[k].after};
        for (std::size_t i = 0; i < inside.size(); ++i) {
            p.envelope.points.push_back({inside[i], ia[i] * ib[i]});
            samples.push_back(ia[i] * ib[i]);
        }
        samples.push_back(la[k + 1].at * lb[k + 1].at);
        if (!measured[k]) continue;
        // Sixteen places between two points: the most a root strays from its chord, a
        // quarter of the way from where it starts at silence, among them.
        constexpr int between = 16;
        std::vector<AAFRational> probes;
        for (int step = 0; step < n; ++step)
            for (int q = 1; q < between; ++q) probes.push_back(breaks[k] + width * AAFRational(step * between + q, n * between));
        const std::vector<double> pa = valuesAt(a, probes), pb = valuesAt(b, probes);
        for (std::size_t i = 0; i < probes.size(); ++i) {
            const std::size_t step = i / (between - 1);
            const double q = static_cast<double>(i % (between - 1) + 1) / between;
            const double line = samples[step] + (samples[step + 1] - samples[step]) * q;
            stray = std::max(stray, std::abs(pa[i] * pb[i] - line));
        }
    }
    p.stray = stray;
    return p;
}

}  // namespace tarvello::AAFEnvelopePieces
