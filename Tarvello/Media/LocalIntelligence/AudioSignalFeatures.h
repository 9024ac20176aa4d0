#pragma once

#include <vector>

namespace tarvello::AudioSignalFeatures {

// The signal features the shipped audio classifier reads from one log-mel
// window (bands × frames, band-major, 100 frames a second). Trailing frames
// that are wholly silent (the padding of a short window) are left out.
//  0 mean frame level (natural log of the band energy sum)
//  1 spread of the frame level
//  2 share of the level's modulation energy at 3-6 Hz (syllable rate) of 0.5-20 Hz
//  3 mean positive spectral flux per band
//  4 spread of the flux
//  5 onsets per second (flux peaks above mean + spread)
//  6 mean log spectral flatness
//  7 mean spectral peak contrast between neighbouring bands (harmonicity)
//  8 mean spread of each band over time (stationarity)
//  9 mean spectral centroid (band index / bands; stands in for the zero-crossing rate)
// 10 spread of the centroid
// 11 share of energy in the lowest 24 bands
// 12 share of energy from band 80 up
// 13 share of frames 20 dB or more below the loudest tenth (pauses)
// 14 mean correlation of consecutive frames' spectral shapes
// 15 share of the level's modulation energy at 1-3 Hz (beat rate) of 0.5-20 Hz
// 16 strongest normalized autocorrelation of the flux at 0.25-1 s (periodicity)
inline constexpr int count = 17;

std::vector<float> compute(const float* logMel, int bands, int frames);

}  // namespace tarvello::AudioSignalFeatures
