#pragma once

#include <array>
#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace tarvello::ffmpeg {

// A picture scaler made with its source and target ranges (full or limited)
// set before it is set up: the library leaves a range set afterwards
// unconverted for sources of more than 8 bits, and copies between equal
// layouts as they are. Kept while the conversion asked stays the same.
class RangedScaler {
public:
    RangedScaler() = default;
    ~RangedScaler();
    RangedScaler(const RangedScaler&) = delete;
    RangedScaler& operator=(const RangedScaler&) = delete;

    // The scaler for this conversion; nullptr when it cannot be made.
    SwsContext* get(int sourceWidth, int sourceHeight, AVPixelFormat sourceFormat, bool sourceFull, int targetWidth,
                    int targetHeight, AVPixelFormat targetFormat, bool targetFull, int flags);

private:
    SwsContext* context_ = nullptr;
    std::array<std::int64_t, 9> made_{};
};

}  // namespace tarvello::ffmpeg
