#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "Platform/Media/SegmentedAACEncoder.h"
#include "Tarvello/Media/Export/PassageTrims.h"

namespace tarvello::AudioExporter {

// How far a passage may be raised to take a delivery's peak into the window
// under its ceiling: the gain of half a second, not the programme's level.
// A delivery further under is raised as a whole.
inline constexpr double kMostPassageRaiseDB = 0.75;
// How far over its ceiling an encoding may go in passages inside bodies for
// them alone to be drawn down into the window while the rest peaks under it;
// one further over is lowered as a whole.
inline constexpr double kMostDrawnPassageOverDB = 0.5;

// The depth each passage drawn again was kept at, by where it begins.
struct DrawnDepths {
    std::mutex mutex;
    std::map<std::int64_t, double> dB;
};

// An AAC encoding whose passages are lowered or raised (PassageTrims), and
// the ceiling its decoded peak is to end just under.
struct PassageDrawAims {
    PassageTrims trims;  // as the encoding is fed them
    double ceiling = 0;  // dBTP
    double windowDB = 0.1;
    // Whether a draw must land in the window, or anywhere under the ceiling.
    bool intoWindow = true;
    int sampleRate = 0;
    int channels = 0;
    std::stop_token stop;
    std::shared_ptr<DrawnDepths> kept;  // told the draws kept, where set
};

// Judges for the stretches such an encoding encodes anew around its
// passages (see StretchJudge): each stretch is decoded and read on the
// high-precision meter, and drawn again with its passages a little lower or
// higher until it peaks within the window (a few draws at most). The draw
// kept is the highest under the ceiling. A lowered passage is never raised
// past the level around it, a raised one never by more than
// kMostPassageRaiseDB.
SegmentRecall<SegmentedAACEncoder::Unit>::StretchJudges passageDrawJudges(std::shared_ptr<const PassageDrawAims> aims);

}  // namespace tarvello::AudioExporter
