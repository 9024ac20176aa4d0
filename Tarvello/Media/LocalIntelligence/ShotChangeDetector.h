#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/Media/MediaSample.h"
#include "Tarvello/Media/ErsterGewinnt.h"

namespace tarvello {

class MovieFile;

namespace MediaIO {
class Pool;
}

// Finds the picture cuts of a movie of at most ten minutes: the whole first
// video track decoded 160 pixels wide, each frame reduced to a coarse luma
// image, and the frames whose difference to the one before stands out from
// the recent past and from both neighbours. Never throws and never logs:
// every failure is an empty list.
namespace ShotChangeDetector {

inline constexpr double longestMovie = 600;

struct Size {
    double width = 0;
    double height = 0;
};

// What one detection loads of a movie. Copies share the opened movie.
struct Kontext {
    std::shared_ptr<const MovieFile> asset;
    int track = -1;
    std::optional<Size> naturalSize;
    double duration = 0;  // seconds from the movie's start; 0 when unknown
    MediaTime origin;     // the movie's start in the stream's times
};

struct FrameDifference {
    double time = 0;
    double difference = 0;  // 0…1
};

// A BGRA picture in memory.
struct Picture {
    const std::uint8_t* base = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t bytesPerRow = 0;
};

// What a detection takes from its caller.
struct Options {
    // A duplicate of the caller's read lease, held while loading and scanning.
    std::function<std::shared_ptr<void>()> duplicateLease;
    std::chrono::milliseconds loadTimeout = std::chrono::seconds(30);
    MediaIO::Pool* pool = nullptr;  // the process's pool when null
    // Loads the properties; the media layer's loader when empty.
    std::function<std::optional<Kontext>(const std::filesystem::path&, std::stop_token)> loader;
    // Called once when a scan starts decoding (for tests and diagnostics).
    std::function<void()> onScanStart;
};

using CutsBox = ErsterGewinnt<std::vector<double>>;

// One per scan: set once to ask a running scan to stop.
class ShotCancelFlag {
public:
    // Sets the flag, stops the scan's reads and hands the waiter an empty list.
    void cancel(CutsBox& box);
    bool isCancelled() const;
    std::stop_token token() const { return source_.get_token(); }

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
    std::stop_source source_;
};

// The cut times of a movie, or none; a stop answers an empty list at once.
std::vector<double> detectCuts(const std::filesystem::path& url, std::stop_token stop = {}, const Options& options = {});
// The entry the music analysis calls: the same detection.
std::vector<double> cutTimes(const std::filesystem::path& url, std::stop_token stop = {}, const Options& options = {});

// The movie's properties, raced against the load time-out and against `stop`.
std::optional<Kontext> makeKontext(const std::filesystem::path& url, std::stop_token stop = {},
                                   const Options& options = {});
// The scan itself (blocking): delivers one list into `box`.
void scanFrames(const Kontext& kontext, CutsBox& box, const ShotCancelFlag& cancel);
// Every second pixel of every second row, as luma.
std::vector<float> lumaFeatures(const Picture& picture);
std::vector<double> pickCuts(const std::vector<FrameDifference>& differences);

}  // namespace ShotChangeDetector

}  // namespace tarvello
