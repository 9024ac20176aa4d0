#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Media/RGBA64FrameSource.h"
#include "Tarvello/Vadezi/DCP/DCPAuthoringPlan.h"

namespace tarvello {

// Hands out the source movie's frames one by one, upright, at the active
// picture size, as 16-bit R, G, B samples; and converts rows of them to
// 12-bit X'Y'Z'. Used by one producer at a time.
class VadeziDCPFrameReader {
public:
    struct Prepared {
        std::filesystem::path movie;
        DCPContainerPlacement placement;
        DCPRotation rotation = DCPRotation::none;
        double durationSeconds = 0;
        double rate = 0;
        std::string sourceName;
    };

    // Throws VadeziDCPBackendError::pictureUnreadable when reading cannot start.
    explicit VadeziDCPFrameReader(const Prepared& prepared);

    // The next frame, width × height × 3 samples; none at the end or on a
    // failure (geometrieFehler() then tells a geometry failure).
    std::optional<std::vector<std::uint16_t>> nextFrame();
    // Stops decoding; a frame being copied finishes first.
    void cancel();

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    std::int64_t decodeWidth() const { return decodeWidth_; }
    std::int64_t decodeHeight() const { return decodeHeight_; }
    std::int64_t frameCount() const { return frameCount_; }
    double nominalFrameRate() const { return nominalFrameRate_; }
    std::optional<std::string> geometrieFehler() const;

    // rate × duration to the nearest integer, halves away from zero; none when
    // that is not a finite 64-bit number.
    static std::optional<std::int64_t> frameCountFor(double rate, double durationSeconds);

    // Copies one decoded picture into its upright place; none and the German
    // text in `fehler` when the picture's geometry is not the one requested.
    static std::optional<std::vector<std::uint16_t>> uprightSamples(const RGBA64Picture& picture,
                                                                    std::int64_t decodeWidth,
                                                                    std::int64_t decodeHeight, DCPRotation rotation,
                                                                    std::optional<std::string>& fehler);

    // `count` R, G, B samples to `count` X', Y', Z' code values (0 to 4095).
    static void convertRowToXYZ(const std::uint16_t* rgb, std::int64_t count, std::uint16_t* output);
    // (j / 65535) ^ 2.4, computed in double and kept as float.
    static const std::vector<float>& linearLUT();

private:
    mutable std::mutex readLock_;
    std::unique_ptr<RGBA64FrameSource> source_;
    bool cancelled_ = false;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    std::int64_t decodeWidth_ = 0;
    std::int64_t decodeHeight_ = 0;
    std::int64_t frameCount_ = 0;
    double nominalFrameRate_ = 0;
    DCPRotation rotation_ = DCPRotation::none;
    std::optional<std::string> geometrieFehler_;
};

}  // namespace tarvello
