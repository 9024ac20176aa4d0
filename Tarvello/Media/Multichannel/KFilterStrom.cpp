/*
 * Weights a signal with two biquad stages in series and accumulates the energy of the result. The
 * coefficients are derived once from the sample rate, while the filter state moves on with each
 * block. One instance therefore serves one signal, with its blocks passed once and in order.
 */
#include "Tarvello/Media/Multichannel/KFilterStrom.h"

#include <cmath>
#include <numbers>

namespace tarvello {

KFilterStrom::KFilterStrom(double fs) {
    {
        // Tangent prewarping puts the corner at the right frequency for the given rate; at 48 kHz
        // k is about 0.1105 and b0 becomes about 1.535. Dividing by a0 lets the recursion omit the
        // leading denominator coefficient.
        const double k = std::tan(std::numbers::pi * 1681.974450955533 / fs);
        const double vh = 1.5848647011308556;
        const double vb = 1.2587209302325617;
        const double q = 0.7071752369554196;
        const double a0 = 1 + k / q + k * k;
        b0 = (vh + vb * k / q + k * k) / a0;
        b1 = 2 * (k * k - vh) / a0;
        b2 = (vh - vb * k / q + k * k) / a0;
        a1 = 2 * (k * k - 1) / a0;
        a2 = (1 - k / q + k * k) / a0;
    }
    const double k = std::tan(std::numbers::pi * 38.13547087602444 / fs);
    const double q = 0.5003270373238773;
    const double a0 = 1 + k / q + k * k;
    // The numerator stays 1, -2, 1 from the member defaults; it sums to zero, so a constant input
    // fades out.
    ha1 = 2 * (k * k - 1) / a0;
    ha2 = (1 - k / q + k * k) / a0;
}

namespace {
// One biquad stage over a block, its state (last two inputs and outputs) carried
// in 64-bit; each output is stored as a 32-bit sample.
void stufe(const float* in, std::size_t count, float* out, double b0, double b1, double b2, double a1, double a2,
           double& x1, double& x2, double& y1, double& y2) {
    for (std::size_t i = 0; i < count; ++i) {
        // The input is read before out[i] is written, which lets the second stage run in place.
        const double x = in[i];
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        out[i] = float(y);
    }
}
}  // namespace

void KFilterStrom::process(const float* in, std::size_t count, float* out) {
    // Stage 2 reads the 32-bit samples that stage 1 stored.
    stufe(in, count, out, b0, b1, b2, a1, a2, z1, z2, w1, w2);
    stufe(out, count, out, hb0, hb1, hb2, ha1, ha2, u1, u2, v1, v2);
}

std::vector<float> KFilterStrom::process(const std::vector<float>& block) {
    std::vector<float> out(block.size());
    process(block.data(), block.size(), out.data());
    return out;
}

void LeistungsStrom::push(const std::vector<float>& block) {
    gefiltert_.resize(block.size());
    filter.process(block.data(), block.size(), gefiltert_.data());
    // Squares are summed after filtering and in 64-bit: filtered samples 0.5 and -0.5 add 0.5 to
    // the sum and 2 to the count, a mean square of 0.25.
    double s = 0;
    for (float y : gefiltert_) s += double(y) * double(y);
    summe += s;
    anzahl += std::int64_t(block.size());
}

}  // namespace tarvello
