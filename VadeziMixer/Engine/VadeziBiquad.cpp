/*
 * Designs second-order filter sections and evaluates their gain at a frequency. Each design
 * function divides its coefficients by a0, since the section stores none, and leaves the delay
 * state at zero.
 */
#include "VadeziMixer/Engine/VadeziBiquad.h"

#include <cmath>

namespace tarvello {

namespace {
constexpr double biquadTwoPi = 6.283185307179586;
}

// Evaluates numerator and denominator on the unit circle. Both imaginary parts carry the opposite
// sign to z^-1, which conjugates the two and leaves their magnitudes unchanged.
double VadeziBiquad::magnitude(double frequency, double sampleRate) const {
    const double w = frequency * biquadTwoPi / sampleRate;
    const double c1 = std::cos(w), s1 = std::sin(w), c2 = std::cos(2 * w), s2 = std::sin(2 * w);
    const double nRe = b0 + b1 * c1 + b2 * c2, nIm = b1 * s1 + b2 * s2;
    const double dRe = 1 + a1 * c1 + a2 * c2, dIm = a1 * s1 + a2 * s2;
    const double n2 = nRe * nRe + nIm * nIm, d2 = dRe * dRe + dIm * dIm;
    return d2 > 0 ? std::sqrt(n2) / std::sqrt(d2) : 0;
}

namespace VadeziFilterDesign {

VadeziBiquad lowpass(double frequency, double q, double sampleRate) {
    const double w0 = frequency * biquadTwoPi / sampleRate, c = std::cos(w0), alpha = std::sin(w0) / (2 * q);
    const double a0 = 1 + alpha;
    // At DC numerator and denominator both sum to 2 * (1 - c) / a0, so the passband gain is 1.
    const double b0 = (1 - c) * 0.5 / a0;
    return {b0, (1 - c) / a0, b0, -2 * c / a0, (1 - alpha) / a0};
}

VadeziBiquad highpass(double frequency, double q, double sampleRate) {
    const double w0 = frequency * biquadTwoPi / sampleRate, c = std::cos(w0), alpha = std::sin(w0) / (2 * q);
    const double a0 = 1 + alpha;
    const double b0 = (1 + c) * 0.5 / a0;
    return {b0, -(1 + c) / a0, b0, -2 * c / a0, (1 - alpha) / a0};
}

VadeziBiquad peaking(double frequency, double q, double gainDB, double sampleRate) {
    // This is the square root of the linear gain; the centre gain is a * a. For +6 dB a is about
    // 1.413 and the peak about 1.995.
    const double a = std::pow(10.0, gainDB / 40);
    const double w0 = frequency * biquadTwoPi / sampleRate, c = std::cos(w0), alpha = std::sin(w0) / (2 * q);
    const double a0 = 1 + alpha / a;
    const double b1 = -2 * c / a0;
    return {(1 + alpha * a) / a0, b1, (1 - alpha * a) / a0, b1, (1 - alpha / a) / a0};
}

}  // namespace VadeziFilterDesign

}  // namespace tarvello
