/*
 * Combines automation curves, as a sum of scaled products, into one envelope with a single
 * interpolation. combined cuts the range at every factor's points, computes the values at and just
 * after each cut, and decides whether one interpolation can carry the result; if not, it follows
 * the result with straight lines, halved until they are close enough. product is its case of one
 * term with two factors. ofFade gives a fade as an envelope, which playedWith turns into a gain
 * over the clip, while window and pieceOver rescale curves between a part and a whole. Offsets
 * have to ascend throughout.
 */
#include "Tarvello/AAF/Timeline/AAFEnvelopePieces.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

namespace tarvello::AAFEnvelopePieces {
namespace {

using Case = AAFAutomationInterpolation::Case;

// A curve between two breaks, where none of its points lies: it holds a value, or
// runs between the two points around the breaks as its interpolation says.
struct Piece {
    // The defaults make a constant 1, the neutral factor, which stands for an envelope without
    // points.
    Case kind = Case::constant;
    double a = 0, b = 0, y0 = 1, y1 = 1;
    double value(double x) const {
        if (kind == Case::constant || !(b > a)) return y0;
        const double t = std::clamp((x - a) / (b - a), 0.0, 1.0);
        if (kind == Case::power) {
            // These formulas have to match AAFAutomationEnvelope::value; otherwise a combined
            // curve would differ from its factors played separately.
            const double sum = y1 * y1 * t + y0 * y0 * (1 - t);
            return sum > 0 ? std::sqrt(sum) : 0;
        }
        if (kind == Case::logarithmic && y0 > 0 && y1 > 0) return y0 * std::pow(y1 / y0, t);
        return y0 + (y1 - y0) * t;
    }
};

// An envelope's value as it is played at each of ascending places, and just after it:
// they differ where it steps (two points at one place, a constant curve's point).
struct Limits {
    double at = 1, after = 1;
};
// The places have to ascend, because `first` only moves forward from one place to the next. An
// envelope without points gives 1 everywhere.
std::vector<Limits> limitsAt(const AAFAutomationEnvelope& envelope, const std::vector<AAFRational>& places) {
    std::vector<Limits> limits;
    limits.reserve(places.size());
    const auto& points = envelope.points;
    if (points.empty()) return std::vector<Limits>(places.size());
    const bool constant = envelope.interpolation.kind() == Case::constant;
    std::size_t first = 0;  // the first point at or after the place
    for (const AAFRational& place : places) {
        while (first < points.size() && points[first].timelineOffset < place) ++first;
        // The points from `first` up to `last` lie exactly at the place. With linear points 0 to
        // 0, 1/2 to 1 and 1/2 to 0.2, the place 1/2 gets 1 at it and 0.2 after it; of three or
        // more points there, the middle ones have no effect.
        std::size_t last = first;
        while (last < points.size() && points[last].timelineOffset == place) ++last;
        // No point lies here, so the curve cannot step and both limits are equal. Before the first
        // point and after the last, the edge value holds.
        if (first == last) {
            const double value = first == 0               ? points.front().value
                                 : first == points.size() ? points.back().value
                                 : Piece{constant ? Case::constant : envelope.interpolation.kind(),
                                         points[first - 1].timelineOffset.doubleValue(), points[first].timelineOffset.doubleValue(),
                                         points[first - 1].value, points[first].value}
                                       .value(place.doubleValue());
            limits.push_back({value, value});
        } else {
            // At the place the piece before it ends (a constant one at its own value); after it the last point's holds.
            limits.push_back({first > 0 && constant ? points[first - 1].value : points[first].value, points[last - 1].value});
        }
    }
    return limits;
}

// The comparison is exact, and an envelope without points counts as flat.
bool flat(const AAFAutomationEnvelope& e) {
    return std::all_of(e.points.begin(), e.points.end(), [&](const auto& p) { return p.value == e.points.front().value; });
}

}  // namespace

// Explicit points count only from two up; a single one is ignored and the curve's kind gives the
// shape.
AAFAutomationEnvelope ofFade(const AAFFade& fade) {
    if (fade.points.size() > 1) {
        AAFAutomationEnvelope envelope{fade.curve, fade.points};
        if (fade.reversesPointTime.value_or(false)) {
            // Mirroring the offsets leaves them descending, so the list is reversed as well: 0 to
            // 0, 1/4 to 0.8, 1 to 1 becomes 0 to 1, 3/4 to 0.8, 1 to 0.
            for (auto& point : envelope.points) point.timelineOffset = AAFRational::one - point.timelineOffset;
            std::reverse(envelope.points.begin(), envelope.points.end());
        }
        return envelope;
    }
    const auto kind = fade.curve.kind();
    // A logarithmic curve that starts or ends at 0 would run as a line, so it takes the power
    // shape here. The remaining kinds become a line.
    const bool rooted = kind == Case::power || kind == Case::logarithmic;
    // A crossfade counts as rising, like a fade in.
    const bool in = fade.direction != AAFFade::Direction::fadeOut;
    return {rooted ? AAFAutomationInterpolation::power() : AAFAutomationInterpolation::linear(),
            {{AAFRational::zero, in ? 0.0 : 1.0}, {AAFRational::one, in ? 1.0 : 0.0}}};
}

// Stretches the part between `from` and `to` to 0 to 1. For 1/4 to 3/4, a point at 1/2 lands on
// (1/2 - 1/4) / (1/2) = 1/2. The ends take the curve's values there, so points exactly on them are
// not copied.
AAFAutomationEnvelope window(const AAFAutomationEnvelope& envelope, const AAFRational& from, const AAFRational& to) {
    if (from == AAFRational::zero && to == AAFRational::one) return envelope;
    AAFAutomationEnvelope window{envelope.interpolation, {}};
    const AAFRational width = to - from;
    window.points.push_back({AAFRational::zero, envelope.value(from.doubleValue())});
    // A part without width keeps just its two end points and avoids the division by zero.
    if (width > AAFRational::zero)
        for (const AAFAutomationPoint& point : envelope.points)
            if (point.timelineOffset > from && point.timelineOffset < to)
                window.points.push_back({(point.timelineOffset - from) / width, point.value});
    window.points.push_back({AAFRational::one, envelope.value(to.doubleValue())});
    return window;
}

// Places a piece that covers `over` to `until` inside the longer stretch `start` to `end`. For 2
// to 4 within 0 to 10, a point at 1/2 lands on (2 + 1/2 * 2) / 10 = 3/10. Outside the piece its
// edge values are held, so the piece needs a point there, and `end` has to differ from `start`.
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

namespace {

// Each factor's piece after a break, by a cursor that walks the breaks in order.
Piece pieceAfter(const AAFAutomationEnvelope& e, const AAFRational& place, std::size_t& next) {
    // `next` keeps its place between calls and stops at the first point strictly after the break,
    // so of several points at the break the last one starts the piece.
    const auto& points = e.points;
    if (points.empty()) return {};
    while (next < points.size() && !(place < points[next].timelineOffset)) ++next;
    if (next == 0) return {Case::constant, 0, 0, points.front().value, points.front().value};
    if (next == points.size()) return {Case::constant, 0, 0, points.back().value, points.back().value};
    return {e.interpolation.kind() == Case::constant ? Case::constant : e.interpolation.kind(),
            points[next - 1].timelineOffset.doubleValue(), points[next].timelineOffset.doubleValue(), points[next - 1].value,
            points[next].value};
}

// The result's points, made and counted.
struct Points {
    AAFAutomationEnvelope& envelope;
    const std::function<void(std::size_t)>& told;
    // The callback hears the running total after each point, not the number added.
    void add(const AAFRational& at, double value) {
        envelope.points.push_back({at, value});
        if (told) told(envelope.points.size());
    }
};

}  // namespace

// The result is the sum over the terms of scale times all factors. `weight` says how much an error
// matters at a place, 1 if empty, and `within` is the largest weighted error accepted before a
// line is halved.
Product combined(const std::vector<Term>& terms, const std::function<double(double)>& weight,
                 const std::function<void(std::size_t)>& told, double within) {
    // One curve that varies (or the first, where none does), the others flat: it, scaled,
    // exactly as it was written.
    if (terms.size() == 1 && !terms.front().factors.empty()) {
        const auto& factors = terms.front().factors;
        // The size means no varying curve was found yet, an index the only one, and size + 1 that
        // there are several, which rules the shortcut out.
        std::size_t varying = factors.size();
        for (std::size_t i = 0; i < factors.size(); ++i)
            if (!flat(factors[i])) varying = varying == factors.size() ? i : factors.size() + 1;
        if (varying == factors.size()) varying = 0;
        if (varying < factors.size()) {
            // The other curves are flat, so their value at 0 holds everywhere: scale 2 and a flat
            // 0.25 turn a point of 0.8 into 0.4. Interpolation and offsets stay untouched, even
            // for points outside 0 to 1.
            double factor = terms.front().scale;
            for (std::size_t i = 0; i < factors.size(); ++i)
                if (i != varying) factor *= factors[i].value(0);
            Product scaled{factors[varying], true, 0};
            if (told) told(scaled.envelope.points.size());
            for (auto& point : scaled.envelope.points) point.value *= factor;
            return scaled;
        }
    }
    // The set sorts the breaks and merges equal ones, and 0 and 1 are always in it. Between two
    // neighbours no factor has a point, so each factor runs there as one piece.
    std::set<AAFRational> breakSet{AAFRational::zero, AAFRational::one};
    for (const Term& term : terms)
        for (const AAFAutomationEnvelope& e : term.factors)
            for (const auto& point : e.points)
                if (point.timelineOffset > AAFRational::zero && point.timelineOffset < AAFRational::one) breakSet.insert(point.timelineOffset);
    const std::vector<AAFRational> breaks(breakSet.begin(), breakSet.end());
    const std::size_t count = breaks.size();
    // Each factor's values at the breaks, and its pieces between them.
    struct Factor {
        // There is one entry of limits for each break, but one piece fewer, since pieces lie
        // between breaks.
        std::vector<Limits> limits;
        std::vector<Piece> pieces;
    };
    std::vector<std::vector<Factor>> walked(terms.size());
    for (std::size_t j = 0; j < terms.size(); ++j)
        for (const AAFAutomationEnvelope& e : terms[j].factors) {
            Factor f{limitsAt(e, breaks), {}};
            // A fresh cursor for each factor, carried along over the ascending breaks.
            std::size_t next = 0;
            f.pieces.reserve(count);
            for (std::size_t k = 0; k + 1 < count; ++k) f.pieces.push_back(pieceAfter(e, breaks[k], next));
            walked[j].push_back(std::move(f));
        }
    auto at = [&](std::size_t k, bool after) {
        double sum = 0;
        for (std::size_t j = 0; j < terms.size(); ++j) {
            double term = terms[j].scale;
            for (const Factor& f : walked[j]) term *= after ? f.limits[k].after : f.limits[k].at;
            sum += term;
        }
        return sum;
    };
    // Valid only for places between breaks `k` and `k + 1`, as each factor's piece is chosen by
    // `k`.
    auto inside = [&](std::size_t k, double x) {
        double sum = 0;
        for (std::size_t j = 0; j < terms.size(); ++j) {
            double term = terms[j].scale;
            for (const Factor& f : walked[j]) term *= f.pieces[k].value(x);
            sum += term;
        }
        return sum;
    };
    // What runs between two breaks: the factors that vary there, in the terms that are not silent there.
    struct Between {
        bool straight = true;                              // a line between its ends
        std::optional<AAFAutomationInterpolation> runs;   // else how it runs where that is one curve's way
    };
    auto between = [&](std::size_t k) {
        Between b;
        std::size_t active = 0, movers = 0;
        const AAFAutomationInterpolation* mover = nullptr;
        bool oneEach = true, linear = true;
        for (std::size_t j = 0; j < terms.size(); ++j) {
            if (terms[j].scale == 0) continue;
            std::size_t moving = 0;
            bool silent = false;
            for (std::size_t i = 0; i < walked[j].size(); ++i) {
                const Factor& f = walked[j][i];
                // A curve with equal values at both ends of the gap does not move there, whatever
                // its kind.
                const bool moves = f.pieces[k].kind != Case::constant && f.limits[k].after != f.limits[k + 1].at;
                // A factor resting at 0 silences its whole term, so the movement of the others in
                // that term adds nothing.
                if (!moves && f.limits[k].after == 0) silent = true;
                if (!moves) continue;
                ++moving;
                mover = &terms[j].factors[i].interpolation;
                linear = linear && *mover == AAFAutomationInterpolation::linear();
            }
            if (silent) continue;
            ++active;
            movers += moving;
            oneEach = oneEach && moving <= 1;
        }
        // A sum of lines is a line, but a product of two is not: t * (1 - t) is 0 at both ends and
        // 0.25 in the middle. Hence at most one moving factor a term.
        b.straight = movers == 0 || (oneEach && linear);
        if (movers == 0) return b;
        // One moving curve times constants keeps its own way of running. Several terms added
        // together do so only when they are all lines.
        if (oneEach && active == 1 && movers == 1) b.runs = *mover;
        else if (oneEach && linear) b.runs = AAFAutomationInterpolation::linear();
        return b;
    };
    std::vector<Between> runs;
    runs.reserve(count);
    std::optional<AAFAutomationInterpolation> kind;
    bool exact = true;
    for (std::size_t k = 0; k + 1 < count; ++k) {
        runs.push_back(between(k));
        const Between& b = runs.back();
        // A gap where nothing moves fits every interpolation, so it has no say in the choice.
        if (b.straight && !b.runs) continue;
        // An envelope has one interpolation for all its gaps, so a linear gap beside a power gap
        // already rules out an exact result. The envelope then becomes linear, and the power gap
        // is followed with lines.
        if (!b.runs || (kind && *kind != *b.runs)) exact = false;
        if (b.runs) kind = b.runs;
    }
    Product p{{exact ? kind.value_or(AAFAutomationInterpolation::linear()) : AAFAutomationInterpolation::linear(), {}},
              exact, 0};
    Points made{p.envelope, told};
    auto breakPoints = [&](std::size_t k) {
        const double value = at(k, false), after = at(k, true);
        made.add(breaks[k], value);
        // A step is written as two points at one offset, the value reached first and then the one
        // that goes on.
        if (after != value) made.add(breaks[k], after);
    };
    auto weighed = [&](double x) { return weight ? std::abs(weight(x)) : 1.0; };
    // Straight lines between `a` and `b` where they stray more than the tolerance from
    // what they follow, halved until they do not; how far they stray is then measured
    // between them, fifteen places a line.
    std::function<void(std::size_t, const AAFRational&, double, const AAFRational&, double, int)> follow =
        [&](std::size_t k, const AAFRational& a, double fa, const AAFRational& b, double fb, int depth) {
            const double x0 = a.doubleValue(), x1 = b.doubleValue();
            double worst = 0;
            for (const double q : {0.25, 0.5, 0.75}) {
                const double x = x0 + (x1 - x0) * q;
                // Three places are tested because a curve may cross the line in the middle and
                // still stray on either side of it.
                worst = std::max(worst, std::abs(inside(k, x) - (fa + (fb - fa) * q)) * weighed(x));
            }
            const AAFRational middle = (a + b) / AAFRational(2);
            // The depth limit ends the halving where the tolerance cannot be met, and the order
            // test stops it once the middle no longer lies strictly between the ends.
            if (worst > within && depth < 48 && a < middle && middle < b) {
                const double fm = inside(k, middle.doubleValue());
                // Left half, middle, right half: this order keeps the added points ascending. The
                // ends are not added here, since breakPoints or the caller's own step writes them.
                follow(k, a, fa, middle, fm, depth + 1);
                made.add(middle, fm);
                follow(k, middle, fm, b, fb, depth + 1);
                return;
            }
            for (int q = 1; q < 16; ++q) {
                const double x = x0 + (x1 - x0) * q / 16;
                // Keeps the largest weighted error over all lines of the result; an exact result
                // never gets here and stays at 0.
                p.stray = std::max(p.stray, std::abs(inside(k, x) - (fa + (fb - fa) * q / 16)) * weighed(x));
            }
        };
    for (std::size_t k = 0; k < count; ++k) {
        breakPoints(k);
        if (exact || k + 1 == count || runs[k].straight) continue;
        // The line starts from the value just after the left break and ends at the one reached at
        // the right break, so steps at either are not smeared into the gap.
        follow(k, breaks[k], at(k, true), breaks[k + 1], at(k + 1, false), 0);
    }
    return p;
}

// Gives the gain at a relative place of the clip, 0 to 1, in the form combined takes as `weight`.
// The shapes are copied into the function, which may outlive the fades passed in.
std::function<double(double)> playedWith(double gain, const std::optional<AAFFade>& fadeIn, const std::optional<AAFFade>& fadeOut,
                                         const AAFRational& duration) {
    const double length = duration.doubleValue();
    auto side = [length](const std::optional<AAFFade>& fade, bool in) -> std::function<double(double)> {
        // An empty function stands for no fade and is read as a factor of 1 below.
        if (!fade || !(fade->duration > AAFRational::zero) || !(length > 0)) return {};
        // The fade's share of the clip: 2 s of 8 s is 0.25. A fade in at x = 0.125 is then
        // halfway, and so is a fade out at x = 0.875, from (0.875 - 0.75) / 0.25.
        const double width = fade->duration.doubleValue() / length;
        return [shape = ofFade(*fade), width, in](double x) {
            const double into = in ? x / width : (x - (1 - width)) / width;
            // Outside the fade the factor is 1 even where the fade's own points end at another
            // value.
            if (in ? into >= 1 : into <= 0) return 1.0;
            return shape.value(std::clamp(into, 0.0, 1.0));
        };
    };
    return [gain, in = side(fadeIn, true), out = side(fadeOut, false)](double x) {
        return gain * (in ? in(x) : 1.0) * (out ? out(x) : 1.0);
    };
}

Product product(const AAFAutomationEnvelope& a, const AAFAutomationEnvelope& b, const std::function<void(std::size_t)>& points) {
    return combined({{1, {a, b}}}, {}, points);
}
}  // namespace tarvello::AAFEnvelopePieces
