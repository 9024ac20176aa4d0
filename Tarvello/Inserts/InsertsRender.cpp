#include "Tarvello/Inserts/InsertsRender.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Media/Export/ExportStageTypes.h"
#include "Tarvello/Media/Export/WavFileWriter.h"

namespace tarvello {
namespace {

constexpr std::int64_t scanChunkFrames = 8192;
constexpr float silenceThreshold = 1e-12f;

std::mutex rendererMutex;
InsertsRenderer& installedRenderer() {
    static InsertsRenderer renderer;
    return renderer;
}

}  // namespace

InsertsInputFile::InsertsInputFile(const std::filesystem::path& path, std::stop_token stop, NonFinite nonFinite)
    : path_(path), stop_(std::move(stop)), nonFinite_(nonFinite) {
    SampleReaderOptions options;
    options.stop = stop_;
    reader_ = std::make_unique<SampleReader>(path_, options);
    const MediaTrack& track = reader_->track();
    sampleRate_ = reader_->sampleRate();
    channels_ = reader_->channels();
    const double frames = std::round(track.durationSeconds.value_or(0.0) * sampleRate_);
    lengthFrames_ = std::isfinite(frames) && frames > 0 && frames < 9.2e18 ? std::int64_t(frames) : 0;
}

InsertsInputFile::~InsertsInputFile() = default;

std::vector<float> InsertsInputFile::read(std::int64_t frames) {
    const auto channels = static_cast<std::size_t>(std::max(channels_, 1));
    const std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)) * channels;
    std::vector<float> out;
    out.reserve(wanted);
    while (out.size() < wanted) {
        if (pendingOffset_ >= pending_.size()) {
            auto chunk = reader_->nextChunk();
            if (!chunk) break;
            pending_ = std::move(chunk->samples);
            pendingOffset_ = 0;
            continue;
        }
        const std::size_t take = std::min(wanted - out.size(), pending_.size() - pendingOffset_);
        out.insert(out.end(), pending_.begin() + std::ptrdiff_t(pendingOffset_),
                   pending_.begin() + std::ptrdiff_t(pendingOffset_ + take));
        pendingOffset_ += take;
    }
    if (nonFinite_ == NonFinite::kept) {
        position_ += std::int64_t(out.size() / channels);
        return out;
    }
    // What was read before, after a seek back, is silenced again but not counted twice.
    const auto seen = std::size_t(std::clamp<std::int64_t>(readUpTo_ - position_, 0, std::int64_t(out.size() / channels)));
    const std::span<float> all(out);
    repairInvalidSamples(all.first(seen * channels));
    nonFiniteReplaced_ += repairInvalidSamples(all.subspan(seen * channels));
    position_ += std::int64_t(out.size() / channels);
    readUpTo_ = std::max(readUpTo_, position_);
    return out;
}

void InsertsInputFile::seek(std::int64_t frame) {
    reader_->seekToFrame(std::max<std::int64_t>(frame, 0));
    pending_.clear();
    pendingOffset_ = 0;
    position_ = std::max<std::int64_t>(frame, 0);
}

InsertsOutputFile::InsertsOutputFile(const std::filesystem::path& path, double sampleRate, int channels)
    : channels_(std::max(channels, 1)) {
    writer_ = std::make_unique<WavFileWriter>(path, [sampleRate, c = channels_](std::uint32_t dataBytes) {
        return AudioExporter::wavHeaderFloat(c, dataBytes, sampleRate);
    });
}

InsertsOutputFile::~InsertsOutputFile() {
    if (!finished_) writer_->abandon();
}

void InsertsOutputFile::write(std::span<const float> samples) {
    for (float x : samples) {
        if (!std::isfinite(x)) nonFinite_ = true;
        else peak_ = std::max(peak_, std::abs(x));
    }
    // WAV float data is little-endian, as this machine's floats are.
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    writer_->append(bytes);
    framesWritten_ += std::int64_t(samples.size()) / channels_;
}

void InsertsOutputFile::finish() {
    writer_->finish();
    finished_ = true;
}

bool audioFileHasSignal(InsertsInputFile& file) {
    const auto channels = static_cast<std::size_t>(std::max(file.channels(), 1));
    for (;;) {
        const std::vector<float> chunk = file.read(scanChunkFrames);
        if (chunk.empty()) return false;
        const std::size_t frames = chunk.size() / channels;
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t f = 0; f < frames; ++f) {
                const float x = chunk[f * channels + c];
                if (!std::isfinite(x)) throw InsertsHostError::invalidSamples("Input");
                if (std::abs(x) > silenceThreshold) return true;
            }
    }
}

std::string protectedFolderHint() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    std::error_code error;
    auto bundle = std::filesystem::canonical(Bundle::rootDirectory(), error);
    if (error) bundle = Bundle::rootDirectory();
    const std::string path = bundle.string();
    for (const char* folder : {"Downloads", "Desktop", "Documents"}) {
        const std::string prefix = std::string(home) + "/" + folder + "/";
        if (path.rfind(prefix, 0) == 0) return "\n\n" + localized("inserts.error.protectedFolder");
    }
    return {};
}

InsertsRenderOutput renderWithInsertsHelper(const InsertsRenderRequest& request) {
    const auto channels = std::uint32_t(std::max(request.channels, 1));
    InsertsChainRender render;
    render.enabled = request.enabled;
    render.slots = request.slots;
    render.sampleRate = request.sampleRate;
    render.channels = channels;
    render.frameCount = request.lengthFrames;
    render.requireSignal = request.inputHasSignal;
    render.appendTail = request.appendTail;
    render.progress = request.progress;
    render.stop = request.stop;
    render.read = [&request, channels](std::vector<std::vector<float>>& out, std::uint32_t frames) {
        const std::vector<float> interleaved = request.input->read(frames);
        const std::size_t got = interleaved.size() / channels;
        for (std::size_t i = 0; i < got; ++i)
            for (std::uint32_t c = 0; c < channels; ++c) out[c][i] = interleaved[i * channels + c];
    };
    std::vector<float> interleaved;
    render.sink = [&request, &interleaved, channels](const InsertsAudioBuffer& block) {
        if (!request.output) return;  // a render that only decides the tail
        interleaved.clear();
        appendInterleavedSamples(block, channels, interleaved);
        request.output->write(interleaved);
    };
    return renderThroughInserts(render);
}

void installInsertsRenderer(InsertsRenderer renderer) {
    const std::lock_guard lock(rendererMutex);
    installedRenderer() = std::move(renderer);
}

InsertsRenderOutput renderFileThroughInserts(const InsertsRenderRequest& request) {
    if (!InsertsConfig::hasActiveSlots(request.enabled, request.slots))
        throw InsertsHostError::of(InsertsHostError::Case::noActiveChain);
    InsertsRenderer renderer;
    {
        const std::lock_guard lock(rendererMutex);
        renderer = installedRenderer();
    }
    if (!request.input || !request.output) throw InsertsHostError::of(InsertsHostError::Case::offlineRenderFailed);
    InsertsRenderOutput output = renderer ? renderer(request) : renderWithInsertsHelper(request);
    const InsertsOutputFile& written = *request.output;
    if (written.sawNonFinite() || (request.inputHasSignal && written.peak() <= silenceThreshold))
        throw InsertsHostError::invalidSamples("Output");
    return output;
}

}  // namespace tarvello
