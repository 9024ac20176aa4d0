#include "Tarvello/StackSum/StackSumStreamSources.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "Platform/Media/AudioResampler.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/Export/ExportStageTypes.h"
#include "Tarvello/Media/Multichannel/MehrkanalVorstufe.h"
#include "Tarvello/Media/StackSumConformError.h"
#include "Tarvello/StackSum/StackSumRenderer.h"

namespace tarvello::StackSumStreamRenderer {

namespace {
void requireUsableChannels(int channels) {
    if (channels < 1) throw StackSumError(StackSumError::Case::layerFormatMismatch);
    if (channels > 2) throw StackSumConformError::unsupportedChannelCount(channels);
}

std::optional<AudioResampler> rateConverter(double from, double to, int channels) {
    if (from == to) return std::nullopt;
    if (!isSupportedSampleRate(from) || !isSupportedSampleRate(to)) throw StackSumConformError::converterSetupFailed();
    try {
        return std::optional<AudioResampler>(std::in_place, from, to, channels);
    } catch (const std::exception&) {
        throw StackSumConformError::converterSetupFailed();
    }
}

void writeMapped(const std::vector<float>& converted, int from, int to, StageWriter& writer) {
    const std::vector<float> mapped = StackSumRenderer::conformChannels(converted, from, to);
    if (mapped.size() >= std::size_t(to)) writeSamples(mapped, writer, to);
}
}  // namespace

PreparedSources prepareSources(const std::filesystem::path& main, const std::vector<std::filesystem::path>& additional,
                               TempFiles& tempFiles, std::stop_token stop) {
    if (main.empty()) throw StackSumError(StackSumError::Case::emptyStack);
    std::vector<std::filesystem::path> sources{main};
    sources.insert(sources.end(), additional.begin(), additional.end());

    std::vector<std::filesystem::path> prepared;
    for (const auto& source : sources) {
        throwIfCancelled(stop);
        const MehrkanalVorstufe::Ergebnis result =
            MehrkanalVorstufe::prepare(source, DownmixEinstellungen::standard(), stop);
        if (result.temporaer) tempFiles.urls.push_back(*result.temporaer);
        prepared.push_back(result.url);
    }

    PreparedSources out;
    std::vector<int> channelCounts;
    {
        const StageReader mainReader(prepared.front(), stop);
        if (!(mainReader.sampleRate() > 0) || mainReader.length() <= 0 || mainReader.channels() == 0)
            throw StackSumError(StackSumError::Case::layerFormatMismatch);
        out.sampleRate = mainReader.sampleRate();
        out.mainLength = mainReader.length();
        channelCounts.push_back(mainReader.channels());
    }
    for (std::size_t i = 1; i < prepared.size(); ++i) {
        SampleReaderOptions options;
        options.stop = stop;
        channelCounts.push_back(SampleReader(prepared[i], options).channels());
    }
    for (int count : channelCounts) requireUsableChannels(count);
    bool stereo = channelCounts.front() == 2;
    for (std::size_t i = 1; i < channelCounts.size(); ++i) stereo = stereo || channelCounts[i] > 1;
    out.channels = stereo ? 2 : 1;

    for (const auto& source : prepared) {
        throwIfCancelled(stop);
        out.urls.push_back(conform(source, out.sampleRate, out.channels, tempFiles, stop));
    }
    return out;
}

std::filesystem::path conform(const std::filesystem::path& source, double sampleRate, int channels,
                              TempFiles& tempFiles, std::stop_token stop) {
    StageReader input(source, stop);
    const int sourceChannels = input.channels();
    if (!(input.sampleRate() > 0) || sourceChannels == 0) throw StackSumError(StackSumError::Case::layerFormatMismatch);
    if (sourceChannels >= 3) throw StackSumConformError::unsupportedChannelCount(sourceChannels);
    if (input.sampleRate() == sampleRate && sourceChannels == channels) return source;

    const std::filesystem::path url = tempFiles.makeURL("StackSumStream-conform");
    const StageFormat format = StageFormat::make(sampleRate, channels);
    StageWriter writer(url, format);
    std::optional<AudioResampler> converter = rateConverter(input.sampleRate(), sampleRate, sourceChannels);
    StageBuffer buffer(sourceChannels, chunkFrames);
    throwIfCancelled(stop);

    std::vector<float> converted;
    for (;;) {
        const std::uint32_t frames = readChunk(input, buffer, chunkFrames);
        if (frames == 0) break;
        if (converter) {
            converted.clear();
            try {
                converter->process(buffer.samples.data(), frames, converted);
            } catch (const std::exception& error) {
                throw StackSumConformError::decodeFailed(error.what());
            }
            writeMapped(converted, sourceChannels, channels, writer);
        } else {
            writeMapped({buffer.samples.begin(), buffer.samples.begin() + std::ptrdiff_t(frames) * sourceChannels},
                        sourceChannels, channels, writer);
        }
        throwIfCancelled(stop);
    }
    if (converter) {
        converted.clear();
        try {
            converter->finish(converted);
        } catch (const std::exception& error) {
            throw StackSumConformError::decodeFailed(error.what());
        }
        writeMapped(converted, sourceChannels, channels, writer);
    }
    writer.finish();
    return url;
}

std::filesystem::path withoutNonFinite(const std::filesystem::path& source, TempFiles& tempFiles,
                                       std::int64_t& replaced, std::stop_token stop) {
    {
        SampleReaderOptions options;
        options.stop = stop;
        if (!SampleReader(source, options).track().isFloat) return source;
    }
    // Read once to find them; a source that holds none is read no further.
    std::int64_t found = 0;
    {
        StageReader input(source, stop);
        StageBuffer buffer(input.channels(), chunkFrames);
        while (readChunk(input, buffer, chunkFrames) > 0) {
            found += countSoundlessSamples(buffer.data());
            throwIfCancelled(stop);
        }
    }
    if (found == 0) return source;
    StageReader input(source, stop);
    const std::filesystem::path url = tempFiles.makeURL("StackSumStream-finite");
    StageWriter writer(url, StageFormat::make(input.sampleRate(), input.channels()));
    StageBuffer buffer(input.channels(), chunkFrames);
    while (const std::uint32_t frames = readChunk(input, buffer, chunkFrames)) {
        std::span<float> chunk(buffer.samples.data(), std::size_t(frames) * std::size_t(buffer.channels));
        repairInvalidSamples(chunk);
        writeSamples(chunk, writer, buffer.channels);
        throwIfCancelled(stop);
    }
    writer.finish();
    replaced += found;
    return url;
}

std::filesystem::path passthrough(const std::filesystem::path& source, TempFiles& tempFiles) {
    const std::filesystem::path url = tempFiles.makeURL("StackSumStream-passthrough");
    // A link to a symlink would hand on the link, not the sound it names.
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, url.c_str(), AT_SYMLINK_FOLLOW) == 0) return url;
    std::filesystem::copy_file(source, url, std::filesystem::copy_options::none);
    return url;
}

}  // namespace tarvello::StackSumStreamRenderer
