/*
 * Keeps one bit per pixel of a clip, set where a polygon's spans land, then reads the map to find
 * polygons that later ones hide and to paint a background in the gaps. The spans come from the
 * same walk the polygon fill uses, so both agree on which pixels a polygon has. Polygons have to
 * be added before the gaps are filled, as filling reads the bits as they stand. The banded
 * function gives each band its own map, so threads share only the merged flags and the image,
 * whose rows they divide.
 */
#include "Tarvello/App/Game/VortaneSpanCoverage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

#include "Tarvello/App/Game/VortaneSpanFill.h"
#include "Tarvello/App/Game/VortaneSpanWalk.h"

namespace tarvello {

VortaneSpanCoverage::VortaneSpanCoverage(QRect clip) : clip_(clip) {
    if (clip_.isEmpty()) return;
    // Rounded up so that each row starts on a word of its own: 130 columns take 3 words. The spare
    // bits past the width stay clear, which `fillUncovered` has to allow for.
    words_ = (clip_.width() + 63) / 64;
    bits_.assign(static_cast<std::size_t>(words_) * static_cast<std::size_t>(clip_.height()), 0);
}

namespace {

// The words a run of columns [a, b) of a row lies in, and the bits it has of the two ends.
struct CoverageWords {
    int first, last;
    std::uint64_t head, tail;
};

CoverageWords coverageWords(int a, int b) {
    // Needs a < b. The last word comes from b - 1, so a run ending at 64 stays in word 0. For [60,
    // 70): words 0 and 1, head bits 60 to 63, tail bits 0 to 5.
    return {a / 64, (b - 1) / 64, ~std::uint64_t{0} << (a % 64), ~std::uint64_t{0} >> (63 - (b - 1) % 64)};
}

}  // namespace

// Checks no bounds: the run must be non-empty and lie within the clip.
void VortaneSpanCoverage::mark(int y, int from, int to) {
    std::uint64_t* row = bits_.data() + static_cast<std::size_t>(y - clip_.top()) * static_cast<std::size_t>(words_);
    const auto [first, last, head, tail] = coverageWords(from - clip_.left(), to - clip_.left());
    // Within one word only the bits common to both masks belong to the run: [3, 6) gives bits 3 to
    // 5.
    if (first == last) {
        row[first] |= head & tail;
        return;
    }
    row[first] |= head;
    std::fill(row + first + 1, row + last, ~std::uint64_t{0});
    row[last] |= tail;
}

void VortaneSpanCoverage::add(std::span<const QPointF> points) {
    walkVortaneSpans(points, clip_, [this](int y, int from, int to) { mark(y, from, to); });
}

std::vector<char> VortaneSpanCoverage::addHidingCovered(std::span<const std::vector<QPointF>> polygons,
                                                        std::span<const double> edgeWidths) {
    std::vector<char> hidden(polygons.size(), 0);
    // Backwards, so that at polygon k the map holds only polygons drawn after it.
    for (std::size_t k = polygons.size(); k-- > 0;) {
        const auto& points = polygons[k];
        const double width = k < edgeWidths.size() && edgeWidths[k] > 0 ? edgeWidths[k] : 0;
        double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
        bool finite = !points.empty();
        for (const QPointF& q : points) {
            finite = finite && std::isfinite(q.x()) && std::isfinite(q.y());
            x0 = std::min(x0, q.x()), x1 = std::max(x1, q.x());
            y0 = std::min(y0, q.y()), y1 = std::max(y1, q.y());
        }
        // Points that are not finite draw nothing at all; an edge wider than the frame hides nothing.
        if (!finite) {
            // An empty polygon ends up here too.
            hidden[k] = 1;
            continue;
        }
        // Its fill still hides what lies below. The limit also keeps the margin's conversion to
        // int in range.
        if (!(width < 1e6)) {
            add(points);
            continue;
        }
        // Every pixel its fill or edge can touch, held near the clip so the bounds stay small.
        const int margin = static_cast<int>(std::ceil(width)) + 2;
        // One pixel beyond the margin, so a box clamped from far away still misses the clip: with
        // columns 0 to 99 and no edge, a polygon at 1000 is held to 102 and counts as hidden.
        const QRect near = clip_.adjusted(-margin - 1, -margin - 1, margin + 1, margin + 1);
        const auto at = [](double v, int low, int high) {
            return static_cast<int>(std::clamp(v, static_cast<double>(low), static_cast<double>(high)));
        };
        const QRect reach(QPoint(at(std::floor(x0) - margin, near.left(), near.right()),
                                 at(std::floor(y0) - margin, near.top(), near.bottom())),
                          QPoint(at(std::ceil(x1) + margin, near.left(), near.right()),
                                 at(std::ceil(y1) + margin, near.top(), near.bottom())));
        // Asked before the polygon is added, or its own pixels would count as covering it.
        hidden[k] = covers(reach);
        if (!hidden[k]) add(points);
    }
    return hidden;
}

bool VortaneSpanCoverage::covered(int x, int y) const {
    if (!clip_.contains(x, y)) return false;
    const int i = x - clip_.left();
    const std::uint64_t word =
        bits_[static_cast<std::size_t>(y - clip_.top()) * static_cast<std::size_t>(words_) + static_cast<std::size_t>(i / 64)];
    return (word >> (i % 64)) & 1;
}

bool VortaneSpanCoverage::covers(QRect rect) const {
    const QRect r = rect.intersected(clip_);
    if (r.isEmpty()) return true;
    const auto [first, last, head, tail] = coverageWords(r.left() - clip_.left(), r.right() + 1 - clip_.left());
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const std::uint64_t* row =
            bits_.data() + static_cast<std::size_t>(y - clip_.top()) * static_cast<std::size_t>(words_);
        if (first == last) {
            if ((row[first] & head & tail) != (head & tail)) return false;
            continue;
        }
        if ((row[first] & head) != head || (row[last] & tail) != tail) return false;
        if (!std::all_of(row + first + 1, row + last, [](std::uint64_t w) { return w == ~std::uint64_t{0}; })) return false;
    }
    return true;
}

void VortaneSpanCoverage::fillUncovered(QImage& image, const VortaneSpanShade& shade) const {
    if (clip_.isEmpty() || image.isNull()) return;
    const int width = clip_.width();
    for (int y = clip_.top(); y <= clip_.bottom(); ++y) {
        const std::uint64_t* row =
            bits_.data() + static_cast<std::size_t>(y - clip_.top()) * static_cast<std::size_t>(words_);
        // Runs of clear bits, a word at a time.
        int x = 0;
        while (x < width) {
            const int w = x / 64, offset = x % 64;
            const std::uint64_t clear = ~row[w] >> offset;
            // The shift brings in zeros from the top, so zero means no gap in the rest of this
            // word.
            if (clear == 0) {
                x = (w + 1) * 64;
                continue;
            }
            x += std::countr_zero(clear);
            // The row's spare bits read as clear: at width 130 with all columns covered, x lands
            // on 130.
            if (x >= width) break;
            // The run of clear bits from x to the next set bit.
            int end = x;
            while (end < width) {
                const int ew = end / 64, eo = end % 64;
                const std::uint64_t set = row[ew] >> eo;
                if (set == 0) {
                    end = (ew + 1) * 64;
                    continue;
                }
                end += std::countr_zero(set);
                break;
            }
            // A run open at the row's end stops at a word boundary, such as 192 for width 130.
            end = std::min(end, width);
            const double a = clip_.left() + x, b = clip_.left() + end;
            const std::array<QPointF, 4> run{QPointF(a, y), QPointF(b, y), QPointF(b, y + 1), QPointF(a, y + 1)};
            fillVortaneSpanPolygon(image, run, shade, clip_);
            x = end;
        }
    }
}

std::vector<char> coverVortaneSpansInBands(QImage& image, QRect clip, std::span<const std::vector<QPointF>> polygons,
                                           std::span<const double> edgeWidths, bool hide,
                                           const VortaneSpanShade* background) {
    // Starts at 1 because the bands are combined with AND. If the clip misses the image no band
    // runs, and with `hide` every polygon stays hidden.
    std::vector<char> hidden(polygons.size(), hide ? 1 : 0);
    if (!hide && !background) return hidden;
    // Rows are covered independently of each other. A polygon hidden in one band is left out
    // of that band's coverage, where all it would mark is marked already; it is hidden when it
    // is hidden in every band.
    std::mutex merging;
    forVortaneSpanBands(image, clip, [&](QImage& bandImage, const QRect& band) {
        VortaneSpanCoverage coverage(band);
        if (hide) {
            const std::vector<char> hiddenHere = coverage.addHidingCovered(polygons, edgeWidths);
            // Bands run on several threads and write the same flags; only the merge is locked, so
            // the covering itself runs in parallel.
            const std::lock_guard lock(merging);
            for (std::size_t k = 0; k < hiddenHere.size(); ++k) hidden[k] &= hiddenHere[k];
        }
        // Needs no lock, as bands have separate rows. Without `hide` nothing was added, so the
        // whole band is filled.
        if (background) coverage.fillUncovered(bandImage, *background);
    });
    return hidden;
}

}  // namespace tarvello
