/*
 * Measures how much low-frequency energy the LFE carries against the three screen channels, and
 * gives a report's overall gate verdict. The stream gathers windowed FFT energy while samples
 * arrive in pieces of any length. The measurement takes one energy per channel, sums the front
 * three and converts to decibels on request, with an empty optional where no ratio can be formed.
 */
#include "VadeziMixer/VadeziQC/VadeziQCReport.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "VadeziMixer/Engine/VadeziBandEnergy.h"
#include "VadeziMixer/Engine/VadeziMath.h"
#include "VadeziMixer/Engine/VadeziProgramAnalyzer.h"

namespace tarvello {

const std::set<VadeziChannel>& VadeziLFEDeliveryMeasurement::channels() {
    static const std::set<VadeziChannel> set{VadeziChannel::left, VadeziChannel::right, VadeziChannel::center,
                                             VadeziChannel::lfe};
    return set;
}

std::optional<VadeziLFEDeliveryMeasurement> VadeziLFEDeliveryMeasurement::fromEnergies(
    const std::map<VadeziChannel, double>& energies) {
    for (VadeziChannel channel : channels()) {
        const auto found = energies.find(channel);
        // One missing, NaN, infinite or negative energy voids the whole measurement, so the at()
        // calls below cannot throw.
        if (found == energies.end() || !std::isfinite(found->second) || found->second < 0) return std::nullopt;
    }
    return VadeziLFEDeliveryMeasurement{
        energies.at(VadeziChannel::left) + energies.at(VadeziChannel::right) + energies.at(VadeziChannel::center),
        energies.at(VadeziChannel::lfe)};
}

std::optional<double> VadeziLFEDeliveryMeasurement::digitalDB() const {
    if (!(frontEnergy > 0)) return std::nullopt;
    if (!(lfeEnergy > 0)) return -std::numeric_limits<double>::infinity();
    // Subtracting logarithms avoids a quotient that could overflow or underflow. Energies of 10
    // against 1000 give 10 * (1 - 3) = -20 dB.
    return 10 * (std::log10(lfeEnergy) - std::log10(frontEnergy));
}

std::optional<double> VadeziLFEDeliveryMeasurement::assumedPlaybackDB() const {
    const auto digital = digitalDB();
    if (!digital) return std::nullopt;
    return *digital + 10;
}

bool VadeziQCReportData::allGatesPassed() const {
    for (const auto& gate : gates)
        if (!gate.passed) return false;
    // A report without gates passes.
    return true;
}

VadeziLowBandEnergyStream::VadeziLowBandEnergyStream(double sampleRate)
    : fft_(size), window_(VadeziQC::periodicHann(size)), samples_(std::size_t(size), 0.0),
      real_(std::size_t(size), 0.0), imag_(std::size_t(size), 0.0) {
    if (!std::isfinite(sampleRate) || !(sampleRate > 0)) std::abort();
    const auto& centers = VadeziMath::thirdOctaveCenters();
    for (int k = 0; k <= size / 2; ++k) {
        // At 48000 Hz bin k lies at k * 11.71875 Hz. The centre of its band, not the bin's own
        // frequency, is held to 120 Hz.
        const auto band = VadeziProgramAnalyzer::thirdOctaveIndex(sampleRate * k / size, centers);
        if (band && centers[std::size_t(*band)] <= 120.0) bins_.push_back(k);
    }
}

void VadeziLowBandEnergyStream::add(std::span<const double> samples) {
    for (double x : samples) {
        samples_[std::size_t(filled_++)] = x;
        if (filled_ < size) continue;
        for (std::size_t i = 0; i < std::size_t(size); ++i) {
            real_[i] = samples_[i] * window_[i];
            imag_[i] = 0;
        }
        fft_.forward(real_, imag_);
        for (int k : bins_) energy_ += real_[std::size_t(k)] * real_[std::size_t(k)] + imag_[std::size_t(k)] * imag_[std::size_t(k)];
        ++windowCount;
        // The newer half opens the next window, so 8192 samples make 3 windows. A tail that
        // completes no window adds nothing to the energy.
        std::copy(samples_.begin() + size / 2, samples_.end(), samples_.begin());
        filled_ = size / 2;
    }
}

std::optional<double> VadeziLowBandEnergyStream::meanEnergy() const {
    if (windowCount <= 0) return std::nullopt;
    return energy_ / double(windowCount);
}

}  // namespace tarvello
