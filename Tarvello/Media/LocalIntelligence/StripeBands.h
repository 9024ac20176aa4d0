#pragma once

#include <vector>

namespace tarvello::StripeBands {

// A rectangle of a picture, its far edges excluded.
struct Area {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// The areas of a luma picture taken by bands of slanted bars, such as the
// stripes on a clapperboard's sticks: four or more like bars side by side,
// light on dark or dark on light, with the pieces the band's ends cut off
// them. Text, whose strokes are no such row of like bars, is no band.
std::vector<Area> find(const unsigned char* luma, int width, int height, int bytesPerRow);

}  // namespace tarvello::StripeBands
