#pragma once

#include <cstdint>
#include <vector>

namespace tarvello {

namespace MehrkanalDownmix {
// 127 taps of a Hamming-windowed ideal 90-degree phase shifter, odd-symmetric
// about tap 63 (the even taps are zero); built once.
const std::vector<float>& hilbertKernel();
}  // namespace MehrkanalDownmix

// The Hilbert transform of a signal of known length n that arrives in blocks:
// centred and delay-free, so output frame k lines up with input frame k. Output
// is released in multiples of 64 frames, 63 frames behind the input; finished
// once after the last push, the whole output is exactly n frames. Signals
// shorter than 128 frames are not transformed: their Hilbert signal is silence.
class HilbertStrom {
public:
    explicit HilbertStrom(std::int64_t n);

    // One block of input; the output that became ready (possibly none).
    std::vector<float> push(const std::vector<float>& block);
    // The output that can be computed now; `final` also releases a last part
    // that is not a multiple of 64.
    std::vector<float> produce(bool final);
    // The rest after the last push.
    std::vector<float> finish();

private:
    std::int64_t n_;
    std::int64_t taps_ = 127;
    std::vector<float> kernRueckwaerts_;
    std::vector<float> gepolstert_;
    std::int64_t erzeugt_ = 0;
    std::int64_t basis_ = 0;
    std::int64_t geliefert_ = 0;
};

}  // namespace tarvello
