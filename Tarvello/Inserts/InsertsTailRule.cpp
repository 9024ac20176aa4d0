/*
 * Finds where the sound a chain rings on after the programme ends, and remembers the answer for
 * later renders. Frames pass through take into a running power per channel; closeWindow judges
 * each window, moves the kept end and settles the decision, which gain turns into a factor per
 * frame. The tables behind one mutex hold chain levels on silence, looked up by chainKey, and
 * finished tails, looked up by that key with the programme's digest and length. Frames must reach
 * take in order and without gaps.
 */
#include "Tarvello/Inserts/InsertsTailRule.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "Platform/Text/PlainNumbers.h"

namespace tarvello {

// The loudest channel counts, not an average: a steady 0.5 beside a silent channel gives 0.5. No
// channels or no frames give 0.
float insertsTail::windowLevel(const std::vector<const float*>& channels, std::int64_t frames) {
    double loudest = 0;
    for (const float* channel : channels) {
        double power = 0;
        for (std::int64_t i = 0; i < frames; ++i) power += double(channel[i]) * double(channel[i]);
        loudest = std::max(loudest, power);
    }
    return frames > 0 ? float(std::sqrt(loudest / double(frames))) : 0.0f;
}

// A window holds at least one frame because take divides by its length. A negative floor counts as
// 0; a floor of 0.001 makes windows count above about 0.00112.
InsertsTailDecision::InsertsTailDecision(std::uint32_t channels, double rate, float floorLevel)
    : quiet_(insertsTail::frames(insertsTail::quietSeconds, rate)),
      limit_(insertsTail::frames(insertsTail::limitSeconds, rate)),
      fade_(insertsTail::frames(insertsTail::fadeSeconds, rate)),
      window_(std::max<std::int64_t>(1, insertsTail::frames(insertsTail::windowSeconds, rate))),
      loudLevel_(float(double(std::max(floorLevel, 0.0f)) * insertsTail::floorMargin)),
      power_(channels, 0.0) {}

// With decided_ set, take looks at nothing, so neither power nor floor is needed here.
InsertsTailDecision::InsertsTailDecision(double rate, InsertsTailEnd decided)
    : quiet_(insertsTail::frames(insertsTail::quietSeconds, rate)),
      limit_(insertsTail::frames(insertsTail::limitSeconds, rate)),
      fade_(insertsTail::frames(insertsTail::fadeSeconds, rate)),
      window_(1),
      seen_(decided.frames),
      end_(decided.frames),
      enteredAt_(0),
      decided_(true),
      faded_(decided.faded) {}

void InsertsTailDecision::take(const std::vector<const float*>& channels, std::int64_t at, std::int64_t count) {
    for (std::int64_t i = std::max<std::int64_t>(0, -at); i < count && !decided_; ++i) {
        const std::int64_t frame = at + i;
        if (!enteredAt_) {
            enteredAt_ = frame;
            end_ = frame;
            // Windows stay on multiples of window_ from tail frame 0 even when entered midway: at
            // 48000 Hz, with 4800 frames a window, entering at 5000 closes the first at 9600. The
            // limit can cut a window short, but never below one frame.
            windowEnd_ = std::min((frame / window_ + 1) * window_, std::max(limit_, frame + 1));
        }
        bool loud = false;
        for (std::size_t c = 0; c < channels.size() && c < power_.size(); ++c) {
            const float x = channels[c][i];
            power_[c] += double(x) * double(x);
            loud = loud || std::abs(x) > insertsTail::threshold;
        }
        // One past the loud frame, as end_ is exclusive; it reaches end_ only if the whole window
        // passes in closeWindow.
        if (loud) loudInWindow_ = frame + 1;
        ++windowFrames_;
        seen_ = frame + 1;
        if (seen_ >= windowEnd_) closeWindow();
    }
}

void InsertsTailDecision::closeWindow() {
    double loudest = 0;
    for (double& power : power_) {
        loudest = std::max(loudest, power);
        power = 0;
    }
    const double level = windowFrames_ > 0 ? std::sqrt(loudest / double(windowFrames_)) : 0.0;
    // A frame above -90 dBFS counts where its window rings above the chain's own output.
    if (loudInWindow_ && level > double(loudLevel_)) end_ = *loudInWindow_;
    loudInWindow_.reset();
    windowFrames_ = 0;
    windowEnd_ = std::min(seen_ + window_, std::max(limit_, seen_ + 1));
    // Quiet is tested first, so a tail quiet for long enough when the limit arrives is not faded.
    // Only window ends are tested: at 48000 Hz an end at 1000 is decided at 244800, not 241000,
    // and stays 1000.
    if (seen_ - end_ >= quiet_) decided_ = true;
    else if (seen_ >= limit_) decided_ = faded_ = true;
}

float InsertsTailDecision::gain(std::int64_t frame) const {
    if (frame >= end_) return 0.0f;
    if (!faded_) return 1.0f;
    // A raised cosine over the last second the tail keeps.
    const std::int64_t length = std::min(fade_, end_);
    // With end_ at 1248000 and a fade of 48000, frame 1200000 is k = 0 and the last kept frame has
    // gain 0.
    const std::int64_t k = frame - (end_ - length);
    return k < 0 ? 1.0f : insertsTail::fadeGain(k, length);
}

// An FNV-1a hash over the samples' bit patterns. Going frame by frame across the channels makes
// the value independent of how the programme is cut into blocks.
void InsertsProgrammeDigest::add(const std::vector<const float*>& channels, std::int64_t frames) {
    for (std::int64_t i = 0; i < frames; ++i)
        for (const float* channel : channels) {
            std::uint32_t bits;
            std::memcpy(&bits, channel + i, sizeof bits);
            for (int b = 0; b < 4; ++b) {
                value_ ^= (bits >> (8 * b)) & 0xFF;
                value_ *= 1099511628211ull;
            }
        }
    frames_ += std::max<std::int64_t>(frames, 0);
}

namespace {

// Kept for the life of the process, the oldest dropped past a bound.
constexpr std::size_t keptFloors = 64;
constexpr std::size_t keptDecisions = 256;

// Each order queue lists its map's keys, oldest insertion first, so map and queue must change
// together under the mutex.
struct TailOwnerState {
    std::mutex mutex;
    std::map<std::string, float> floors;
    std::deque<std::string> floorOrder;
    using DecisionKey = std::tuple<std::string, std::uint64_t, std::int64_t>;
    std::map<DecisionKey, InsertsTailEnd> decisions;
    std::deque<DecisionKey> decisionOrder;
};

TailOwnerState& tailOwnerState() {
    static TailOwnerState state;
    return state;
}

}  // namespace

std::string insertsTailOwner::chainKey(const std::vector<AudioEffectSlotConfig>& active, std::uint32_t channels,
                                       double rate) {
    std::string key = plainPrintf("%u|%.17g", channels, rate);
    for (const auto& slot : active) {
        if (!slot.isActive()) continue;
        key += '|' + encodeAudioUnitID(*slot.component).dump() + '|';
        if (slot.stateData) key.append(slot.stateData->begin(), slot.stateData->end());
        // The state's length closes its raw bytes, which may themselves contain the separator. A
        // missing and an empty state give the same key.
        key += plainPrintf("|%zu", slot.stateData ? slot.stateData->size() : std::size_t(0));
    }
    return key;
}

float insertsTailOwner::floorLevel(const std::string& chain, const std::function<float()>& measure) {
    auto& state = tailOwnerState();
    {
        const std::lock_guard lock(state.mutex);
        if (const auto known = state.floors.find(chain); known != state.floors.end()) return known->second;
    }
    // Measured outside the lock: two first askers may both measure.
    const float level = measure();
    const std::lock_guard lock(state.mutex);
    // If another caller stored a level meanwhile, that one stays and both return it. The chain
    // just added sits at the back of the queue, so dropping the front leaves it in place for the
    // final lookup.
    if (state.floors.emplace(chain, level).second) {
        state.floorOrder.push_back(chain);
        if (state.floorOrder.size() > keptFloors) {
            state.floors.erase(state.floorOrder.front());
            state.floorOrder.pop_front();
        }
    }
    return state.floors.at(chain);
}

std::optional<float> insertsTailOwner::knownFloorLevel(const std::string& chain) {
    auto& state = tailOwnerState();
    const std::lock_guard lock(state.mutex);
    if (const auto known = state.floors.find(chain); known != state.floors.end()) return known->second;
    return std::nullopt;
}

std::optional<InsertsTailEnd> insertsTailOwner::decided(const std::string& chain, std::uint64_t digest,
                                                        std::int64_t programmeFrames) {
    auto& state = tailOwnerState();
    const std::lock_guard lock(state.mutex);
    const auto known = state.decisions.find({chain, digest, programmeFrames});
    if (known == state.decisions.end()) return std::nullopt;
    return known->second;
}

void insertsTailOwner::record(const std::string& chain, std::uint64_t digest, std::int64_t programmeFrames,
                              InsertsTailEnd end) {
    auto& state = tailOwnerState();
    const std::lock_guard lock(state.mutex);
    TailOwnerState::DecisionKey key{chain, digest, programmeFrames};
    // The first decision stands: whoever asks later ends where it ended.
    if (!state.decisions.emplace(key, end).second) return;
    state.decisionOrder.push_back(std::move(key));
    if (state.decisionOrder.size() > keptDecisions) {
        state.decisions.erase(state.decisionOrder.front());
        state.decisionOrder.pop_front();
    }
}

void insertsTailOwner::forget() {
    auto& state = tailOwnerState();
    const std::lock_guard lock(state.mutex);
    state.floors.clear();
    state.floorOrder.clear();
    state.decisions.clear();
    state.decisionOrder.clear();
}

}  // namespace tarvello
