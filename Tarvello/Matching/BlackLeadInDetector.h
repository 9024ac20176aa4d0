#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "Platform/Media/MediaSample.h"
#include "Tarvello/Media/ErsterGewinnt.h"

namespace tarvello {

class MovieFile;

namespace MediaIO {
class Pool;
}

// Counts the black frames at the head and at the tail of a movie's first
// video track, decoded at most 640 pixels wide. Never throws and never logs:
// every failure (no video track, unreadable file, time-out, cancellation) is
// an absent answer.
namespace BlackLeadInDetector {

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// What one detection loads once of a movie. Copies share the opened movie.
struct Kontext {
    std::shared_ptr<const MovieFile> asset;
    int track = -1;         // stream index of the first video track
    double frameRate = 25;  // nominal; 25 when unknown or not positive
    std::optional<Size> naturalSize;
    double duration = 0;  // seconds from the movie's start; 0 when unknown
    MediaTime origin;     // the movie's start in the stream's times
    // Where the picture begins and ends on the movie's time line: sound that
    // leads it or runs past it plays over no picture at all.
    double pictureStart = 0;
    double pictureEnd = 0;  // 0: at the movie's end (the picture states no length)
};

// The answer for one end of the movie. Its frames count from the movie's
// start (or back from its end): the time before the first (after the last)
// picture counts as black frames of the picture's rate.
struct Result {
    int blackFrames = 0;
    double frameRate = 25;
    // The black run filled the whole window and the frame beyond it was black too.
    bool saettigt = false;
    // How long the counted frames and the time without picture last, from the
    // movie's start to the first picture that is not black (or from the end of
    // the last one to the movie's end), read from the pictures' own times: a
    // picture whose rate changes shows its frames for other lengths than its
    // nominal rate says. Frames whose times cannot be read count at that rate.
    double seconds = 0;
    friend bool operator==(const Result&, const Result&) = default;
};

struct ActiveRange {
    double leadInSeconds = 0;
    double leadOutSeconds = 0;
    friend bool operator==(const ActiveRange&, const ActiveRange&) = default;
};

// A scan's result and the number of frames it examined in its window. A scan
// reads the picture's own frames: its window lies at the picture's head or tail.
struct ScanOutcome {
    Result result;
    int examined = 0;
    friend bool operator==(const ScanOutcome&, const ScanOutcome&) = default;
};

// What a detection takes from its caller.
struct Options {
    // A duplicate of the caller's read lease, held by every loader and scan
    // while it runs and dropped when it ends; empty when the caller reads
    // without a lease.
    std::function<std::shared_ptr<void>()> duplicateLease;
    // How long loading a movie's properties may take.
    std::chrono::milliseconds loadTimeout = std::chrono::seconds(30);
    // The media I/O pool the scans run on; the process's pool when null.
    MediaIO::Pool* pool = nullptr;
    // Loads the properties; the media layer's loader when empty.
    std::function<std::optional<Kontext>(const std::filesystem::path&, std::stop_token)> loader;
};

// One per scan: set once to ask a running scan to stop.
class BedRenderStyleCancelFlag {
public:
    // Sets the flag, stops the scan's reads and hands the waiter its absent answer.
    void cancel(ErsterGewinnt<std::optional<ScanOutcome>>& box);
    bool isCancelled() const;
    std::stop_token token() const { return source_.get_token(); }

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
    std::stop_source source_;
};

// A BGRA picture in memory.
struct BGRAPicture {
    const std::uint8_t* base = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t bytesPerRow = 0;
};

// The movie's properties, raced against the load time-out and against `stop`.
std::optional<Kontext> makeKontext(const std::filesystem::path& url, std::stop_token stop = {},
                                   const Options& options = {});

// One scan run on a media I/O lane: from the head or from the end over
// `window` seconds; with `frameAccurate` one frame beyond the window is read
// and frames are placed by their times. A stop answers absent at once.
std::optional<ScanOutcome> scan(const Kontext& kontext, bool frameAccurate, bool fromEnd, double window,
                                std::stop_token stop = {}, const Options& options = {});

// The scan itself (blocking): delivers one outcome into `box`.
void scanFrames(const Kontext& kontext, ErsterGewinnt<std::optional<ScanOutcome>>& box, bool lookAhead, bool fromEnd,
                const BedRenderStyleCancelFlag& cancel, double window);

// At least 99 % of an 8-pixel grid below luma 16.
bool isBlackFrame(const BGRAPicture& picture);

// The short tail windows tried before the full one.
std::vector<double> probeWindows(double maximumSeconds);

std::optional<Result> detectLeadIn(const std::filesystem::path& url, double maximumSeconds, std::stop_token stop = {},
                                   const Options& options = {});
std::optional<Result> detectLeadOut(const std::filesystem::path& url, double maximumSeconds, std::stop_token stop = {},
                                    const Options& options = {});
// The tail procedure on a loaded movie.
std::optional<Result> detectLeadOut(const Kontext& kontext, double maximumSeconds, std::stop_token stop = {},
                                    const Options& options = {});
std::pair<std::optional<Result>, std::optional<Result>> detectLeadInAndOut(const std::filesystem::path& url,
                                                                           double maximumSeconds,
                                                                           std::stop_token stop = {},
                                                                           const Options& options = {});
std::optional<ActiveRange> computeActiveRange(const std::filesystem::path& url, double maximumSeconds,
                                              std::stop_token stop = {}, const Options& options = {});

}  // namespace BlackLeadInDetector

}  // namespace tarvello
