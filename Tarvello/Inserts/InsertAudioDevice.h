#pragma once

#include <cstdint>

namespace tarvello {

class AudioOutput;

// The output device facts live rendering depends on. Reading them never
// fails: what the output cannot tell is replaced by fixed defaults.
struct InsertAudioDevice {
    std::uint32_t id = 0;             // the sink index + 1; 0 when there is none
    std::int64_t bufferFrames = 512;  // frames the device asks for at a time; at least 1
    double sampleRate = 0;

    static InsertAudioDevice current(const AudioOutput& output);
    friend bool operator==(const InsertAudioDevice&, const InsertAudioDevice&) = default;
};

}  // namespace tarvello
