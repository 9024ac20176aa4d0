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

}  // namespace tarvello::bridge
