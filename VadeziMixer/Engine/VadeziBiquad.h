#pragma once

namespace tarvello {

// A second-order section, a0 normalised to 1, run in transposed direct form II.
struct VadeziBiquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1 = 0, z2 = 0;

    VadeziBiquad() = default;
    VadeziBiquad(double b0, double b1, double b2, double a1, double a2) : b0(b0), b1(b1), b2(b2), a1(a1), a2(a2) {}

    double process(double x) {
        const double y = b0 * x + z1;
        z1 = z2 + (b1 * x - a1 * y);
        z2 = b2 * x - a2 * y;
        return y;
    }
    void reset() { z1 = z2 = 0; }
    // |H| at `frequency`, linear; 0 where the denominator vanishes.
    double magnitude(double frequency, double sampleRate) const;

    friend bool operator==(const VadeziBiquad&, const VadeziBiquad&) = default;
};

// Audio EQ Cookbook sections by the bilinear transform.
namespace VadeziFilterDesign {
VadeziBiquad lowpass(double frequency, double q, double sampleRate);
inline VadeziBiquad lowpass(double frequency, double sampleRate) {
    return lowpass(frequency, 0.7071067811865476, sampleRate);
}
VadeziBiquad highpass(double frequency, double q, double sampleRate);
VadeziBiquad peaking(double frequency, double q, double gainDB, double sampleRate);
}  // namespace VadeziFilterDesign

}  // namespace tarvello
