#pragma once

#include <vector>

namespace tarvello {

struct SampleRateRange {
    double minimum = 0;
    double maximum = 0;
    bool contains(double rate) const { return minimum <= rate && rate <= maximum; }
    friend bool operator==(const SampleRateRange&, const SampleRateRange&) = default;
};

// The sample rates the AAC encoder accepts, per profile, as plan building and
// the format's rate list need them.
struct AACRateSupport {
    std::vector<SampleRateRange> lcRanges;
    std::vector<SampleRateRange> heRanges;

    // Low complexity at 44100 and 48000 Hz only, no high-efficiency profile:
    // what holds when the encoder cannot be asked.
    static AACRateSupport fallback();

    // The rate the encoder is set up with for a requested rate: the rate itself
    // when a range holds it, else the nearest rate a range offers.
    double configuredSampleRate(double requested) const;
};

// The process-wide answer; the fallback until the encoder's own ranges are set.
AACRateSupport aacRateSupport();
void setAACRateSupport(AACRateSupport support);

}  // namespace tarvello
