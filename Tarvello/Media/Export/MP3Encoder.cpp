/*
 * Wraps one LAME handle that encodes float samples to constant bit rate MP3. The factory
 * configures LAME and hands the handle to the object, whose destructor closes it. Encoding and
 * flushing share one output buffer and return views into it, so a caller must use the bytes before
 * the next call. The order is every encode, then finish, then the tag frame, whose contents are
 * complete only after the flush.
 */
#include "Tarvello/Media/Export/MP3Encoder.h"

#include <lame.h>

#include <limits>
#include <string>

namespace tarvello {
namespace {

lame_t handle(void* lame) { return static_cast<lame_t>(lame); }

const char* keyFor(MP3EncoderError::Operation operation) {
    return operation == MP3EncoderError::Operation::encode ? "error.mp3.lame.encode" : "error.mp3.lame.finalize";
}

}  // namespace

// The key is chosen from the parameter, because the base is built before operation_ is set.
MP3EncoderError::MP3EncoderError(std::int32_t code, Operation operation)
    : LocalizedError(keyFor(operation), {std::to_string(code)}), code_(code), operation_(operation) {}

std::unique_ptr<MP3Encoder> MP3Encoder::make(std::int32_t sampleRate, std::int32_t channels,
                                             std::int32_t bitrateKbps, bool tagFrame) {
    lame_t lame = lame_init();
    if (!lame) return nullptr;
    lame_set_in_samplerate(lame, sampleRate);
    lame_set_out_samplerate(lame, sampleRate);
    lame_set_num_channels(lame, channels);
    lame_set_brate(lame, bitrateKbps);
    lame_set_mode(lame, channels == 1 ? MONO : JOINT_STEREO);
    lame_set_quality(lame, 2);
    lame_set_bWriteVbrTag(lame, tagFrame ? 1 : 0);
    // LAME checks the settings together here, so they must all be set before; on refusal no object
    // owns the handle yet and it is closed by hand.
    if (lame_init_params(lame) < 0) {
        lame_close(lame);
        return nullptr;
    }
    std::unique_ptr<MP3Encoder> encoder(new MP3Encoder(lame, channels));
    // Read after lame_init_params, which may have settled on another rate than the one set above.
    encoder->effectiveBitrateKbps_ = lame_get_brate(lame);
    return encoder;
}

MP3Encoder::MP3Encoder(void* lame, std::int32_t channels) : lame_(lame), channels_(channels) {}

MP3Encoder::~MP3Encoder() { lame_close(handle(lame_)); }

std::int32_t MP3Encoder::frameSize() const { return lame_get_framesize(handle(lame_)); }

std::int32_t MP3Encoder::encoderDelay() const { return lame_get_encoder_delay(handle(lame_)); }

void MP3Encoder::ensureOutputCapacity(std::int64_t frames) {
    // LAME's worst case for a block: 1.25 bytes per frame plus 7200.
    const auto needed = std::size_t(frames + frames / 4 + 7200);
    // The buffer only grows; growing may move it, which invalidates spans returned earlier.
    if (outputBuffer_.size() < needed) outputBuffer_.assign(needed, 0);
}

std::span<const std::uint8_t> MP3Encoder::encode(const float* samples, std::int32_t frames) {
    if (frames <= 0) return {};
    ensureOutputCapacity(frames);
    const int size = int(std::min<std::size_t>(outputBuffer_.size(), std::numeric_limits<int>::max()));
    // Mono passes the same samples as left and right, since this LAME call takes separate
    // channels; stereo goes in interleaved.
    int result = channels_ == 1 ? lame_encode_buffer_ieee_float(handle(lame_), samples, samples, frames,
                                                                 outputBuffer_.data(), size)
                                : lame_encode_buffer_interleaved_ieee_float(handle(lame_), samples, frames,
                                                                            outputBuffer_.data(), size);
    if (result < 0) throw MP3EncoderError(result, MP3EncoderError::Operation::encode);
    // An empty result is no error and no end: LAME may hold samples back until it can complete a
    // frame.
    return {outputBuffer_.data(), std::size_t(result)};
}

std::span<const std::uint8_t> MP3Encoder::finish() {
    // Zero frames still reserve 7200 bytes, the room LAME asks for when flushing.
    ensureOutputCapacity(0);
    const int size = int(std::min<std::size_t>(outputBuffer_.size(), std::numeric_limits<int>::max()));
    int result = lame_encode_flush(handle(lame_), outputBuffer_.data(), size);
    if (result < 0) throw MP3EncoderError(result, MP3EncoderError::Operation::finish);
    return {outputBuffer_.data(), std::size_t(result)};
}

std::vector<std::uint8_t> MP3Encoder::lametagFrame() {
    // Called with no room, LAME returns the size it needs, or 0 when the tag frame is switched
    // off.
    const std::size_t size = lame_get_lametag_frame(handle(lame_), nullptr, 0);
    if (size == 0) return {};
    std::vector<std::uint8_t> frame(size, 0);
    if (lame_get_lametag_frame(handle(lame_), frame.data(), frame.size()) != size) return {};
    return frame;
}

}  // namespace tarvello
