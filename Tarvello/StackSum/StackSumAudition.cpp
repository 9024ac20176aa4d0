#include "Tarvello/StackSum/StackSumAudition.h"

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/StackSum/StackSumStreamSources.h"
#include "Tarvello/StackSum/StackSumStreamStages.h"

namespace tarvello::StackSumRenderer {

namespace fs = std::filesystem;
namespace S = StackSumStreamRenderer;

PostInsertsPlayerAuditionInput auditionInput(const fs::path& main, const std::vector<fs::path>& additional,
                                             bool effectsMainOnly, std::stop_token stop) {
    S::TempFiles files;
    std::optional<fs::path> folder;
    try {
        const S::PreparedSources layers = S::prepareSources(main, additional, files, stop);
        folder = PostInsertsPlayerAuditionInput::makeDirectory();
        const S::StageFormat format = S::StageFormat::make(layers.sampleRate, layers.channels);
        PostInsertsPlayerAuditionInput input;
        fs::path sum;
        if (effectsMainOnly) {
            const std::string extension = layers.urls.front().extension().string();
            input.mainURL = *folder / ("Main" + extension);
            fs::copy_file(layers.urls.front(), input.mainURL);
            sum = *folder / "Dry.wav";
            input.dryURL = sum;
        } else {
            sum = *folder / "Sum.wav";
            input.mainURL = sum;
        }
        {
            S::StageWriter writer(sum, format);
            S::sumToFile(layers.urls.front(), {layers.urls.begin() + 1, layers.urls.end()}, layers.channels,
                         layers.mainLength, !effectsMainOnly, {}, layers.sampleRate, writer, stop);
            writer.finish();
        }
        throwIfCancelled(stop);
        input.duration = double(layers.mainLength) / layers.sampleRate;
        input.sampleRate = layers.sampleRate;
        input.channels = layers.channels;
        input.directory = folder;
        files.removeAll();
        return input;
    } catch (...) {
        files.removeAll();
        if (folder) {
            std::error_code ignored;
            fs::remove_all(*folder, ignored);
        }
        throw;
    }
}

PostInsertsPlayerSourceWaveform sourceWaveform(const fs::path& main, const std::vector<fs::path>& additional,
                                               std::stop_token stop) {
    S::TempFiles files;
    try {
        const S::PreparedSources layers = S::prepareSources(main, additional, files, stop);
        PostInsertsPlayerSourceWaveform waveform;
        waveform.peaks.assign(std::size_t(std::min<std::int64_t>(layers.mainLength, 1024)), 0.0f);
        S::sumToSink(layers.urls.front(), {layers.urls.begin() + 1, layers.urls.end()}, layers.channels,
                     layers.mainLength, true, {}, layers.sampleRate,
                     [&](std::span<const float> block, std::int64_t first) {
                         PostInsertsPlayerSourceWaveform::fold(waveform.peaks, block, first, layers.mainLength,
                                                               layers.channels);
                     },
                     stop);
        throwIfCancelled(stop);
        waveform.duration = double(layers.mainLength) / layers.sampleRate;
        files.removeAll();
        return waveform;
    } catch (...) {
        files.removeAll();
        throw;
    }
}

}  // namespace tarvello::StackSumRenderer
