/*
 * Keeps the newest output samples in one ring per channel, for one writing and one reading thread
 * without a lock. write() copies a block and only then raises the published count; read() copies a
 * window and then moves oldest forward, which gives space back to the writer. Count and end time
 * change together under a version counter that is odd during the update. A block that does not fit
 * advances the epoch, so the reader can tell that the samples are no longer continuous.
 */
#include "Tarvello/Inserts/PostInsertsSpectrumCapture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarvello {

std::optional<PostInsertsSpectrumFormat> PostInsertsSpectrumFormat::make(double sampleRate, int channels,
                                                                          double latency) {
    if (!std::isfinite(sampleRate) || sampleRate < 8000 || sampleRate > 384000 || channels < 1 || channels > 32)
        return std::nullopt;
    // Rounds to the nearest exponent: 48000 Hz gives log2(16800) = 14.04, so 16384 points.
    const int exponent = std::clamp(int(std::lround(std::log2(0.35 * sampleRate))), 11, 16);
    PostInsertsSpectrumFormat format;
    format.sampleRate = sampleRate;
    format.channels = channels;
    format.fftSize = 1 << exponent;
    const double held = std::isfinite(latency) && latency >= 0 ? std::min(latency, 10.0) : 0.0;
    const auto latencySamples = std::int64_t(std::ceil(sampleRate * held));
    // The ring has to hold the longest window plus what is written but not yet heard. At 48000 Hz
    // with 2 s of latency that is 16384 + 8192 + 96000 = 120576 samples, more than the minimum of
    // 65536.
    format.capacity = std::max<std::int64_t>(format.fftSize + 8192 + latencySamples, 4 * std::int64_t(format.fftSize));
    return format;
}

PostInsertsSpectrumCapture::PostInsertsSpectrumCapture(const PostInsertsSpectrumFormat& spectrumFormat)
    : format(spectrumFormat),
      samples_(std::size_t(spectrumFormat.channels) * std::size_t(spectrumFormat.capacity), 0.0f),
      endTime_(std::numeric_limits<double>::quiet_NaN()) {}

void PostInsertsSpectrumCapture::setLatency(double seconds) {
    latency_.store(std::isfinite(seconds) && seconds >= 0 ? seconds : 0.0);
}

void PostInsertsSpectrumCapture::write(std::span<const float* const> buffers, std::int64_t frames, double hostTime,
                                       bool silent) {
    if (!accepting.load(std::memory_order_acquire) || frames < 1) return;
    const auto capacity = format.capacity;
    // Samples from oldest on may still be read, so a block that would overwrite them is dropped:
    // with capacity 65536, oldest 0 and 65024 written, 1024 more do not fit. written_ stays put,
    // and the new epoch marks the gap.
    if (int(buffers.size()) != format.channels || frames > capacity ||
        written_ + frames - oldest.load(std::memory_order_acquire) > capacity) {
        droppedFrames.fetch_add(frames);
        epoch.fetch_add(1);
        return;
    }
    const auto pos = written_ % capacity;
    const auto first = std::min(capacity - pos, frames);
    for (int c = 0; c < format.channels; ++c) {
        float* ring = samples_.data() + std::size_t(c) * std::size_t(capacity);
        const float* from = buffers[std::size_t(c)];
        if (!from && !silent) {
            epoch.fetch_add(1);
            return;
        }
        if (silent) {
            std::fill_n(ring + pos, first, 0.0f);
            std::fill_n(ring, frames - first, 0.0f);
        } else {
            std::memmove(ring + pos, from, std::size_t(first) * sizeof(float));
            std::memmove(ring, from + first, std::size_t(frames - first) * sizeof(float));
        }
    }
    clockVersion_.fetch_add(1);
    endTime_.store(hostTime != 0 ? hostTime + double(frames) / format.sampleRate
                                 : std::numeric_limits<double>::quiet_NaN(),
                   std::memory_order_release);
    written_ += frames;
    // The release store comes after the sample copies, so a reader that sees the new count also
    // sees the samples.
    published.store(written_, std::memory_order_release);
    clockVersion_.fetch_add(1);
}

std::optional<PostInsertsSpectrumCapture::Clock> PostInsertsSpectrumCapture::readClock() const {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto version = clockVersion_.load(std::memory_order_acquire);
        if (version % 2 != 0) continue;
        Clock clock{published.load(std::memory_order_acquire), endTime_.load(std::memory_order_acquire)};
        // An unchanged even version shows that count and time belong to the same write; after
        // three tries the reader gives up instead of spinning.
        if (clockVersion_.load(std::memory_order_acquire) == version) return clock;
    }
    return std::nullopt;
}

std::optional<PostInsertsSpectrumCapture::Window> PostInsertsSpectrumCapture::read(std::int64_t end, std::int64_t count,
                                                                                   float* destination,
                                                                                   std::int64_t stride) {
    if (end < count || count < 0) return std::nullopt;
    const auto start = end - count;
    const auto p = published.load(std::memory_order_acquire);
    const auto capacity = format.capacity;
    if (end > p || start < std::max<std::int64_t>(p - capacity, 0)) return std::nullopt;
    for (int c = 0; c < format.channels; ++c) {
        const float* ring = samples_.data() + std::size_t(c) * std::size_t(capacity);
        float* out = destination + std::size_t(c) * std::size_t(stride);
        const auto slot = start % capacity;
        const auto first = std::min(capacity - slot, count);
        std::memcpy(out, ring + slot, std::size_t(first) * sizeof(float));
        std::memcpy(out + first, ring, std::size_t(count - first) * sizeof(float));
    }
    // Must follow the copies, as it allows the writer to overwrite what lies before it. A full
    // fftSize is kept even after a shorter read, because the next window may be longer.
    oldest.store(std::max<std::int64_t>(end - format.fftSize, 0), std::memory_order_release);
    const auto clock = readClock();
    if (!clock) return std::nullopt;
    Window window;
    // Counts back from the newest sample: 4800 samples at 48000 Hz are 0.1 s. An unknown end time
    // is NaN, carries through and leaves presentationTime empty.
    const double time = clock->endTime - double(clock->published - end) / format.sampleRate + latency_.load();
    if (std::isfinite(time)) window.presentationTime = time;
    return window;
}

}  // namespace tarvello
