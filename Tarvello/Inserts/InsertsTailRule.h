#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/Inserts/InsertsConfig.h"

namespace tarvello {

// How the tail a chain rings after the programme is kept, alike where it is
// written and where it is played: followed until it has stayed for five
// seconds (longer than the gap between two echoes of a long delay) within
// -90 dBFS or within what the chain gives of its own, and cut after its last
// louder frame; a tail still louder after 30 seconds is faded out over its
// last second instead of stopping with a step.
namespace insertsTail {
inline constexpr float threshold = 3.1622777e-5f;  // -90 dBFS
inline constexpr double quietSeconds = 5.0;
inline constexpr double limitSeconds = 30.0;
inline constexpr double fadeSeconds = 1.0;
// The tail's level is judged over windows this long: what a noisy chain
// gives of its own is noise, whose single samples say nothing of its level,
// and over a tenth of a second its level holds within a few tenths of a dB.
inline constexpr double windowSeconds = 0.1;
// A window rings above the chain's own output where it is more than 1 dB
// louder than the chain's loudest window on silence: the tail has sunk to the
// chain's own level once what is left of it lies some 6 dB under that.
inline constexpr double floorMargin = 1.1220184543019633;

inline std::int64_t frames(double seconds, double rate) { return std::int64_t(std::llround(rate * seconds)); }

// The raised cosine's gain for frame `k` of a fade `length` frames long.
inline float fadeGain(std::int64_t k, std::int64_t length) {
    return float(0.5 * (1 + std::cos(M_PI * double(k + 1) / double(length))));
}

// The loudest channel's RMS over `frames` frames of these channels.
float windowLevel(const std::vector<const float*>& channels, std::int64_t frames);
}  // namespace insertsTail

// Where a chain's tail ends: its frames after the programme, and whether it
// was still ringing at the limit and is faded out over its last second.
struct InsertsTailEnd {
    std::int64_t frames = 0;
    bool faded = false;
    friend bool operator==(const InsertsTailEnd&, const InsertsTailEnd&) = default;
};

// The tail rule over the frames a chain gives after the programme, in order:
// where the tail ends and how it is faded.
class InsertsTailDecision {
public:
    // `floorLevel`: the chain's own window level on silence (0 for none).
    InsertsTailDecision(std::uint32_t channels, double rate, float floorLevel);
    // A tail decided before: nothing more is looked at.
    InsertsTailDecision(double rate, InsertsTailEnd decided);

    // Looks at `count` frames of each channel that begin at tail frame `at`;
    // frames before the tail's start (negative) are passed over. Looked at
    // from within the tail, it counts from where it was entered.
    void take(const std::vector<const float*>& channels, std::int64_t at, std::int64_t count);

    bool decided() const { return decided_; }
    // The tail kept so far: final once decided.
    InsertsTailEnd end() const { return {end_, faded_}; }
    // Whether the look began at the tail's first frame.
    bool enteredAtStart() const { return enteredAt_ == 0; }
    // The gain of tail frame `frame` once decided: 1, the fade's, 0 from the end on.
    float gain(std::int64_t frame) const;
    std::int64_t fadeFrames() const { return fade_; }

private:
    void closeWindow();

    std::int64_t quiet_, limit_, fade_, window_;
    float loudLevel_ = 0;
    std::vector<double> power_;
    std::int64_t windowFrames_ = 0, windowEnd_ = 0;
    std::optional<std::int64_t> loudInWindow_;
    std::int64_t seen_ = 0, end_ = 0;
    std::optional<std::int64_t> enteredAt_;
    bool decided_ = false, faded_ = false;
};

// A running digest of the programme a chain hears, frame by frame from its
// first: two renders of the same programme compare their tails by it.
class InsertsProgrammeDigest {
public:
    void add(const std::vector<const float*>& channels, std::int64_t frames);
    std::uint64_t value() const { return value_; }
    std::int64_t frames() const { return frames_; }

private:
    std::uint64_t value_ = 14695981039346656037ull;
    std::int64_t frames_ = 0;
};

// The one owner of what a chain's tail is: the delivery and the player ask it
// for the chain's own level on silence, measured once per chain, and for a
// tail already decided on the same programme through the same chain, so
// that both end on the same frame even where a plug-in's noise is random.
namespace insertsTailOwner {
// What the tail depends on besides the programme: the active units with
// their states, the channels and the chain's rate.
std::string chainKey(const std::vector<AudioEffectSlotConfig>& active, std::uint32_t channels, double rate);

// The chain's own window level on silence; `measure` runs only for a chain
// not measured yet. Throws what `measure` throws (nothing is kept then).
float floorLevel(const std::string& chain, const std::function<float()>& measure);
// The level measured for the chain before; none when it was not.
std::optional<float> knownFloorLevel(const std::string& chain);

// A tail decided on this programme (its digest over `programmeFrames`
// frames) through this chain, in the chain's frames; none when none was.
std::optional<InsertsTailEnd> decided(const std::string& chain, std::uint64_t digest, std::int64_t programmeFrames);
void record(const std::string& chain, std::uint64_t digest, std::int64_t programmeFrames, InsertsTailEnd end);

// Forgets every measurement and decision (tests that change the plug-ins).
void forget();
}  // namespace insertsTailOwner

}  // namespace tarvello
