#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExportSampleStage.h"
#include "Tarvello/Media/Export/WavFileWriter.h"

namespace tarvello {

namespace AudioExporter {

// What the integer and float WAV writers are asked to do.
struct PCMWriterParameters {
    std::filesystem::path source;  // the file to read
    int trackIndex = -1;           // its sound track; -1 the best one
    std::filesystem::path url;     // destination; an existing file there is replaced
    int channels = 2;              // the reader mixes the track to this many
    std::optional<ChannelMatrix> matrix;  // how it folds more channels into them
    std::optional<double> readerSampleRate;  // the reader converts to it; none keeps the track's rate
    double sampleRate = 48000;               // written into the header; limiter timing and dither shaping
    int bitDepth = 24;                       // 16 or 24; the integer writer only
    std::optional<LoudnessTarget> loudness;  // decides whether a limiter runs, and its ceiling
    float outputTrim = 1.0f;
    // The detector's readings of exactly the samples the limiter will see; none: it reads its own.
    std::shared_ptr<const LimiterReadings> limiterReadings;
    double duration = 0.001;  // seconds, for progress
    std::optional<std::int64_t> grenzeFrames;
    std::optional<float> gainLinear;
    NichtEndlichZaehler* nichtEndlich = nullptr;  // repairs and counts non-finite samples when set
    KappungsZaehler* kappung = nullptr;           // counts samples beyond full scale when set
    ExportProgressHandler progress;
    std::stop_token stop;
    // The store "dither.shaped16" is read from; none: the environment's.
    std::shared_ptr<Defaults> defaults;
};

// The reader, already reading, and the destination with its placeholder
// header. The reader comes first: a source that cannot be read leaves the
// destination untouched.
struct PCMReaderAndFile {
    std::unique_ptr<SampleReader> reader;
    std::unique_ptr<WavFileWriter> file;
};
PCMReaderAndFile openPCMReaderAndFile(const PCMWriterParameters& parameters, WavFileWriter::HeaderBuilder header);

// 16- or 24-bit integer PCM with triangular dither (E-weighted noise shaping
// for 16 bits at 44.1 kHz or more when "dither.shaped16" is set). Throws
// AudioExportError, the reader's failure as AudioExportError::failed, and the
// file's write errors; a partial file stays with its placeholder header.
void writeIntegerPCMWAV(const PCMWriterParameters& parameters);

// 32-bit IEEE float, the samples as they come (no clamping).
void writeFloatWAV(const PCMWriterParameters& parameters);

}  // namespace AudioExporter

}  // namespace tarvello
