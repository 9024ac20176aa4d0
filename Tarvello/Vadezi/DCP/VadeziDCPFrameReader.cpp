/*
 * Pulls decoded 16-bit RGBA pictures from a movie, turns them upright without their fourth
 * channel, and separately encodes RGB rows as 12-bit X'Y'Z'. The constructor checks the plan's
 * numbers and opens the decoder at the size before rotation; nextFrame then fetches one picture
 * and hands it to uprightSamples. One mutex covers the fetch, the cancelled flag and the geometry
 * error. The conversion is static and needs no reader.
 */
#include "Tarvello/Vadezi/DCP/VadeziDCPFrameReader.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tarvello {

// The bound 9.2e18 lies just under 2^63, about 9.223e18, so the cast cannot overflow. 25 × 0.1 s
// gives 2.5, hence 3 frames.
std::optional<std::int64_t> VadeziDCPFrameReader::frameCountFor(double rate, double durationSeconds) {
    const double frames = std::round(rate * durationSeconds);
    if (!std::isfinite(frames) || frames < 0 || frames >= 9.2e18) return std::nullopt;
    return std::int64_t(frames);
}

VadeziDCPFrameReader::VadeziDCPFrameReader(const Prepared& prepared)
    : width_(prepared.placement.activeWidth),
      height_(prepared.placement.activeHeight),
      nominalFrameRate_(prepared.rate),
      rotation_(prepared.rotation) {
    const bool swaps = swapsDimensions(rotation_);
    // The decoder delivers the picture before rotation, so a quarter turn asks for the sides
    // exchanged: an active size of 1080 × 1920 is decoded as 1920 × 1080.
    decodeWidth_ = swaps ? height_ : width_;
    decodeHeight_ = swaps ? width_ : height_;
    const auto count = frameCountFor(prepared.rate, prepared.durationSeconds);
    // Runs before the decoder is opened, so the narrowing to int below sees only sides from 1 to
    // 8192.
    if (!count || width_ < 1 || height_ < 1 || width_ > 8192 || height_ > 8192)
        throw VadeziDCPBackendError::pictureUnreadable(prepared.sourceName);
    frameCount_ = *count;
    try {
        source_ = std::make_unique<RGBA64FrameSource>(prepared.movie, int(decodeWidth_), int(decodeHeight_));
    } catch (const std::exception&) {
        throw VadeziDCPBackendError::pictureUnreadable(prepared.sourceName);
    }
}

std::optional<std::string> VadeziDCPFrameReader::geometrieFehler() const {
    std::lock_guard lock(readLock_);
    return geometrieFehler_;
}

void VadeziDCPFrameReader::cancel() {
    // Interrupts before taking the lock, since nextFrame holds it throughout source_->next(); in
    // the other order cancel would first wait for that call to return.
    source_->interrupt();
    std::lock_guard lock(readLock_);
    cancelled_ = true;
}

std::optional<std::vector<std::uint16_t>> VadeziDCPFrameReader::nextFrame() {
    std::lock_guard lock(readLock_);
    if (cancelled_) return std::nullopt;
    std::optional<RGBA64Picture> picture;
    try {
        picture = source_->next();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!picture || !picture->base) return std::nullopt;
    return uprightSamples(*picture, decodeWidth_, decodeHeight_, rotation_, geometrieFehler_);
}

std::optional<std::vector<std::uint16_t>> VadeziDCPFrameReader::uprightSamples(const RGBA64Picture& picture,
                                                                                std::int64_t decodeWidth,
                                                                                std::int64_t decodeHeight,
                                                                                DCPRotation rotation,
                                                                                std::optional<std::string>& fehler) {
    const std::int64_t W = picture.width, H = picture.height;
    if (W != decodeWidth || H != decodeHeight) {
        fehler = "Dekodierer lieferte " + std::to_string(W) + "x" + std::to_string(H) + " statt angeforderter " +
                 std::to_string(decodeWidth) + "x" + std::to_string(decodeHeight);
        return std::nullopt;
    }
    // Rows may be padded, but must hold four 16-bit channels per pixel: 1998 pixels need 15984
    // bytes.
    if (picture.bytesPerRow < W * 8) {
        fehler = "Zeilenabstand " + std::to_string(picture.bytesPerRow) + " zu klein fuer " + std::to_string(W) +
                 " Pixel a 8 Byte";
        return std::nullopt;
    }
    const bool swaps = swapsDimensions(rotation);
    const std::int64_t outWidth = swaps ? H : W;
    std::vector<std::uint16_t> out(std::size_t(W * H * 3), 0);
    for (std::int64_t i = 0; i < H; ++i) {
        const std::uint8_t* row = picture.base + i * picture.bytesPerRow;
        for (std::int64_t j = 0; j < W; ++j) {
            std::int64_t r = i, c = j;
            // i and j walk the decoded picture, r and c name the place in the output. For W = 3, H
            // = 2 and deg90, pixel (0, 0) goes to r = 0, c = 1 and pixel (1, 2) to r = 2, c = 0,
            // filling an output 2 wide and 3 high.
            switch (rotation) {
            case DCPRotation::none: break;
            case DCPRotation::deg90: r = j, c = H - 1 - i; break;
            case DCPRotation::deg180: r = H - 1 - i, c = W - 1 - j; break;
            case DCPRotation::deg270: r = W - 1 - j, c = i; break;
            }
            std::uint16_t rgb[3];
            std::memcpy(rgb, row + j * 8, 6);
            std::memcpy(&out[std::size_t((r * outWidth + c) * 3)], rgb, 6);
        }
    }
    return out;
}

const std::vector<float>& VadeziDCPFrameReader::linearLUT() {
    static const std::vector<float> table = [] {
        std::vector<float> values(65536);
        for (std::size_t j = 0; j < values.size(); ++j) values[j] = float(std::pow(double(j) / 65535.0, 2.4));
        return values;
    }();
    return table;
}

void VadeziDCPFrameReader::convertRowToXYZ(const std::uint16_t* rgb, std::int64_t count, std::uint16_t* output) {
    if (count <= 0) return;
    // One pass per pixel through raw pointers: a frame is tens of millions of
    // samples, and every step through a scratch row is paid again per sample.
    const float* lut = linearLUT().data();
    auto clamp01 = [](float v) { return v > 0.0f ? (v > 1.0f ? 1.0f : v) : 0.0f; };
    // Adding 0.5 before the cast rounds to the nearest code: full white gives Y = 0.91656, hence
    // 3960. The clamp keeps the base of the power from being negative and the code within 4095.
    auto encode = [](float v) { return std::uint16_t(std::pow(v, 0.38461539f) * 4095.0f + 0.5f); };
    // count is in samples, not pixels; one or two left over at the end are skipped and their
    // output stays untouched.
    for (std::int64_t k = 0; k + 2 < count; k += 3) {
        const float R = lut[rgb[k]], G = lut[rgb[k + 1]], B = lut[rgb[k + 2]];
        // Rec. 709 (D65) to XYZ, scaled by 48/52.37 for the cinema white.
        output[k] = encode(clamp01(0.37797895f * R + 0.32774577f * G + 0.16542064f * B));
        output[k + 1] = encode(clamp01(0.19489540f * R + 0.65549165f * G + 0.066168234f * B));
        output[k + 2] = encode(clamp01(0.017717747f * R + 0.10924862f * G + 0.87121528f * B));
    }
}

}  // namespace tarvello
