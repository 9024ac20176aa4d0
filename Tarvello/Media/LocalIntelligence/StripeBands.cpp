#include "Tarvello/Media/LocalIntelligence/StripeBands.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace tarvello::StripeBands {

namespace {

// Bars shorter than this, or than a thirtieth of the picture, are strokes of type, not stripes.
constexpr int shortestBar = 12;
constexpr int barsPerPicture = 30;
// Type may hold three slanted strokes side by side ('///'); a clapper's stick holds more stripes.
constexpr std::size_t fewestBars = 4;
// Clapperboard stripes lean between these angles from the vertical, either way, as a board is
// painted or held: upright and italic type stays below the lower one, and no stroke of type is a
// long straight bar anywhere near as flat as the upper one.
constexpr double flattestLean = 85;
constexpr double steepestLean = 20;

struct Run {
    int row = 0;
    int left = 0;
    int right = 0;
};

struct Component {
    Area box;
    std::vector<Run> runs;  // in row order
    double slope = 0;       // columns per row of its centre line
    bool bar = false;
};

int otsuThreshold(const unsigned char* luma, int width, int height, int bytesPerRow) {
    std::array<double, 256> histogram{};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) histogram[luma[std::ptrdiff_t(y) * bytesPerRow + x]] += 1;
    const double count = double(width) * double(height);
    double sum = 0;
    for (int i = 0; i < 256; ++i) sum += i * histogram[i];
    double below = 0;
    double belowSum = 0;
    double best = -1;
    int threshold = 127;
    for (int i = 0; i < 256; ++i) {
        below += histogram[i];
        if (below == 0) continue;
        const double above = count - below;
        if (above == 0) break;
        belowSum += i * histogram[i];
        const double difference = belowSum / below - (sum - belowSum) / above;
        const double between = below * above * difference * difference;
        if (between > best) {
            best = between;
            threshold = i;
        }
    }
    return threshold;
}

int findRoot(std::vector<int>& parent, int i) {
    while (parent[std::size_t(i)] != i) {
        parent[std::size_t(i)] = parent[std::size_t(parent[std::size_t(i)])];
        i = parent[std::size_t(i)];
    }
    return i;
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// A straight slanted bar: one run in nearly every row, of one width, on a straight centre line.
bool isBar(Component& c, int shortest) {
    const int rows = c.box.bottom - c.box.top;
    if (rows < shortest) return false;
    std::vector<int> perRow(std::size_t(rows), 0);
    for (const Run& run : c.runs) ++perRow[std::size_t(run.row - c.box.top)];
    std::vector<double> ys, centres, widths;
    for (const Run& run : c.runs) {
        if (perRow[std::size_t(run.row - c.box.top)] != 1) continue;
        ys.push_back(run.row);
        centres.push_back(0.5 * (run.left + run.right));
        widths.push_back(run.right - run.left);
    }
    if (double(ys.size()) < 0.9 * rows) return false;
    const double n = double(ys.size());
    const double meanY = std::accumulate(ys.begin(), ys.end(), 0.0) / n;
    const double meanX = std::accumulate(centres.begin(), centres.end(), 0.0) / n;
    double sxy = 0;
    double syy = 0;
    for (std::size_t i = 0; i < ys.size(); ++i) {
        sxy += (ys[i] - meanY) * (centres[i] - meanX);
        syy += (ys[i] - meanY) * (ys[i] - meanY);
    }
    c.slope = sxy / syy;
    const double lean = std::atan(std::fabs(c.slope)) * 180 / M_PI;
    if (lean < steepestLean || lean > flattestLean) return false;
    const double width = median(widths);
    if (width < 2) return false;
    int offLine = 0;
    int otherWidth = 0;
    for (std::size_t i = 0; i < ys.size(); ++i) {
        if (std::fabs(centres[i] - (meanX + c.slope * (ys[i] - meanY))) > std::max(2.0, 0.15 * width)) ++offLine;
        if (std::fabs(widths[i] - width) > std::max(2.0, 0.25 * width)) ++otherWidth;
    }
    return offLine <= 0.1 * n && otherWidth <= 0.15 * n;
}

// The connected areas (sharing an edge) of pixels on one side of the threshold.
std::vector<Component> components(const unsigned char* luma, int width, int height, int bytesPerRow, int threshold,
                                  bool light) {
    std::vector<Run> runs;
    std::vector<std::size_t> rowStart(std::size_t(height) + 1, 0);
    for (int y = 0; y < height; ++y) {
        rowStart[std::size_t(y)] = runs.size();
        const unsigned char* row = luma + std::ptrdiff_t(y) * bytesPerRow;
        for (int x = 0; x < width;) {
            if ((row[x] > threshold) != light) {
                ++x;
                continue;
            }
            const int left = x;
            while (x < width && (row[x] > threshold) == light) ++x;
            runs.push_back({y, left, x});
        }
    }
    rowStart[std::size_t(height)] = runs.size();
    std::vector<int> parent(runs.size());
    std::iota(parent.begin(), parent.end(), 0);
    for (int y = 1; y < height; ++y) {
        std::size_t above = rowStart[std::size_t(y - 1)];
        const std::size_t aboveEnd = rowStart[std::size_t(y)];
        for (std::size_t i = rowStart[std::size_t(y)]; i < rowStart[std::size_t(y) + 1]; ++i) {
            while (above < aboveEnd && runs[above].right <= runs[i].left) ++above;
            for (std::size_t j = above; j < aboveEnd && runs[j].left < runs[i].right; ++j) {
                const int a = findRoot(parent, int(i));
                const int b = findRoot(parent, int(j));
                if (a != b) parent[std::size_t(std::max(a, b))] = std::min(a, b);
            }
        }
    }
    std::vector<int> index(runs.size(), -1);
    std::vector<Component> found;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const int root = findRoot(parent, int(i));
        if (index[std::size_t(root)] < 0) {
            index[std::size_t(root)] = int(found.size());
            found.push_back({{runs[i].left, runs[i].row, runs[i].right, runs[i].row + 1}, {}, 0, false});
        }
        Component& c = found[std::size_t(index[std::size_t(root)])];
        c.box.left = std::min(c.box.left, runs[i].left);
        c.box.right = std::max(c.box.right, runs[i].right);
        c.box.bottom = std::max(c.box.bottom, runs[i].row + 1);
        c.runs.push_back(runs[i]);
    }
    const int shortest = std::max(shortestBar, height / barsPerPicture);
    for (Component& c : found) c.bar = isBar(c, shortest);
    return found;
}

Area joined(const Area& a, const Area& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

int heightOf(const Area& a) { return a.bottom - a.top; }

// Whether `next`, to the right of `bar`, continues its band: the same lean, the same rows, close by.
bool continuesBand(const Component& bar, const Component& next) {
    const int overlap = std::min(bar.box.bottom, next.box.bottom) - std::max(bar.box.top, next.box.top);
    return std::fabs(std::atan(bar.slope) - std::atan(next.slope)) < 5 * M_PI / 180 &&
           overlap >= 0.7 * std::max(heightOf(bar.box), heightOf(next.box)) &&
           next.box.left - bar.box.right <= 2 * (bar.box.right - bar.box.left);
}

void addBands(const std::vector<Component>& all, std::vector<Area>& areas) {
    std::vector<const Component*> bars;
    for (const Component& c : all)
        if (c.bar) bars.push_back(&c);
    std::sort(bars.begin(), bars.end(),
              [](const Component* a, const Component* b) { return a->box.left < b->box.left; });
    std::vector<bool> used(bars.size(), false);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        if (used[i]) continue;
        std::vector<std::size_t> band{i};
        for (std::size_t j = i + 1; j < bars.size(); ++j)
            if (!used[j] && continuesBand(*bars[band.back()], *bars[j])) band.push_back(j);
        if (band.size() < fewestBars) continue;
        int top = bars[band.front()]->box.top;
        int bottom = bars[band.front()]->box.bottom;
        for (std::size_t k : band) {
            used[k] = true;
            top = std::min(top, bars[k]->box.top);
            bottom = std::max(bottom, bars[k]->box.bottom);
        }
        // Each pair of neighbours with the gap between them: a leaning band is covered step by step.
        for (std::size_t k = 0; k + 1 < band.size(); ++k)
            areas.push_back(joined(bars[band[k]]->box, bars[band[k + 1]]->box));
        // The pieces the band's ends cut off a bar lie one spacing on, each after the other.
        const Area& first = bars[band.front()]->box;
        const Area& last = bars[band.back()]->box;
        const double spacing = double(last.left - first.left) / double(band.size() - 1);
        for (const int side : {1, -1}) {
            Area end = side > 0 ? last : first;
            for (int step = 0; step < 3; ++step) {
                const auto piece = std::find_if(all.begin(), all.end(), [&](const Component& c) {
                    const int overlap = std::min(c.box.bottom, end.bottom) - std::max(c.box.top, end.top);
                    const double offset =
                        side > 0 ? c.box.left - (end.left + spacing) : c.box.right - (end.right - spacing);
                    return !c.bar && heightOf(c.box) >= 0.2 * (bottom - top) && overlap >= 0.5 * heightOf(c.box) &&
                           std::fabs(offset) <= 0.5 * spacing;
                });
                if (piece == all.end()) break;
                areas.push_back(joined(end, piece->box));
                end = piece->box;
            }
        }
    }
}

}  // namespace

std::vector<Area> find(const unsigned char* luma, int width, int height, int bytesPerRow) {
    std::vector<Area> areas;
    if (!luma || width < shortestBar || height < shortestBar) return areas;
    const int threshold = otsuThreshold(luma, width, height, bytesPerRow);
    // Light bars on a dark band and dark bars on a light one: a frame around the band joins the bars of its colour.
    for (const bool light : {true, false})
        addBands(components(luma, width, height, bytesPerRow, threshold, light), areas);
    return areas;
}

}  // namespace tarvello::StripeBands
