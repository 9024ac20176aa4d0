#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace tarvello {

// (whole frames, fraction): a latency within 1e-9 of a whole number counts as whole.
std::pair<std::int64_t, double> splitLatency(double frames);

// A windowed-sinc kernel of 129 taps that advances a signal by a fraction of
// a frame: y(g) = sum taps[k] * x(g - 64 + k) = x(g + fraction). Unit gain at DC.
struct InsertFractionalKernel {
    static constexpr int taps = 129;
    static constexpr int half = 64;
    explicit InsertFractionalKernel(double fraction);
    std::array<float, taps> coefficients{};
};

// The frames a lane rendered, kept for reading back shifted: a ring of 2048
// frames per channel followed by a copy of its first 129, so that a kernel's
// window starting anywhere in the ring is contiguous.
class InsertAlignmentBuffer {
public:
    static constexpr std::int64_t ringFrames = 2048;
    static constexpr std::int64_t stride = ringFrames + InsertFractionalKernel::taps;

    explicit InsertAlignmentBuffer(std::uint32_t channels);

    // Appends `frames` frames (one pointer per channel) at `position`, which
    // must be upper(). Throws AudioExportError::cannotCreateReader otherwise.
    void append(const std::vector<const float*>& block, std::int64_t frames, std::int64_t position,
                std::uint64_t generation);
    // Writes `count` frames from `start` (advanced by the kernel's fraction
    // when given) into `destination`; returns the lowest generation of every
    // frame used. Throws cannotCreateReader outside the held window.
    std::uint64_t read(const std::vector<float*>& destination, std::int64_t start, std::int64_t count,
                       const InsertFractionalKernel* kernel) const;
    // Forgets everything; the next append must be at `position`.
    void reset(std::int64_t position) { lower_ = upper_ = position; }

    std::int64_t lower() const { return lower_; }
    std::int64_t upper() const { return upper_; }
    std::uint32_t channels() const { return channels_; }

private:
    std::uint32_t channels_;
    std::vector<float> samples_;
    std::vector<std::uint64_t> generations_;
    std::int64_t lower_ = 0;
    std::int64_t upper_ = 0;
};

}  // namespace tarvello
