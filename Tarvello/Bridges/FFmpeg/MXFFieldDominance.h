#pragma once

// Part of the bridge's MXF writer; not part of its interface.

namespace tarvello::bridge {

// States in a finished MXF file's picture descriptor which field comes first in
// time (1 the first, 2 the second), the file keeping its length and layout.
// Returns null, or why the file was left as it was.
const char* writeFieldDominance(const char* path, int dominance);

// States the picture's display aspect ratio (num : den) in a finished MXF
// file's picture descriptor, which the library's muxer derives for DNx from the
// raster alone. Returns null, or why the file was left as it was.
const char* writeAspectRatio(const char* path, int num, int den);

// States the part of the picture that is shown (a frame's width and height
// and their offsets from its top left corner), which the muxer takes to be
// the whole raster. Returns null, or why the file was left as it was.
const char* writeDisplayRectangle(const char* path, int width, int height, int x, int y);

// States the picture's own width as its sampled and its display width, where
// the muxer states the width it stores, padded to whole macroblocks (800 for
// 786), as the width shown. Returns null, or why the file was left as it was.
const char* writePictureWidth(const char* path, int width);

// States the picture's maximum content and frame-average light levels
// (cd/m2), which the muxer does not write; taken out of the fill in the
// metadata. Returns null, or why the file was left as it was.
const char* writeContentLightLevel(const char* path, int maxContent, int maxFrameAverage);

}  // namespace tarvello::bridge
