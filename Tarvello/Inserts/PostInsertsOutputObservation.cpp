#include "Tarvello/Inserts/PostInsertsOutputObservation.h"

#include <bit>
#include <cmath>
#include <stdexcept>

#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Inserts/PostInsertsSpectrumCapture.h"

namespace tarvello {

PostInsertsOutputObservation::PostInsertsOutputObservation(std::shared_ptr<PostInsertsPlayerMetering> metering,
                                                           int channels, double sampleRate)
    : metering_(std::move(metering)), channels_(channels), sampleRate_(sampleRate), zero_(zeroFrames, 0.0f) {}

std::shared_ptr<PostInsertsSpectrumCapture> PostInsertsOutputObservation::spectrumCapture() {
    if (spectrumOwner_) return spectrumOwner_;
    const double latency = presentationLatency();
    const auto format = PostInsertsSpectrumFormat::make(sampleRate_, channels_, latency);
    if (!format) return nullptr;
    auto capture = std::make_shared<PostInsertsSpectrumCapture>(*format);
    capture->setLatency(std::isfinite(latency) && latency >= 0 ? latency : 0.0);
    spectrumOwner_ = capture;
    // Published only once complete; the owner keeps it alive for the render thread.
    spectrumPointer_.store(capture.get());
    return capture;
}

void PostInsertsOutputObservation::setPresentationLatency(double seconds) {
    presentationBits_.store(std::bit_cast<std::uint64_t>(seconds));
    if (spectrumOwner_) spectrumOwner_->setLatency(std::isfinite(seconds) && seconds >= 0 ? seconds : 0.0);
}

double PostInsertsOutputObservation::presentationLatency() const {
    return std::bit_cast<double>(presentationBits_.load());
}

PostInsertsOutputObserverUnit::PostInsertsOutputObserverUnit(std::shared_ptr<PostInsertsOutputObservation> observation,
                                                             Pull upstream)
    : observation_(std::move(observation)), upstream_(std::move(upstream)) {
    const int channels = observation_ ? observation_->channels() : 0;
    if (channels < 1 || channels > maximumChannels) throw std::invalid_argument("observer channels");
    scratch_.assign(std::size_t(channels) * maximumFrames, 0.0f);
    pointers_.resize(std::size_t(channels));
    readable_.resize(std::size_t(channels));
}

int PostInsertsOutputObserverUnit::render(std::uint32_t frames, std::span<float* const> buffers, double hostTime) {
    if (!upstream_) return uninitializedStatus;
    if (frames > std::uint32_t(maximumFrames)) return tooManyFramesStatus;
    if (buffers.size() != pointers_.size()) return formatNotSupportedStatus;
    for (std::size_t c = 0; c < buffers.size(); ++c)
        pointers_[c] = buffers[c] ? buffers[c] : scratch_.data() + c * std::size_t(maximumFrames);
    bool silent = false;
    const std::span<float* const> block(pointers_.data(), pointers_.size());
    if (const int status = upstream_(frames, block, silent); status != 0) return status;
    auto& observation = *observation_;
    if (!observation.transportActive.load(std::memory_order_acquire)) return 0;
    if (silent) {
        observation.metering()->publish(observation.zero(), buffers.size() >= 2 ? observation.zero() : nullptr,
                                        frames, std::int64_t(buffers.size()));
    } else {
        for (std::size_t c = 0; c < pointers_.size(); ++c) readable_[c] = pointers_[c];
        observation.metering()->publish(std::span<const float* const>(readable_.data(), readable_.size()), frames);
    }
    if (auto* capture = observation.attachedCapture()) {
        for (std::size_t c = 0; c < pointers_.size(); ++c) readable_[c] = pointers_[c];
        capture->write(std::span<const float* const>(readable_.data(), readable_.size()), frames, hostTime, silent);
    }
    return 0;
}

}  // namespace tarvello
