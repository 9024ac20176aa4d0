#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace tarvello {

class FrameReader;

// One decoded picture as packed 16-bit R, G, B, A little-endian words.
struct RGBA64Picture {
    std::shared_ptr<const void> owner;  // keeps the bytes alive
    const std::uint8_t* base = nullptr;
    std::int64_t bytesPerRow = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Decodes a movie's first picture track in decode order, scaled to a fixed
// size and not turned: the caller applies the display rotation itself.
class RGBA64FrameSource {
public:
    // Throws MediaError when the movie or its picture track cannot be opened.
    RGBA64FrameSource(const std::filesystem::path& movie, int width, int height);
    ~RGBA64FrameSource();
    RGBA64FrameSource(const RGBA64FrameSource&) = delete;
    RGBA64FrameSource& operator=(const RGBA64FrameSource&) = delete;

    // The next picture, none at the end. Throws MediaError when decoding fails.
    std::optional<RGBA64Picture> next();
    // From any thread: a blocked read returns at once.
    void interrupt();

private:
    std::unique_ptr<FrameReader> reader_;
};

}  // namespace tarvello
