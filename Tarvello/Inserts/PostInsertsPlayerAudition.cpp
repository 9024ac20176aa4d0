#include "Tarvello/Inserts/PostInsertsPlayerAudition.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "Platform/Audio/AudioOutput.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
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

int InsertOutputCallbacks::render(std::uint32_t frames, std::span<float* const> buffers, bool* silent) {
    readers_.fetch_add(1);
    int status = 0;
    if (auto* output = current_.load()) {
        status = output->render(frames, buffers);
        if (silent) *silent = false;
    } else {
        for (auto* buffer : buffers)
            if (buffer) std::fill_n(buffer, frames, 0.0f);
        if (silent) *silent = true;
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
    // The device pulls the observer, the observer the comparison output; the
    // callback holds what it needs, never the audition. It plays silence
    // until an output is installed; a stream's facts exist only once it runs.
    const auto requested = a.audioOutput_->facts();
    if (requested.channels < 1 || requested.channels > std::uint32_t(PostInsertsOutputObserverUnit::maximumChannels))
        throw InsertsHostError::formatUnsupported();
    a.observation_ =
        std::make_shared<PostInsertsOutputObservation>(a.metering_, int(requested.channels), requested.sampleRate);
    a.observation_->transportActive = false;
    a.observer_ = std::make_shared<PostInsertsOutputObserverUnit>(
        a.observation_, [callbacks = a.callbacks_](std::uint32_t frames, std::span<float* const> buffers, bool& silent) {
            return callbacks->render(frames, buffers, &silent);
        });
    a.render_ = [observer = a.observer_](std::uint32_t frames, std::span<float* const> buffers) {
        const double now =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        return observer->render(frames, buffers, now);
    };
    a.audioOutput_->start(a.render_);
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
        lane = a.makeLane(chain, stop, options.bindings.empty() ? nullptr : &options.bindings);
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
    a.refreshTimingObservations();
    try {
        a.waitUntilBuffered(0, false, std::chrono::seconds(60), stop);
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
    if (const auto latency = a.audioOutput_->presentationLatency()) a.observation_->setPresentationLatency(*latency);
    return audition;
}

PostInsertsPlayerAudition::~PostInsertsPlayerAudition() { shutdown(); }

std::shared_ptr<InsertRenderLane> PostInsertsPlayerAudition::makeLane(
    const InsertsConfig& chain, std::stop_token stop, const std::vector<AudioUnitLiveRenderBinding>* bindings) const {
    auto meter = std::make_shared<PostInsertsPlayerMetering>();
    std::shared_ptr<InsertLaneLimiter> limiter;
    if (options_.ceilingDBTP)
        limiter = PostInsertsPlayerLimiterUnit::make(outputRate_, input_.channels, *options_.ceilingDBTP, 1.0f, meter);
    if (bindings)
        return makeInsertRenderLaneOver(*bindings, std::uint32_t(input_.channels), input_.sampleRate, outputRate_,
                                    std::move(limiter), std::move(meter));
    return makeInsertRenderLane(chain.activeSlots(), std::uint32_t(input_.channels), input_.sampleRate, outputRate_,
                                std::move(limiter), std::move(meter), stop);
}

InsertComparisonClock::Settings PostInsertsPlayerAudition::clockSettings(std::int64_t origin, std::int64_t tail) const {
    InsertComparisonClock::Settings settings;
    settings.origin = origin;
    if (options_.loop) {
        const auto range = loopFrames(*options_.loop, outputRate_);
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

void PostInsertsPlayerAudition::waitUntilBuffered(int slot, bool requireGeneration, std::chrono::milliseconds timeout,
                                                  std::stop_token stop) {
    const auto& producer = producers_.at(slot);
    const auto clock = clock_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        throwIfCancelled(stop);
        const auto& buffer = *producer->buffer();
        if (clock->cancelled.load() || buffer.cancelled.load()) throw CancellationError();
        if (stopped_ || buffer.failed.load())
            throw InsertsHostError::renderFailed(producer->error().value_or(localized("postInsertsPlayer.incomplete")));
        const auto cursor = clock->cursor.load();
        const auto lead = std::max<std::int64_t>(1, clock->lead.load());
        if (requireGeneration ? buffer.hasFrames(cursor, lead) : buffer.holdsFrames(cursor, lead)) return;
        if (std::chrono::steady_clock::now() >= deadline)
            throw InsertsHostError::renderFailed(localized("postInsertsPlayer.incomplete"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void PostInsertsPlayerAudition::start() {
    if (stopped_ || needsRebuild()) throw AudioExportError::cannotCreateReader();
    wantsPlayback_ = true;
    // A running reposition starts playback itself when it is done.
    if (isReplacing_) return;
    // From a stop the requested chain is heard at once, without a crossfade.
    if (!clock_->playing.load()) output_->coldSelection = output_->requested.load();
    clock_->playing = true;
    observation_->transportActive = true;
    for (auto& [slot, producer] : producers_) producer->wake();
    if (!audioOutput_->running()) {
        try {
            audioOutput_->start(render_);
        } catch (...) {
            clock_->playing = false;
            observation_->transportActive = false;
            throw;
        }
    }
    if (const auto latency = audioOutput_->presentationLatency()) observation_->setPresentationLatency(*latency);
}

void PostInsertsPlayerAudition::pause() {
    wantsPlayback_ = false;
    clock_->playing = false;
    observation_->transportActive = false;
}

std::int64_t PostInsertsPlayerAudition::tailAllowance() const {
    std::int64_t tail = 0;
    if (options_.allowTail)
        for (const auto& [slot, producer] : producers_) tail = std::max(tail, producer->lane()->reportedTail.load());
    return tail;
}

double PostInsertsPlayerAudition::playableDuration() const {
    return input_.duration + double(tailAllowance()) / outputRate_;
}

std::pair<double, double> PostInsertsPlayerAudition::positionAndDuration() const {
    const double duration = playableDuration();
    return {std::clamp(double(clock_->currentFrame()) / outputRate_, 0.0, duration), duration};
}

std::int64_t PostInsertsPlayerAudition::completedLoopPasses() const {
    if (!clock_->loop) return 0;
    const auto& loop = *clock_->loop;
    const auto passes = (clock_->origin + clock_->cursor.load() - loop.lower) / (loop.upper - loop.lower);
    return std::max<std::int64_t>(0, passes);
}

InsertSourceRange PostInsertsPlayerAudition::loopFrames(const PostInsertsPlayerLoopRegion& region, double sampleRate) {
    return {auditionFrames(region.start, sampleRate), auditionFrames(region.end, sampleRate)};
}

double PostInsertsPlayerAudition::currentTime() const { return double(clock_->currentFrame()) / outputRate_; }

bool PostInsertsPlayerAudition::isPlaying() const { return clock_->playing.load(); }

std::optional<int> PostInsertsPlayerAudition::freeSlot() const {
    for (int slot = 0; slot < 3; ++slot)
        if (!producers_.count(slot)) return slot;
    return std::nullopt;
}

int PostInsertsPlayerAudition::installChain(const InsertsConfig& chain, const std::string& identity,
                                            std::optional<std::uint64_t> parameterRevision,
                                            std::chrono::milliseconds timeout, std::stop_token stop) {
    if (stopped_) throw CancellationError();
    const auto clock = clock_;
    if (isReplacing_) throw CancellationError();
    const auto known = parameterRevisions_.find(identity);
    const auto revision = parameterRevision ? *parameterRevision : known == parameterRevisions_.end() ? 0 : known->second;
    if (hasCurrentSlot(chain, identity)) return latestSlots_.at(identity);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto slot = freeSlot();
    while (!slot) {
        throwIfCancelled(stop);
        if (stopped_ || clock_ != clock) throw CancellationError();
        std::set<std::string> keep;
        for (const auto& [kept, latest] : latestSlots_) keep.insert(kept);
        retireSuperseded(keep);
        slot = freeSlot();
        if (slot) break;
        if (std::chrono::steady_clock::now() >= deadline)
            throw InsertsHostError::renderFailed(localized("postInsertsPlayer.incomplete"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    clock->preparationBudget->waitForAdmission(*clock, nullptr, stop);
    auto lane = makeLane(chain, stop);
    if (stopped_ || stop.stop_requested() || clock_ != clock || clock->cancelled.load()) throw CancellationError();
    clock->preparationBudget->waitForAdmission(*clock, nullptr, stop);
    auto bypass = makeLane(InsertsConfig{}, stop);
    lane->parameterGeneration = revision;
    auto producer = std::make_unique<InsertComparisonProducer>(std::move(lane), std::move(bypass), clock_, input_);
    producer->buffer()->setRequiredGeneration(revision);
    if (const auto gain = gains_.find(identity); gain != gains_.end()) producer->buffer()->gain = gain->second;
    producer->start();
    // Waited for outside the tables: a failure leaves them as they were.
    const auto deadlineBuffered = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        try {
            throwIfCancelled(stop);
            const auto& buffer = *producer->buffer();
            if (clock->cancelled.load() || clock_ != clock) throw CancellationError();
            if (stopped_ || buffer.failed.load())
                throw InsertsHostError::renderFailed(
                    producer->error().value_or(localized("postInsertsPlayer.incomplete")));
            if (buffer.hasFrames(clock->cursor.load(), std::max<std::int64_t>(1, clock->lead.load()))) break;
            if (std::chrono::steady_clock::now() >= deadlineBuffered)
                throw InsertsHostError::renderFailed(localized("postInsertsPlayer.incomplete"));
        } catch (...) {
            producer->stop();
            throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    output_->install(producer->buffer(), *slot);
    producers_[*slot] = std::move(producer);
    identities_[*slot] = identity;
    configs_[*slot] = chain;
    latestSlots_[identity] = *slot;
    clock_->endFrame = sourceFrames_ + tailAllowance();
    refreshTimingObservations();
    if (requestedIdentity_ == identity) output_->requested = *slot;
    return *slot;
}

void PostInsertsPlayerAudition::request(const std::string& identity) {
    requestedIdentity_ = identity;
    const auto found = latestSlots_.find(identity);
    output_->requested = found == latestSlots_.end() ? output_->audible.load() : found->second;
}

std::optional<std::string> PostInsertsPlayerAudition::audibleIdentity() const {
    const auto found = identities_.find(output_->audible.load());
    if (found == identities_.end()) return std::nullopt;
    return found->second;
}

bool PostInsertsPlayerAudition::isReady(const std::string& identity) const {
    if (isReplacing_) return false;
    const auto slot = latestSlots_.find(identity);
    if (slot == latestSlots_.end()) return false;
    const auto producer = producers_.find(slot->second);
    return producer != producers_.end() &&
           producer->second->buffer()->hasFrames(clock_->cursor.load(), clock_->readyFrames);
}

bool PostInsertsPlayerAudition::hasCurrentSlot(const InsertsConfig& chain, const std::string& identity) const {
    const auto slot = latestSlots_.find(identity);
    if (slot == latestSlots_.end()) return false;
    const auto producer = producers_.find(slot->second);
    if (producer == producers_.end() || producer->second->buffer()->failed.load()) return false;
    const auto structure = [](InsertsConfig config) {
        for (auto& unit : config.slots) unit.stateData.reset();
        return config;
    };
    return structure(configs_.at(slot->second)) == structure(chain);
}

void PostInsertsPlayerAudition::retireSuperseded(const std::set<std::string>& keep) {
    if (isReplacing_) return;
    const int requested = output_->requested.load();
    // A paused player takes the requested chain at once when it holds the frame at the cursor.
    if (!clock_->playing.load() && output_->callbacks.load() == 0)
        if (const auto producer = producers_.find(requested);
            producer != producers_.end() && producer->second->buffer()->holdsFrames(clock_->cursor.load(), 1)) {
            output_->coldSelection = requested;
            output_->audible = requested;
            output_->transitioning = false;
        }
    if (output_->audible.load() != requested || output_->transitioning.load()) return;
    std::vector<int> candidates;
    for (const auto& [slot, identity] : identities_) {
        if (slot == requested) continue;
        const auto latest = latestSlots_.find(identity);
        if (!keep.count(identity) || latest == latestSlots_.end() || latest->second != slot)
            candidates.push_back(slot);
    }
    for (const int slot : candidates) {
        if (stopped_ || output_->requested.load() != requested || output_->audible.load() != requested ||
            output_->transitioning.load())
            return;
        retireSlot(slot);
    }
}

void PostInsertsPlayerAudition::retireSlot(int slot) {
    const auto found = producers_.find(slot);
    if (found == producers_.end()) return;
    auto producer = std::move(found->second);
    output_->install(nullptr, slot);
    producers_.erase(found);
    if (const auto identity = identities_.find(slot); identity != identities_.end()) {
        if (const auto latest = latestSlots_.find(identity->second);
            latest != latestSlots_.end() && latest->second == slot)
            latestSlots_.erase(latest);
        identities_.erase(identity);
    }
    configs_.erase(slot);
    // A callback still inside the output may be reading the ring; the output keeps it until then.
    producer->stop();
    if (!stopped_) refreshTimingObservations();
}

void PostInsertsPlayerAudition::refreshTimingObservations() {
    timingObservations_.clear();
    std::set<int> live;
    for (const auto& [identity, slot] : latestSlots_) live.insert(slot);
    for (const int slot : live) {
        const auto producer = producers_.find(slot);
        if (producer == producers_.end()) continue;
        const auto& lane = producer->second->lane();
        // The handler runs on the producer's thread: it only marks.
        for (std::size_t i = 0; i < lane->units().size(); ++i)
            timingObservations_.push_back(
                lane->observeLatency(i, [dirty = timingDirty_] { dirty->value.store(true); }));
    }
}

void PostInsertsPlayerAudition::applyGains(const std::map<std::string, float>& gains) {
    gains_.clear();
    for (const auto& [identity, gain] : gains)
        gains_[identity] = std::isfinite(gain) && gain < 1.0f ? std::max(0.0f, gain) : 1.0f;
    for (const auto& [slot, producer] : producers_) {
        const auto identity = identities_.find(slot);
        const auto gain = identity == identities_.end() ? gains_.end() : gains_.find(identity->second);
        producer->buffer()->gain = gain == gains_.end() ? 1.0f : gain->second;
    }
}

std::vector<AudioUnitLiveRenderBinding> PostInsertsPlayerAudition::liveBindings(
    const std::set<std::string>& identities) const {
    std::set<int> slots;
    for (const auto& [identity, slot] : latestSlots_)
        if (identities.count(identity)) slots.insert(slot);
    std::vector<AudioUnitLiveRenderBinding> bindings;
    for (const int slot : slots)
        if (const auto producer = producers_.find(slot); producer != producers_.end())
            bindings.insert(bindings.end(), producer->second->lane()->bindings.begin(),
                            producer->second->lane()->bindings.end());
    return bindings;
}

std::vector<AudioUnitLiveRenderBinding> PostInsertsPlayerAudition::liveBindings() const {
    std::set<std::string> all;
    for (const auto& [identity, slot] : latestSlots_) all.insert(identity);
    return liveBindings(all);
}

std::vector<AudioUnitLiveRenderBinding> PostInsertsPlayerAudition::audibleBindings() const {
    const auto producer = producers_.find(output_->audible.load());
    return producer == producers_.end() ? std::vector<AudioUnitLiveRenderBinding>{} : producer->second->lane()->bindings;
}

std::optional<std::string> PostInsertsPlayerAudition::producerFailure() const {
    for (const auto& [slot, producer] : producers_)
        if (producer->buffer()->failed.load()) return producer->error();
    return std::nullopt;
}

std::vector<int> PostInsertsPlayerAudition::occupiedSlots() const {
    std::vector<int> slots;
    for (const auto& [slot, producer] : producers_) slots.push_back(slot);
    return slots;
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
    if (stopped_ || !std::isfinite(seconds)) return;
    const double at = options_.loop ? std::clamp(seconds, options_.loop->start, options_.loop->end)
                                    : std::clamp(seconds, 0.0, playableDuration());
    try {
        reposition(auditionFrames(at, outputRate_));
    } catch (...) {
        // The failed slot is marked; needsRebuild() reports it to the controller.
    }
}

void PostInsertsPlayerAudition::reposition(std::int64_t frame, std::chrono::milliseconds timeout,
                                           std::stop_token stop) {
    if (stopped_) return;
    wantsPlayback_ = wantsPlayback_ || (audioOutput_->running() && clock_->playing.load());
    clock_->playing = false;
    observation_->transportActive = false;
    isReplacing_ = true;
    ++preparationSerial_;
    clock_->cancelled = true;
    const int oldLead = clock_->lead.load();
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
    auto settings = clockSettings(frame, tail);
    // A lead grown after under-runs is kept: the new clock starts from the same device.
    if (settings.lead < insertMaxLead) settings.lead = std::min(insertMaxLead, std::max(settings.lead, oldLead));
    clock_ = std::make_shared<InsertComparisonClock>(settings);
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
    if (producers_.count(selected)) {
        try {
            waitUntilBuffered(selected, false, timeout, stop);
        } catch (...) {
            isReplacing_ = false;
            if (!stopped_) producers_.at(selected)->buffer()->failed = true;
            throw;
        }
    }
    refreshTimingObservations();
    isReplacing_ = false;
    if (wantsPlayback_) {
        try {
            start();
        } catch (...) {
            if (!stopped_ && producers_.count(selected)) producers_.at(selected)->buffer()->failed = true;
            throw;
        }
    }
}

void PostInsertsPlayerAudition::replaceInput(const PostInsertsPlayerAuditionInput& input, std::optional<bool> allowTail,
                                             std::chrono::milliseconds timeout, std::stop_token stop) {
    if (stopped_ || input.sampleRate != input_.sampleRate || input.channels != input_.channels ||
        !(input.duration > 0) || !std::isfinite(input.duration))
        throw AudioExportError::noAudioTrack();
    wantsPlayback_ = false;
    clock_->playing = false;
    observation_->transportActive = false;
    input_ = input;
    sourceFrames_ = auditionFrames(input.duration, outputRate_);
    if (allowTail) options_.allowTail = *allowTail;
    options_.loop.reset();
    const auto serial = preparationSerial_ + 1;
    try {
        reposition(0, timeout, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // The failed slot is marked; needsRebuild() says so below.
    }
    throwIfCancelled(stop);
    if (stopped_ || preparationSerial_ != serial || isReplacing_) throw CancellationError();
    if (needsRebuild()) throw AudioExportError::cannotCreateReader();
}

void PostInsertsPlayerAudition::reprimeStaleProducers(std::chrono::milliseconds timeout, std::stop_token stop) {
    if (stopped_ || isReplacing_) throw CancellationError();
    if (clock_->playing.load()) return;
    const auto clock = clock_;
    const auto ready = std::int64_t(clock->readyFrames);
    for (auto& [slot, producer] : producers_) {
        const auto old = producer->buffer();
        const auto cursor = clock->cursor.load();
        if (old->failed.load() || !old->holdsFrames(cursor, ready) || old->statePending.load() ||
            old->hasFrames(cursor, ready))
            continue;
        const auto generation = old->requiredGeneration.load();
        output_->install(nullptr, slot);
        producer->stop();
        throwIfCancelled(stop);
        if (stopped_ || clock_ != clock || isReplacing_) throw CancellationError();
        auto lane = producer->lane();
        auto bypass = producer->bypassLane();
        lane->reset();
        bypass->reset();
        auto fresh = std::make_unique<InsertComparisonProducer>(lane, bypass, clock_, input_);
        fresh->buffer()->setRequiredGeneration(generation);
        fresh->buffer()->gain = old->gain.load();
        output_->install(fresh->buffer(), slot);
        fresh->start();
        producer = std::move(fresh);
        waitUntilBuffered(slot, false, timeout, stop);
    }
}

void PostInsertsPlayerAudition::setBypassed(bool bypassed) { output_->bypassed = bypassed; }

void PostInsertsPlayerAudition::setMonitorMode(int mode) { output_->monitorMode = input_.channels == 2 ? mode : 0; }

void PostInsertsPlayerAudition::refreshTiming(bool force) {
    if (stopped_) return;
    if (!timingDirty_->value.exchange(false) && !force) return;
    const int audible = output_->audible.load();
    for (auto& [slot, producer] : producers_) {
        try {
            producer->lane()->refreshTiming();
        } catch (const std::exception& error) {
            if (slot == audible) throw;
            producer->fail(error.what());
        }
    }
    clock_->endFrame = sourceFrames_ + tailAllowance();
}

bool PostInsertsPlayerAudition::needsRebuild() const {
    if (deviceChanged_->load()) return true;
    const auto audible = producers_.find(output_->audible.load());
    if (audible == producers_.end() || audible->second->buffer()->failed.load()) return true;
    return output_->underflowRun.load() > std::uint64_t(outputRate_ * 2);
}

void PostInsertsPlayerAudition::stop() {
    stopped_ = true;
    ++preparationSerial_;
    wantsPlayback_ = false;
    if (clock_) {
        clock_->cancelled = true;
        clock_->playing = false;
    }
    if (observation_) observation_->transportActive = false;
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
    timingObservations_.clear();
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
