#include "Tarvello/App/Player/PostInsertsPlayerController.h"

#include <algorithm>
#include <cmath>
#include <cxxabi.h>
#include <filesystem>
#include <typeinfo>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

#include "Platform/Audio/AudioOutput.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Errors/LocalizedError.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/App/MainView/SharedPreviewPanel.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Inserts/InsertComparison.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Inserts/PostInsertsPlayerAudition.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Inserts/PostInsertsSpectrumAnalyzer.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/StackSum/StackSumAudition.h"

namespace tarvello {

namespace {

namespace Compare = PostInsertsPlayerComparisons;

// How often the player asks again for an output it could not open: soon at
// first, then less often, never less often than this bound.
constexpr std::chrono::milliseconds outputRetryFirstWait{500};
constexpr std::chrono::milliseconds outputRetryLongestWait{4000};

const Logger& playerLog() {
    static const Logger logger("post-inserts-player");
    return logger;
}

// Moves the generation on, so that whatever the task still delivers is stale, and stops it.
void supersede(TaskHandlePtr& task, std::uint64_t& generation) {
    ++generation;
    if (task) task->cancel();
    task.reset();
}

QCoro::Task<> awaitTask(TaskHandlePtr handle) {
    if (!handle || handle->isFinished()) co_return;
    auto finished = qCoro(handle.get(), &TaskHandle::finished);
    co_await std::move(finished);
}

std::shared_ptr<AudioOutput> defaultPlayerOutput(const PostInsertsPlayerAuditionInput& input) {
    PulseAudioOutputOptions options;
    options.format.sampleRate = input.sampleRate;
    options.format.channels = std::uint32_t(std::max(1, input.channels));
    options.format.bufferFrames = 512;
    return makePulseAudioOutput(options);
}

const std::string& variantIdentity(const InsertsWorkspace& workspace, InsertsVariant variant) {
    return variant == InsertsVariant::b ? workspace.bID : workspace.aID;
}

InsertsVariant otherVariant(InsertsVariant variant) {
    return variant == InsertsVariant::a ? InsertsVariant::b : InsertsVariant::a;
}

void removeInputFolder(const std::optional<PostInsertsPlayerAuditionInput>& input) {
    if (!input) return;
    try {
        input->cleanUp();
    } catch (...) {
        // already gone or not removable: nothing the user can act on
    }
}

bool mainURLsEqual(const std::optional<PostInsertsPlayerRevision>& a, const std::optional<PostInsertsPlayerRevision>& b) {
    const auto url = [](const std::optional<PostInsertsPlayerRevision>& r) {
        return r && r->snapshot ? std::optional<std::filesystem::path>(r->snapshot->mainURL) : std::nullopt;
    };
    return url(a) == url(b);
}

std::string errorTypeName(const std::exception& error) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : typeid(error).name();
    std::free(name);
    return text;
}

std::string errorDomainAndCode(const std::exception_ptr& error, std::string& description) {
    try {
        std::rethrow_exception(error);
    } catch (const FileOperationError& e) {
        description = e.what();
        return "FileOperationError " + std::to_string(int(e.code()));
    } catch (const CancellationError& e) {
        description = e.what();
        return "CancellationError 0";
    } catch (const LocalizedError& e) {
        description = e.what();
        return errorTypeName(e) + " 0";
    } catch (const std::system_error& e) {
        description = e.what();
        return std::string(e.code().category().name()) + " " + std::to_string(e.code().value());
    } catch (const std::exception& e) {
        description = e.what();
        return errorTypeName(e) + " 0";
    } catch (...) {
        description = "unknown";
        return "unknown 0";
    }
}

}  // namespace

PostInsertsPlayerController::PostInsertsPlayerController(AppState* app) : PostInsertsPlayerController(app, Options()) {}

PostInsertsPlayerController::PostInsertsPlayerController(AppState* app, Options options,
                                                         std::unique_ptr<PostInsertsPlayerCache> cache)
    : app_(app),
      options_(std::move(options)),
      cache_(cache ? std::move(cache) : std::make_unique<PostInsertsPlayerCache>()),
      metering_(std::make_shared<PostInsertsPlayerMetering>()),
      spectrum_(std::make_unique<PostInsertsSpectrum>()) {
    if (!options_.makeOutput) options_.makeOutput = defaultPlayerOutput;
    status.set(localized("postInsertsPlayer.select"));
    isPlaying.setHook([this] { updateSpectrumActivity(); });
    loudnessMatchStale.setHook([this] { loudnessStaleChanged(); });
}

PostInsertsPlayerController::~PostInsertsPlayerController() {
    // Tasks hold the controller through guarded pointers; what is left to do is
    // freeing what nobody else can reach any more.
    if (auditionTransition_) auditionTransition_->cancel();
    if (loopPreparation_) loopPreparation_->cancel();
    if (waveformWork_) waveformWork_->cancel();
    if (matchTask_) matchTask_->cancel();
    if (reprimeWork_) reprimeWork_->cancel();
    if (outputWatch_) outputWatch_->cancel();
    // The units must still run while the retirement reads their states.
    if (auditionSessionID_) host().retireAuditionSession(*auditionSessionID_);
    if (audition_) {
        audition_->stop();
        audition_->shutdown();
    }
    removeInputFolder(auditionInput_);
    if (auditionLease_) auditionLease_->release();
    spectrum_->stop(true);
}

std::shared_ptr<InsertsStore> PostInsertsPlayerController::store() const {
    return app_ ? app_->insertsStore().lock() : nullptr;
}

InsertsPluginWindowHost& PostInsertsPlayerController::host() const {
    return options_.host ? *options_.host : InsertsPluginWindowHost::shared();
}

std::optional<PostInsertsPlayerRevision> PostInsertsPlayerController::captureRevision() const {
    if (!app_) return std::nullopt;
    return PostInsertsPlayerRevision::capture(*app_);
}

bool PostInsertsPlayerController::isIdle() const {
    const auto running = [](const TaskHandlePtr& h) { return h && !h->isFinished(); };
    return !running(auditionTransition_) && !running(auditionRetirement_) && !running(waveformWork_) &&
           !running(loopPreparation_) && !running(matchTask_) && !running(comparisonRetirement_) &&
           !running(measurementVerification_) && !running(reprimeWork_) && !isLoopPreparing();
}

bool PostInsertsPlayerController::retirementsDone() const { return retirementsRunning_ == 0; }

// MARK: entry points

bool PostInsertsPlayerController::isComparisonReady() {
    const auto s = store();
    bool ready = false;
    if (s && s->advancedEnabled() && s->workspace.b && audition_)
        ready = audition_->isReady(s->workspace.aID) && audition_->isReady(s->workspace.bID);
    return ready;
}

bool PostInsertsPlayerController::canToggleVariant() const {
    const auto s = store();
    return s && s->advancedEnabled() && s->workspace.b.has_value();
}

bool PostInsertsPlayerController::canToggleBypass() const {
    if (!isReady()) return false;
    if (const auto s = store(); s && s->isBlind) return false;
    return audition_ && !audition_->isStopped() && !audition_->audibleBindings().empty();
}

void PostInsertsPlayerController::toggleBypass() {
    if (!canToggleBypass() || !audition_) return;
    isInsertsBypassed.set(!isInsertsBypassed());
    audition_->setBypassed(isInsertsBypassed());
    spectrum_->resetHistory();
}

void PostInsertsPlayerController::clearInsertsBypass() {
    if (!isInsertsBypassed()) return;
    isInsertsBypassed.set(false);
    if (audition_) audition_->setBypassed(false);
    spectrum_->resetHistory();
}

void PostInsertsPlayerController::stopAutomaticComparison(bool restoreDeliberateVariant) {
    if (!automaticComparison()) return;
    automaticComparison.set(false);
    if (const auto s = store()) s->automaticComparisonDidStop(restoreDeliberateVariant);
}

std::optional<InsertsVariant> PostInsertsPlayerController::audibleVariant() const {
    const auto s = store();
    if (!audition_ || !s) return std::nullopt;
    const auto audible = audition_->audibleIdentity();
    if (!audible) return std::nullopt;
    if (!isPlaying()) return s->workspace.selected;
    const auto& output = audition_->output();
    if (output && output->transitioning.load(std::memory_order_acquire) &&
        audition_->isReady(variantIdentity(s->workspace, s->workspace.selected)))
        return s->workspace.selected;
    if (*audible == s->workspace.aID) return InsertsVariant::a;
    if (*audible == s->workspace.bID) return InsertsVariant::b;
    return std::nullopt;
}

void PostInsertsPlayerController::selectedVariantDidChange() {
    const auto s = store();
    if (!s || !audition_) return;
    audition_->request(variantIdentity(s->workspace, s->workspace.selected == InsertsVariant::b && s->workspace.b
                                                         ? InsertsVariant::b
                                                         : InsertsVariant::a));
}

bool PostInsertsPlayerController::keepVariantWhenReady(InsertsVariant variant) {
    const auto s = store();
    if (!s || !audition_ || !isReady()) return false;
    const std::string id = variantIdentity(s->workspace, variant);
    if (audition_->isReady(id)) return false;
    stopAutomaticComparison(false);
    pendingKeep_ = id;
    s->selectVariant(variant, false);
    resumePreparationIfCurrent(releaseGeneration_);
    return true;
}

void PostInsertsPlayerController::insertsConfigurationDidChange() {
    stopAutomaticComparison(false);
    pendingKeep_.reset();
    if (const auto s = store()) s->endBlindComparison();
    cancelMeasurement();
    loudnessMatchEnabled.set(false);
    if (audition_) audition_->applyGains({});
    spectrum_->resetHistory();
}

void PostInsertsPlayerController::refreshComparisonState() {
    const bool ready = isComparisonReady();
    observedComparisonReadiness.set(ready);
    if (loudnessMatchEnabled() && loudnessMatchStale() && !isMatching() && !remeasurePending() && ready)
        loudnessStaleChanged();
    const auto s = store();
    if (!s || !audition_) return;
    if (const auto failure = audition_->producerFailure(); failure && !comparisonError()) {
        stopAutomaticComparison(false);
        s->endBlindComparison();
        comparisonError.set(*failure);
    }
    if (comparisonError()) {
        setComparisonStatus(*s, *comparisonError());
        return;
    }
    const auto& ws = s->workspace;
    const bool comparing = ws.b && s->advancedEnabled();
    if (automaticComparison() && comparing &&
        (!audition_->isHealthy(ws.aID) || !audition_->isHealthy(ws.bID)))
        stopAutomaticComparison(false);
    if (!comparisonRetirement_) {
        std::set<std::string> inUse;
        if (comparing) {
            inUse = {ws.aID, ws.bID};
        } else {
            inUse = {variantIdentity(ws, ws.selected)};
        }
        // Retires at once when the output has settled; the engine keeps the
        // audible slot and waits for a pending switch by itself. A paused
        // output settles here on the selected chain, so the status below
        // reads what is heard now.
        const auto before = audition_->occupiedSlots();
        audition_->retireSuperseded(inUse);
        if (audition_->occupiedSlots() != before) rebindEditors();
    }
    std::string text;
    if (comparing) {
        const auto audible = audition_->audibleIdentity();
        if (audible && *audible == variantIdentity(ws, ws.selected))
            text = automaticComparison() ? localized("inserts.compare.autoActive") : std::string();
        else
            text = comparisonPreparingText(ws.selected);
    }
    setComparisonStatus(*s, text);
}

// The store's comparison status is a plain field: the player's views hear of a change from here.
void PostInsertsPlayerController::setComparisonStatus(InsertsStore& s, const std::string& text) {
    if (s.comparisonStatus == text) return;
    s.comparisonStatus = text;
    observedPropertyChanged("comparisonStatus");
}

void PostInsertsPlayerController::rebindEditors() {
    const auto s = store();
    if (!auditionSessionID_ || !audition_ || !s) return;
    host().updateAuditionBindings(audition_->liveBindings(std::set<std::string>{s->workspace.aID, s->workspace.bID}),
                                  *auditionSessionID_, *s);
}

void PostInsertsPlayerController::updateSpectrumActivity() {
    if (const auto s = store(); s && s->isBlind) {
        spectrum_->stop(true);
        return;
    }
    if (spectrumVisible && isPlaying() && audition_ && audition_->clock() &&
        audition_->clock()->playing.load(std::memory_order_acquire) && audition_->spectrumCapture()) {
        spectrum_->setRunning(true, audition_->spectrumCapture());
        return;
    }
    spectrum_->setRunning(false, nullptr);
}

void PostInsertsPlayerController::parametersDidChange() {
    revalidateMeasurement();
    const auto s = store();
    if (!s || !audition_) return;
    std::map<std::string, std::uint64_t> revisions;
    for (const auto& [id, revision] : s->parameterRevisions) revisions[id] = std::uint64_t(std::max<std::int64_t>(0, revision));
    audition_->applyParameterRevisions(revisions);
    refreshStatePending();
    reprimeStaleChains();
}

// A chain whose units are being given a preset or a restored state is not
// ready; asked again when a restore into a closed slot ends.
void PostInsertsPlayerController::refreshStatePending() {
    const auto s = store();
    if (!s || !audition_) return;
    const auto pendingFor = [&](const InsertsConfig& chain) {
        return std::any_of(chain.slots.begin(), chain.slots.end(),
                           [&](const AudioEffectSlotConfig& slot) { return host().isStateMutationPending(slot.id); });
    };
    audition_->setStatePending(pendingFor(s->workspace.a), s->workspace.aID);
    if (s->workspace.b) audition_->setStatePending(pendingFor(*s->workspace.b), s->workspace.bID);
}

// Paused, the audio buffered under the old revisions is rendered again, on a
// thread of its own; one re-priming at a time, another after it when asked meanwhile.
void PostInsertsPlayerController::reprimeStaleChains() {
    if (!audition_) return;
    if (reprimeWork_ && !reprimeWork_->isFinished()) {
        reprimeAgain_ = true;
        return;
    }
    reprimeAgain_ = false;
    auto handle = std::make_shared<TaskHandle>();
    reprimeWork_ = handle;
    auto run = [](QPointer<PostInsertsPlayerController> self, TaskHandlePtr handle,
                  std::shared_ptr<PostInsertsPlayerAudition> graph, std::chrono::milliseconds timeout) -> QCoro::Task<> {
        try {
            auto repriming = AsyncBridge::onOwnThread([graph, timeout, stop = handle->stopToken()] {
                graph->reprimeStaleProducers(timeout, stop);
                return 0;
            });
            co_await std::move(repriming);
        } catch (...) {
            // Superseded by a rebuild, or a chain that failed: isHealthy() and needsRebuild() say so.
        }
        handle->finish();
        if (self && self->reprimeWork_ == handle) {
            self->reprimeWork_.reset();
            if (self->reprimeAgain_) {
                self->reprimeStaleChains();
            } else if (self->isPlayPreparing() && self->selectedChainPlayable()) {
                // The start that waited for this chain's new audio.
                self->resumePreparationIfCurrent(self->releaseGeneration_);
            }
        }
    };
    auto running = run(QPointer<PostInsertsPlayerController>(this), handle, audition_, options_.engineTimeout);
    Q_UNUSED(running);
}

bool PostInsertsPlayerController::isLoudnessMatchUpdating() const {
    return loudnessMatchEnabled() && loudnessMatchStale() && (remeasurePending() || isMatching());
}

// MARK: requests

QCoro::Task<> PostInsertsPlayerController::requestAudition() {
    QPointer<PostInsertsPlayerController> self(this);
    revalidateMeasurement();
    const auto revision = captureRevision();
    if (!revision) co_return;
    limiterInChain.set(revision->snapshot && Compare::limiterCeiling(revision->snapshot).has_value() &&
                       ((revision->snapshot->plan.loudness && revision->snapshot->plan.loudness->truePeakLimited) ||
                        !revision->snapshot->additionalURLs.empty()));
    if (auditionTransition_ && !auditionTransition_->isFinished() && !auditionTransition_->isCancelled() &&
        pendingAuditionRevision_ == revision) {
        auto waiting1 = awaitTask(auditionTransition_);
        co_await std::move(waiting1);
        co_return;
    }
    const std::uint64_t serial = ++auditionRequestSerial_;
    auto previous = auditionTransition_;
    auto retirement = auditionRetirement_;
    if (previous) previous->cancel();
    pendingAuditionRevision_ = revision;
    auto handle = std::make_shared<TaskHandle>();
    auditionTransition_ = handle;
    auto running = runRequest(serial, handle, previous, retirement);
    co_await std::move(running);
    if (self && auditionRequestSerial_ == serial) {
        auditionTransition_.reset();
        pendingAuditionRevision_.reset();
    }
}

QCoro::Task<> PostInsertsPlayerController::runRequest(std::uint64_t serial, TaskHandlePtr handle,
                                                       TaskHandlePtr previous, TaskHandlePtr retirement) {
    QPointer<PostInsertsPlayerController> self(this);
    auto waiting2 = awaitTask(previous);
    co_await std::move(waiting2);
    auto waiting3 = awaitTask(retirement);
    co_await std::move(waiting3);
    if (self && !handle->isCancelled() && auditionRequestSerial_ == serial) {
        auto preparing = prepareAudition(handle);
        co_await std::move(preparing);
        if (self && auditionRequestSerial_ == serial) pendingAuditionRevision_.reset();
    }
    handle->finish();
}

std::shared_ptr<InputReadRegistry::Lease> PostInsertsPlayerController::acquireLease(
    const PostInsertsPlayerSnapshot& snapshot) const {
    std::set<std::filesystem::path> urls{snapshot.mainURL};
    urls.insert(snapshot.additionalURLs.begin(), snapshot.additionalURLs.end());
    const auto& projects = app_->preparedAAFProjects();
    for (const auto& url : std::set<std::filesystem::path>(urls))
        if (auto it = projects.find(url); it != projects.end()) urls.insert(it->second.project.directory / "project.json");
    return app_->jobManager().inputReaders()->acquireLease(std::move(urls));
}

QCoro::Task<> PostInsertsPlayerController::prepareAudition(TaskHandlePtr run) {
    QPointer<PostInsertsPlayerController> self(this);
    const auto R = captureRevision();
    if (!R) co_return;
    const auto& S = R->snapshot;
    if (failedAuditionRevision_ && *failedAuditionRevision_ == *R) co_return;
    if (!S) {
        releaseAudition(true, false, true);
        preparedRevision_ = R;
        outputIdentity.set(std::nullopt);
        isInsertsBypassed.set(false);
        title.set("");
        status.set(localized("postInsertsPlayer.select"));
        co_return;
    }

    // The old state.
    const auto P = preparedRevision_;
    const bool sameSources =
        P && P->snapshot && P->snapshot->mainURL == S->mainURL && P->snapshot->additionalURLs == S->additionalURLs;
    const bool sameGraph = P && Compare::sameAuditionGraph(P->snapshot, S);
    const std::uint64_t pauseMark = playbackPauseRevision_;
    std::optional<PostInsertsPlayerLoopRegion> L;
    bool loopOn = false, wasActive = false;
    double startTime = 0;
    if (sameSources) {
        L = requestedLoopRegion_ ? requestedLoopRegion_ : loopRegion();
        loopOn = isLoopEnabled();
        wasActive = isPlaying() || resumeLoop_;
        startTime = position();
    } else {
        spectrum_->resetHistory();
        if (audition_) audition_->pause();
        if (liveClock_) liveClock_->stop();
        isPlaying.set(false);
        isReady.set(false);
    }
    const std::uint64_t G1 = generation_;

    if (host().isExportRenderActive()) {
        releaseAudition(true, true, true);
        status.set(localized("postInsertsPlayer.exportActive"));
        co_return;
    }

    // What the run owns until it commits.
    std::shared_ptr<InputReadRegistry::Lease> lease = acquireLease(*S);
    std::optional<PostInsertsPlayerAuditionInput> inHand;
    std::uint64_t inHandBytes = 0;
    const auto cleanUp = [&lease, &inHand] {
        if (lease) lease->release();
        lease.reset();
        removeInputFolder(inHand);
        inHand.reset();
    };
    const auto fail = [&](std::exception_ptr error) {
        if (self && !run->isCancelled()) {
            pausePlayback(true);
            isReady.set(false);
            resumeLoop_ = false;
            status.set(failureMessage(error, PostInsertsPlayerOperation::loading));
        }
        cleanUp();
    };
    const auto stillSameInput = [&] {
        const auto now = captureRevision();
        return now && Compare::sameAuditionInput(S, now->snapshot);
    };
    // After a suspension: the controller gone, the run cancelled, released meanwhile or the sources moved on.
    const auto stale = [&](std::uint64_t expected) {
        return !self || run->isCancelled() || generation_ != expected || !stillSameInput();
    };

    std::vector<std::filesystem::path> urls{S->mainURL};
    urls.insert(urls.end(), S->additionalURLs.begin(), S->additionalURLs.end());
    std::vector<PostInsertsPlayerSourceIdentity> identities;
    try {
        auto reading = AsyncBridge::inBackground([lease, urls] {
            lease->checkValid();
            return PostInsertsPlayerCache::sourceIdentities(urls);
        });
        identities = co_await std::move(reading);
    } catch (...) {
        if (self) fail(std::current_exception());
        else cleanUp();
        co_return;
    }
    if (stale(G1)) {
        cleanUp();
        co_return;
    }

    const bool em = S->routing.effectsMainOnly;
    const PostInsertsPlayerAuditionKey key{identities, em};
    const auto ceiling = Compare::limiterCeiling(S);
    // The committed input, its key and its lease pass from the run to the controller.
    const auto adoptInput = [&] {
        auditionInput_ = std::move(inHand);
        inHand.reset();
        auditionInputBytes_ = inHandBytes;
        auditionKey_ = key;
        auditionLease_ = std::move(lease);
        lease.reset();
    };

    // Reuse: the input is still right, only the chains may differ.
    if (audition_ && auditionKey_ && *auditionKey_ == key && !audition_->needsRebuild() &&
        ceilingOfAudition_ == ceiling) {
        auto graph = audition_;
        auto comparing = prepareComparison(graph, run);
        co_await std::move(comparing);
        if (self && audition_ == graph) {
            preparedRevision_ = captureRevision();
            duration.set(graph->playableDuration());
            graph->setBypassed(isInsertsBypassed());
            isReady.set(true);
            status.set(localized("postInsertsPlayer.ready"));
        }
        cleanUp();
        co_return;
    }

    // Take the old graph out of service.
    const bool resume = wasActive && playbackPauseRevision_ == pauseMark;
    std::shared_ptr<PostInsertsPlayerAudition> keep;
    if (sameGraph && audition_ && !audition_->needsRebuild()) {
        keep = audition_;
        pausePlayback(false);
        resumeLoop_ = resume;
        cancelLoopPreparation();
        ++generation_;
        isReady.set(false);
        position.set(0);
        if (!sameSources) {
            cancelWaveformWork();
            peaks.set({});
            waveformDuration.set(0);
        }
        removeNotificationObservers();
    } else {
        releaseAudition(true, sameSources, true);
        resumeLoop_ = resume;
        observeNotifications();
        auto waiting4 = awaitTask(auditionRetirement_);
        co_await std::move(waiting4);
        if (!self) {
            cleanUp();
            co_return;
        }
    }
    if (run->isCancelled()) {
        cleanUp();
        co_return;
    }
    const std::uint64_t G2 = generation_;
    loopRegion.set(L);
    requestedLoopRegion_ = L;
    isLoopEnabled.set(loopOn);

    const PostInsertsPlayerOutputIdentity O{S->mainURL, identities};
    if (!outputIdentity() || !(*outputIdentity() == O)) {
        isInsertsBypassed.set(false);
        resetMeters();
        outputIdentity.set(O);
    }
    preparedRevision_ = R;
    title.set((S->additionalURLs.empty() ? std::string() : std::string("Stack Sum · ")) +
              S->mainURL.filename().string());
    status.set(localized("postInsertsPlayer.preparing"));
    observeNotifications();

    // Cache upkeep and the waveform.
    std::set<std::filesystem::path> protectedURLs;
    for (const auto& file : app_->audioFiles()) {
        protectedURLs.insert(file.url().lexically_normal());
        if (auto it = app_->stackSum().stacks.find(file.url()); it != app_->stackSum().stacks.end())
            for (const auto& extra : it->second) protectedURLs.insert(extra.lexically_normal());
    }
    for (const auto& identity : identities) protectedURLs.insert(identity.url);
    cache_->invalidate(protectedURLs, identities);
    loadSourceWaveform(*S, identities);

    // The input: from the cache, or rendered.
    if (auto cached = cache_->takeInput(key)) {
        inHand = std::move(cached);
        try {
            auto sizing = AsyncBridge::inBackground([input = *inHand] { return PostInsertsPlayerCache::directoryBytes(input); });
            inHandBytes = co_await std::move(sizing);
        } catch (...) {
            if (self) fail(std::current_exception());
            else cleanUp();
            co_return;
        }
    } else {
        try {
            auto rendering = AsyncBridge::inBackground([S = *S, identities, urls, stop = run->stopToken()] {
                auto input = PostInsertsPlayerAuditionInput::prepare(
                    S.mainURL, S.additionalURLs, S.routing.effectsMainOnly,
                    [](const std::filesystem::path& main, const std::vector<std::filesystem::path>& additional,
                       bool effectsMainOnly, std::stop_token token) {
                        return StackSumRenderer::auditionInput(main, additional, effectsMainOnly, token);
                    },
                    stop);
                try {
                    throwIfCancelled(stop);
                    if (PostInsertsPlayerCache::sourceIdentities(urls) != identities)
                        throw FileOperationError(FileOperationError::Code::fileReadUnknown);
                    return std::pair{input, PostInsertsPlayerCache::directoryBytes(input)};
                } catch (...) {
                    removeInputFolder(input);
                    throw;
                }
            });
            auto [input, bytes] = co_await std::move(rendering);
            inHand = std::move(input);
            inHandBytes = bytes;
        } catch (...) {
            if (self) fail(std::current_exception());
            else cleanUp();
            co_return;
        }
        if (self) ++cache_->metrics.inputBuilds;
    }
    if (stale(G2) || host().isExportRenderActive()) {
        cleanUp();
        co_return;
    }

    // Input swap: the same graph plays the new input from its start.
    if (keep) {
        if (keep == audition_ && auditionInput_ && auditionInput_->sampleRate == inHand->sampleRate &&
            auditionInput_->channels == inHand->channels) {
            spectrum_->resetHistory();
            std::exception_ptr failure;
            try {
                auto replacing = AsyncBridge::onOwnThread([keep, input = *inHand, allowTail = S->additionalURLs.empty(),
                                                  timeout = options_.engineTimeout, stop = run->stopToken()] {
                    keep->replaceInput(input, allowTail, timeout, stop);
                    return 0;
                });
                co_await std::move(replacing);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!self) {
                cleanUp();
                co_return;
            }
            if (failure || run->isCancelled() || generation_ != G2 || keep != audition_ || !stillSameInput() ||
                host().isExportRenderActive()) {
                // Half replaced or no longer wanted: the graph goes, the next preparation builds anew.
                auto retiring = takeOutOfService(keep);
                co_await std::move(retiring);
                if (failure && self) fail(failure);
                else cleanUp();
                co_return;
            }
            const auto R2 = captureRevision();
            auto oldInput = std::move(auditionInput_);
            const auto oldKey = auditionKey_;
            const auto oldBytes = auditionInputBytes_;
            auto oldLease = std::move(auditionLease_);
            adoptInput();
            if (oldLease) oldLease->release();
            if (oldInput) {
                if (oldKey && Compare::sourcesUnchanged(oldKey->sources, protectedURLs,
                                                        Compare::sourceIdentityTable(identities)))
                    cache_->storeInput(std::move(*oldInput), oldBytes, *oldKey);
                else
                    removeInputFolder(oldInput);
            }
            preparedRevision_ = R2;
            duration.set(keep->playableDuration());
            position.set(0);
            keep->setBypassed(isInsertsBypassed());
            isReady.set(true);
            status.set(localized("postInsertsPlayer.ready"));
            scheduleCacheMaintenance();
            if (loopOn && L) {
                setLoopRegion(true, L->start, L->end);
            } else if (wasActive && resumeLoop_) {
                togglePlayback();
            }
            cleanUp();
            co_return;
        }
        retireAudition(true, false);
        auto waiting5 = awaitTask(auditionRetirement_);
        co_await std::move(waiting5);
        if (stale(G2)) {
            cleanUp();
            co_return;
        }
    }

    // A new graph.
    const auto R3 = captureRevision();
    const InsertsConfig chain =
        host().renderSnapshot(R3 && R3->snapshot ? R3->snapshot->inserts : InsertsConfig::defaultChain(), false);
    PostInsertsPlayerAudition::Options engineOptions;
    engineOptions.ceilingDBTP = Compare::limiterCeiling(R3 ? R3->snapshot : std::nullopt);
    engineOptions.allowTail = S->additionalURLs.empty();
    engineOptions.metering = metering_;
    engineOptions.startTime = startTime;
    if (loopOn) engineOptions.loop = L;
    std::shared_ptr<PostInsertsPlayerAudition> graph;
    try {
        auto output = options_.makeOutput(*inHand);
        auto making = AsyncBridge::inBackground([input = *inHand, chain, output, engineOptions, stop = run->stopToken()] {
            return std::shared_ptr<PostInsertsPlayerAudition>(
                PostInsertsPlayerAudition::make(input, chain, output, engineOptions, stop));
        });
        graph = co_await std::move(making);
    } catch (...) {
        const auto error = std::current_exception();
        if (!self) {
            cleanUp();
            co_return;
        }
        // Failing gives the input up; the output asks for its format only.
        const PostInsertsPlayerAuditionInput format = *inHand;
        fail(error);
        // Without a sound server the player waits for one and then prepares again.
        if (!run->isCancelled() && isOutputFailure(error)) {
            status.set(status() + " " + localized("postInsertsPlayer.outputRetry"));
            watchForOutput(format);
        }
        co_return;
    }
    const auto shutDown = [](std::shared_ptr<PostInsertsPlayerAudition> g) {
        auto stopping = AsyncBridge::inBackground([g] {
            g->shutdown();
            return 0;
        });
        Q_UNUSED(stopping);
    };
    if (!self) {
        shutDown(graph);
        cleanUp();
        co_return;
    }
    if (run->isCancelled() || generation_ != G2 || !(captureRevision() == R3)) {
        shutDown(graph);
        cleanUp();
        co_return;
    }
    // The open editors of the chain's slots show the audition's own units.
    const auto s = store();
    const auto session = s && !host().isExportRenderActive() ? host().beginAuditionSession(graph->liveBindings(), *s)
                                                              : std::nullopt;
    if (!session) {
        shutDown(graph);
        status.set(localized("postInsertsPlayer.exportActive"));
        cleanUp();
        co_return;
    }

    // Commit.
    const std::string identity = variantIdentity(s->workspace, s->workspace.selected);
    const auto stored = s->parameterRevisions.find(identity);
    graph->adoptIdentity(identity, stored == s->parameterRevisions.end() ? 0 : std::uint64_t(std::max<std::int64_t>(0, stored->second)));
    audition_ = graph;
    ceilingOfAudition_ = engineOptions.ceilingDBTP;
    QPointer<PostInsertsPlayerController> weak(this);
    graph->setOnDeviceChange([weak] {
        QMetaObject::invokeMethod(qApp, [weak] {
            if (weak) weak->deviceDidChange();
        }, Qt::QueuedConnection);
    });
    followStore(s);
    adoptInput();
    auditionSessionID_ = session;
    preparedRevision_ = captureRevision();
    duration.set(graph->playableDuration());
    graph->setBypassed(isInsertsBypassed());
    isReady.set(true);
    status.set(localized("postInsertsPlayer.ready"));
    auto comparing = prepareComparison(graph, run);
    co_await std::move(comparing);
    if (!self) co_return;
    if (audition_ == graph) {
        position.set(graph->positionAndDuration().first);
        if (wasActive && resumeLoop_) togglePlayback();
    }
}

QCoro::Task<> PostInsertsPlayerController::takeOutOfService(std::shared_ptr<PostInsertsPlayerAudition> graph) {
    QPointer<PostInsertsPlayerController> self(this);
    if (graph == audition_) {
        retireAudition(true, false);
        auto retiring = awaitTask(auditionRetirement_);
        co_await std::move(retiring);
        co_return;
    }
    // Retired by someone else already; the shutdown is once only.
    auto stopping = AsyncBridge::onOwnThread([graph] {
        graph->shutdown();
        return 0;
    });
    co_await std::move(stopping);
}

QCoro::Task<> PostInsertsPlayerController::resumePreparation() {
    QPointer<PostInsertsPlayerController> self(this);
    auto waiting6 = awaitTask(auditionRetirement_);
    co_await std::move(waiting6);
    if (!self || !app_) co_return;
    auto requesting = requestAudition();
    co_await std::move(requesting);
}

void PostInsertsPlayerController::resumePreparationIfCurrent(std::uint64_t generation) {
    QPointer<PostInsertsPlayerController> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, generation] {
            if (!self || self->releaseGeneration_ != generation) return;
            auto resuming = self->resumePreparation();
            Q_UNUSED(resuming);
        },
        Qt::QueuedConnection);
}

void PostInsertsPlayerController::deviceDidChange() { resumePreparationIfCurrent(releaseGeneration_); }

bool PostInsertsPlayerController::isOutputFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AudioOutputError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Asks for the output again and again, each wait longer up to a bound, until it
// opens; then the audition is prepared anew. A newer watch, closing the player
// or a prepared audition ends it.
void PostInsertsPlayerController::watchForOutput(PostInsertsPlayerAuditionInput input) {
    if (outputWatch_) outputWatch_->cancel();
    auto handle = std::make_shared<TaskHandle>();
    outputWatch_ = handle;
    auto watch = [](QPointer<PostInsertsPlayerController> self, TaskHandlePtr handle, PostInsertsPlayerAuditionInput input,
                    std::uint64_t generation) -> QCoro::Task<> {
        const auto current = [&] {
            return self && !handle->isCancelled() && self->outputWatch_ == handle &&
                   self->releaseGeneration_ == generation && !self->isReady();
        };
        auto wait = outputRetryFirstWait;
        while (true) {
            auto pause = QCoro::sleepFor(wait);
            co_await std::move(pause);
            if (!current()) break;
            auto probing = AsyncBridge::inBackground([make = self->options_.makeOutput, input] {
                try {
                    return make(input) != nullptr;
                } catch (const std::exception&) {
                    return false;
                }
            });
            const bool reachable = co_await std::move(probing);
            if (!current()) break;
            if (reachable) {
                playerLog().info("Tonausgabe wieder erreichbar, Vorhören wird neu vorbereitet");
                self->outputWatch_.reset();
                self->resumePreparationIfCurrent(generation);
                break;
            }
            wait = std::min(wait * 2, outputRetryLongestWait);
        }
        handle->finish();
    };
    auto watching = watch(QPointer<PostInsertsPlayerController>(this), handle, std::move(input), releaseGeneration_);
    Q_UNUSED(watching);
}

void PostInsertsPlayerController::retryComparison() {
    comparisonError.set(std::nullopt);
    failedComparisonRevision_.reset();
    resumePreparationIfCurrent(releaseGeneration_);
}

// MARK: comparison chains

std::string PostInsertsPlayerController::comparisonPreparingText(InsertsVariant variant) const {
    const auto s = store();
    if (!s) return {};
    if (isPlaying()) {
        const auto audible = audition_ ? audition_->audibleIdentity() : std::nullopt;
        const InsertsVariant heard =
            audible && *audible == s->workspace.bID ? InsertsVariant::b : InsertsVariant::a;
        return localizedFormat("inserts.compare.preparing",
                               {FormatArgument(s->displayLabel(variant)), FormatArgument(s->displayLabel(heard))});
    }
    return localizedFormat("inserts.compare.preparingStopped", {FormatArgument(s->displayLabel(variant))});
}

// The units load and the chain buffers on a worker; the slot is taken here,
// waiting without blocking while the output still holds every slot.
QCoro::Task<> PostInsertsPlayerController::installChain(std::shared_ptr<PostInsertsPlayerAudition> graph, InsertsConfig chain,
                                                       std::string identity, std::optional<std::uint64_t> revision,
                                                       TaskHandlePtr run) {
    QPointer<PostInsertsPlayerController> self(this);
    auto job = graph->beginChainInstallation(chain, identity, revision);
    if (!job) co_return;
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        // Scrubbing while the units load moves the installation to the new
        // cursor: the units stay loaded, only their lead is rendered again.
        if (!PostInsertsPlayerAudition::isChainInstallationBuilt(*job)) {
            auto building = AsyncBridge::inBackground([job, timeout = options_.engineTimeout, stop = run->stopToken()] {
                PostInsertsPlayerAudition::buildChainInstallation(*job, timeout, stop);
                return 0;
            });
            co_await std::move(building);
            deadline = std::chrono::steady_clock::now() + options_.engineTimeout;
        }
        if (!self || run->isCancelled() || audition_ != graph) throw CancellationError();
        if (graph->commitChainInstallation(*job)) co_return;
        if (std::chrono::steady_clock::now() >= deadline)
            throw InsertsHostError::renderFailed(localized("postInsertsPlayer.incomplete"));
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(5));
        co_await std::move(pause);
    }
}

QCoro::Task<> PostInsertsPlayerController::prepareComparison(std::shared_ptr<PostInsertsPlayerAudition> graph,
                                                             TaskHandlePtr run) {
    QPointer<PostInsertsPlayerController> self(this);
    auto s = store();
    if (!s) co_return;
    followStore(s);
    parametersDidChange();
    // Every chain buffered at the cursor, after a pending rebuild or re-priming.
    try {
        auto repriming = awaitTask(reprimeWork_);
        co_await std::move(repriming);
        auto buffering = AsyncBridge::onOwnThread([graph, timeout = options_.engineTimeout, stop = run->stopToken()] {
            graph->waitUntilBuffered(timeout, stop);
            return 0;
        });
        co_await std::move(buffering);
    } catch (const CancellationError&) {
        co_return;  // stopped or superseded: whoever did it prepares anew
    } catch (...) {
        if (self && !run->isCancelled())
            comparisonError.set(failureMessage(std::current_exception(), PostInsertsPlayerOperation::comparison));
        co_return;
    }
    if (!self || audition_ != graph) co_return;
    s = store();
    if (!s) co_return;
    const auto current = captureRevision();
    if (failedComparisonRevision_ && current && *failedComparisonRevision_ == *current) co_return;
    comparisonError.set(std::nullopt);
    failedComparisonRevision_.reset();
    if (measuredRevision_ && current && !(*measuredRevision_ == Compare::measurementRevision(*current)))
        loudnessMatchStale.set(true);

    const InsertsWorkspace ws = s->workspace;
    graph->request(variantIdentity(ws, ws.selected));
    std::vector<InsertsVariant> variants{ws.selected};
    if (s->advancedEnabled() && ws.b) variants.push_back(otherVariant(ws.selected));
    std::set<std::string> ids;
    for (auto v : variants) ids.insert(variantIdentity(ws, v));
    graph->retireSuperseded(ids);

    for (auto variant : variants) {
        if (!self || audition_ != graph) co_return;
        s = store();
        if (!s || !(s->workspace == ws)) co_return;
        const std::string id = variantIdentity(ws, variant);
        const InsertsConfig* chainConfig = variant == InsertsVariant::b ? &*ws.b : &ws.a;
        const InsertsConfig chain = host().renderSnapshot(*chainConfig, false);
        if (graph->hasCurrentSlot(chain, id)) continue;
        setComparisonStatus(*s, comparisonPreparingText(variant));
        try {
            const auto stored = ws.aID == id || ws.bID == id ? s->parameterRevisions.find(id) : s->parameterRevisions.end();
            std::optional<std::uint64_t> revision;
            if (stored != s->parameterRevisions.end()) revision = std::uint64_t(std::max<std::int64_t>(0, stored->second));
            auto installing = installChain(graph, chain, id, revision, run);
            co_await std::move(installing);
            if (self && audition_ == graph) rebindEditors();
        } catch (const CancellationError&) {
            if (self && !run->isCancelled()) resumePreparationIfCurrent(releaseGeneration_);
            co_return;
        } catch (...) {
            if (!self || run->isCancelled()) co_return;
            const auto text = failureMessage(std::current_exception(), PostInsertsPlayerOperation::comparison);
            stopAutomaticComparison(false);
            s->endBlindComparison();
            comparisonError.set(text);
            failedComparisonRevision_ = captureRevision();
            setComparisonStatus(*s, text);
            co_return;
        }
    }
    if (!self || audition_ != graph) co_return;
    if (const auto now = store()) {
        graph->request(variantIdentity(now->workspace, now->workspace.selected));
        if (pendingKeep_ && *pendingKeep_ == variantIdentity(now->workspace, now->workspace.selected) &&
            graph->isReady(*pendingKeep_)) {
            pendingKeep_.reset();
            now->keepVariant(now->workspace.selected);
        }
    }
    // Revisions noted while the chains were loading reach their new producers.
    parametersDidChange();
    applyMatchGains();
    setMonitorMode(monitorMode());
    refreshComparisonState();
    // A pending start waits for the selected chain; a chain still rendering
    // anew completes it when its re-priming ends.
    if (isPlayPreparing() && selectedChainPlayable()) {
        isPlayPreparing.set(false);
        togglePlayback();
    }
}

// The store's selected chain can start at once: ready, or being rebuilt by a
// seek, whose rebuild starts playback by itself once it has buffered.
bool PostInsertsPlayerController::selectedChainPlayable() const {
    const auto s = store();
    if (!s || !audition_) return false;
    const auto& ws = s->workspace;
    const std::string& id = variantIdentity(ws, ws.selected == InsertsVariant::b && ws.b ? InsertsVariant::b : InsertsVariant::a);
    return audition_->isReady(id) || audition_->isReplacing();
}

void PostInsertsPlayerController::followStore(const std::shared_ptr<InsertsStore>& s) {
    if (followedStore_.lock() == s && storeObservation_) return;
    QPointer<PostInsertsPlayerController> weak(this);
    s->isComparisonReady = [weak] { return weak && weak->isComparisonReady(); };
    // The store's hook returns to the chosen chain.
    s->stopAutomaticComparison = [weak] {
        if (weak) weak->stopAutomaticComparison(true);
    };
    s->keepVariantWhenReady = [weak](InsertsVariant variant) { return weak && weak->keepVariantWhenReady(variant); };
    seenEpoch_ = s->configurationEpoch;
    seenBlind_ = s->isBlind;
    seenParameterRevision_ = s->postInsertsPlayerParameterRevision;
    seenSelected_ = s->workspace.selected;
    followedStore_ = s;
    storeObservation_ = s->observe([weak] {
        if (weak) weak->storeDidChange();
    });
}

void PostInsertsPlayerController::storeDidChange() {
    const auto s = followedStore_.lock();
    if (!s) return;
    // Each mark moves before its handler runs: the handlers change the store in turn.
    if (s->configurationEpoch != seenEpoch_) {
        seenEpoch_ = s->configurationEpoch;
        insertsConfigurationDidChange();
    }
    if (s->isBlind != seenBlind_) {
        seenBlind_ = s->isBlind;
        if (seenBlind_) clearInsertsBypass();
        refreshComparisonState();
        updateSpectrumActivity();
    }
    if (s->postInsertsPlayerParameterRevision != seenParameterRevision_) {
        seenParameterRevision_ = s->postInsertsPlayerParameterRevision;
        parametersDidChange();
    }
    if (s->workspace.selected != seenSelected_) {
        seenSelected_ = s->workspace.selected;
        selectedVariantDidChange();
    }
}

// MARK: transport

void PostInsertsPlayerController::togglePlayback() {
    if (!app_ || !preparedRevision_) return;
    if (!mainURLsEqual(preparedRevision_, captureRevision())) return;
    if (!isReady() || isLoopPreparing() || !audition_) return;
    if (isPlaying()) {
        pausePlayback(true);
        return;
    }
    if (isPlayPreparing()) {
        isPlayPreparing.set(false);
        pausePlayback(true);
        return;
    }
    if (const auto s = store()) {
        const auto& ws = s->workspace;
        const std::string id = variantIdentity(ws, ws.selected == InsertsVariant::b && ws.b ? InsertsVariant::b
                                                                                               : InsertsVariant::a);
        if (!audition_->hasCurrentSlot(host().renderSnapshot(s->config(), false), id) || !selectedChainPlayable()) {
            isPlayPreparing.set(true);
            status.set(localized("postInsertsPlayer.preparing"));
            resumePreparationIfCurrent(releaseGeneration_);
            return;
        }
    }
    if (auto* preview = SharedPreviewPanel::existing()) preview->orderOut();
    if (position() >= duration()) audition_->beginSeek(loopRegion() ? loopRegion()->start : 0.0);
    audition_->setBypassed(isInsertsBypassed());
    try {
        audition_->start();
    } catch (...) {
        status.set(failureMessage(std::current_exception(), PostInsertsPlayerOperation::playback));
        return;
    }
    isPlaying.set(true);
    resumeLoop_ = false;
    startLiveClock();
}

void PostInsertsPlayerController::pausePlayback(bool invalidate) {
    if (invalidate) {
        ++playbackPauseRevision_;
        isPlayPreparing.set(false);
        stopAutomaticComparison(false);
    }
    if (audition_) audition_->pause();
    if (liveClock_) liveClock_->stop();
    resumeLoop_ = false;
    isPlaying.set(false);
}

void PostInsertsPlayerController::startLiveClock() {
    if (!liveClock_) {
        liveClock_ = new QTimer(this);
        liveClock_->setTimerType(Qt::PreciseTimer);
        connect(liveClock_, &QTimer::timeout, this, &PostInsertsPlayerController::tick);
    }
    liveClock_->start(int(options_.clockPeriod.count()));
}

void PostInsertsPlayerController::tick() {
    if (!audition_ || !isPlaying()) {
        if (liveClock_) liveClock_->stop();
        return;
    }
    try {
        audition_->refreshTiming(false);
    } catch (...) {
        insertsConfigurationDidChange();
        pausePlayback(true);
        isReady.set(false);
        status.set(failureMessage(std::current_exception(), PostInsertsPlayerOperation::playback));
        return;
    }
    duration.set(audition_->playableDuration());
    position.set(audition_->positionAndDuration().first);
    updateSpectrumActivity();
    spectrum_->poll();
    refreshComparisonState();
    advanceAutomaticComparison();
    if (!audition_) return;
    if (audition_->needsRebuild()) {
        insertsConfigurationDidChange();
        pausePlayback(true);
        isReady.set(false);
        status.set(localized("postInsertsPlayer.incomplete"));
        return;
    }
    const double rate = auditionInput_ ? std::max(auditionInput_->sampleRate, 1.0) : 1.0;
    if (isLoopEnabled() || position() < duration() - 1.0 / rate) return;
    pausePlayback(true);
    spectrum_->stop(true);
    position.set(duration());
}

// MARK: releasing

void PostInsertsPlayerController::resetMeters() { metering_->reset(); }

void PostInsertsPlayerController::releaseAudition(bool keepInput, bool keepWaveform, bool keepTransition) {
    if (!keepTransition) {
        ++auditionRequestSerial_;
        if (auditionTransition_) auditionTransition_->cancel();
        pendingAuditionRevision_.reset();
    }
    retireAudition(keepInput, !keepTransition);
    if (liveClock_) liveClock_->stop();
    exportObserver_.reset();
    auditionFailureObserver_.reset();
    resetMeters();
    cancelLoopPreparation();
    ++generation_;
    pausePlayback(!keepTransition);
    if (observingOriginal_) {
        disconnect(originalObserver_);
        observingOriginal_ = false;
    }
    scheduleCacheMaintenance();
    double kept = 0;
    if (keepWaveform) {
        kept = waveformDuration();
    } else {
        cancelWaveformWork();
        peaks.set({});
        waveformDuration.set(0);
    }
    duration.set(kept);
    position.set(0);
    isReady.set(false);
}

void PostInsertsPlayerController::retireAudition(bool keepInput, bool awaitTransition) {
    spectrum_->stop(true);
    if (!audition_) return;
    auto graph = std::move(audition_);
    audition_.reset();
    ceilingOfAudition_.reset();
    graph->stop();
    if (reprimeWork_) reprimeWork_->cancel();
    reprimeWork_.reset();
    reprimeAgain_ = false;
    auto input = std::move(auditionInput_);
    auditionInput_.reset();
    auto key = std::move(auditionKey_);
    auditionKey_.reset();
    auto lease = std::move(auditionLease_);
    auditionLease_.reset();
    auto session = std::move(auditionSessionID_);
    auditionSessionID_.reset();
    // Its editors stop showing the audition's units now, not after the shutdown.
    if (session) host().finishLiveRenderSession(*session);
    auto handle = std::make_shared<TaskHandle>();
    auto previous = auditionRetirement_;
    auditionRetirement_ = handle;
    ++retirementsRunning_;
    auto retiring = runRetirement(handle, previous, awaitTransition ? auditionTransition_ : nullptr, std::move(session), std::move(graph),
                                  std::move(lease), std::move(input), auditionInputBytes_, std::move(key), keepInput,
                                  cacheEpoch_);
    Q_UNUSED(retiring);
}

QCoro::Task<> PostInsertsPlayerController::runRetirement(
    TaskHandlePtr handle, TaskHandlePtr previous, TaskHandlePtr transition, std::optional<std::string> session,
    std::shared_ptr<PostInsertsPlayerAudition> graph, std::shared_ptr<InputReadRegistry::Lease> lease,
    std::optional<PostInsertsPlayerAuditionInput> input, std::uint64_t bytes,
    std::optional<PostInsertsPlayerAuditionKey> key, bool keepInput, std::uint64_t epoch) {
    QPointer<PostInsertsPlayerController> self(this);
    auto waiting7 = awaitTask(previous);
    co_await std::move(waiting7);
    auto waiting8 = awaitTask(transition);
    co_await std::move(waiting8);
    if (session) host().retireAuditionSession(*session);
    try {
        auto stopping = AsyncBridge::inBackground([graph] {
            graph->shutdown();
            return 0;
        });
        co_await std::move(stopping);
    } catch (...) {
        // a graph that fails to shut down has still stopped playing
    }
    graph.reset();
    if (lease) lease->release();
    if (input) {
        if (keepInput && self && cacheEpoch_ == epoch && key) {
            cache_->storeInput(std::move(*input), bytes, *key);
            scheduleCacheMaintenance();
        } else {
            removeInputFolder(input);
        }
    }
    if (self) --retirementsRunning_;
    handle->finish();
}

void PostInsertsPlayerController::closePlayer() {
    ++releaseGeneration_;
    if (outputWatch_) outputWatch_->cancel();
    outputWatch_.reset();
    insertsConfigurationDidChange();
    if (const auto s = store()) s->endBlindComparison();
    if (const auto followed = followedStore_.lock()) {
        followed->isComparisonReady = nullptr;
        followed->stopAutomaticComparison = nullptr;
        followed->keepVariantWhenReady = nullptr;
    }
    storeObservation_.reset();
    followedStore_.reset();
    ++cacheEpoch_;
    releaseAudition(false, false, false);
    outputIdentity.set(std::nullopt);
    isInsertsBypassed.set(false);
    if (cacheMaintenance_) cacheMaintenance_->stop();
    cache_->removeAll();
    loopRegion.set(std::nullopt);
    requestedLoopRegion_.reset();
    isLoopEnabled.set(false);
    resumeLoop_ = false;
}

// MARK: notifications and failures

void PostInsertsPlayerController::observeNotifications() {
    QPointer<PostInsertsPlayerController> self(this);
    if (!exportObserver_) {
        exportObserver_ = host().observe([self](const std::string& notification) {
            if (notification != InsertsPluginWindowHost::willRenderNotification) return;
            // The host tells its observers on whichever thread began the session.
            QMetaObject::invokeMethod(qApp, [self] {
                if (self) self->exportWillRenderInserts();
            }, Qt::QueuedConnection);
        });
    }
    if (!auditionFailureObserver_) {
        auditionFailureObserver_ = host().observeConfigurationFailures([self](const std::optional<std::string>& message) {
            QMetaObject::invokeMethod(qApp, [self, message] {
                if (self) self->auditionConfigurationDidFail(message);
            }, Qt::QueuedConnection);
        });
    }
    if (!sessionObserver_) {
        // Restores into closed slots end on their own threads.
        sessionObserver_ = host().observeSessions([self] {
            QMetaObject::invokeMethod(qApp, [self] {
                if (self) self->refreshStatePending();
            }, Qt::QueuedConnection);
        });
    }
    if (!observingOriginal_) {
        const std::uint64_t captured = generation_;
        originalObserver_ = connect(&PreviewEvents::instance(), &PreviewEvents::originalPreviewWillPlay, this,
                                    [this, captured] {
                                        if (generation_ == captured) pausePlayback(true);
                                    });
        observingOriginal_ = true;
    }
}

void PostInsertsPlayerController::removeNotificationObservers() {
    exportObserver_.reset();
    if (observingOriginal_) {
        disconnect(originalObserver_);
        observingOriginal_ = false;
    }
}

void PostInsertsPlayerController::auditionConfigurationDidFail(const std::optional<std::string>& message) {
    failedAuditionRevision_ = captureRevision();
    releaseAudition(false, true, false);
    preparedRevision_.reset();
    resumeLoop_ = false;
    status.set(message ? *message : localized("postInsertsPlayer.incomplete"));
}

void PostInsertsPlayerController::exportWillRenderInserts() {
    releaseAudition(true, true, false);
    preparedRevision_.reset();
    resumeLoop_ = false;
    status.set(localized("postInsertsPlayer.exportActive"));
}

std::string PostInsertsPlayerController::failureMessage(const std::exception_ptr& error,
                                                        PostInsertsPlayerOperation operation) {
    static constexpr const char* words[] = {"loading", "playback", "comparison"};
    static constexpr const char* fallbacks[] = {"postInsertsPlayer.unplayable", "postInsertsPlayer.playbackFailed",
                                                "postInsertsPlayer.comparisonFailed"};
    const int index = int(operation);
    std::string description;
    const std::string domainAndCode = errorDomainAndCode(error, description);
    playerLog().error(std::string(words[index]) + " failed: " + domainAndCode + " – " + description);
    try {
        std::rethrow_exception(error);
    } catch (const FileOperationError&) {
        // the system's file errors speak in the operation's words
    } catch (const CancellationError&) {
    } catch (const AudioOutputError& output) {
        // The cause is the user's to act on: no sound server, or none that answers.
        return localizedFormat("postInsertsPlayer.outputUnavailable", {std::string(output.what())});
    } catch (const LocalizedError& own) {
        if (auto text = own.localizedDescription(); !text.empty()) return text;
    } catch (...) {
    }
    return localized(fallbacks[index]);
}

// MARK: waveform and cache upkeep

void PostInsertsPlayerController::loadSourceWaveform(const PostInsertsPlayerSnapshot& snapshot,
                                                     const std::vector<PostInsertsPlayerSourceIdentity>& identities) {
    if (auto cached = cache_->waveform(identities)) {
        if (!sourceKey_ || *sourceKey_ != identities) cancelWaveformWork();
        sourceKey_ = identities;
        applyWaveform(cached->peaks, cached->duration);
        return;
    }
    if (sourceKey_ && *sourceKey_ == identities && waveformWork_ && !waveformWork_->isFinished()) return;
    cancelWaveformWork();
    peaks.set({});
    waveformDuration.set(0);
    sourceKey_ = identities;
    const std::uint64_t gen = waveformGeneration_;
    auto lease = acquireLease(snapshot);
    auto handle = std::make_shared<TaskHandle>();
    waveformWork_ = handle;
    auto build = [](QPointer<PostInsertsPlayerController> self, TaskHandlePtr handle, std::uint64_t gen,
                    PostInsertsPlayerSnapshot snapshot, std::vector<PostInsertsPlayerSourceIdentity> identities,
                    std::shared_ptr<InputReadRegistry::Lease> lease) -> QCoro::Task<> {
        try {
            auto building = AsyncBridge::inBackground([snapshot, identities, lease, stop = handle->stopToken()] {
                struct Releasing {
                    std::shared_ptr<InputReadRegistry::Lease> lease;
                    ~Releasing() { lease->release(); }
                } releasing{lease};
                lease->checkValid();
                auto waveform = snapshot.additionalURLs.empty()
                                    ? PostInsertsPlayerSourceWaveform::compute(snapshot.mainURL, stop)
                                    : StackSumRenderer::sourceWaveform(snapshot.mainURL, snapshot.additionalURLs, stop);
                std::vector<std::filesystem::path> urls{snapshot.mainURL};
                urls.insert(urls.end(), snapshot.additionalURLs.begin(), snapshot.additionalURLs.end());
                if (PostInsertsPlayerCache::sourceIdentities(urls, stop) != identities)
                    throw FileOperationError(FileOperationError::Code::fileReadUnknown);
                return waveform;
            });
            auto waveform = co_await std::move(building);
            if (self && self->waveformGeneration_ == gen && self->sourceKey_ == identities) {
                self->waveformWork_.reset();
                ++self->cache_->metrics.waveformBuilds;
                self->cache_->storeWaveform(waveform, identities);
                self->applyWaveform(waveform.peaks, waveform.duration);
            }
        } catch (...) {
            if (self && self->waveformGeneration_ == gen) {
                self->waveformWork_.reset();
                self->status.set(failureMessage(std::current_exception(), PostInsertsPlayerOperation::loading));
            }
        }
        handle->finish();
    };
    auto running = build(QPointer<PostInsertsPlayerController>(this), handle, gen, snapshot, identities, lease);
    Q_UNUSED(running);
}

void PostInsertsPlayerController::cancelWaveformWork() {
    supersede(waveformWork_, waveformGeneration_);
    sourceKey_.reset();
}

void PostInsertsPlayerController::applyWaveform(const std::vector<float>& values, double seconds) {
    peaks.set(values);
    waveformDuration.set(seconds);
    if (!isReady()) duration.set(seconds);
}

void PostInsertsPlayerController::scheduleCacheMaintenance() {
    if (cacheMaintenance_) cacheMaintenance_->stop();
    const auto left = cache_->idleSecondsLeft();
    if (left.empty()) return;
    const double soonest = *std::min_element(left.begin(), left.end());
    if (!cacheMaintenance_) {
        cacheMaintenance_ = new QTimer(this);
        cacheMaintenance_->setSingleShot(true);
        connect(cacheMaintenance_, &QTimer::timeout, this, [this] {
            cache_->evictIdleInputs();
            scheduleCacheMaintenance();
        });
    }
    cacheMaintenance_->start(int(std::ceil(std::max(soonest, 0.01) * 1000)));
}

// MARK: loop

void PostInsertsPlayerController::cancelLoopPreparation() {
    supersede(loopPreparation_, loopGeneration_);
    isLoopPreparing.set(false);
}

void PostInsertsPlayerController::setLoopRegion(bool prepare, double start, double end) {
    spectrum_->resetHistory();
    loudnessMatchStale.set(matchResult().has_value());
    cancelMeasurement();
    const double D = auditionInput_ ? auditionInput_->duration : duration();
    if (!isReady() || !(D >= 0.02) || !std::isfinite(start) || !std::isfinite(end)) return;
    const double s = std::min(D - 0.02, std::max(0.0, std::min(start, end)));
    const double e = std::min(D, std::max(s + 0.02, std::max(start, end)));
    const bool wasActive = isPlaying() || resumeLoop_;
    pausePlayback(true);
    cancelLoopPreparation();
    resumeLoop_ = wasActive;
    isLoopEnabled.set(true);
    loopRegion.set(PostInsertsPlayerLoopRegion{s, e});
    requestedLoopRegion_ = loopRegion();
    if (prepare && auditionInput_) prepareLoop(*auditionInput_, s, e);
}

void PostInsertsPlayerController::prepareLoop(const PostInsertsPlayerAuditionInput& input, double start, double end) {
    isLoopPreparing.set(true);
    const std::uint64_t g = loopGeneration_;
    auto handle = std::make_shared<TaskHandle>();
    loopPreparation_ = handle;
    auto run = [](QPointer<PostInsertsPlayerController> self, TaskHandlePtr handle, std::uint64_t g,
                  std::filesystem::path url, double start, double end) -> QCoro::Task<> {
        std::exception_ptr failure;
        PostInsertsPlayerLoopRegion refined;
        try {
            auto refining = AsyncBridge::inBackground([url, start, end, stop = handle->stopToken()] {
                throwIfCancelled(stop);
                InsertsInputFile file(url, stop);
                auto region = PostInsertsPlayerLoopRegion::snap(start, end, file);
                throwIfCancelled(stop);
                return region;
            });
            refined = co_await std::move(refining);
        } catch (...) {
            failure = std::current_exception();
        }
        const auto current = [&] { return self && !handle->isCancelled() && self->loopGeneration_ == g; };
        if (!failure && current() && self->isLoopEnabled() && self->audition_) {
            self->loopRegion.set(refined);
            auto graph = self->audition_;
            if (!graph->isStopped()) {
                graph->setLoop(refined);
                graph->beginSeek(refined.start);
            }
            self->position.set(refined.start);
            // The chains buffer at the loop's start off the main thread; cancelling the preparation ends the wait.
            try {
                auto buffering = AsyncBridge::onOwnThread([graph, timeout = self->options_.engineTimeout, stop = handle->stopToken()] {
                    graph->waitUntilBuffered(timeout, stop);
                    return 0;
                });
                co_await std::move(buffering);
                if (graph->needsRebuild()) throw CancellationError();
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure && current()) {
                self->loopPreparation_.reset();
                self->isLoopPreparing.set(false);
                if (self->resumeLoop_) self->togglePlayback();
            }
        }
        if (failure && current()) {
            self->loopPreparation_.reset();
            self->isLoopPreparing.set(false);
            self->resumeLoop_ = false;
            self->status.set(failureMessage(failure, PostInsertsPlayerOperation::playback));
        }
        handle->finish();
    };
    auto running = run(QPointer<PostInsertsPlayerController>(this), handle, g, input.mainURL, start, end);
    Q_UNUSED(running);
}

void PostInsertsPlayerController::toggleLoop() {
    spectrum_->resetHistory();
    loudnessMatchStale.set(matchResult().has_value());
    cancelMeasurement();
    if (!isReady()) return;
    if (isLoopEnabled()) {
        const bool wasActive = isPlaying() || isPlayPreparing() || resumeLoop_;
        pausePlayback(true);
        isLoopEnabled.set(false);
        cancelLoopPreparation();
        if (audition_) {
            audition_->setLoop(std::nullopt);
            audition_->beginSeek(audition_->currentTime());
        }
        seekToFraction(duration() > 0 ? position() / duration() : 0);
        if (wasActive) togglePlayback();
        return;
    }
    const auto passage = requestedLoopRegion_   ? *requestedLoopRegion_
                         : loopRegion()         ? *loopRegion()
                                                : PostInsertsPlayerLoopRegion{0, duration()};
    setLoopRegion(true, passage.start, passage.end);
}

void PostInsertsPlayerController::removeLoopRegion() {
    spectrum_->resetHistory();
    loudnessMatchStale.set(matchResult().has_value());
    cancelMeasurement();
    const bool wasActive = isPlaying() || isPlayPreparing() || resumeLoop_;
    pausePlayback(true);
    cancelLoopPreparation();
    if (audition_) {
            audition_->setLoop(std::nullopt);
            audition_->beginSeek(audition_->currentTime());
    }
    loopRegion.set(std::nullopt);
    requestedLoopRegion_.reset();
    isLoopEnabled.set(false);
    if (isReady()) status.set(localized("postInsertsPlayer.ready"));
    if (duration() > 0) seekToFraction(position() / duration());
    if (wasActive) togglePlayback();
}

void PostInsertsPlayerController::seekToFraction(double fraction) {
    if (!isReady() || !std::isfinite(fraction) || !audition_) return;
    spectrum_->resetHistory();
    audition_->beginSeek(std::clamp(fraction, 0.0, 1.0) * duration());
    position.set(audition_->positionAndDuration().first);
}

// MARK: A/B

void PostInsertsPlayerController::toggleVariant() {
    const auto s = store();
    if (!s || !s->advancedEnabled() || !s->workspace.b) return;
    s->selectVariant(otherVariant(s->workspace.selected), true);
}

namespace {
std::chrono::steady_clock::duration clampedInterval(double seconds) {
    const double used = std::isnan(seconds) ? 60.0 : std::clamp(seconds, 1.0, 60.0);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(used));
}
}  // namespace

void PostInsertsPlayerController::setAutomaticComparison(bool on) {
    if (!on) {
        stopAutomaticComparison(false);
        return;
    }
    if (!isComparisonReady() || !isPlaying() || !audition_) return;
    automaticComparison.set(true);
    lastAutoLoop_ = audition_->completedLoopPasses();
    autoDeadline_ = std::chrono::steady_clock::now() + clampedInterval(automaticInterval());
}

void PostInsertsPlayerController::advanceAutomaticComparison() {
    const auto s = store();
    if (!automaticComparison() || !audition_ || !isPlaying() || !s || !s->advancedEnabled() || !isComparisonReady())
        return;
    const auto now = std::chrono::steady_clock::now();
    const bool due = isLoopEnabled() ? lastAutoLoop_ < audition_->completedLoopPasses() : now >= autoDeadline_;
    if (!due) return;
    lastAutoLoop_ = audition_->completedLoopPasses();
    autoDeadline_ = now + clampedInterval(automaticInterval());
    s->selectVariant(otherVariant(s->workspace.selected), false);
    if (audition_) audition_->request(variantIdentity(s->workspace, s->workspace.selected));
}

void PostInsertsPlayerController::setMonitorMode(int mode) {
    const bool stereo = auditionInput_ && auditionInput_->channels == 2;
    monitorMode.set(stereo ? std::clamp(mode, 0, 3) : 0);
    if (audition_) audition_->setMonitorMode(stereo ? monitorMode() : 0);
    spectrum_->resetHistory();
}

// MARK: loudness match

std::optional<std::pair<double, double>> PostInsertsPlayerController::measurementPassage() const {
    if (isLoopEnabled() && loopRegion()) return std::pair{loopRegion()->start, loopRegion()->end};
    const double D = auditionInput_ ? auditionInput_->duration : duration();
    if (!(D > 180)) return std::nullopt;
    const double start = std::min(D - 60, std::max(position() - 30, 0.0));
    return std::pair{start, start + 60};
}

void PostInsertsPlayerController::applyMatchGains() {
    if (!audition_) return;
    if (loudnessMatchEnabled() && matchResult()) {
        audition_->applyGains(matchResult()->gains);
    } else {
        audition_->applyGains({});
    }
}

void PostInsertsPlayerController::measureLoudnessMatch(bool enablesMatching) {
    const auto s = store();
    if (!isComparisonReady() || !s || !s->advancedEnabled() || !s->workspace.b || !auditionInput_) return;
    // Open editors' states go into the workspace the measurement renders.
    s->captureEditorStates();
    const InsertsWorkspace workspace = s->workspace;
    const auto current = captureRevision();
    if (!current) return;
    const auto revision = Compare::measurementRevision(*current);
    const auto passage = measurementPassage();
    const std::uint64_t gen = ++matchGeneration_;
    if (matchTask_) matchTask_->cancel();
    if (measurementVerification_) measurementVerification_->cancel();
    measurementVerification_.reset();
    isMatching.set(true);
    activeMeasurementRevision_ = revision;
    matchStatus.set(localized("inserts.compare.measuring"));
    const double rate = audition_ ? audition_->outputRate() : auditionInput_->sampleRate;
    const auto ceiling = Compare::limiterCeiling(current->snapshot);
    auto clock = audition_ ? audition_->clock() : nullptr;
    std::optional<PostInsertsPlayerLoopRegion> region;
    if (passage) region = PostInsertsPlayerLoopRegion{passage->first, passage->second};
    auto handle = std::make_shared<TaskHandle>();
    auto previousTail = measurementTail_;
    measurementTail_ = handle;
    matchTask_ = handle;
    auto run = [](QPointer<PostInsertsPlayerController> self, TaskHandlePtr handle, TaskHandlePtr previousTail,
                  std::uint64_t gen, InsertsWorkspace workspace, PostInsertsPlayerAuditionInput input,
                  std::optional<PostInsertsPlayerLoopRegion> region, double rate, std::optional<double> ceiling,
                  std::shared_ptr<InsertComparisonClock> clock, bool enablesMatching) -> QCoro::Task<> {
        auto waiting9 = awaitTask(previousTail);
        co_await std::move(waiting9);  // one measurement renders at a time
        std::optional<InsertComparisonMeasurement> result;
        std::exception_ptr failure;
        try {
            auto measuring = AsyncBridge::inBackground([=, stop = handle->stopToken()] {
                throwIfCancelled(stop);
                return InsertComparisonMeasurement::measure(workspace, input, region, rate, ceiling, clock, stop);
            });
            result = co_await std::move(measuring);
        } catch (...) {
            failure = std::current_exception();
        }
        if (result && self && !handle->isCancelled() && self->matchGeneration_ == gen) {
            self->revalidateMeasurement();
            // A check of plug-in edits against their live states decides first.
            while (self && self->measurementVerification_ && self->matchGeneration_ == gen) {
                auto verifying = awaitTask(self->measurementVerification_);
                co_await std::move(verifying);
            }
        }
        const bool current = self && !handle->isCancelled() && self->matchGeneration_ == gen;
        if (current) {
            if (result) {
                const auto now = self->captureRevision();
                const auto s = self->store();
                if (self->matchGeneration_ == gen && self->activeMeasurementRevision_ && now &&
                    *self->activeMeasurementRevision_ == Compare::measurementRevision(*now) && s &&
                    s->advancedEnabled() && s->workspace.b) {
                    self->matchResult.set(result);
                    self->measuredRevision_ = self->activeMeasurementRevision_;
                    self->loudnessMatchStale.set(false);
                    self->isMatching.set(false);
                    self->matchStatus.set(localized("inserts.compare.measured"));
                    if (enablesMatching) self->loudnessMatchEnabled.set(true);
                    if (self->loudnessMatchEnabled()) {
                        self->applyMatchGains();
                        self->spectrum_->resetHistory();
                    }
                }
            } else {
                bool cancelled = false;
                try {
                    std::rethrow_exception(failure);
                } catch (const CancellationError&) {
                    cancelled = true;
                } catch (...) {
                }
                self->isMatching.set(false);
                if (cancelled) {
                    if (self->loudnessMatchStale()) {
                        self->matchStatus.set(localized("inserts.compare.stale"));
                        self->loudnessMatchStale.set(true);
                    } else {
                        self->matchStatus.set(self->matchResult() ? localized("inserts.compare.measured") : "");
                    }
                } else {
                    self->matchStatus.set(failureMessage(failure, PostInsertsPlayerOperation::comparison));
                }
            }
            if (self->matchGeneration_ == gen) {
                if (self->isMatching()) {
                    self->matchStatus.set(localized("inserts.compare.stale"));
                    self->isMatching.set(false);
                }
                self->matchTask_.reset();
                self->activeMeasurementRevision_.reset();
            }
        }
        handle->finish();
    };
    auto running = run(QPointer<PostInsertsPlayerController>(this), handle, previousTail, gen, workspace,
                       *auditionInput_, region, rate, ceiling, clock, enablesMatching);
    Q_UNUSED(running);
}

void PostInsertsPlayerController::cancelMeasurement() {
    supersede(matchTask_, matchGeneration_);
    if (measurementVerification_) measurementVerification_->cancel();
    measurementVerification_.reset();
    activeMeasurementRevision_.reset();
    isMatching.set(false);
    matchStatus.set("");
}

void PostInsertsPlayerController::revalidateMeasurement() {
    if (!isMatching() || !store() || !activeMeasurementRevision_) return;
    const auto current = captureRevision();
    if (!current) return;
    const auto candidate = Compare::measurementRevision(*current);
    if (candidate == *activeMeasurementRevision_) return;
    // A parameter count that moved, or a state stored in another encoding,
    // may still be what was measured: the plug-ins' live states decide.
    if (Compare::isMeasurementEquivalent(*activeMeasurementRevision_, candidate)) {
        if (!measurementVerification_) verifyMeasurement(*activeMeasurementRevision_, candidate);
        return;
    }
    markMeasurementStale();
}

void PostInsertsPlayerController::markMeasurementStale() {
    cancelMeasurement();
    loudnessMatchStale.set(matchResult().has_value());
    matchStatus.set(localized("inserts.compare.stale"));
}

void PostInsertsPlayerController::verifyMeasurement(PostInsertsPlayerRevision measured,
                                                    PostInsertsPlayerRevision candidate) {
    auto handle = std::make_shared<TaskHandle>();
    measurementVerification_ = handle;
    QPointer<PostInsertsPlayerController> self(this);
    const std::uint64_t gen = matchGeneration_;
    const auto verify = [self, handle, gen, measured, candidate] {
        const auto s = self ? self->store() : nullptr;
        if (!self || !s || self->matchGeneration_ != gen) return;
        const InsertsWorkspace live = s->workspaceWithLiveStates();
        self->measurementVerification_.reset();
        if (handle->isCancelled() || !self->isMatching()) return;
        const auto now = self->captureRevision();
        if (!now || !candidate.snapshot ||
            !Compare::isMeasurementEquivalent(measured, Compare::measurementRevision(*now))) {
            self->markMeasurementStale();
            return;
        }
        auto heard = candidate;
        heard.snapshot->workspace = live;
        heard.snapshot->inserts = live.selected == InsertsVariant::b && live.b ? *live.b : live.a;
        if (!Compare::isMeasurementEquivalent(measured, Compare::measurementRevision(heard))) {
            self->markMeasurementStale();
        } else if (candidate.parameterRevision == now->parameterRevision) {
            self->activeMeasurementRevision_ = Compare::measurementRevision(*now);
        } else {
            self->revalidateMeasurement();  // the parameters moved on meanwhile
        }
    };
    QMetaObject::invokeMethod(
        this,
        [verify, handle] {
            verify();
            handle->finish();
        },
        Qt::QueuedConnection);
}

void PostInsertsPlayerController::loudnessStaleChanged() {
    if (automaticRemeasure_) automaticRemeasure_->stop();
    if (!loudnessMatchStale() || !loudnessMatchEnabled()) {
        remeasurePending.set(false);
        return;
    }
    remeasurePending.set(true);
    if (!automaticRemeasure_) {
        automaticRemeasure_ = new QTimer(this);
        automaticRemeasure_->setSingleShot(true);
        connect(automaticRemeasure_, &QTimer::timeout, this, [this] {
            remeasurePending.set(false);
            if (loudnessMatchEnabled() && loudnessMatchStale() && !isMatching() && isComparisonReady())
                measureLoudnessMatch(false);
        });
    }
    automaticRemeasure_->start(1500);
}

void PostInsertsPlayerController::setLoudnessMatchEnabled(bool on) {
    if (on) {
        if (!isComparisonReady()) return;
        if (!matchResult() || loudnessMatchStale()) {
            measureLoudnessMatch(true);
            return;
        }
        loudnessMatchEnabled.set(true);
        applyMatchGains();
        spectrum_->resetHistory();
        return;
    }
    if (automaticRemeasure_) automaticRemeasure_->stop();
    remeasurePending.set(false);
    cancelMeasurement();
    loudnessMatchEnabled.set(false);
    applyMatchGains();
    spectrum_->resetHistory();
}

}  // namespace tarvello
