/*
 * Turns sound files into planar float buffers for the separation model, works on them, and writes
 * them back as WAV. The signal operations are const and return a new buffer, so calls can be
 * chained without touching their source. Reading goes through readFrames in blocks; loadSource
 * then resamples to the model rate and doubles a mono channel, in that order. On the way out,
 * conformed undoes this by folding, resampling and fitting, and write picks a sample form and
 * streams blocks. Channels may differ in length, which is why the loops check each channel's own
 * size.
 */
#include "Tarvello/DudarEzedu/DudarEzeduAudioBuffer.h"

#include <algorithm>
#include <cmath>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/AudioResampler.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/PlanarSoundFile.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduPCMBlocks.h"
#include "Tarvello/Media/Export/WavFileWriter.h"

namespace tarvello {

namespace {

// Upper bound on the frames moved per block, both reading and writing, so the transfer blocks stay
// bounded however long the file is.
constexpr std::int64_t transferFrames = 262144;

// Over the channels and samples both buffers have; the rest of `a` stays.
DudarEzeduAudioBuffer combined(const DudarEzeduAudioBuffer& a, const DudarEzeduAudioBuffer& b, float ga, float gb) {
    // Starting from a copy of `a` keeps its sample rate, extra channels and tail. The two rates
    // are not compared, so callers must pass buffers at the same rate.
    DudarEzeduAudioBuffer out = a;
    for (std::size_t c = 0; c < std::min(a.channels.size(), b.channels.size()); ++c) {
        auto& target = out.channels[c];
        const auto& other = b.channels[c];
        for (std::size_t i = 0; i < std::min(target.size(), other.size()); ++i) target[i] = target[i] * ga + other[i] * gb;
    }
    return out;
}

DudarEzeduError unsupported(std::string text) {
    return DudarEzeduError::withText(DudarEzeduError::Case::unsupportedFormat, std::move(text));
}

}  // namespace

// Negative counts become 0 before the cast; cast directly to size_t they would turn into enormous
// sizes.
DudarEzeduAudioBuffer DudarEzeduAudioBuffer::zeros(std::int64_t channels, std::int64_t frames, double sampleRate) {
    DudarEzeduAudioBuffer out;
    out.sampleRate = sampleRate;
    out.channels.assign(static_cast<std::size_t>(std::max<std::int64_t>(channels, 0)),
                        std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)), 0.0f));
    return out;
}

DudarEzeduAudioBuffer DudarEzeduAudioBuffer::subtracting(const DudarEzeduAudioBuffer& other) const {
    return combined(*this, other, 1.0f, -1.0f);
}

DudarEzeduAudioBuffer DudarEzeduAudioBuffer::adding(const DudarEzeduAudioBuffer& other) const {
    return combined(*this, other, 1.0f, 1.0f);
}

DudarEzeduAudioBuffer DudarEzeduAudioBuffer::blended(const DudarEzeduAudioBuffer& other, float gain, float otherGain) const {
    return combined(*this, other, gain, otherGain);
}

DudarEzeduAudioBuffer DudarEzeduAudioBuffer::scaled(float factor) const {
    DudarEzeduAudioBuffer out = *this;
    for (auto& channel : out.channels)
        for (float& v : channel) v *= factor;
    return out;
}

DudarEzeduAudioBuffer DudarEzeduAudioBuffer::fitted(std::int64_t frames) const {
    DudarEzeduAudioBuffer out = *this;
    // Cuts or pads at the end of each channel separately, so channels of unequal length come out
    // equal. A negative length gives empty channels.
    for (auto& channel : out.channels) channel.resize(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)), 0.0f);
    return out;
}

// Clamps the range to the signal and does not pad: with 100 frames, start 90 and count 20 give 10
// frames. A count of zero or less keeps the channels but leaves them empty, and a channel shorter
// than channel 0 gives a shorter slice.
DudarEzeduAudioBuffer DudarEzeduAudioBuffer::sliceChannels(std::int64_t start, std::int64_t count) const {
    const std::int64_t f = frameCount();
    const std::int64_t from = std::clamp<std::int64_t>(start, 0, f);
    const std::int64_t to = count > 0 ? std::min(f, from + count) : from;
    DudarEzeduAudioBuffer out;
    out.sampleRate = sampleRate;
    for (const auto& channel : channels) {
        const std::int64_t end = std::min<std::int64_t>(to, static_cast<std::int64_t>(channel.size()));
        out.channels.emplace_back(end > from ? std::vector<float>(channel.begin() + from, channel.begin() + end)
                                             : std::vector<float>{});
    }
    return out;
}

DudarEzeduAudioBuffer DudarEzeduAudioBuffer::rotated(std::int64_t shift) const {
    const std::int64_t f = frameCount();
    if (f == 0) return *this;
    // The double modulo maps negative shifts into 0..f-1, since % keeps the sign of its left
    // operand in C++. With f = 10, a shift of -3 gives k = 7, and moving right by 7 in a circle
    // equals moving left by 3.
    const std::int64_t k = ((shift % f) + f) % f;
    if (k == 0) return *this;
    DudarEzeduAudioBuffer out = *this;
    // Sample i moves to (i + k) mod f. A channel whose length differs from channel 0 stays as it
    // is, because k was reduced for length f.
    for (auto& channel : out.channels)
        if (static_cast<std::int64_t>(channel.size()) == f) std::rotate(channel.begin(), channel.end() - k, channel.end());
    return out;
}

// Calling this again with the same augmentation and the negated shift restores the signal: swap
// and inversion undo themselves, and rotation needs the opposite sign. separateWithAugmentations
// relies on this to realign its stems.
DudarEzeduAudioBuffer DudarEzeduAudioBuffer::augmented(DudarEzeduAugmentation augmentation, std::int64_t shift) const {
    switch (augmentation) {
    case DudarEzeduAugmentation::identity: return *this;
    case DudarEzeduAugmentation::channelSwap: {
        if (channels.size() != 2) return *this;
        DudarEzeduAudioBuffer out = *this;
        std::swap(out.channels[0], out.channels[1]);
        return out;
    }
    case DudarEzeduAugmentation::polarityInversion: return scaled(-1.0f);
    case DudarEzeduAugmentation::halfChunkShift: return rotated(shift);
    }
    return *this;
}

float DudarEzeduAudioBuffer::peak() const {
    float p = 0;
    // A NaN never raises the peak, because std::max keeps p when the comparison with NaN is false.
    // Callers that must notice NaN need containsNonFinite as well.
    for (const auto& channel : channels)
        for (float v : channel) p = std::max(p, std::abs(v));
    return p;
}

bool DudarEzeduAudioBuffer::containsNonFinite() const {
    for (const auto& channel : channels)
        for (float v : channel)
            if (!std::isfinite(v)) return true;
    return false;
}

namespace {

// Frames [start, start + count) of an open file, appended per channel.
void readFrames(PlanarSoundFile& file, std::int64_t start, std::int64_t count, DudarEzeduAudioBuffer& into,
                const std::stop_token& stop) {
    // Channel count and rate are set before the early return, so an empty range still yields a
    // buffer with the file's layout.
    into.channels.assign(static_cast<std::size_t>(file.channels()), {});
    into.sampleRate = file.sampleRate();
    if (count <= 0) return;
    file.setFramePosition(start);
    PlanarSoundFile::Block block;
    std::int64_t remaining = count;
    // Ends at the requested count, at the end of the file or at a read that delivers nothing, so
    // fewer than count frames may arrive. Cancellation is checked once per block.
    while (remaining > 0 && file.framePosition() < file.length()) {
        throwIfCancelled(stop);
        const std::int64_t got = file.read(std::min(remaining, transferFrames), block);
        if (got <= 0) break;
        for (std::size_t c = 0; c < into.channels.size(); ++c) {
            auto& channel = into.channels[c];
            if (block.form == PlanarSoundFile::SampleForm::float32) {
                channel.insert(channel.end(), block.floats[c].begin(), block.floats[c].begin() + got);
            } else {
                // Dividing by 2^31 maps the full 32-bit range to [-1, 1): 1073741824 becomes 0.5.
                // The division runs in double and is rounded to float once.
                for (std::int64_t i = 0; i < got; ++i) channel.push_back(static_cast<float>(block.ints[c][i] / 2147483648.0));
            }
        }
        remaining -= got;
    }
}

}  // namespace

DudarEzeduAudioBuffer DudarEzeduAudioBuffer::read(const std::filesystem::path& path, std::int64_t startFrame,
                                                  std::int64_t endFrame, std::stop_token stop) {
    PlanarSoundFile file(path, stop);
    // Both ends are clamped to the file. An end at or before the start gives empty channels here,
    // whereas loadSource rejects such a range.
    const std::int64_t start = std::clamp<std::int64_t>(startFrame, 0, file.length());
    const std::int64_t end = std::clamp<std::int64_t>(endFrame, 0, file.length());
    DudarEzeduAudioBuffer out;
    readFrames(file, start, end - start, out, stop);
    return out;
}

std::pair<DudarEzeduAudioBuffer, DudarEzeduSourceFormat> DudarEzeduAudioBuffer::loadSource(
    const std::filesystem::path& path, std::optional<std::pair<std::int64_t, std::int64_t>> frameRange,
    std::stop_token stop) {
    // Held by pointer so that opening can be wrapped in its own try while the file stays available
    // for reading and for the format fields below.
    std::unique_ptr<PlanarSoundFile> file;
    try {
        file = std::make_unique<PlanarSoundFile>(path, stop);
    } catch (const MediaError& error) {
        throw DudarEzeduError::withText(DudarEzeduError::Case::sourceUnreadable, error.localizedDescription());
    }
    const std::int64_t length = file->length();
    if (length < 1) throw unsupported("empty audio");
    const int channelCount = file->channels();
    if (channelCount != 1 && channelCount != 2)
        throw unsupported(std::to_string(channelCount) + " channels — Dudar Ezedu verarbeitet Mono und Stereo");
    std::int64_t start = 0, end = length;
    if (frameRange) {
        start = std::clamp<std::int64_t>(frameRange->first, 0, length);
        end = std::clamp<std::int64_t>(frameRange->second, 0, length);
        if (end <= start) throw unsupported("empty range");
    }
    DudarEzeduAudioBuffer buffer;
    try {
        readFrames(*file, start, end - start, buffer, stop);
    } catch (const MediaError& error) {
        throw DudarEzeduError::withText(DudarEzeduError::Case::sourceUnreadable, error.localizedDescription());
    }
    // Resampling comes before the mono channel is doubled, so one channel is converted instead of
    // two and both sides end up bit-identical. isDualMono depends on that exact equality.
    if (std::abs(file->sampleRate() - modelSampleRate) > 0.001) buffer = buffer.resampled(modelSampleRate);
    if (buffer.channels.size() == 1) buffer.channels.push_back(buffer.channels[0]);

    DudarEzeduSourceFormat format;
    format.sampleRate = file->sampleRate();
    format.channelCount = channelCount;
    // Counted at the source's own rate, while modelFrameCount is taken after resampling: one
    // second at 48000 Hz gives 48000 here and 44100 there.
    format.frameCount = end - start;
    const auto depth = file->bitDepth();
    if (depth && *depth > 0) format.bitDepth = *depth;
    format.isFloat = file->track().isPCM && file->track().isFloat;
    format.modelFrameCount = buffer.frameCount();
    return {std::move(buffer), format};
}

DudarEzeduAudioBuffer DudarEzeduAudioBuffer::resampled(double targetRate) const {
    const std::int64_t f = frameCount();
    // Nothing to convert, or rates within 0.001 Hz: the copy keeps its old rate value. Writing
    // !(sampleRate > 0) also catches a NaN rate.
    if (channels.empty() || f == 0 || !(sampleRate > 0) || std::abs(sampleRate - targetRate) <= 0.001) return *this;
    if (!isSupportedSampleRate(sampleRate) || !isSupportedSampleRate(targetRate)) throw unsupported("resampler unavailable");
    const double ratio = targetRate / sampleRate;
    // 1000 frames from 48000 to 44100 Hz give 918.75, rounded to 919.
    const auto total = static_cast<std::size_t>(std::llround(ratio * static_cast<double>(f)));
    const int count = static_cast<int>(channels.size());
    // The resampler takes interleaved frames, so channels shorter than channel 0 are filled with
    // silence to give every frame a full set of samples.
    std::vector<float> interleaved(static_cast<std::size_t>(f) * channels.size());
    for (std::int64_t i = 0; i < f; ++i)
        for (int c = 0; c < count; ++c)
            interleaved[static_cast<std::size_t>(i) * count + c] =
                i < static_cast<std::int64_t>(channels[c].size()) ? channels[c][i] : 0.0f;
    std::vector<float> out;
    try {
        AudioResampler resampler(sampleRate, targetRate, count);
        resampler.process(interleaved.data(), static_cast<std::size_t>(f), out);
        resampler.finish(out, total);
    } catch (const std::bad_alloc&) {
        throw unsupported("resample buffer allocation failed");
    } catch (const std::exception& error) {
        throw unsupported(error.what());
    }
    // Starting from zeros fixes the length at total: missing resampler output stays silent at the
    // end, and surplus output is dropped.
    DudarEzeduAudioBuffer result = zeros(count, static_cast<std::int64_t>(total), targetRate);
    const std::size_t produced = std::min(total, out.size() / static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < produced; ++i)
        for (int c = 0; c < count; ++c) result.channels[c][i] = out[i * count + c];
    return result;
}

DudarEzeduAudioBuffer DudarEzeduAudioBuffer::conformed(std::int64_t channelCount, std::int64_t frames, double rate) const {
    DudarEzeduAudioBuffer out = *this;
    if (channelCount == 1 && channels.size() == 2) {
        const auto& left = channels[0];
        const auto& right = channels[1];
        std::vector<float> mono(left.size());
        // The mean of both sides, so identical channels fold back to their own level. The length
        // follows the left channel, and a shorter right one counts as silence.
        for (std::size_t i = 0; i < left.size(); ++i) mono[i] = (left[i] + (i < right.size() ? right[i] : 0.0f)) * 0.5f;
        out.channels = {std::move(mono)};
    }
    // Folding first leaves one channel to resample. Fitting comes last because frames is counted
    // at the target rate.
    if (std::abs(out.sampleRate - rate) > 0.001) out = out.resampled(rate);
    return out.fitted(frames);
}

void DudarEzeduAudioBuffer::write(const std::filesystem::path& destination, double rate, std::optional<std::int64_t> bitDepth,
                                  bool isFloat) const {
    // Checked before the writer is created, so a refusal comes before the destination is opened.
    // It also has to precede peak, which passes over NaN.
    if (containsNonFinite())
        throw DudarEzeduError::withText(DudarEzeduError::Case::outputValidationFailed, "non-finite samples before PCM conversion");
    // Samples beyond full scale ask for the float form even if the source was integer, since
    // integer PCM would clip them.
    const DudarEzeduPCMForm form = dudarEzeduPCMForm(isFloat || peak() > 1.0f, bitDepth);
    const int count = std::max(1, static_cast<int>(channels.size()));
    WavFileWriter writer(destination, dudarEzeduWavHeader(form, count, rate));
    const std::int64_t frames = frameCount();
    for (std::int64_t first = 0; first < frames; first += transferFrames) {
        const std::int64_t n = std::min(transferFrames, frames - first);
        writer.append(dudarEzeduPCMBlock(form, *this, count, first, n));
    }
    writer.finish();
}

}  // namespace tarvello
