#include "Tarvello/Inserts/PostInsertsPlayerAudition.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "Platform/Audio/AudioOutput.h"
#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Inserts/InsertComparisonProducer.h"
#include "Tarvello/Inserts/InsertRenderLane.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/PostInsertsPlayerLimiter.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Inserts/PostInsertsSpectrumCapture.h"
#include "Tarvello/Media/Export/AudioExportError.h"

namespace tarvello {

namespace {

std::int64_t auditionFrames(double seconds, double rate) { return std::int64_t(std::llround(seconds * rate)); }

}  // namespace

void InsertOutputCallbacks::install(std::shared_ptr<InsertComparisonOutput> output) {
    if (owner_) retired_.push_back(std::move(owner_));
    owner_ = std::move(output);
    current_.store(owner_.get());
    if (readers_.load() == 0) retired_.clear();
}

int InsertOutputCallbacks::render(std::uint32_t frames, std::span<float* const> buffers) {
    readers_.fetch_add(1);
    int status = 0;
    if (auto* output = current_.load()) {
        status = output->render(frames, buffers);
    } else {
        for (auto* buffer : buffers)
            if (buffer) std::fill_n(buffer, frames, 0.0f);
    }
    readers_.fetch_sub(1);
    return status;
}

std::pair<int, int> PostInsertsPlayerAudition::pacingFor(std::int64_t bufferFrames) {
    const int ready = int(std::clamp<std::int64_t>(bufferFrames, 512, insertMaxLead));
    const int lead = bufferFrames < 3840 ? 2 * ready : insertMaxLead;
    return {ready, lead};
}

std::unique_ptr<PostInsertsPlayerAudition> PostInsertsPlayerAudition::make(const PostInsertsPlayerAuditionInput& input,
                                                                           const InsertsConfig& chain,
                                                                           std::shared_ptr<AudioOutput> output,
                                                                           const Options& options,
                                                                           std::stop_token stop) {
    if (!(input.duration > 0) || !std::isfinite(input.duration) || !(input.sampleRate > 0) ||
        !std::isfinite(input.sampleRate) || (input.channels != 1 && input.channels != 2) || !output)
        throw AudioExportError::noAudioTrack();
    std::unique_ptr<PostInsertsPlayerAudition> audition(new PostInsertsPlayerAudition());
    auto& a = *audition;
    a.input_ = input;
    a.audioOutput_ = std::move(output);
    a.options_ = options;
    a.metering_ = options.metering ? options.metering : std::make_shared<PostInsertsPlayerMetering>();
    // The device callback holds what it needs, never the audition. It plays
    // silence until an output is installed; a stream's facts exist only once it runs.
    const auto requested = a.audioOutput_->facts();
    if (const auto format = PostInsertsSpectrumFormat::make(requested.sampleRate, int(requested.channels),
                                                            a.audioOutput_->presentationLatency().value_or(0)))
        a.spectrum_ = std::make_shared<PostInsertsSpectrumCapture>(*format);
    {
        auto callbacks = a.callbacks_;
        auto metering = a.metering_;
        auto observation = a.observation_;
        auto spectrum = a.spectrum_;
        a.audioOutput_->start([callbacks, metering, observation, spectrum](std::uint32_t frames,
                                                                           std::span<float* const> buffers) {
            const int status = callbacks->render(frames, buffers);
            if (status != 0) return status;
            std::array<const float*, 32> channels{};
            const auto count = std::min<std::size_t>(buffers.size(), channels.size());
            for (std::size_t c = 0; c < count; ++c) channels[c] = buffers[c];
            const std::span<const float* const> block(channels.data(), count);
            const bool active = observation->transportActive.load();
            if (active) metering->publish(block, frames);
            if (spectrum) {
                const double now = std::chrono::duration<double>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count();
                spectrum->write(block, frames, now, !active);
            }
            return status;
        });
    }
    const auto device = InsertAudioDevice::current(*a.audioOutput_);
    if (device.bufferFrames > insertMaxLead) {
        a.shutdown();
        throw InsertsHostError::formatUnsupported();
    }
    if (!(device.sampleRate > 0) || !std::isfinite(device.sampleRate)) {
        a.shutdown();
        throw AudioExportError::noAudioTrack();
    }
    a.device_ = device;
    a.outputRate_ = device.sampleRate;

    std::shared_ptr<InsertRenderLane> lane;
    try {
        lane = a.makeLane(chain, stop);
    } catch (...) {
        a.shutdown();
        throw;
    }
    a.sourceFrames_ = auditionFrames(input.duration, a.outputRate_);
    const auto settings = a.clockSettings(auditionFrames(std::clamp(options.startTime, 0.0, input.duration), a.outputRate_),
                                          options.allowTail ? lane->reportedTail.load() : 0);
    a.clock_ = std::make_shared<InsertComparisonClock>(settings);
    a.output_ = std::make_shared<InsertComparisonOutput>(a.clock_, 0, a.metering_);
    a.callbacks_->install(a.output_);
    a.requestedIdentity_ = "slot-0";
    a.addProducer(0, std::move(lane), a.makeLane(InsertsConfig{}, stop), a.requestedIdentity_, chain);
    try {
        a.waitUntilBuffered(0, std::chrono::seconds(60), stop);
    } catch (...) {
        a.shutdown();
        throw;
    }
    auto changed = a.deviceChanged_;
    auto handler = a.onDeviceChange_;
    auto mutex = a.deviceMutex_;
    std::weak_ptr<AudioOutput> weakOutput = a.audioOutput_;
    a.audioOutput_->setConfigurationChangeHandler([changed, handler, mutex, device, weakOutput] {
        const auto output = weakOutput.lock();
        if (!output || changed->load()) return;
        if (InsertAudioDevice::current(*output) == device) return;
        changed->store(true);
        std::function<void()> call;
        {
            std::lock_guard lock(*mutex);
            call = *handler;
        }
        if (call) call();
    });
    if (const auto latency = a.audioOutput_->presentationLatency()) {
        a.observation_->presentationLatency = *latency;
        if (a.spectrum_) a.spectrum_->setLatency(*latency);
    }
    return audition;
}

PostInsertsPlayerAudition::~PostInsertsPlayerAudition() { shutdown(); }

std::shared_ptr<InsertRenderLane> PostInsertsPlayerAudition::makeLane(const InsertsConfig& chain,
                                                                      std::stop_token stop) const {
    auto meter = std::make_shared<PostInsertsPlayerMetering>();
    std::shared_ptr<InsertLaneLimiter> limiter;
    if (options_.ceilingDBTP)
        limiter = PostInsertsPlayerLimiterUnit::make(outputRate_, input_.channels, *options_.ceilingDBTP, 1.0f, meter);
    return makeInsertRenderLane(chain.activeSlots(), std::uint32_t(input_.channels), input_.sampleRate, outputRate_,
                                std::move(limiter), std::move(meter), stop);
}

InsertComparisonClock::Settings PostInsertsPlayerAudition::clockSettings(std::int64_t origin, std::int64_t tail) const {
    InsertComparisonClock::Settings settings;
    settings.origin = origin;
    if (options_.loop) {
        const InsertSourceRange range{auditionFrames(options_.loop->start, outputRate_),
                                      auditionFrames(options_.loop->end, outputRate_)};
        if (range.upper > range.lower) settings.loop = range;
    }
    settings.sourceFrames = sourceFrames_;
    const auto [ready, lead] = pacingFor(device_.bufferFrames);
    settings.readyFrames = ready;
    settings.lead = lead;
    settings.endFrame = sourceFrames_ + tail;
    settings.sampleRate = outputRate_;
    return settings;
}

void PostInsertsPlayerAudition::addProducer(int slot, std::shared_ptr<InsertRenderLane> lane,
                                            std::shared_ptr<InsertRenderLane> bypass, const std::string& identity,
                                            const InsertsConfig& chain) {
    auto producer = std::make_unique<InsertComparisonProducer>(std::move(lane), std::move(bypass), clock_, input_);
    if (const auto gain = gains_.find(identity); gain != gains_.end()) producer->buffer()->gain = gain->second;
    output_->install(producer->buffer(), slot);
    producer->start();
    producers_[slot] = std::move(producer);
    identities_[slot] = identity;
    configs_[slot] = chain;
    latestSlots_[identity] = slot;
}

void PostInsertsPlayerAudition::waitUntilBuffered(int slot, std::chrono::milliseconds timeout, std::stop_token stop) {
    const auto& producer = producers_.at(slot);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        throwIfCancelled(stop);
        if (stopped_) throw InsertsHostError::renderFailed("The player was stopped.");
        const auto& buffer = *producer->buffer();
        if (buffer.failed.load())
            throw InsertsHostError::renderFailed(producer->error().value_or("The chain stopped rendering."));
        const auto cursor = clock_->cursor.load();
        if (buffer.holdsFrames(cursor, std::max<std::int64_t>(1, clock_->lead.load()))) return;
        if (std::chrono::steady_clock::now() >= deadline)
            throw InsertsHostError::renderFailed("The chain did not render in time.");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PostInsertsPlayerAudition::start() {
    if (stopped_ || needsRebuild()) throw InsertsHostError::renderFailed("The player must be rebuilt.");
    if (output_->coldSelection.load() < 0 && !clock_->playing.load()) output_->coldSelection = output_->requested.load();
    observation_->transportActive = true;
    if (spectrum_)
        if (const auto latency = audioOutput_->presentationLatency()) spectrum_->setLatency(*latency);
    clock_->playing = true;
    for (auto& [slot, producer] : producers_) producer->wake();
}

void PostInsertsPlayerAudition::pause() {
    clock_->playing = false;
    observation_->transportActive = false;
}

double PostInsertsPlayerAudition::currentTime() const { return double(clock_->currentFrame()) / outputRate_; }

bool PostInsertsPlayerAudition::isPlaying() const { return clock_->playing.load(); }

void PostInsertsPlayerAudition::installChain(int slot, const InsertsConfig& chain, const std::string& identity,
                                             std::chrono::milliseconds timeout, std::stop_token stop) {
    if (slot < 1 || slot > 2 || stopped_) throw InsertsHostError::renderFailed("No such player slot.");
    if (auto existing = producers_.find(slot); existing != producers_.end()) {
        existing->second->stop();
        output_->install(nullptr, slot);
        producers_.erase(existing);
    }
    addProducer(slot, makeLane(chain, stop), makeLane(InsertsConfig{}, stop), identity, chain);
    if (const auto revision = parameterRevisions_.find(identity); revision != parameterRevisions_.end()) {
        producers_.at(slot)->lane()->parameterGeneration = revision->second;
        producers_.at(slot)->buffer()->setRequiredGeneration(revision->second);
    }
    waitUntilBuffered(slot, timeout, stop);
}

void PostInsertsPlayerAudition::request(const std::string& identity) {
    const auto found = latestSlots_.find(identity);
    if (found == latestSlots_.end()) return;
    requestedIdentity_ = identity;
    output_->requested = found->second;
}

void PostInsertsPlayerAudition::setGains(const std::map<std::string, float>& gains) {
    gains_ = gains;
    for (const auto& [slot, identity] : identities_) {
        const auto gain = gains.find(identity);
        producers_.at(slot)->buffer()->gain = gain == gains.end() ? 1.0f : gain->second;
    }
}

void PostInsertsPlayerAudition::adoptIdentity(const std::string& identity, std::uint64_t parameterRevision) {
    if (identities_.size() != 1) return;
    auto& [slot, old] = *identities_.begin();
    if (requestedIdentity_ == old) requestedIdentity_ = identity;
    old = identity;
    latestSlots_ = {{identity, slot}};
    parameterRevisions_[identity] = parameterRevision;
    if (const auto producer = producers_.find(slot); producer != producers_.end()) {
        producer->second->lane()->parameterGeneration = parameterRevision;
        producer->second->buffer()->setRequiredGeneration(parameterRevision);
    }
}

void PostInsertsPlayerAudition::applyParameterRevisions(const std::map<std::string, std::uint64_t>& revisions) {
    parameterRevisions_ = revisions;
    for (const auto& [identity, revision] : revisions) {
        const auto slot = latestSlots_.find(identity);
        if (slot == latestSlots_.end()) continue;
        const auto producer = producers_.find(slot->second);
        if (producer == producers_.end()) continue;
        // The lane's generation first: blocks rendered from now on carry it.
        producer->second->lane()->parameterGeneration = revision;
        producer->second->buffer()->setRequiredGeneration(revision);
        producer->second->wake();
    }
}

void PostInsertsPlayerAudition::setStatePending(bool pending, const std::string& identity) {
    const auto slot = latestSlots_.find(identity);
    if (slot == latestSlots_.end()) return;
    if (const auto producer = producers_.find(slot->second); producer != producers_.end())
        producer->second->buffer()->statePending = pending;
}

bool PostInsertsPlayerAudition::isHealthy(const std::string& identity) const {
    const auto slot = latestSlots_.find(identity);
    if (slot == latestSlots_.end()) return false;
    const auto producer = producers_.find(slot->second);
    return producer != producers_.end() && !producer->second->buffer()->failed.load();
}

void PostInsertsPlayerAudition::seek(double seconds) {
    const double at = std::isfinite(seconds) ? std::clamp(seconds, 0.0, input_.duration) : 0.0;
    reposition(auditionFrames(at, outputRate_));
}

void PostInsertsPlayerAudition::reposition(std::int64_t frame, std::chrono::milliseconds timeout,
                                           std::stop_token stop) {
    if (stopped_) return;
    const bool wasPlaying = clock_->playing.load();
    clock_->playing = false;
    observation_->transportActive = false;
    clock_->cancelled = true;
    const auto oldOutput = output_;
    const auto audibleIdentity = identities_.find(oldOutput->audible.load());
    // The lanes stay; only their producers go.
    std::map<int, std::pair<std::shared_ptr<InsertRenderLane>, std::shared_ptr<InsertRenderLane>>> lanes;
    std::map<int, std::shared_ptr<InsertComparisonBuffer>> oldBuffers;
    for (auto& [slot, producer] : producers_) {
        producer->stop();
        lanes[slot] = {producer->lane(), producer->bypassLane()};
        oldBuffers[slot] = producer->buffer();
    }
    for (int slot = 0; slot < 3; ++slot) oldOutput->install(nullptr, slot);
    producers_.clear();

    std::int64_t tail = 0;
    if (options_.allowTail)
        for (const auto& [slot, pair] : lanes) tail = std::max(tail, pair.first->reportedTail.load());
    clock_ = std::make_shared<InsertComparisonClock>(clockSettings(frame, tail));
    int selected = 0;
    if (const auto wanted = latestSlots_.find(requestedIdentity_); wanted != latestSlots_.end()) {
        selected = wanted->second;
    } else if (audibleIdentity != identities_.end() && latestSlots_.count(audibleIdentity->second)) {
        selected = latestSlots_.at(audibleIdentity->second);
    } else if (!latestSlots_.empty()) {
        selected = std::min_element(latestSlots_.begin(), latestSlots_.end(),
                                    [](const auto& x, const auto& y) { return x.second < y.second; })
                       ->second;
    }
    output_ = std::make_shared<InsertComparisonOutput>(clock_, selected, metering_);
    output_->bypassed = oldOutput->bypassed.load();
    output_->monitorMode = oldOutput->monitorMode.load();
    callbacks_->install(output_);

    const auto oldIdentities = identities_;
    const auto oldConfigs = configs_;
    for (auto& [slot, pair] : lanes) {
        const auto identity = oldIdentities.find(slot);
        if (identity == oldIdentities.end() || !latestSlots_.count(identity->second)) continue;
        pair.first->reset();
        pair.second->reset();
        const auto& old = *oldBuffers.at(slot);
        addProducer(slot, pair.first, pair.second, identity->second, oldConfigs.at(slot));
        auto& buffer = *producers_.at(slot)->buffer();
        buffer.gain = old.gain.load();
        buffer.statePending = old.statePending.load();
        buffer.setRequiredGeneration(old.requiredGeneration.load());
    }
    if (producers_.count(selected)) waitUntilBuffered(selected, timeout, stop);
    if (wasPlaying) start();
}

void PostInsertsPlayerAudition::setBypassed(bool bypassed) { output_->bypassed = bypassed; }

void PostInsertsPlayerAudition::setMonitorMode(int mode) { output_->monitorMode = input_.channels == 2 ? mode : 0; }

bool PostInsertsPlayerAudition::needsRebuild() const {
    if (deviceChanged_->load()) return true;
    const auto audible = producers_.find(output_->audible.load());
    if (audible == producers_.end() || audible->second->buffer()->failed.load()) return true;
    return output_->underflowRun.load() > std::uint64_t(outputRate_ * 2);
}

void PostInsertsPlayerAudition::stop() {
    stopped_ = true;
    if (clock_) {
        clock_->cancelled = true;
        clock_->playing = false;
    }
    observation_->transportActive = false;
}

void PostInsertsPlayerAudition::shutdown() {
    stop();
    if (cleaned_) return;
    cleaned_ = true;
    if (audioOutput_) {
        audioOutput_->setConfigurationChangeHandler(nullptr);
        audioOutput_->stop();
    }
    // The device is stopped: no callback can hold an output any more.
    callbacks_->install(nullptr);
    {
        std::lock_guard lock(*deviceMutex_);
        *onDeviceChange_ = nullptr;
    }
    for (auto& [slot, producer] : producers_) producer->stop();
    producers_.clear();
    if (output_)
        for (int slot = 0; slot < 3; ++slot) output_->install(nullptr, slot);
    if (metering_) metering_->reset();
}

std::vector<std::int64_t> PostInsertsPlayerAudition::producerTails() const {
    std::vector<std::int64_t> tails;
    for (const auto& [slot, producer] : producers_) tails.push_back(producer->lane()->reportedTail.load());
    return tails;
}

double PostInsertsPlayerAudition::latencySeconds() const {
    const auto audible = producers_.find(output_->audible.load());
    if (audible == producers_.end()) return 0;
    return audible->second->lane()->reportedLatency.load() / outputRate_;
}

std::map<std::string, double> PostInsertsPlayerAudition::diagnosticsReport() const {
    return {{"deviceID", double(device_.id)},
            {"deviceBufferFrames", double(device_.bufferFrames)},
            {"outputSampleRate", outputRate_},
            {"latencySeconds", latencySeconds()},
            {"underflows", double(output_->underflows.load())},
            {"dropouts", double(output_->dropouts.load())},
            {"lead", double(clock_->lead.load())},
            {"producerCount", double(producers_.size())}};
}

void PostInsertsPlayerAudition::setOnDeviceChange(std::function<void()> handler) {
    std::lock_guard lock(*deviceMutex_);
    *onDeviceChange_ = std::move(handler);
}

std::optional<std::string> PostInsertsPlayerAudition::producerError(int slot) const {
    const auto found = producers_.find(slot);
    return found == producers_.end() ? std::nullopt : found->second->error();
}

}  // namespace tarvello
