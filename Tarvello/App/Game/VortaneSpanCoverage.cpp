#include "Tarvello/App/Game/VortaneSpanCoverage.h"

#include <algorithm>
#include <array>
#include <bit>

#include "Tarvello/App/Game/VortaneSpanFill.h"
#include "Tarvello/App/Game/VortaneSpanWalk.h"

namespace tarvello {

VortaneSpanCoverage::VortaneSpanCoverage(QRect clip) : clip_(clip) {
    if (clip_.isEmpty()) return;
    words_ = (clip_.width() + 63) / 64;
    bits_.assign(static_cast<std::size_t>(words_) * static_cast<std::size_t>(clip_.height()), 0);
}

void VortaneSpanCoverage::mark(int y, int from, int to) {
    std::uint64_t* row = bits_.data() + static_cast<std::size_t>(y - clip_.top()) * static_cast<std::size_t>(words_);
    const int a = from - clip_.left(), b = to - clip_.left();
    const int firstWord = a / 64, lastWord = (b - 1) / 64;
    const std::uint64_t head = ~std::uint64_t{0} << (a % 64);
    const std::uint64_t tail = ~std::uint64_t{0} >> (63 - (b - 1) % 64);
    if (firstWord == lastWord) {
        row[firstWord] |= head & tail;
        return;
    }
    row[firstWord] |= head;
    std::fill(row + firstWord + 1, row + lastWord, ~std::uint64_t{0});
    row[lastWord] |= tail;
}

void VortaneSpanCoverage::add(std::span<const QPointF> points) {
    walkVortaneSpans(points, clip_, [this](int y, int from, int to) { mark(y, from, to); });
}

bool VortaneSpanCoverage::covered(int x, int y) const {
    if (!clip_.contains(x, y)) return false;
    const int i = x - clip_.left();
    const std::uint64_t word =
        bits_[static_cast<std::size_t>(y - clip_.top()) * static_cast<std::size_t>(words_) + static_cast<std::size_t>(i / 64)];
    return (word >> (i % 64)) & 1;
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
            if (clear == 0) {
                x = (w + 1) * 64;
                continue;
            }
            x += std::countr_zero(clear);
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
            end = std::min(end, width);
            const double a = clip_.left() + x, b = clip_.left() + end;
            const std::array<QPointF, 4> run{QPointF(a, y), QPointF(b, y), QPointF(b, y + 1), QPointF(a, y + 1)};
            fillVortaneSpanPolygon(image, run, shade, clip_);
            x = end;
        }
    }
}

}  // namespace tarvello
