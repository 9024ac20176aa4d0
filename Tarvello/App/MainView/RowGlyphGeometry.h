#pragma once

#include <array>

namespace tarvello {

// Where the strokes of the row glyphs go, in points of the glyph's canvas.
struct GlyphLine {
    double x0, y0, x1, y1;
};

struct GlyphRoundedRect {
    double x, y, width, height, radius;
};

// The two-link chain beside the matching inspector's title. It scales with its
// frame but never below its minimum sizes: in a tiny frame it reaches beyond
// the frame rather than becoming unreadable.
struct ChainGlyphGeometry {
    double lineWidth;
    std::array<GlyphRoundedRect, 2> links;
    GlyphLine bar;  // across the middle of the overlap
};
ChainGlyphGeometry chainGlyphGeometry(double width, double height);

// The waveform-with-chain symbol of an audio row assigned to a picture. The
// waveform's right-hand strokes follow the width; the chain stays put.
struct LinkedWaveformGeometry {
    static constexpr double waveformLineWidth = 1.1;
    static constexpr double linkLineWidth = 1.18;
    std::array<GlyphLine, 5> waveform;
    std::array<GlyphRoundedRect, 2> links;
    GlyphLine bar;
};
LinkedWaveformGeometry linkedWaveformGeometry(double width, double height);

// Opacities that multiply with the colours the row passes in.
struct LinkedWaveformOpacity {
    double waveform;
    double link;
};
LinkedWaveformOpacity linkedWaveformOpacity(bool isSelected);

}  // namespace tarvello
