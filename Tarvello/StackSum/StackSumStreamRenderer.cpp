#include "Tarvello/StackSum/StackSumStreamRenderer.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <system_error>

#include "Platform/Files/FileOps.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/Export/SourceCompleteness.h"
#include "Tarvello/Media/Export/WavFileWriter.h"

namespace tarvello::StackSumStreamRenderer {

namespace {
const Logger& stageLog() {
    static const Logger logger("processing");
    return logger;
}

// Frames in a file whose header does not state them exactly: decoded and counted.
std::int64_t countedFrames(const std::filesystem::path& path, const std::stop_token& stop) {
    SampleReaderOptions options;
    options.stop = stop;
    SampleReader reader(path, options);
    std::int64_t frames = 0;
    while (auto chunk = reader.nextChunk()) frames += chunk->frames;
    return frames;
}
}  // namespace

std::filesystem::path TempFiles::makeURL(const std::string& prefix) {
    std::filesystem::path url = TarvelloTemporaryWorkspace::directory() / (prefix + "-" + makeUUIDString() + ".wav");
    urls.push_back(url);
    return url;
}

void TempFiles::forget(const std::filesystem::path& url) { std::erase(urls, url); }

void TempFiles::removeAll() {
    for (const auto& url : urls) {
        std::error_code ignored;
        std::filesystem::remove(url, ignored);
    }
    urls.clear();
}

void ProgressRange::operator()(double fraction) const {
    if (!callback) return;
    const double clamped = fraction > 1 ? 1 : fraction > 0 ? fraction : 0;
    callback(lower + clamped * (upper - lower));
}

StageFormat StageFormat::make(double sampleRate, int channels) {
    try {
        // The header's own checks decide what a stage file can hold.
        AudioExporter::wavHeaderFloat(channels, 0, sampleRate);
    } catch (const std::invalid_argument&) {
        throw StackSumError::validationFailed("Ungültiges Float-WAV-Format");
    }
    if (channels < 1 || !(sampleRate > 0)) throw StackSumError::validationFailed("Ungültiges Float-WAV-Format");
    return {sampleRate, channels};
}

StageBuffer::StageBuffer(int channels_, std::uint32_t frameCapacity_)
    : channels(std::max(channels_, 1)), frameCapacity(frameCapacity_) {
    try {
        samples.resize(std::size_t(frameCapacity) * std::size_t(channels));
    } catch (const std::bad_alloc&) {
        throw StackSumError::validationFailed("Puffer-Allokation fehlgeschlagen");
    } catch (const std::length_error&) {
        throw StackSumError::validationFailed("Puffer-Allokation fehlgeschlagen");
    }
}

StageReader::StageReader(const std::filesystem::path& path, std::stop_token stop)
    : input_(std::make_unique<InsertsInputFile>(path, stop)) {
    // Compressed files state an estimate only; every stage compares exact lengths.
    SampleReaderOptions options;
    options.stop = stop;
    const SampleReader probe(path, options);
    const std::optional<std::int64_t> promised = promisedPCMFrames(path, probe.track(), stop);
    length_ = promised ? *promised : countedFrames(path, stop);
}

StageReader::~StageReader() = default;

double StageReader::sampleRate() const { return input_->sampleRate(); }
int StageReader::channels() const { return input_->channels(); }
std::int64_t StageReader::framePosition() const { return input_->position(); }

std::uint32_t StageReader::read(StageBuffer& buffer, std::uint32_t frames) {
    const std::vector<float> chunk = input_->read(std::min(frames, buffer.frameCapacity));
    std::copy(chunk.begin(), chunk.end(), buffer.samples.begin());
    buffer.frameLength = std::uint32_t(chunk.size() / std::size_t(std::max(channels(), 1)));
    return buffer.frameLength;
}

StageWriter::StageWriter(const std::filesystem::path& path, const StageFormat& format)
    : output_(std::make_unique<InsertsOutputFile>(path, format.sampleRate, format.channels)), format_(format) {}

StageWriter::~StageWriter() = default;

void StageWriter::write(std::span<const float> samples) { output_->write(samples); }

void StageWriter::finish() { output_->finish(); }

std::int64_t StageWriter::framesWritten() const { return output_->framesWritten(); }

std::uint32_t readChunk(StageReader& reader, StageBuffer& buffer, std::uint32_t maxFrames) {
    const std::int64_t remaining = reader.length() - reader.framePosition();
    if (remaining <= 0) return 0;
    buffer.frameLength = 0;
    return reader.read(buffer, std::uint32_t(std::min<std::int64_t>(remaining, maxFrames)));
}

void writeSamples(std::span<const float> samples, StageWriter& writer, int channels) {
    if (samples.empty() || channels < 1) return;
    const std::size_t frames = samples.size() / std::size_t(channels);
    if (frames == 0) return;
    writer.write(samples.first(frames * std::size_t(channels)));
}

void verifyFrameCount(const std::filesystem::path& url, std::int64_t expected, const std::string& label) {
    const StageReader reader(url);
    if (reader.length() != expected)
        throw StackSumError::validationFailed(label + ": Länge " + std::to_string(reader.length()) + " ≠ erwartet " +
                                              std::to_string(expected));
}

void logStageFailure(const std::string& label, const std::exception& error) {
    std::string text = error.what();
    if (const auto* stackSum = dynamic_cast<const StackSumError*>(&error); stackSum && !stackSum->message().empty())
        text += ": " + stackSum->message();
    stageLog().error("Stack Sum (Dateipfad) — Stufe " + label + " fehlgeschlagen: " + logPrivate(text));
}

}  // namespace tarvello::StackSumStreamRenderer
