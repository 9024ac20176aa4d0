#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace tarvello {

// Half-open range of frames, lower < upper.
struct InsertSourceRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    friend bool operator==(const InsertSourceRange&, const InsertSourceRange&) = default;
};

// The ring every chain renders ahead into: 8192 frames per channel, written in
// blocks of 512, each block stamped with the parameter generation it was
// rendered with.
inline constexpr std::int64_t insertRingFrames = 8192;
inline constexpr std::int64_t insertBlockFrames = 512;
inline constexpr int insertRingBlocks = 16;
inline constexpr int insertMaxLead = 7680;

class InsertPreparationBudget;

// One producer's rendered frames. The writer stores samples, reductions and
// the block's generation first and `end` last; readers load `end` first.
class InsertComparisonBuffer {
public:
    explicit InsertComparisonBuffer(std::uint32_t channels);

    const std::uint32_t channels;
    std::vector<float> wet;        // channel c, frame f at c * 8192 + (f mod 8192)
    std::vector<float> dry;        // the same source without inserts, aligned alike
    std::vector<float> reduction;  // limiter gain reduction (dB) per frame (f mod 8192)
    std::atomic<std::uint64_t> requiredGeneration{0};
    std::atomic<bool> admittedForPlayback{false};
    std::atomic<bool> statePending{false};
    std::array<std::atomic<std::uint64_t>, insertRingBlocks> generations{};
    // The first frame written: a chain prepared while another plays begins
    // near the cursor, and the ring holds nothing of it before this frame.
    std::atomic<std::int64_t> begin{0};
    std::atomic<std::int64_t> end{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> cancelled{false};
    std::atomic<float> gain{1.0f};  // loudness-match gain on the wet signal
    // Where a chain whose tail is followed past the programme falls silent as
    // far as is known (from the clock's origin), whether that is settled, and
    // the tail's length known so far; the clock's end alone while none is followed.
    std::atomic<std::int64_t> soundsUntil{std::numeric_limits<std::int64_t>::min()};
    std::atomic<bool> tailSettled{true};
    std::atomic<std::int64_t> followedTail{0};

    // Blocks stamped with an older generation stop counting as current.
    void setRequiredGeneration(std::uint64_t generation);
    // Every block counts as rendered at `generation`, which becomes the required one.
    void restamp(std::uint64_t generation);
    // Written, still in the ring, current and not pending.
    bool hasFrames(std::int64_t start, std::int64_t count) const;
    // Written and still in the ring.
    bool holdsFrames(std::int64_t start, std::int64_t count) const;
    // The first frame the ring holds while `last` is its end.
    std::int64_t windowStart(std::int64_t last) const;
};

// The play position and pacing shared by the producers and the output. A
// clock lives for one play stretch: a seek or rebuild makes a new one and
// cancels the old.
class InsertComparisonClock {
public:
    struct Settings {
        std::int64_t origin = 0;
        std::optional<InsertSourceRange> loop;
        std::int64_t sourceFrames = 0;
        int readyFrames = 512;  // clamped into 512...7680
        int lead = 1024;        // at most 7680
        std::int64_t endFrame = 0;
        double sampleRate = 48000;
        // The chains' tails play on past endFrame as long as they ring (not in a loop).
        bool followsTail = false;
    };
    explicit InsertComparisonClock(const Settings& settings);

    const std::shared_ptr<InsertPreparationBudget> preparationBudget;
    std::atomic<std::int64_t> cursor{0};
    std::atomic<bool> playing{false};
    std::atomic<bool> cancelled{false};
    const std::int64_t origin;
    const std::optional<InsertSourceRange> loop;
    const std::int64_t sourceFrames;
    const int readyFrames;
    std::atomic<int> lead;
    std::atomic<std::int64_t> endFrame;
    const double sampleRate;
    const bool followsTail;

    // origin + cursor, wrapped into the loop once at or past its end.
    std::int64_t currentFrame() const;
};

// Lets background preparation render only while no playing chain runs short.
// A chain that runs short but still holds a device buffer is given one of its
// producer's turns (`shortTurn`); then the preparation renders its next block
// anyway, so that on a busy machine it still gets its share.
class InsertPreparationBudget {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    static constexpr auto shortTurn = std::chrono::milliseconds(2);

    void publish(std::shared_ptr<InsertComparisonBuffer> buffer, int slot);
    // Returns when the caller may render its next block; polls every 1 ms while
    // a published buffer starves, and returns at `deadline` whatever starves.
    // Throws CancellationError.
    void waitForAdmission(const InsertComparisonClock& clock, const InsertComparisonBuffer* buffer,
                          std::stop_token stop = {}, std::optional<Deadline> deadline = std::nullopt);

    std::atomic<std::uint64_t> deferrals{0};
    std::atomic<std::uint64_t> admissions{0};

private:
    enum class Shortage { none, belowThreshold, belowDeviceBuffer };
    // The worst of the published buffers: short of the threshold, or short of
    // the device buffer it plays next.
    Shortage worstShortage(const InsertComparisonClock& clock);

    std::mutex lock_;
    std::array<std::shared_ptr<InsertComparisonBuffer>, 3> published_;
};

class PostInsertsPlayerMetering;

// The real-time end of the live comparison: mixes up to three rings at the
// clock's cursor, switches between them with a 5 ms crossfade once the slot
// asked for is ready, and hides under-runs behind a fade-out, a held clock and
// a fade-in. render() takes no lock and allocates nothing.
class InsertComparisonOutput {
public:
    static constexpr int missingBufferStatus = -10876;

    InsertComparisonOutput(std::shared_ptr<InsertComparisonClock> clock, int initialSlot,
                           std::shared_ptr<PostInsertsPlayerMetering> metering = nullptr);
    ~InsertComparisonOutput();
    InsertComparisonOutput(const InsertComparisonOutput&) = delete;
    InsertComparisonOutput& operator=(const InsertComparisonOutput&) = delete;

    // On the owner's thread: puts the buffer (or none) into the slot and
    // publishes it; a replaced buffer is let go once no callback can read it.
    void install(std::shared_ptr<InsertComparisonBuffer> buffer, int slot);
    // The device callback: n frames into one buffer per channel.
    int render(std::uint32_t frames, std::span<float* const> buffers);

    const std::shared_ptr<InsertComparisonClock>& clock() const { return clock_; }
    const InsertComparisonBuffer* slotBuffer(int slot) const {
        return slot >= 0 && slot <= 2 ? held_[std::size_t(slot)].get() : nullptr;
    }

    std::atomic<int> coldSelection{-1};
    std::atomic<int> requested;
    std::atomic<int> audible;
    std::atomic<bool> transitioning{false};
    std::atomic<int> callbacks{0};
    std::atomic<bool> bypassed{false};
    std::atomic<int> monitorMode{0};  // 1, 2: mid only; 3: side only
    std::atomic<std::uint64_t> underflows{0};
    std::atomic<std::uint64_t> dropouts{0};
    std::atomic<std::uint64_t> underflowRun{0};
    std::atomic<std::uint32_t> largestQuantum{0};
    std::atomic<std::uint64_t> transitionNanoseconds{0};
    std::atomic<std::int64_t> firstTransitionFrame{-1};
    std::atomic<std::int64_t> completedTransitionFrame{-1};

private:
    bool slotReady(const InsertComparisonBuffer* buffer, std::int64_t cursor, std::int64_t frames) const;

    std::shared_ptr<InsertComparisonClock> clock_;
    std::shared_ptr<PostInsertsPlayerMetering> metering_;
    std::array<std::atomic<InsertComparisonBuffer*>, 3> slots_{};
    std::array<std::shared_ptr<InsertComparisonBuffer>, 3> held_;
    std::atomic<std::uint64_t> completedCallbacks_{0};

    // Render-thread state.
    std::array<float, 3> weights_{};
    std::array<float, 3> gains_{1.0f, 1.0f, 1.0f};
    int target_ = 0;
    int remaining_ = 0;
    float bypassMix_ = 0;
    float mid_ = 1;
    float side_ = 1;
    float lastLeft_ = 0;
    float lastRight_ = 0;
    bool concealing_ = false;
    float recovery_ = 1;
    int ramp_ = 240;
    float step_ = 1.0f / 240;
};

}  // namespace tarvello
