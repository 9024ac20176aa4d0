#include "Platform/Audio/NullAudioOutput.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tarvello {

namespace {
constexpr std::uint32_t nullOutputMaxFrames = 16384;
}

NullAudioOutput::NullAudioOutput(const AudioOutputFormat& format, Mode mode) : format_(format), mode_(mode) {
    if (format.channels < 1 || !(format.sampleRate > 0) || format.bufferFrames < 1 ||
        format.bufferFrames > nullOutputMaxFrames)
        throw AudioOutputError("Unsupported output format");
    buffers_.assign(format.channels, std::vector<float>(nullOutputMaxFrames));
    for (auto& buffer : buffers_) pointers_.push_back(buffer.data());
    facts_.deviceIndex = 1;
    facts_.bufferFrames = format.bufferFrames;
    facts_.sampleRate = format.sampleRate;
    facts_.deviceName = "null";
    facts_.channels = format.channels;
}

NullAudioOutput::~NullAudioOutput() { stop(); }

void NullAudioOutput::start(AudioRenderCallback render) {
    stop();
    render_ = std::move(render);
    running_ = true;
    if (mode_ == Mode::paced) pacer_ = std::jthread([this](std::stop_token stop) { pacedLoop(stop); });
}

void NullAudioOutput::stop() {
    if (pacer_.joinable()) {
        pacer_.request_stop();
        pacer_.join();
    }
    std::lock_guard lock(stepMutex_);
    running_ = false;
}

void NullAudioOutput::pacedLoop(std::stop_token stop) {
    const auto period = std::chrono::duration<double>(format_.bufferFrames / format_.sampleRate);
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        pull(format_.bufferFrames);
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        std::this_thread::sleep_until(next);
    }
}

bool NullAudioOutput::step(std::uint32_t frames) {
    if (mode_ != Mode::stepped) return false;
    std::lock_guard lock(stepMutex_);
    if (!running_) return false;
    std::uint32_t left = frames == 0 ? format_.bufferFrames : frames;
    while (left > 0) {
        const auto chunk = std::min(left, nullOutputMaxFrames);
        pull(chunk);
        left -= chunk;
    }
    return true;
}

void NullAudioOutput::pull(std::uint32_t frames) {
    for (auto& buffer : buffers_) std::fill_n(buffer.begin(), frames, 0.0f);
    const std::span<float* const> channels(pointers_.data(), pointers_.size());
    if (render_ && render_(frames, channels) != 0)
        for (auto& buffer : buffers_) std::fill_n(buffer.begin(), frames, 0.0f);
    callbacks_.fetch_add(1);
    std::lock_guard lock(mutex_);
    if (!capturing_) return;
    for (std::uint32_t i = 0; i < frames; ++i)
        for (const auto& buffer : buffers_) capture_.push_back(buffer[i]);
}

AudioDeviceFacts NullAudioOutput::facts() const {
    std::lock_guard lock(mutex_);
    return facts_;
}

std::optional<double> NullAudioOutput::presentationLatency() const {
    return format_.bufferFrames / format_.sampleRate;
}

void NullAudioOutput::setConfigurationChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void NullAudioOutput::setCapturing(bool capturing) {
    std::lock_guard lock(mutex_);
    capturing_ = capturing;
}

std::vector<float> NullAudioOutput::takeCapture() {
    std::lock_guard lock(mutex_);
    return std::exchange(capture_, {});
}

void NullAudioOutput::changeConfiguration(const AudioDeviceFacts& facts) {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        facts_ = facts;
        if (facts_.channels == 0) facts_.channels = format_.channels;
        handler = handler_;
    }
    if (handler) handler();
}

}  // namespace tarvello
