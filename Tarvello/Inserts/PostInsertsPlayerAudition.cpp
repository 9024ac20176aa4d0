#include "Tarvello/Inserts/PostInsertsPlayerAudition.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "Platform/Audio/AudioOutput.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/Inserts/InsertComparisonProducer.h"
#include "Tarvello/Inserts/InsertRenderLane.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsTailRule.h"
#include "Tarvello/Inserts/PostInsertsPlayerLimiter.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Inserts/PostInsertsSpectrumCapture.h"
#include "Tarvello/Media/Export/AudioExportError.h"

namespace tarvello {

namespace {

const Logger& auditionLog() {
    static const Logger logger("app");
    return logger;
}

std::int64_t auditionFrames(double seconds, double rate) { return std::int64_t(std::llround(seconds * rate)); }

}  // namespace

void PostInsertsAuditionTurn::lock() {
    if (owner_.load() == std::this_thread::get_id()) {
        ++depth_;
        return;
    }
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
    depth_ = 1;
}

void PostInsertsAuditionTurn::unlock() {
    if (--depth_ > 0) return;
    owner_.store(std::thread::id());
    mutex_.unlock();
}

void PostInsertsAuditionTurn::suspend(const std::function<void()>& wait) {
    if (owner_.load() != std::this_thread::get_id()) {
        wait();
        return;
    }
    const int depth = depth_;
    depth_ = 0;
    owner_.store(std::thread::id());
    mutex_.unlock();
    const auto retake = [&] {
        mutex_.lock();
        owner_.store(std::this_thread::get_id());
        depth_ = depth;
    };
    try {
        wait();
    } catch (...) {
        retake();
        throw;
    }
    retake();
}

// The rebuild of a reposition, on a thread of its own; `done` once it ended.
struct PostInsertsPlayerAudition::Replacement {
    std::jthread thread;
    std::atomic<bool> done{false};
};

// What a reposition hands its rebuild: the tables as they stood, the old
// output, the new clock and the serial the rebuild belongs to.
struct PostInsertsPlayerAudition::RebuildSnapshot {
    std::map<int, std::shared_ptr<InsertComparisonProducer>> producers;
    std::map<int, std::string> identities;
    std::map<int, InsertsConfig> configs;
    std::map<std::string, int> latestSlots;
    std::shared_ptr<InsertComparisonOutput> output;
    std::shared_ptr<InsertComparisonClock> clock;
    std::uint64_t serial = 0;
    std::chrono::milliseconds timeout{0};
};

void PostInsertsPlayerAudition::yieldTurn(std::chrono::milliseconds pause) const {
    turn_.suspend([pause] {
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        else
            std::this_thread::yield();
    });
}

std::shared_ptr<InsertComparisonClock> PostInsertsPlayerAudition::clock() const {
    const std::lock_guard turn(turn_);
    return clock_;
}

std::shared_ptr<InsertComparisonOutput> PostInsertsPlayerAudition::output() const {
    const std::lock_guard turn(turn_);
    return output_;
}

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

std::int64_t PostInsertsPlayerAudition::preparationWarmUp(const InsertRenderLane& lane, double outputRate) {
    return std::max(std::int64_t(std::llround(preparationWarmUpSeconds * outputRate)), lane.reportedTail.load());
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
        a.waitUntilBuffered(a.producers_.at(0), false, std::chrono::seconds(60), stop);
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
    return makeLane(chain, input_, outputRate_, options_.ceilingDBTP, stop, bindings);
}

std::shared_ptr<InsertRenderLane> PostInsertsPlayerAudition::makeLane(
    const InsertsConfig& chain, const PostInsertsPlayerAuditionInput& input, double outputRate,
    std::optional<double> ceilingDBTP, std::stop_token stop, const std::vector<AudioUnitLiveRenderBinding>* bindings) {
    auto meter = std::make_shared<PostInsertsPlayerMetering>();
    std::shared_ptr<InsertLaneLimiter> limiter;
    if (ceilingDBTP) limiter = PostInsertsPlayerLimiterUnit::make(outputRate, input.channels, *ceilingDBTP, 1.0f, meter);
    const auto channels = std::uint32_t(input.channels);
    auto lane = bindings ? makeInsertRenderLaneOver(*bindings, channels, input.sampleRate, outputRate, std::move(limiter),
                                                    std::move(meter))
                         : makeInsertRenderLane(chain.activeSlots(), channels, input.sampleRate, outputRate,
                                                std::move(limiter), std::move(meter), stop);
    // What the chain gives of its own, which its tail sinks to: measured
    // once for a chain by the tail's owner, as the delivery does, while the
    // chain is prepared.
    if (const auto active = chain.activeSlots(); !active.empty()) try {
            insertsTailOwner::floorLevel(insertsTailOwner::chainKey(active, channels, input.sampleRate), [&] {
                return measureInsertsTailFloor(active, channels, input.sampleRate, stop);
            });
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            // Followed without it: what rings above -90 dBFS.
            auditionLog().notice(std::string("INSERTS Eigenpegel der Kette nicht messbar: ") + logPrivate(e.what()));
        }
    return lane;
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
    settings.followsTail = options_.allowTail;
    return settings;
}

void PostInsertsPlayerAudition::addProducer(int slot, std::shared_ptr<InsertRenderLane> lane,
                                            std::shared_ptr<InsertRenderLane> bypass, const std::string& identity,
                                            const InsertsConfig& chain) {
    const std::lock_guard turn(turn_);
    auto producer = std::make_shared<InsertComparisonProducer>(std::move(lane), std::move(bypass), clock_, input_,
                                                               chain.activeSlots());
    if (const auto gain = gains_.find(identity); gain != gains_.end()) producer->buffer()->gain = gain->second;
    output_->install(producer->buffer(), slot);
    producer->start();
    producers_[slot] = std::move(producer);
    identities_[slot] = identity;
    configs_[slot] = chain;
    latestSlots_[identity] = slot;
}

void PostInsertsPlayerAudition::waitUntilBuffered(const std::shared_ptr<InsertComparisonProducer>& producer,
                                                  bool requireGeneration, std::chrono::milliseconds timeout,
                                                  std::stop_token stop) {
    const std::lock_guard turn(turn_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        throwIfCancelled(stop);
        const auto& clock = producer->clock();
        const auto& buffer = *producer->buffer();
        if (clock != clock_ || clock->cancelled.load() || buffer.cancelled.load()) throw CancellationError();
        if (stopped_ || buffer.failed.load())
            throw InsertsHostError::renderFailed(producer->error().value_or(localized("postInsertsPlayer.incomplete")));
        const auto cursor = clock->cursor.load();
        const auto lead = std::max<std::int64_t>(1, clock->lead.load());
        if (requireGeneration ? buffer.hasFrames(cursor, lead) : buffer.holdsFrames(cursor, lead)) return;
        // A bound for a producer that neither renders nor fails (a stalled helper).
        if (std::chrono::steady_clock::now() >= deadline)
            throw InsertsHostError::renderFailed(localized("postInsertsPlayer.incomplete"));
        yieldTurn(std::chrono::milliseconds(2));
    }
}

void PostInsertsPlayerAudition::waitUntilRebuilt(std::stop_token stop) {
    const std::lock_guard turn(turn_);
    for (;;) {
        const auto serial = preparationSerial_;
        while (replacement_ && !replacement_->done.load()) {
            throwIfCancelled(stop);
            yieldTurn(std::chrono::milliseconds(2));
        }
        throwIfCancelled(stop);
        if (stopped_) throw CancellationError();
        if (preparationSerial_ == serial) return;
    }
}

void PostInsertsPlayerAudition::start() {
    const std::lock_guard turn(turn_);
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
    const std::lock_guard turn(turn_);
    wantsPlayback_ = false;
    clock_->playing = false;
    observation_->transportActive = false;
}

std::int64_t PostInsertsPlayerAudition::tailAllowance() const {
    const std::lock_guard turn(turn_);
    std::int64_t tail = 0;
    // A tail followed as it plays counts as far as it is known to ring.
    if (options_.allowTail)
        for (const auto& [slot, producer] : producers_)
            tail = std::max({tail, producer->lane()->reportedTail.load(), producer->buffer()->followedTail.load()});
    return tail;
}

double PostInsertsPlayerAudition::playableDuration() const {
    const std::lock_guard turn(turn_);
    return input_.duration + double(tailAllowance()) / outputRate_;
}

std::pair<double, double> PostInsertsPlayerAudition::positionAndDuration() const {
    const std::lock_guard turn(turn_);
    const double duration = playableDuration();
    return {std::clamp(double(clock_->currentFrame()) / outputRate_, 0.0, duration), duration};
}

std::int64_t PostInsertsPlayerAudition::completedLoopPasses() const {
    const std::lock_guard turn(turn_);
    if (!clock_->loop) return 0;
    const auto& loop = *clock_->loop;
    const auto passes = (clock_->origin + clock_->cursor.load() - loop.lower) / (loop.upper - loop.lower);
    return std::max<std::int64_t>(0, passes);
}

InsertSourceRange PostInsertsPlayerAudition::loopFrames(const PostInsertsPlayerLoopRegion& region, double sampleRate) {
    return {auditionFrames(region.start, sampleRate), auditionFrames(region.end, sampleRate)};
}

double PostInsertsPlayerAudition::currentTime() const {
    const std::lock_guard turn(turn_);
    return double(clock_->currentFrame()) / outputRate_;
}

bool PostInsertsPlayerAudition::isPlaying() const {
    const std::lock_guard turn(turn_);
    return clock_->playing.load();
}

std::optional<int> PostInsertsPlayerAudition::freeSlot() const {
    const std::lock_guard turn(turn_);
    for (int slot = 0; slot < 3; ++slot)
        if (!producers_.count(slot)) return slot;
    return std::nullopt;
}

int PostInsertsPlayerAudition::installChain(const InsertsConfig& chain, const std::string& identity,
                                            std::optional<std::uint64_t> parameterRevision,
                                            std::chrono::milliseconds timeout, std::stop_token stop) {
    const std::lock_guard turn(turn_);
    // A quiet moment: no rebuild pending, and none began while waiting.
    waitUntilRebuilt(stop);
    const auto clock = clock_;
    if (isReplacing_ || stopped_) throw CancellationError();
    const auto storedRevision = [&]() -> std::optional<std::uint64_t> {
        const auto known = parameterRevisions_.find(identity);
        if (known == parameterRevisions_.end()) return std::nullopt;
        return known->second;
    };
    const auto storedAtStart = storedRevision();
    const auto revision = parameterRevision ? *parameterRevision : storedAtStart.value_or(0);
    if (hasCurrentSlot(chain, identity)) return latestSlots_.at(identity);
    const auto superseded = [&] {
        return stopped_ || stop.stop_requested() || clock_ != clock || clock->cancelled.load();
    };

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto slot = freeSlot();
    while (!slot) {
        throwIfCancelled(stop);
        if (superseded()) throw CancellationError();
        std::set<std::string> keep;
        for (const auto& [kept, latest] : latestSlots_) keep.insert(kept);
        retireSuperseded(keep);
        slot = freeSlot();
        if (slot) break;
        if (std::chrono::steady_clock::now() >= deadline)
            throw InsertsHostError::renderFailed(localized("postInsertsPlayer.incomplete"));
        yieldTurn(std::chrono::milliseconds(2));
    }
    const auto admitted = [&] {
        turn_.suspend([&] { clock->preparationBudget->waitForAdmission(*clock, nullptr, stop, deadline); });
    };
    admitted();
    // What the preparation renders from, taken before the turn is given up.
    const auto input = input_;
    const auto rate = outputRate_;
    const auto ceiling = options_.ceilingDBTP;
    std::shared_ptr<InsertRenderLane> lane;
    turn_.suspend([&] { lane = makeLane(chain, input, rate, ceiling, stop, nullptr); });
    if (superseded()) throw CancellationError();
    admitted();
    auto bypass = makeLane(InsertsConfig{}, input, rate, ceiling, stop, nullptr);
    if (superseded()) throw CancellationError();
    lane->parameterGeneration = revision;
    auto producer =
        std::make_shared<InsertComparisonProducer>(std::move(lane), std::move(bypass), clock, input, chain.activeSlots());
    producer->buffer()->setRequiredGeneration(revision);
    if (const auto gain = gains_.find(identity); gain != gains_.end()) producer->buffer()->gain = gain->second;
    producer->startNearCursor(preparationWarmUp(*producer->lane(), rate));
    producer->start();
    // Waited for outside the tables: a failure leaves them as they were.
    try {
        waitUntilBuffered(producer, true, timeout, stop);
        // A revision stored while the chain was prepared makes the new
        // producer stale; a revision given by the caller and never stored does not.
        const auto storedNow = storedRevision();
        if (superseded() || (storedNow != storedAtStart && storedNow.value_or(0) != revision))
            throw CancellationError();
    } catch (...) {
        turn_.suspend([&] { producer->stop(); });
        throw;
    }
    // The slot may have been taken while the turn was given up.
    if (producers_.count(*slot)) {
        const auto free = freeSlot();
        if (!free) {
            producer->stop();
            throw CancellationError();
        }
        slot = free;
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

struct PostInsertsPlayerAudition::ChainInstallation {
    InsertsConfig chain;
    std::string identity;
    std::uint64_t revision = 0;
    std::optional<float> gain;
    std::shared_ptr<InsertComparisonClock> clock;
    PostInsertsPlayerAuditionInput input;
    double outputRate = 0;
    std::optional<double> ceilingDBTP;
    // The units, loaded once: a seek meanwhile gives them a new producer, not a new load.
    std::shared_ptr<InsertRenderLane> lane;
    std::shared_ptr<InsertRenderLane> bypass;
    std::shared_ptr<InsertComparisonProducer> producer;
};

std::shared_ptr<PostInsertsPlayerAudition::ChainInstallation> PostInsertsPlayerAudition::beginChainInstallation(
    const InsertsConfig& chain, const std::string& identity, std::optional<std::uint64_t> parameterRevision) {
    const std::lock_guard turn(turn_);
    if (stopped_ || isReplacing_) throw CancellationError();
    if (hasCurrentSlot(chain, identity)) return nullptr;
    auto installation = std::make_shared<ChainInstallation>();
    installation->chain = chain;
    installation->identity = identity;
    const auto known = parameterRevisions_.find(identity);
    installation->revision = parameterRevision ? *parameterRevision : known == parameterRevisions_.end() ? 0 : known->second;
    if (const auto gain = gains_.find(identity); gain != gains_.end()) installation->gain = gain->second;
    installation->clock = clock_;
    installation->input = input_;
    installation->outputRate = outputRate_;
    installation->ceilingDBTP = options_.ceilingDBTP;
    return installation;
}

void PostInsertsPlayerAudition::buildChainInstallation(ChainInstallation& job, std::chrono::milliseconds timeout,
                                                       std::stop_token stop) {
    // Built before on a clock that a seek has replaced: the loaded units start again at the new cursor.
    if (job.producer) {
        job.producer->stop();
        job.producer.reset();
        job.lane->reset();
        job.bypass->reset();
    }
    auto& clock = *job.clock;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A clock gone meanwhile admits nothing, and the loaded units are kept for the next one.
    const auto admit = [&] {
        try {
            clock.preparationBudget->waitForAdmission(clock, nullptr, stop, deadline);
        } catch (const CancellationError&) {
            throwIfCancelled(stop);
        }
    };
    if (!job.lane) {
        admit();
        auto lane = makeLane(job.chain, job.input, job.outputRate, job.ceilingDBTP, stop, nullptr);
        throwIfCancelled(stop);
        admit();
        job.bypass = makeLane(InsertsConfig{}, job.input, job.outputRate, job.ceilingDBTP, stop, nullptr);
        job.lane = std::move(lane);
    }
    // A seek replaced the clock while the units loaded: the commit moves the job to the new one.
    if (clock.cancelled.load()) return;
    job.lane->parameterGeneration = job.revision;
    auto producer =
        std::make_shared<InsertComparisonProducer>(job.lane, job.bypass, job.clock, job.input, job.chain.activeSlots());
    producer->buffer()->setRequiredGeneration(job.revision);
    if (job.gain) producer->buffer()->gain = *job.gain;
    producer->startNearCursor(preparationWarmUp(*job.lane, job.outputRate));
    producer->start();
    const auto buffered = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        throwIfCancelled(stop);
        const auto& buffer = *producer->buffer();
        if (buffer.failed.load())
            throw InsertsHostError::renderFailed(producer->error().value_or(localized("postInsertsPlayer.incomplete")));
        // Kept, so that the next build stops it and resets the units.
        if (clock.cancelled.load() || buffer.hasFrames(clock.cursor.load(), std::max<std::int64_t>(1, clock.lead.load()))) {
            job.producer = std::move(producer);
            return;
        }
        if (std::chrono::steady_clock::now() >= buffered)
            throw InsertsHostError::renderFailed(localized("postInsertsPlayer.incomplete"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool PostInsertsPlayerAudition::isChainInstallationBuilt(const ChainInstallation& job) {
    return job.producer && job.producer->clock() == job.clock && !job.clock->cancelled.load();
}

std::optional<int> PostInsertsPlayerAudition::commitChainInstallation(ChainInstallation& job) {
    const std::lock_guard turn(turn_);
    if (stopped_) throw CancellationError();
    if (clock_ != job.clock) {
        // A seek: the job follows the new clock (and a new input) and is built again.
        job.clock = clock_;
        job.input = input_;
        return std::nullopt;
    }
    // The seek's own rebuild goes first.
    if (isReplacing_ || !isChainInstallationBuilt(job)) return std::nullopt;
    if (job.producer->buffer()->failed.load()) throw CancellationError();
    auto slot = freeSlot();
    if (!slot) {
        std::set<std::string> keep;
        for (const auto& [kept, latest] : latestSlots_) keep.insert(kept);
        retireSuperseded(keep);
        slot = freeSlot();
        if (!slot) return std::nullopt;
    }
    // Gains set while it was built.
    if (const auto gain = gains_.find(job.identity); gain != gains_.end()) job.producer->buffer()->gain = gain->second;
    output_->install(job.producer->buffer(), *slot);
    producers_[*slot] = std::move(job.producer);
    identities_[*slot] = job.identity;
    configs_[*slot] = job.chain;
    latestSlots_[job.identity] = *slot;
    clock_->endFrame = sourceFrames_ + tailAllowance();
    refreshTimingObservations();
    if (requestedIdentity_ == job.identity) output_->requested = *slot;
    return *slot;
}

void PostInsertsPlayerAudition::request(const std::string& identity) {
    const std::lock_guard turn(turn_);
    requestedIdentity_ = identity;
    const auto found = latestSlots_.find(identity);
    output_->requested = found == latestSlots_.end() ? output_->audible.load() : found->second;
}

std::optional<std::string> PostInsertsPlayerAudition::audibleIdentity() const {
    const std::lock_guard turn(turn_);
    const auto found = identities_.find(output_->audible.load());
    if (found == identities_.end()) return std::nullopt;
    return found->second;
}

bool PostInsertsPlayerAudition::isReady(const std::string& identity) const {
    const std::lock_guard turn(turn_);
    if (isReplacing_) return false;
    const auto slot = latestSlots_.find(identity);
    if (slot == latestSlots_.end()) return false;
    const auto producer = producers_.find(slot->second);
    return producer != producers_.end() &&
           producer->second->buffer()->hasFrames(clock_->cursor.load(), clock_->readyFrames);
}

bool PostInsertsPlayerAudition::hasCurrentSlot(const InsertsConfig& chain, const std::string& identity) const {
    const std::lock_guard turn(turn_);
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
    const std::lock_guard turn(turn_);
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
    const std::lock_guard turn(turn_);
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
    const std::lock_guard turn(turn_);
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
    const std::lock_guard turn(turn_);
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
    const std::lock_guard turn(turn_);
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
    const std::lock_guard turn(turn_);
    std::set<std::string> all;
    for (const auto& [identity, slot] : latestSlots_) all.insert(identity);
    return liveBindings(all);
}

std::vector<AudioUnitLiveRenderBinding> PostInsertsPlayerAudition::audibleBindings() const {
    const std::lock_guard turn(turn_);
    const auto producer = producers_.find(output_->audible.load());
    return producer == producers_.end() ? std::vector<AudioUnitLiveRenderBinding>{} : producer->second->lane()->bindings;
}

std::optional<std::string> PostInsertsPlayerAudition::producerFailure() const {
    const std::lock_guard turn(turn_);
    for (const auto& [slot, producer] : producers_)
        if (producer->buffer()->failed.load()) return producer->error();
    return std::nullopt;
}

std::vector<int> PostInsertsPlayerAudition::occupiedSlots() const {
    const std::lock_guard turn(turn_);
    std::vector<int> slots;
    for (const auto& [slot, producer] : producers_) slots.push_back(slot);
    return slots;
}

void PostInsertsPlayerAudition::adoptIdentity(const std::string& identity, std::uint64_t parameterRevision) {
    const std::lock_guard turn(turn_);
    if (identities_.size() != 1) return;
    auto& [slot, old] = *identities_.begin();
    if (requestedIdentity_ == old) requestedIdentity_ = identity;
    old = identity;
    latestSlots_ = {{identity, slot}};
    parameterRevisions_[identity] = parameterRevision;
    if (const auto producer = producers_.find(slot); producer != producers_.end()) {
        producer->second->lane()->parameterGeneration = parameterRevision;
        producer->second->buffer()->restamp(parameterRevision);
    }
}

void PostInsertsPlayerAudition::applyParameterRevisions(const std::map<std::string, std::uint64_t>& revisions) {
    const std::lock_guard turn(turn_);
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
    const std::lock_guard turn(turn_);
    const auto slot = latestSlots_.find(identity);
    if (slot == latestSlots_.end()) return;
    if (const auto producer = producers_.find(slot->second); producer != producers_.end())
        producer->second->buffer()->statePending = pending;
}

bool PostInsertsPlayerAudition::isHealthy(const std::string& identity) const {
    const std::lock_guard turn(turn_);
    const auto slot = latestSlots_.find(identity);
    if (slot == latestSlots_.end()) return false;
    const auto producer = producers_.find(slot->second);
    return producer != producers_.end() && !producer->second->buffer()->failed.load();
}

void PostInsertsPlayerAudition::seek(double seconds) {
    const std::lock_guard turn(turn_);
    if (stopped_ || !std::isfinite(seconds)) return;
    beginSeek(seconds);
    // The rebuild runs on its own task; a seek returns once it is done (or
    // superseded), with the turn given up meanwhile. A slot that did not
    // buffer is marked failed, which needsRebuild() reports.
    try {
        waitUntilRebuilt();
    } catch (const CancellationError&) {
    }
}

void PostInsertsPlayerAudition::beginSeek(double seconds) {
    const std::lock_guard turn(turn_);
    if (stopped_ || !std::isfinite(seconds)) return;
    const double at = options_.loop ? std::clamp(seconds, options_.loop->start, options_.loop->end)
                                    : std::clamp(seconds, 0.0, playableDuration());
    reposition(auditionFrames(at, outputRate_));
}

void PostInsertsPlayerAudition::waitUntilBuffered(std::chrono::milliseconds timeout, std::stop_token stop) {
    const std::lock_guard turn(turn_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A reposition meanwhile only moves what is waited for.
        waitUntilRebuilt(stop);
        const auto cursor = clock_->cursor.load();
        const auto lead = std::max<std::int64_t>(1, clock_->lead.load());
        const bool buffered = std::all_of(producers_.begin(), producers_.end(), [&](const auto& entry) {
            const auto& buffer = *entry.second->buffer();
            return buffer.failed.load() || buffer.cancelled.load() || buffer.holdsFrames(cursor, lead);
        });
        if (buffered && !isReplacing_) return;
        if (std::chrono::steady_clock::now() >= deadline)
            throw InsertsHostError::renderFailed(localized("postInsertsPlayer.incomplete"));
        yieldTurn(std::chrono::milliseconds(2));
    }
}

void PostInsertsPlayerAudition::reposition(std::int64_t frame, std::chrono::milliseconds timeout,
                                           std::stop_token /*the rebuild has its own*/) {
    const std::lock_guard turn(turn_);
    if (stopped_) return;
    wantsPlayback_ = wantsPlayback_ || (audioOutput_->running() && clock_->playing.load());
    clock_->playing = false;
    observation_->transportActive = false;
    isReplacing_ = true;
    RebuildSnapshot snapshot;
    snapshot.serial = ++preparationSerial_;
    snapshot.timeout = timeout;
    auto previous = replacement_;
    if (previous) previous->thread.request_stop();
    snapshot.producers = producers_;
    snapshot.identities = identities_;
    snapshot.configs = configs_;
    snapshot.latestSlots = latestSlots_;
    snapshot.output = output_;
    clock_->cancelled = true;

    std::int64_t tail = 0;
    if (options_.allowTail)
        for (const auto& [identity, slot] : latestSlots_)
            if (const auto producer = producers_.find(slot); producer != producers_.end())
                tail = std::max(tail, producer->second->lane()->reportedTail.load());
    auto settings = clockSettings(frame, tail);
    // A lead grown after under-runs is kept: the new clock starts from the same device.
    if (settings.lead < insertMaxLead)
        settings.lead = std::min(insertMaxLead, std::max(settings.lead, clock_->lead.load()));
    clock_ = std::make_shared<InsertComparisonClock>(settings);
    snapshot.clock = clock_;
    auto task = std::make_shared<Replacement>();
    // The task waits for the turn, which this call holds until it returns.
    task->thread = std::jthread([this, previous, task = task.get(), snapshot = std::move(snapshot)](
                                    std::stop_token stop) mutable {
        runReplacement(stop, std::move(previous), std::move(snapshot));
        task->done = true;
    });
    replacement_ = std::move(task);
}

void PostInsertsPlayerAudition::runReplacement(std::stop_token stop, std::shared_ptr<Replacement> previous,
                                               RebuildSnapshot snapshot) {
    // Only this task waits for its predecessor, and without the turn.
    if (previous) {
        previous->thread.join();
        previous.reset();
    }
    const std::lock_guard turn(turn_);
    const auto current = [&] { return !stopped_ && preparationSerial_ == snapshot.serial; };
    const auto& oldOutput = snapshot.output;
    while (oldOutput->callbacks.load() != 0) yieldTurn();
    // The units go back to the start without the turn: a helper may be slow to answer.
    std::map<int, std::string> resetFailures;
    for (auto& [slot, producer] : snapshot.producers)
        turn_.suspend([&, slot = slot, producer = producer] {
            producer->stop();
            if (stop.stop_requested()) return;
            try {
                producer->lane()->reset();
                producer->bypassLane()->reset();
            } catch (const std::exception& error) {
                resetFailures[slot] = error.what();
            }
        });
    for (int slot = 0; slot < 3; ++slot) oldOutput->install(nullptr, slot);
    if (!current()) return;

    producers_.clear();
    identities_.clear();
    configs_.clear();
    latestSlots_ = snapshot.latestSlots;
    const auto& clock = snapshot.clock;
    int selected = 0;
    const auto audibleIdentity = snapshot.identities.find(oldOutput->audible.load());
    if (const auto wanted = latestSlots_.find(requestedIdentity_); wanted != latestSlots_.end()) {
        selected = wanted->second;
    } else if (audibleIdentity != snapshot.identities.end() && latestSlots_.count(audibleIdentity->second)) {
        selected = latestSlots_.at(audibleIdentity->second);
    } else if (!latestSlots_.empty()) {
        selected = std::min_element(latestSlots_.begin(), latestSlots_.end(),
                                    [](const auto& x, const auto& y) { return x.second < y.second; })
                       ->second;
    }
    output_ = std::make_shared<InsertComparisonOutput>(clock, selected, metering_);
    output_->bypassed = oldOutput->bypassed.load();
    output_->monitorMode = oldOutput->monitorMode.load();
    callbacks_->install(output_);

    std::set<int> named;
    for (const auto& [identity, slot] : latestSlots_) named.insert(slot);
    for (const int slot : named) {
        const auto identity = snapshot.identities.find(slot);
        const auto config = snapshot.configs.find(slot);
        const auto old = snapshot.producers.find(slot);
        if (identity == snapshot.identities.end() || config == snapshot.configs.end() ||
            old == snapshot.producers.end()) {
            for (auto latest = latestSlots_.begin(); latest != latestSlots_.end();)
                latest = latest->second == slot ? latestSlots_.erase(latest) : std::next(latest);
            continue;
        }
        addProducer(slot, old->second->lane(), old->second->bypassLane(), identity->second, config->second);
        const auto& before = *old->second->buffer();
        auto& buffer = *producers_.at(slot)->buffer();
        buffer.gain = before.gain.load();
        buffer.statePending = before.statePending.load();
        buffer.setRequiredGeneration(before.requiredGeneration.load());
        if (const auto failure = resetFailures.find(slot); failure != resetFailures.end())
            producers_.at(slot)->fail(failure->second);
    }
    clock->endFrame = sourceFrames_ + tailAllowance();
    if (const auto chosen = producers_.find(selected); chosen != producers_.end()) {
        const auto producer = chosen->second;
        try {
            waitUntilBuffered(producer, false, snapshot.timeout, stop);
        } catch (const CancellationError&) {
            return;
        } catch (...) {
            if (current()) {
                isReplacing_ = false;
                producer->buffer()->failed = true;
            }
            return;
        }
    }
    if (stop.stop_requested() || !current()) return;
    refreshTimingObservations();
    while (callbacks_->readers() != 0) yieldTurn();
    if (stop.stop_requested() || !current()) return;
    callbacks_->releaseRetired();
    isReplacing_ = false;
    if (wantsPlayback_) {
        try {
            start();
        } catch (...) {
            if (current()) {
                isReplacing_ = false;
                if (const auto chosen = producers_.find(selected); chosen != producers_.end())
                    chosen->second->buffer()->failed = true;
            }
        }
    }
}

void PostInsertsPlayerAudition::replaceInput(const PostInsertsPlayerAuditionInput& input, std::optional<bool> allowTail,
                                             std::chrono::milliseconds timeout, std::stop_token stop) {
    const std::lock_guard turn(turn_);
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
    reposition(0, timeout, stop);
    waitUntilRebuilt(stop);
    if (isReplacing_) throw CancellationError();
    if (needsRebuild()) throw AudioExportError::cannotCreateReader();
}

void PostInsertsPlayerAudition::reprimeStaleProducers(std::chrono::milliseconds timeout, std::stop_token stop) {
    const std::lock_guard turn(turn_);
    waitUntilRebuilt(stop);
    const auto clock = clock_;
    if (isReplacing_) throw CancellationError();
    if (clock->playing.load()) return;
    const auto ready = std::int64_t(clock->readyFrames);
    std::vector<int> slots;
    for (const auto& [slot, producer] : producers_) slots.push_back(slot);
    for (const int slot : slots) {
        const auto found = producers_.find(slot);
        if (found == producers_.end()) continue;
        const auto producer = found->second;
        const auto old = producer->buffer();
        const auto cursor = clock->cursor.load();
        if (old->failed.load() || !old->holdsFrames(cursor, ready) || old->statePending.load() ||
            old->hasFrames(cursor, ready))
            continue;
        const auto generation = old->requiredGeneration.load();
        const auto output = output_;
        output->install(nullptr, slot);
        while (output->callbacks.load() != 0) yieldTurn();
        // Without the turn: a helper may be slow to answer.
        turn_.suspend([&] {
            producer->stop();
            producer->lane()->reset();
            producer->bypassLane()->reset();
        });
        throwIfCancelled(stop);
        if (stopped_ || clock_ != clock || isReplacing_) throw CancellationError();
        // Retired meanwhile: nothing left to render again.
        if (const auto still = producers_.find(slot); still == producers_.end() || still->second != producer) continue;
        auto fresh = std::make_shared<InsertComparisonProducer>(producer->lane(), producer->bypassLane(), clock_, input_,
                                                                producer->tailSlots());
        fresh->buffer()->setRequiredGeneration(generation);
        fresh->buffer()->gain = old->gain.load();
        output_->install(fresh->buffer(), slot);
        fresh->start();
        producers_[slot] = fresh;
        waitUntilBuffered(fresh, false, timeout, stop);
    }
}

void PostInsertsPlayerAudition::setBypassed(bool bypassed) {
    const std::lock_guard turn(turn_);
    output_->bypassed = bypassed;
}

void PostInsertsPlayerAudition::setMonitorMode(int mode) {
    const std::lock_guard turn(turn_);
    output_->monitorMode = input_.channels == 2 ? mode : 0;
}

void PostInsertsPlayerAudition::refreshTiming(bool force) {
    const std::lock_guard turn(turn_);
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
    const std::lock_guard turn(turn_);
    if (deviceChanged_->load()) return true;
    const auto audible = producers_.find(output_->audible.load());
    if (audible == producers_.end() || audible->second->buffer()->failed.load()) return true;
    return output_->underflowRun.load() > std::uint64_t(outputRate_ * 2);
}

void PostInsertsPlayerAudition::stop() {
    const std::lock_guard turn(turn_);
    stopped_ = true;
    ++preparationSerial_;
    if (replacement_) replacement_->thread.request_stop();
    wantsPlayback_ = false;
    if (clock_) {
        clock_->cancelled = true;
        clock_->playing = false;
    }
    if (observation_) observation_->transportActive = false;
}

void PostInsertsPlayerAudition::shutdown() {
    const std::lock_guard turn(turn_);
    stop();
    if (replacement_) {
        const auto task = replacement_;
        while (!task->done.load()) yieldTurn(std::chrono::milliseconds(2));
        turn_.suspend([&] {
            if (task->thread.joinable()) task->thread.join();
        });
    }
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
    const std::lock_guard turn(turn_);
    std::vector<std::int64_t> tails;
    for (const auto& [slot, producer] : producers_) tails.push_back(producer->lane()->reportedTail.load());
    return tails;
}

double PostInsertsPlayerAudition::latencySeconds() const {
    const std::lock_guard turn(turn_);
    const auto audible = producers_.find(output_->audible.load());
    if (audible == producers_.end()) return 0;
    return audible->second->lane()->reportedLatency.load() / outputRate_;
}

std::map<std::string, double> PostInsertsPlayerAudition::diagnosticsReport() const {
    const std::lock_guard turn(turn_);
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
    const std::lock_guard turn(turn_);
    std::lock_guard lock(*deviceMutex_);
    *onDeviceChange_ = std::move(handler);
}

std::optional<std::string> PostInsertsPlayerAudition::producerError(int slot) const {
    const std::lock_guard turn(turn_);
    const auto found = producers_.find(slot);
    return found == producers_.end() ? std::nullopt : found->second->error();
}

}  // namespace tarvello
