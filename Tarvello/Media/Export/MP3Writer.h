#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/Media/AudioResampler.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExportSampleStage.h"

namespace tarvello {

namespace AudioExporter {

// The rate MP3 output uses for a requested rate: one of the nine MPEG rates as
// it is, else 44100 for multiples of 11025, else 48000.
double mp3SampleRate(double rate);

struct MP3WriterParameters {
    std::filesystem::path source;
    int trackIndex = -1;
    std::filesystem::path url;  // destination; an existing file there is replaced
    std::optional<double> sampleRate;  // the plan's rate; none keeps the source's
    double sourceSampleRate = 48000;
    int channels = 2;  // 1 or 2; the reader mixes the track to it
    std::optional<ChannelMatrix> matrix;  // how it folds more channels into them
    std::int64_t bitrateKbps = 320;
    std::optional<LoudnessTarget> loudness;
    float outputTrim = 1.0f;
    // The detector's readings of exactly the samples the limiter will see; none: it reads its own.
    std::shared_ptr<const LimiterReadings> limiterReadings;
    double duration = 0.001;
    std::optional<std::int64_t> grenzeFrames;
    std::optional<float> gainLinear;
    NichtEndlichZaehler* nichtEndlich = nullptr;
    KappungsZaehler* kappung = nullptr;  // counts what the encoder is handed beyond full scale
    std::optional<std::vector<std::uint8_t>> id3Tag;  // written first
    // Segments encoded at once (0: as the processors allow) and their length
    // in codec frames (0: about 40 s).
    int encoderThreads = 0;
    int segmentFrames = 0;
    ExportNoteHandler note;
    ExportProgressHandler progress;
    std::stop_token stop;
};

// Writes the ID3 tag (when given), LAME's tag frame and the constant bit rate
// frames. Notes a rate the source had to be converted from (when the plan
// names none) and a bit rate LAME replaced. Throws AudioExportError,
// MP3EncoderError and the file's write errors; a partial file stays.
void writeMP3(const MP3WriterParameters& parameters);

}  // namespace AudioExporter

}  // namespace tarvello
