#pragma once

#include <cstdint>
#include <vector>

namespace tarvello {

// The BS.1770 K-weighting prefilter (high shelf, then high-pass) for any sample
// rate, with its state carried between blocks: blocks filter exactly like one
// long signal.
struct KFilterStrom {
    explicit KFilterStrom(double sampleRate);

    // The filtered block, same length.
    std::vector<float> process(const std::vector<float>& block);
    void process(const float* in, std::size_t count, float* out);

    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double hb0 = 1, hb1 = -2, hb2 = 1, ha1 = 0, ha2 = 0;
    double z1 = 0, z2 = 0, w1 = 0, w2 = 0;
    double u1 = 0, u2 = 0, v1 = 0, v2 = 0;
};

// Sum of squared K-weighted samples of one signal, for the ungated loudness.
struct LeistungsStrom {
    explicit LeistungsStrom(double sampleRate) : filter(sampleRate) {}

    void push(const std::vector<float>& block);
    // The mean square; 0 before any sample.
    double mittleresQuadrat() const { return anzahl > 0 ? summe / double(anzahl) : 0.0; }

    KFilterStrom filter;
    double summe = 0;
    std::int64_t anzahl = 0;

private:
    std::vector<float> gefiltert_;
};

}  // namespace tarvello
