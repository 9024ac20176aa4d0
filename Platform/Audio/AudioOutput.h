#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace tarvello {

// What the output asks of the device: float samples, one buffer per channel
// towards the render callback, `bufferFrames` per callback where the device
// lets us choose.
struct AudioOutputFormat {
    double sampleRate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t bufferFrames = 256;
};

// What the device granted. A missing fact stays empty rather than guessed.
struct AudioDeviceFacts {
    std::optional<std::uint32_t> deviceIndex;  // the sink the stream plays into
    std::optional<std::int64_t> bufferFrames;  // frames the device asks for at a time
    double sampleRate = 0;                     // the stream's rate
    std::string deviceName;
    std::uint32_t channels = 0;  // the stream's channels
};

class AudioOutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Fills `frames` frames of every channel buffer; returns 0, or a non-zero
// status, after which the output plays silence for that callback. Runs on the
// output's real-time thread: no locks, no allocation, no waiting.
using AudioRenderCallback = std::function<int(std::uint32_t frames, std::span<float* const> channels)>;

// A playing device. The configuration-change handler runs on the output's own
// thread when the device, its server or the stream's place changed; it may
// read facts() but must not start or stop the output.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // Starts pulling from `render`. Throws AudioOutputError.
    virtual void start(AudioRenderCallback render) = 0;
    // Stops pulling; when it returns, the callback is not running and will not run again.
    virtual void stop() = 0;
    virtual bool running() const = 0;

    virtual AudioDeviceFacts facts() const = 0;
    // Seconds between a sample handed over now and its being heard; none when unknown.
    virtual std::optional<double> presentationLatency() const = 0;
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
};

// The PulseAudio client (also PipeWire's pulse server): a threaded main loop
// and a write callback. `server` empty: the standard server (PULSE_SERVER or
// the session's). `sink` empty: the default sink, followed when it changes.
// Connecting waits at most `connectTimeout`. Throws AudioOutputError.
struct PulseAudioOutputOptions {
    AudioOutputFormat format;
    std::string server;
    std::string sink;
    std::string applicationName = "Tarvello";
    std::string streamName = "Player";
    std::chrono::milliseconds connectTimeout{5000};
};
std::unique_ptr<AudioOutput> makePulseAudioOutput(const PulseAudioOutputOptions& options);

}  // namespace tarvello
