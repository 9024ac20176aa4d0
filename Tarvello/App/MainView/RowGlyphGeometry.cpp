/*
 * Computes plain coordinates for two row glyphs without drawing anything. The chain is built from
 * proportions of its frame, the waveform symbol from fixed offsets around the vertical middle; the
 * caller strokes the results in the glyph's own coordinates.
 */
#include "Tarvello/App/MainView/RowGlyphGeometry.h"

#include <algorithm>

namespace tarvello {

ChainGlyphGeometry chainGlyphGeometry(double width, double height) {
    const double linkWidth = std::max(width * 0.46, 5.4);
    const double linkHeight = std::max(height * 0.48, 3.6);
    const double overlap = linkWidth * 0.24;
    // Centres both links as one shape. A width of 8 gives links of 5.4 overlapping by 1.296, 9.504
    // in total, so left is -0.752.
    const double left = (width - (2 * linkWidth - overlap)) / 2;
    const double top = (height - linkHeight) / 2;
    const double radius = linkHeight / 2;
    const double second = left + linkWidth - overlap;
    return {std::max(height * 0.105, 1.05),
            {GlyphRoundedRect{left, top, linkWidth, linkHeight, radius},
             GlyphRoundedRect{second, top, linkWidth, linkHeight, radius}},
            {left + linkWidth - 0.3 * overlap, height / 2, second + 0.3 * overlap, height / 2}};
}

LinkedWaveformGeometry linkedWaveformGeometry(double width, double height) {
    const double m = height / 2;
    const auto stroke = [m](double x, double half) { return GlyphLine{x, m - half, x, m + half}; };
    // Links start at 5.1 and 10.3 and are 6.6 wide, so they overlap from 10.3 to 11.7; the bar is
    // centred there, at 11.
    const auto link = [m](double x) { return GlyphRoundedRect{x, m - 2.3, 6.6, 4.8, 2.4}; };
    return {{stroke(2.5, 2), stroke(5.5, 4), stroke(8.5, 6), stroke(width - 5.5, 4), stroke(width - 2.5, 2)},
            {link(5.1), link(10.3)},
            {9.9, m + 0.1, 12.1, m + 0.1}};
}

LinkedWaveformOpacity linkedWaveformOpacity(bool isSelected) {
    return isSelected ? LinkedWaveformOpacity{0.94, 0.84} : LinkedWaveformOpacity{0.86, 0.62};
}

}  // namespace tarvello
