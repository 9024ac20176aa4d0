#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Media/SegmentedEncoder.h"

namespace tarvello::AudioExporter {

// A passage delivered lower than the rest of the sound: by `dB` from
// `from + rampIn` to `to - rampOut`, eased in over `rampIn` and out over
// `rampOut` (raised cosine). Frames at the rate the file is written at.
struct PassageTrim {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::int64_t rampIn = 0;
    std::int64_t rampOut = 0;
    double dB = 0;
    // The depth it was delivered at, where the encoder drew it again
    // (PassageDraws): `dB` is what it was fed at.
    std::optional<double> drawnDB;

    double deliveredDB() const { return drawnDB.value_or(dB); }
};

struct PassageTrims {
    std::vector<PassageTrim> passages;  // in order, apart
    // Where the encoder draws the passages again (PassageDraws): into the
    // window under the ceiling, as the rest of the sound peaks under it;
    // otherwise under the ceiling anywhere.
    bool drawIntoWindow = false;

    bool empty() const { return passages.empty(); }
    double gainAt(std::int64_t frame) const;
    // Scales `frames` interleaved frames that begin at frame `at` of the sound.
    void apply(float* interleaved, std::int64_t frames, int channels, std::int64_t at) const;
};

// Sound encoded in segments of its own (SegmentedEncoder) can be lowered
// passage by passage while every segment that keeps its samples, its preroll
// and overlap included, is encoded to the same frames as before. Each segment
// is read in five zones: its head (where the join with the segment before may
// fall), a ramp in, its body, a ramp out, its tail (the next segment's
// preroll). Returns the zones' bounds, 5 per segment and one more, for sound
// of `totalFrames` frames at `sampleRate`.
std::vector<std::int64_t> passageZoneBounds(const SegmentLayout& layout, std::int64_t totalFrames, double sampleRate);

struct PassagePlan {
    PassageTrims trims;
    // The decoded peak the trimmed encoding keeps from the segments left as
    // they were: the highest outside the passages and their ramps.
    double keptPeakDBTP = 0;
};

// The passages to lower where an encoding peaks over `ceiling` in a few
// places (`zonePeaks`: its decoded true peak in each zone of
// passageZoneBounds): each zone over the ceiling lies in a passage lowered
// by its excess and `hedgeDB`, its ramps and the segments it changes around
// it far enough under the ceiling that a new encoding there cannot take them
// over. None where the rest would then peak more than `windowDB` under the
// ceiling, where the passages would take in all the sound, or where nothing
// is over.
std::optional<PassagePlan> planPassageTrims(const SegmentLayout& layout, std::int64_t totalFrames, double sampleRate,
                                            const std::vector<double>& zonePeaks, double ceiling, double windowDB,
                                            double hedgeDB);

// Zones finer than a segment's, for passages that lie inside a body: the
// body of each segment in `bodies` cut into pieces of about half a second,
// every other zone as passageZoneBounds gives it.
struct FineZones {
    std::vector<std::int64_t> bounds;  // a zone between each two
    std::vector<int> body;             // each zone: the segment whose body it pieces, or -1
};
FineZones fineZoneBounds(const SegmentLayout& layout, std::int64_t totalFrames, double sampleRate,
                         const std::vector<int>& bodies);

// The segments where an encoding went over in the body alone (`zonePeaks` as
// for planPassageTrims); none where it went over anywhere else.
std::optional<std::vector<int>> overInBodiesAlone(const SegmentLayout& layout, std::int64_t totalFrames,
                                                  double sampleRate, const std::vector<double>& zonePeaks,
                                                  double ceiling);

// Passages inside bodies (`peaks`: the decoded true peak in each of `zones`):
// each from the first piece of a body over the ceiling to the last, eased in
// and out within the body. A segment that differs from an earlier encoding's
// only in such a stretch is encoded around it alone, a few frames either side
// (SegmentedEncoder), and those frames come out anew: the pieces they reach
// must lie far enough under the ceiling, or the passage takes them in. None
// where a passage would reach out of its body, or where no piece is over.
// The plan's peak kept is the highest outside what is encoded anew.
std::optional<PassagePlan> planPassagesInBodies(const SegmentLayout& layout, double sampleRate, const FineZones& zones,
                                                const std::vector<double>& peaks, double ceiling, double hedgeDB);

// The passages that take a delivery peaking under the window into it: the
// `most` pieces of segments' bodies that peak highest (`peaks` over `zones`,
// as planPassagesInBodies reads them), each raised by its shortfall to the
// window's middle, eased in and out within its body, beside the passages of
// `kept`; a piece in one of those that was lowered raises that one by as
// much instead (not past the level around it). A codec may take one piece
// anywhere but into the window, and another there. None where the delivery peaks
// over the window's foot anywhere already, where no body piece lies within
// `mostRaiseDB` of the window's middle, or where a raise would reach out of
// its body or near another passage.
std::optional<PassageTrims> planRaisedPieces(const SegmentLayout& layout, double sampleRate, const FineZones& zones,
                                            const std::vector<double>& peaks, double ceiling, double windowDB,
                                            const PassageTrims& kept, double mostRaiseDB, int most);

}  // namespace tarvello::AudioExporter
