#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioOutput.h"

namespace tarvello {

// An output without a device, for tests and for running without sound. Paced,
// a thread of its own pulls a buffer every buffer's duration; stepped, the
// caller pulls with step(). The capture tap keeps every frame the callback
// produced, interleaved.
class NullAudioOutput : public AudioOutput {
public:
    enum class Mode { paced, stepped };
    explicit NullAudioOutput(const AudioOutputFormat& format, Mode mode = Mode::stepped);
    ~NullAudioOutput() override;

    void start(AudioRenderCallback render) override;
    void stop() override;
    bool running() const override { return running_.load(); }
    AudioDeviceFacts facts() const override;
    std::optional<double> presentationLatency() const override;
    void setConfigurationChangeHandler(std::function<void()> handler) override;

    // Pulls `frames` frames (the format's buffer when 0) on the calling thread;
    // false when the output is not running. Only in stepped mode.
    bool step(std::uint32_t frames = 0);

    void setCapturing(bool capturing);
    std::vector<float> takeCapture();
    std::uint64_t callbacks() const { return callbacks_.load(); }

    // Stands for the device changing under the output: new facts, then the handler.
    void changeConfiguration(const AudioDeviceFacts& facts);

private:
    void pull(std::uint32_t frames);
    void pacedLoop(std::stop_token stop);

    AudioOutputFormat format_;
    Mode mode_;
    AudioRenderCallback render_;
    std::vector<std::vector<float>> buffers_;
    std::vector<float*> pointers_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> callbacks_{0};
    mutable std::mutex mutex_;  // facts, handler, capture
    AudioDeviceFacts facts_;
    std::function<void()> handler_;
    bool capturing_ = false;
    std::vector<float> capture_;
    std::mutex stepMutex_;
    std::jthread pacer_;
};

}  // namespace tarvello
