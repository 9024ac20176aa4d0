/*
 * Converts the sample rate of interleaved float audio through a soxr stream, and mixes channels
 * with a gain matrix. process feeds blocks and appends whatever soxr has ready, while framesIn_
 * and framesOut_ keep the running totals; finish drains the rest and fits the output to the total
 * length. Once finish has run, further calls to either do nothing. ChannelMatrix is independent of
 * the stream: makeDefault fills the gains and apply mixes frames with them.
 */
#include "Platform/Media/AudioResampler.h"

#include <cmath>
#include <cstdio>
#include <soxr.h>

#include "Platform/Media/MediaError.h"
#include "Platform/Text/PlainNumbers.h"

namespace tarvello {

struct AudioResampler::Engine {
    soxr_t soxr = nullptr;
    // Also runs when the AudioResampler constructor throws, since engine_ is built by then; soxr
    // is still null if the rates were refused.
    ~Engine() {
        if (soxr) soxr_delete(soxr);
    }
};

std::string sampleRateText(double rate) {
    char text[48];
    plainSnprintf(text, sizeof text, "%.10g Hz", rate);
    return text;
}

AudioResampler::AudioResampler(double inputRate, double outputRate, int channels)
    : engine_(std::make_unique<Engine>()), inputRate_(inputRate), outputRate_(outputRate), channels_(channels) {
    // The form !(rate > 0) also catches NaN, which rate <= 0 would let through.
    if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) || !std::isfinite(outputRate) ||
        channels < 1)
        throw MediaError(MediaError::Case::invalidArgument, {}, "resampler");
    for (double rate : {inputRate, outputRate})
        if (!isSupportedSampleRate(rate))
            throw MediaError(MediaError::Case::unsupportedSampleRate, {}, sampleRateText(rate));
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t error = nullptr;
    engine_->soxr = soxr_create(inputRate, outputRate, unsigned(channels), &error, &io, &quality, nullptr);
    if (error || !engine_->soxr) throw MediaError(MediaError::Case::outOfMemory, {}, error ? error : "soxr");
}

AudioResampler::~AudioResampler() = default;

namespace {
std::size_t expectedTotal(std::size_t framesIn, double inputRate, double outputRate) {
    // The small subtraction keeps a rounding residue just above a whole number from adding a
    // frame. From 44100 to 48000 Hz, 1000 frames give about 1088.44 and so 1089, while 44100
    // frames give exactly 48000.
    long double product = (long double)framesIn * outputRate / inputRate;
    return std::size_t(std::ceil(product - 1e-9L));
}
}  // namespace

void AudioResampler::process(const float* input, std::size_t frames, std::vector<float>& out) {
    if (finished_ || frames == 0) return;
    framesIn_ += frames;
    std::size_t room = std::size_t(std::ceil(double(frames) * outputRate_ / inputRate_)) + 64;
    std::size_t start = out.size();
    out.resize(start + room * channels_);
    std::size_t done = 0;
    if (soxr_error_t error = soxr_process(engine_->soxr, input, frames, nullptr, out.data() + start, room, &done))
        throw MediaError(MediaError::Case::decodeFailed, {}, error);
    // soxr holds samples back for its filter, so done can be less than room, even 0; the unused
    // part is trimmed off again.
    out.resize(start + done * channels_);
    framesOut_ += done;
}

void AudioResampler::finish(std::vector<float>& out) { finish(out, expectedTotal(framesIn_, inputRate_, outputRate_)); }

void AudioResampler::finish(std::vector<float>& out, std::size_t total) {
    if (finished_) return;
    finished_ = true;
    std::vector<float> tail(4096 * std::size_t(channels_));
    while (framesOut_ < total) {
        std::size_t done = 0;
        // A null input tells soxr that the stream has ended, so it gives up the samples it still
        // holds; the loop ends at the total or when nothing more comes.
        if (soxr_error_t error = soxr_process(engine_->soxr, nullptr, 0, nullptr, tail.data(), 4096, &done))
            throw MediaError(MediaError::Case::decodeFailed, {}, error);
        if (done == 0) break;
        std::size_t take = std::min(done, total - framesOut_);
        out.insert(out.end(), tail.begin(), tail.begin() + take * channels_);
        framesOut_ += take;
    }
    if (framesOut_ < total) {
        out.resize(out.size() + (total - framesOut_) * channels_, 0.0f);
        framesOut_ = total;
    } else if (framesOut_ > total) {
        // Only possible when process() already ran past the exact length.
        std::size_t surplus = framesOut_ - total;
        std::size_t cut = std::min(out.size(), surplus * channels_);
        out.resize(out.size() - cut);
        framesOut_ = total;
    }
}

bool ChannelMatrix::makeDefault(int inputs, int outputs, ChannelMatrix& matrix) {
    if (inputs < 1 || outputs < 1) return false;
    matrix.inputs = inputs;
    matrix.outputs = outputs;
    matrix.gains.assign(std::size_t(inputs) * outputs, 0.0);
    if (inputs == outputs) {
        for (int c = 0; c < inputs; ++c) matrix.gains[std::size_t(c) * inputs + c] = 1.0;
    } else if (inputs == 1) {
        for (int o = 0; o < outputs; ++o) matrix.gains[o] = 1.0;
    } else if (outputs == 1) {
        for (int i = 0; i < inputs; ++i) matrix.gains[i] = 1.0 / inputs;
    } else {
        // The matrix already has the new counts and all-zero gains here, so a caller must look at
        // the result before using it: 6 inputs to 2 outputs would mix to silence.
        return false;
    }
    return true;
}

bool ChannelMatrix::isIdentity() const {
    if (inputs != outputs) return false;
    for (int o = 0; o < outputs; ++o)
        for (int i = 0; i < inputs; ++i)
            if (gains[std::size_t(o) * inputs + i] != (o == i ? 1.0 : 0.0)) return false;
    return true;
}

void ChannelMatrix::apply(const float* input, std::size_t frames, std::vector<float>& out) const {
    // Replaces what out held, unlike process, which appends. input must not point into out, since
    // the resize can move its storage. Stereo to mono with gains 0.5 and 0.5 turns the frame (0.5,
    // -0.25) into 0.125.
    out.resize(frames * outputs);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* in = input + f * inputs;
        for (int o = 0; o < outputs; ++o) {
            const double* row = gains.data() + std::size_t(o) * inputs;
            double sum = 0;
            for (int i = 0; i < inputs; ++i) sum += row[i] * in[i];
            out[f * outputs + o] = float(sum);
        }
    }
}

}  // namespace tarvello
