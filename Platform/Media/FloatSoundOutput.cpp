/*
 * Delivers one track's sound as float samples, each stamped with a time counted from the frames
 * already handed out. open() must come before read(), since it creates the reader and settles the
 * frame limit. The mutex guards only the published rate and channel count.
 */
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
    // Joins the caller's stop to stop_, whose token the reader gets, so either that stop or
    // interrupt() reaches it.
    forward_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        stop, std::function<void()>([this] { stop_.request_stop(); }));
    SampleReaderOptions options;
    options.trackIndex = trackIndex();
    options.stop = stop_.get_token();
    options.sampleRate = std::max(outputRate_, 0);
    options.channels = std::max(outputChannels_, 0);
    options.soundless = soundless_.get();
    reader_ = std::make_unique<SampleReader>(path, options);
    if (timeLimit_.valid && timeLimit_.value >= 0) {
        // Rounds to the nearest frame, in 128 bits so the product cannot overflow: 1001/30000 s at
        // 48000 Hz is 1601.6, giving 1602. The smaller of this and an earlier limit wins.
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
    // Cuts the last chunk at the limit: with 900 of 1000 frames delivered, a chunk of 256 gives
    // 100.
    if (frameLimit_) frames = std::min(frames, *frameLimit_ - delivered_);
    const int rate = reader_->sampleRate();
    const int channels = reader_->channels();
    auto sample = MovieSample::copyingBytes(reinterpret_cast<const std::uint8_t*>(chunk->samples.data()),
                                            std::size_t(frames) * std::size_t(channels) * sizeof(float),
                                            MediaTime::make(delivered_, rate), MediaTime::make(frames, rate));
    delivered_ += frames;
    return sample;
}

// A requested stop cannot be withdrawn.
void FloatSoundOutput::interrupt() { stop_.request_stop(); }

}  // namespace tarvello
