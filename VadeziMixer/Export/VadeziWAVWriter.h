#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "VadeziMixer/Engine/VadeziSignalView.h"

namespace tarvello {

// The one writer of the render's mono 24-bit PCM channel files: a 44-byte
// header, then the dithered codes. The three ways write the same bytes for the
// same scaled samples, rate and seed. Failures are VadeziUpmixError.
namespace VadeziWAVWriter {

using CancelCheck = std::function<bool()>;
using Hook = std::function<void()>;
// Hands one block of already scaled samples to the file.
using Consumer = std::function<void(std::span<const double>)>;

inline constexpr std::int64_t blockSamples = 65536;
inline constexpr std::int64_t pageReleaseSamples = 2097152;
inline constexpr std::uint64_t maximumDataBytes = 4294967259ull;

// The 44 header bytes for `sampleCount` samples; throws writeFailed with the
// file name when the size or the rate does not fit.
std::vector<std::uint8_t> header(std::int64_t sampleCount, double sampleRate, const std::filesystem::path& destination);

// Whole array at once; the file appears complete or not at all.
void write(std::span<const double> samples, const std::filesystem::path& destination, double sampleRate,
           std::uint64_t ditherSeed, double gain);

// Block by block from the view into a new file at `destination` (never a
// replacement, never through a link).
void write(const VadeziSignalView& view, const std::filesystem::path& destination, double sampleRate,
           std::uint64_t ditherSeed, double gain, const CancelCheck& isCancelled,
           const Hook& releaseResidentPages = {});

// Built under a hidden staging name beside the destination and moved there by
// an exclusive rename once complete and synchronised.
void writeStreaming(std::int64_t sampleCount, const std::filesystem::path& destination, double sampleRate,
                    std::uint64_t ditherSeed, const CancelCheck& isCancelled, const Hook& beforePayloadWrite,
                    const Hook& beforeSynchronize, const std::function<void(const Consumer&)>& produce);

// Forces a written file onto stable storage; throws std::system_error.
void synchronisiere(const std::filesystem::path& file);

}  // namespace VadeziWAVWriter

}  // namespace tarvello
