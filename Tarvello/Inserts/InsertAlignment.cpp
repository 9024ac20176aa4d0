/*
 * Stores rendered audio in a ring per channel and reads it back from another position, so that
 * signals with different latencies can be lined up. A latency splits into whole frames, which move
 * the start of a read, and a fraction, which a kernel supplies by weighting 129 neighbouring
 * frames. Appends must follow each other without a gap, and a read must stay between the lower and
 * upper bounds they leave behind.
 */
#include "Tarvello/Inserts/InsertAlignment.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Tarvello/Media/Export/AudioExportError.h"

namespace tarvello {

// Rounding down keeps the fraction from 0 up to 1 for negative values too: 100.25 gives {100,
// 0.25} and -0.25 gives {-1, 0.75}. The rounding test comes first, so 2.9999999999 gives {3, 0}
// and needs no kernel.
std::pair<std::int64_t, double> splitLatency(double frames) {
    const double whole = std::round(frames);
    if (std::abs(frames - whole) < 1e-9) return {std::int64_t(whole), 0.0};
    const double floor = std::floor(frames);
    return {std::int64_t(floor), frames - floor};
}

InsertFractionalKernel::InsertFractionalKernel(double fraction) {
    std::array<double, taps> wide{};
    double sum = 0;
    for (int i = -half; i <= half; ++i) {
        const double t = i - fraction;
        const double a = t / half;
        double tap = 0;
        // A fraction of 0.25 puts the first tap at t = -64.25, outside the window, where it stays
        // 0.
        if (std::abs(a) <= 1) {
            const double pi = std::numbers::pi;
            const double window =
                0.35875 + 0.48829 * std::cos(pi * a) + 0.14128 * std::cos(2 * pi * a) + 0.01168 * std::cos(3 * pi * a);
            // At t = 0 the quotient would be 0 / 0; its limit is 1.
            const double sinc = std::abs(t) < 1e-14 ? 1.0 : std::sin(pi * t) / (pi * t);
            tap = window * sinc;
        }
        wide[std::size_t(i + half)] = tap;
        sum += tap;
    }
    // Dividing by the sum makes the taps add up to 1 within float rounding, so a constant signal
    // keeps its level.
    for (int k = 0; k < taps; ++k) coefficients[std::size_t(k)] = float(wide[std::size_t(k)] / sum);
}

InsertAlignmentBuffer::InsertAlignmentBuffer(std::uint32_t channels)
    : channels_(channels), samples_(std::size_t(channels) * stride, 0.0f), generations_(ringFrames, 0) {}

void InsertAlignmentBuffer::append(const std::vector<const float*>& block, std::int64_t frames,
                                   std::int64_t position, std::uint64_t generation) {
    // All checks come before the first write, so a rejected block leaves the ring and its bounds
    // unchanged.
    if (block.size() != channels_ || frames < 0 || frames > ringFrames || position != upper_)
        throw AudioExportError::cannotCreateReader();
    for (const auto* channel : block)
        if (!channel) throw AudioExportError::cannotCreateReader();
    for (std::uint32_t c = 0; c < channels_; ++c) {
        float* ring = samples_.data() + std::size_t(c) * stride;
        for (std::int64_t j = 0; j < frames; ++j) {
            const auto index = (position + j) % ringFrames;
            ring[index] = block[c][j];
            // Frame 2050 goes to index 2 and again to 2050. A window starting at index 2047 then
            // runs on to 2175 without wrapping.
            if (index < InsertFractionalKernel::taps) ring[index + ringFrames] = block[c][j];
        }
    }
    for (std::int64_t j = 0; j < frames; ++j) generations_[std::size_t((position + j) % ringFrames)] = generation;
    upper_ = position + frames;
    // With upper at 3000 the oldest frame still held is 952.
    lower_ = std::max(lower_, upper_ - ringFrames);
}

std::uint64_t InsertAlignmentBuffer::read(const std::vector<float*>& destination, std::int64_t start,
                                          std::int64_t count, const InsertFractionalKernel* kernel) const {
    const std::int64_t h = kernel ? InsertFractionalKernel::half : 0;
    const auto from = std::max<std::int64_t>(0, start - h);
    // A kernel read needs 64 frames beyond the last one asked for, so the newest 64 frames can't
    // yet be read that way.
    if (from < lower_ || upper_ < start + count + h || destination.size() < channels_)
        throw AudioExportError::cannotCreateReader();
    for (auto* channel : destination)
        if (!channel) throw AudioExportError::cannotCreateReader();
    for (std::uint32_t c = 0; c < channels_; ++c) {
        const float* ring = samples_.data() + std::size_t(c) * stride;
        float* out = destination[c];
        for (std::int64_t j = 0; j < count; ++j) {
            const auto g = start + j;
            if (!kernel) {
                out[j] = ring[g % ringFrames];
            } else if (g - h >= 0) {
                const float* window = ring + (g - h) % ringFrames;
                float sum = 0;
                for (int k = 0; k < InsertFractionalKernel::taps; ++k)
                    sum += window[k] * kernel->coefficients[std::size_t(k)];
                out[j] = sum;
            } else {
                // Frames before 0 count as silence.
                float sum = 0;
                for (int k = 0; k < InsertFractionalKernel::taps; ++k) {
                    const auto frame = g - h + k;
                    if (frame >= 0) sum += ring[frame % ringFrames] * kernel->coefficients[std::size_t(k)];
                }
                out[j] = sum;
            }
        }
    }
    // One old frame makes the whole stretch count as old. If no frame is used, the result is the
    // largest 64-bit value.
    auto lowest = std::numeric_limits<std::uint64_t>::max();
    for (auto frame = from; frame < start + count + h; ++frame)
        lowest = std::min(lowest, generations_[std::size_t(frame % ringFrames)]);
    return lowest;
}

}  // namespace tarvello
