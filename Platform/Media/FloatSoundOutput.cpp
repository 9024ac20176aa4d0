#include "Platform/Media/FloatSoundOutput.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>

#include "Platform/Media/SampleReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace tarvello {

FloatSoundOutput::FloatSoundOutput(int trackIndex, std::optional<std::int64_t> frameLimit)
    : Output(trackIndex), frameLimit_(frameLimit) {}

FloatSoundOutput::~FloatSoundOutput() = default;

int FloatSoundOutput::sampleRate() const {
    std::lock_guard lock(mutex_);
    return sampleRate_;
}

int FloatSoundOutput::channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
}

void FloatSoundOutput::open(const std::filesystem::path& path, std::stop_token stop) {
    forward_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        stop, std::function<void()>([this] { stop_.request_stop(); }));
    SampleReaderOptions options;
    options.trackIndex = trackIndex();
    options.stop = stop_.get_token();
    options.sampleRate = std::max(outputRate_, 0);
    options.channels = std::max(outputChannels_, 0);
    reader_ = std::make_unique<SampleReader>(path, options);
    if (timeLimit_.valid && timeLimit_.value >= 0) {
        const __int128 frames = (__int128(timeLimit_.value) * reader_->sampleRate() + timeLimit_.timescale / 2) /
                                timeLimit_.timescale;
        const auto limit = std::int64_t(std::min<__int128>(frames, INT64_MAX));
        frameLimit_ = frameLimit_ ? std::min(*frameLimit_, limit) : limit;
    }
    std::lock_guard lock(mutex_);
    sampleRate_ = reader_->sampleRate();
    channels_ = reader_->channels();
}

std::optional<MovieSample> FloatSoundOutput::read() {
    if (frameLimit_ && delivered_ >= *frameLimit_) return std::nullopt;
    auto chunk = reader_->nextChunk();
    if (!chunk || chunk->frames <= 0) return std::nullopt;
    std::int64_t frames = chunk->frames;
    if (frameLimit_) frames = std::min(frames, *frameLimit_ - delivered_);
    const int rate = reader_->sampleRate();
    const int channels = reader_->channels();
    auto sample = MovieSample::copyingBytes(reinterpret_cast<const std::uint8_t*>(chunk->samples.data()),
                                            std::size_t(frames) * std::size_t(channels) * sizeof(float),
                                            MediaTime::make(delivered_, rate), MediaTime::make(frames, rate));
    delivered_ += frames;
    return sample;
}

void FloatSoundOutput::interrupt() { stop_.request_stop(); }

StreamFormat pcmStreamFormat(int sampleRate, int channels, int bits, bool isFloat) {
    StreamFormat format;
    format.description.mediaType = FormatDescription::MediaType::audio;
    format.description.subtype = fourCharacterCode("lpcm");
    format.description.sampleRate = sampleRate;
    format.description.channelsPerFrame = std::uint32_t(channels);
    format.description.bitsPerChannel = std::uint32_t(bits);
    format.description.bytesPerFrame = std::uint32_t(channels * bits / 8);
    format.description.bytesPerPacket = format.description.bytesPerFrame;
    format.description.framesPerPacket = 1;
    format.description.formatFlags =
        FormatDescription::flagPacked | (isFloat ? FormatDescription::flagFloat : FormatDescription::flagSignedInteger);
    AVCodecParameters* par = avcodec_parameters_alloc();
    if (!par) return format;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = isFloat ? AV_CODEC_ID_PCM_F32LE
                  : bits == 16 ? AV_CODEC_ID_PCM_S16LE
                  : bits == 32 ? AV_CODEC_ID_PCM_S32LE
                               : AV_CODEC_ID_PCM_S24LE;
    par->sample_rate = sampleRate;
    av_channel_layout_default(&par->ch_layout, channels);
    par->bits_per_coded_sample = bits;
    par->bits_per_raw_sample = bits;
    par->block_align = channels * bits / 8;
    par->format = isFloat ? AV_SAMPLE_FMT_FLT : bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
    format.codec = std::shared_ptr<const AVCodecParameters>(par, [](const AVCodecParameters* owned) {
        auto* p = const_cast<AVCodecParameters*>(owned);
        avcodec_parameters_free(&p);
    });
    format.timeBaseNum = 1;
    format.timeBaseDen = sampleRate;
    return format;
}

std::vector<std::uint8_t> packPCM(const float* samples, std::size_t count, int bits, bool isFloat) {
    if (isFloat) {
        std::vector<std::uint8_t> bytes(count * 4);
        std::memcpy(bytes.data(), samples, bytes.size());
        return bytes;
    }
    const int width = bits / 8;
    std::vector<std::uint8_t> bytes(count * std::size_t(width));
    const double scale = std::ldexp(1.0, bits - 1);
    const double top = scale - 1;
    for (std::size_t i = 0; i < count; ++i) {
        double v = std::isfinite(samples[i]) ? std::nearbyint(double(samples[i]) * scale) : 0.0;
        v = std::clamp(v, -scale, top);
        const auto code = std::uint32_t(std::int32_t(v));
        for (int b = 0; b < width; ++b) bytes[i * std::size_t(width) + std::size_t(b)] = std::uint8_t(code >> (8 * b));
    }
    return bytes;
}

}  // namespace tarvello
