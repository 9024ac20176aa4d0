#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/Media/MovieSample.h"

struct AVCodecContext;

namespace tarvello {

// Interleaved float frames in, AAC-LC samples out, for a movie's sound track.
// The encoder's priming comes first, before time zero, so that the movie's
// edit list hides it.
class SoundPacketEncoder {
public:
    // Throws MediaError when the encoder refuses the settings.
    static std::unique_ptr<SoundPacketEncoder> openAAC(int sampleRate, int channels, std::int64_t bitsPerSecond);
    ~SoundPacketEncoder();
    SoundPacketEncoder(const SoundPacketEncoder&) = delete;
    SoundPacketEncoder& operator=(const SoundPacketEncoder&) = delete;

    // The track's format, with the encoder's set-up.
    const StreamFormat& format() const { return format_; }
    // The samples that became complete. Throws MediaError.
    std::vector<MovieSample> encode(const float* interleaved, std::int64_t frames);
    // The rest, the last block padded with silence. Throws MediaError.
    std::vector<MovieSample> flush();

private:
    SoundPacketEncoder() = default;
    void send(bool final, std::vector<MovieSample>& out);

    AVCodecContext* context_ = nullptr;
    StreamFormat format_;
    std::vector<float> pending_;  // interleaved, less than one block
    std::int64_t nextPTS_ = 0;
};

}  // namespace tarvello
