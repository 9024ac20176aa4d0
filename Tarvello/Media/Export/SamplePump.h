#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/Media/AudioEncodingWriter.h"
#include "Platform/Media/AudioResampler.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExportSampleStage.h"
#include "Tarvello/Media/Export/MetadataTags.h"
#include "Tarvello/Media/Export/PassageTrims.h"

namespace tarvello::AudioExporter {

// Container identifiers the encoding writer takes besides WAVE and M4A.
inline constexpr std::string_view fileTypeAIFF = "public.aiff-audio";
inline constexpr std::string_view fileTypeAIFC = "public.aifc-audio";
inline constexpr std::string_view fileTypeMPEG4 = "public.mpeg-4";

// The container of a file type; none for a type the encoding writer cannot write.
std::optional<AudioEncodingSettings::Container> encodingContainer(std::string_view fileType);

// What the encoding-writer path is handed by the conversion entry.
struct AssetWriterParameters {
    std::filesystem::path source;
    int trackIndex = -1;
    std::filesystem::path destination;  // an existing file there is replaced
    AudioConversionPlan plan;
    std::string fileType;               // the plan's container identifier
    MPEG4MetadataItems metadata;        // written into M4A only
    int channels = 2;                   // C, at most 2; the reader mixes to it
    std::optional<ChannelMatrix> matrix;      // how the reader folds more channels into C
    std::optional<double> readerSampleRate;   // none: the source's rate is kept
    double sampleRate = 48000;                // written into the file
    std::optional<bool> aacProfileHE;         // AAC only
    double aacSampleRate = 48000;             // AAC only: the rate of the bit-rate check
    std::optional<SourceStreamDescription> sourceFormat;
    std::optional<float> gainLinear;
    float outputTrim = 1.0f;
    PassageTrims passageTrims;  // after the limiter, on what is written
    std::shared_ptr<AACSegmentRecall> segmentRecall;  // M4A
    // The detector's readings of exactly the samples the limiter will see; none: it reads its own.
    std::shared_ptr<const LimiterReadings> limiterReadings;
    NichtEndlichZaehler* nichtEndlich = nullptr;
    KappungsZaehler* kappung = nullptr;  // counts samples beyond full scale when set
    std::optional<std::int64_t> grenzeFrames;
    double duration = 0.001;
    ExportProgressHandler progress;
    std::stop_token stop;
};

// AAC in M4A and linear PCM in WAVE or AIFF through the encoding writer, on one
// media lane of its own: reads interleaved float, applies gain, repair, frame
// limit and the latency-free limiter, and appends block by block. A stop
// before the lane is granted throws CancellationError; later, AudioExportError
// cancelled. Throws AudioExportError otherwise (the lane pool's errors pass
// through); a partly written file is left for the caller.
void writeWithAssetWriter(const AssetWriterParameters& parameters);

}  // namespace tarvello::AudioExporter
