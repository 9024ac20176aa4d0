#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// LAME reported a negative result while encoding or flushing.
class MP3EncoderError : public LocalizedError {
public:
    enum class Operation { encode, finish };

    MP3EncoderError(std::int32_t code, Operation operation);

    std::int32_t code() const { return code_; }
    Operation operation() const { return operation_; }

private:
    std::int32_t code_;
    Operation operation_;
};

// Constant bit rate MP3 through LAME, one per file or probe. LAME does not
// resample: input and output rate are the same. The first frame it emits is a
// placeholder for its tag frame (lametagFrame()), which carries the encoder
// delay and padding that decoders trim.
class MP3Encoder {
public:
    // None when LAME does not take these parameters. Without `tagFrame` the
    // stream begins with the music.
    static std::unique_ptr<MP3Encoder> make(std::int32_t sampleRate, std::int32_t channels, std::int32_t bitrateKbps,
                                            bool tagFrame = true);
    ~MP3Encoder();
    MP3Encoder(const MP3Encoder&) = delete;
    MP3Encoder& operator=(const MP3Encoder&) = delete;

    std::int32_t channels() const { return channels_; }
    // The bit rate LAME settled on, which may differ from the one asked for.
    std::int32_t effectiveBitrateKbps() const { return effectiveBitrateKbps_; }
    // Samples a frame holds (1152, or 576 at the low rates).
    std::int32_t frameSize() const;
    // The silence LAME puts before the sound, in samples.
    std::int32_t encoderDelay() const;

    // Encodes interleaved frames (full scale ±1); the bytes stay valid until
    // the next call. Throws MP3EncoderError.
    std::span<const std::uint8_t> encode(const float* samples, std::int32_t frames);
    // The bytes LAME still holds. Throws MP3EncoderError.
    std::span<const std::uint8_t> finish();
    // The tag frame to write over the first frame; empty when LAME has none.
    std::vector<std::uint8_t> lametagFrame();

private:
    MP3Encoder(void* lame, std::int32_t channels);
    void ensureOutputCapacity(std::int64_t frames);

    void* lame_;
    std::int32_t channels_;
    std::int32_t effectiveBitrateKbps_ = 0;
    std::vector<std::uint8_t> outputBuffer_;
};

}  // namespace tarvello
