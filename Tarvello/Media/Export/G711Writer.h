#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>

#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExportSampleStage.h"

namespace tarvello {

namespace AudioExporter {

struct G711WriterParameters {
    std::filesystem::path source;
    int trackIndex = -1;
    std::filesystem::path url;  // destination; an existing file there is replaced
    // The source track's channel count: more than one are mixed to mono, each
    // at 1/sqrt(count), so the level of the sum stays near that of one channel.
    std::uint32_t sourceChannels = 1;
    // g711uLaw writes mu-law (format tag 7), anything else A-law (6).
    AudioConversionPlan::Codec codec = AudioConversionPlan::Codec::g711uLaw();
    double duration = 0.001;
    ExportNoteHandler note;  // what was replaced and what was clipped, once the file is written
    ExportProgressHandler progress;
    std::stop_token stop;
};

// Telephony WAV: mono, 8000 Hz, one G.711 code byte per sample. No gain,
// limiter or frame limit. Samples that are no number or infinite are
// silence, as on every road, and what lay beyond full scale is clipped to it,
// each told in one note. Throws AudioExportError, the reader's
// failure as AudioExportError::failed, and the file's write errors.
void writeG711WAV(const G711WriterParameters& parameters);

// ITU-T G.711 coding of one 16-bit linear sample.
std::uint8_t muLawByte(std::int16_t sample);
std::uint8_t aLawByte(std::int16_t sample);

// A float sample as 16-bit: rounded half away from zero and clamped, never
// wrapped; NaN gives 0.
std::int16_t linear16(float sample);

}  // namespace AudioExporter

}  // namespace tarvello
