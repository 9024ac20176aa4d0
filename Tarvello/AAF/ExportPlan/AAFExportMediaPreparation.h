#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "Tarvello/AAF/Export/AAFExportDocument.h"

namespace tarvello {

// Turns the media of an export plan into WAV files at one sample rate and/or
// one mono file per channel, as the plan's media preparation asks, and gives
// back the plan that names them. Everything it writes goes into
// "prepared-media" of the export's work folder.
namespace AAFExportMediaPreparation {

using IsCancelled = std::function<bool()>;

enum class FailureCase { unsupportedPCM, invalidFormat, conversion, truncated, tooLarge, invalidCoordinates };
std::string_view rawValue(FailureCase failureCase);

// No text of its own: what() is the case name.
class Failure : public std::runtime_error {
public:
    explicit Failure(FailureCase failureCase);
    FailureCase failureCase() const { return case_; }
    friend bool operator==(const Failure& a, const Failure& b) { return a.case_ == b.case_; }

private:
    FailureCase case_;
};

// The plan to hand to the writer. Throws Failure, CancellationError,
// AAFMediaVersion::Failure and file errors; files written stay.
AAFExportDocument prepare(const AAFExportDocument& plan, const std::filesystem::path& workDirectory,
                          const IsCancelled& isCancelled = {});

// The whole file at `sampleRate` as 32-bit float WAV, exactly
// ceil(frames × rate / source rate) frames long; samples that hold no sound
// (holdsNoSound) are silence before the conversion.
void convertSampleRate(const std::filesystem::path& from, const std::filesystem::path& to, std::int64_t sampleRate,
                       const IsCancelled& isCancelled = {});
// One channel of a WAV or AIFF PCM file, bit for bit, as a new little-endian
// mono WAV; a float word that holds no sound is silence, as on every road.
void extractChannel(const std::filesystem::path& from, int channel, const std::filesystem::path& to,
                    const IsCancelled& isCancelled = {});

}  // namespace AAFExportMediaPreparation

}  // namespace tarvello
