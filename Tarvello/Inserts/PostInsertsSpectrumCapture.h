#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvello {

// How large the spectrum's sample ring is for an output.
struct PostInsertsSpectrumFormat {
    double sampleRate = 0;
    int channels = 0;
    int fftSize = 0;        // the longest transform: about 0.35 s, 2048...65536
    std::int64_t capacity = 0;  // ring length per channel
    friend bool operator==(const PostInsertsSpectrumFormat&, const PostInsertsSpectrumFormat&) = default;

    // None for a rate outside 8000...384000 Hz or channels outside 1...32.
    static std::optional<PostInsertsSpectrumFormat> make(double sampleRate, int channels, double latency);
};

// The latest output samples per channel, written by the render thread, read
// by the spectrum's worker, with the time at which the newest sample is
// heard. Gaps (a dropped or partly written block, a restart) advance the epoch.
class PostInsertsSpectrumCapture {
public:
    explicit PostInsertsSpectrumCapture(const PostInsertsSpectrumFormat& format);

    // Render thread. `hostTime` in seconds on the monotonic clock; 0 when unknown.
    void write(std::span<const float* const> buffers, std::int64_t frames, double hostTime, bool silent);

    struct Clock {
        std::int64_t published = 0;
        double endTime = 0;  // NaN while no time is known
    };
    std::optional<Clock> readClock() const;

    struct Window {
        std::optional<double> presentationTime;  // when the sample at `end` is heard
    };
    // `count` samples per channel ending before `end`, channel c at destination + c * stride.
    std::optional<Window> read(std::int64_t end, std::int64_t count, float* destination, std::int64_t stride);

    void setLatency(double seconds);
    double latency() const { return latency_.load(std::memory_order_acquire); }

    const PostInsertsSpectrumFormat format;
    std::atomic<bool> accepting{false};
    std::atomic<std::int64_t> published{0};
    std::atomic<std::uint64_t> epoch{0};
    std::atomic<std::int64_t> droppedFrames{0};
    std::atomic<std::int64_t> oldest{0};

private:
    std::vector<float> samples_;
    std::atomic<std::uint64_t> clockVersion_{0};
    std::atomic<double> endTime_;
    std::atomic<double> latency_{0};
    std::int64_t written_ = 0;
};

}  // namespace tarvello
