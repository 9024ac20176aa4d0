#include <atomic>
#include <cxxabi.h>
#include <thread>
#include <typeinfo>

#include <QtCore/QCoreApplication>
#include <QtCore/QFuture>
#include <QtCore/QPromise>
#include <QtCore/QTimer>

#include <QCoro/QCoroFuture>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/App/Records/ProgressBox.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/SessionTaskEnd.h"
#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManager.h"
#include "Tarvello/DudarEzedu/DudarEzeduWeights.h"
#include "Tarvello/DudarEzedu/DudarEzeduWorkspace.h"

namespace tarvello {

namespace {

using TileCase = DudarEzeduJobState::Case;

const Logger& separationLog() {
    static const Logger log("processing");
    return log;
}

bool isActiveTile(const DudarEzeduTileState& tile) {
    const TileCase c = tile.state.state;
    return c == TileCase::queued || c == TileCase::running || c == TileCase::cancelling;
}

QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

const char* separationCaseName(DudarEzeduError::Case c) {
    using C = DudarEzeduError::Case;
    switch (c) {
    case C::sourceUnreadable: return "sourceUnreadable";
    case C::unsupportedFormat: return "unsupportedFormat";
    case C::insufficientDiskSpace: return "insufficientDiskSpace";
    case C::insufficientMemory: return "insufficientMemory";
    case C::insufficientMemoryNow: return "insufficientMemoryNow";
    case C::modelUnavailable: return "modelUnavailable";
    case C::modelHashMismatch: return "modelHashMismatch";
    case C::modelNotLicensedForShipping: return "modelNotLicensedForShipping";
    case C::modeNotSupportedByModel: return "modeNotSupportedByModel";
    case C::workspaceUnavailable: return "workspaceUnavailable";
    case C::inferenceFailed: return "inferenceFailed";
    case C::outputValidationFailed: return "outputValidationFailed";
    case C::finalizationFailed: return "finalizationFailed";
    case C::sourceMissing: return "sourceMissing";
    case C::cancelled: return "cancelled";
    }
    return "inferenceFailed";
}

std::string demangledTypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const DudarEzeduError& e) {
        return e.errorCase() == DudarEzeduError::Case::cancelled;
    } catch (...) {
        return false;
    }
}

std::string failureLogText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DudarEzeduError& e) {
        return e.technicalDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::optional<DudarEzeduError> separationError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DudarEzeduError& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

// The reason key the batch counts by, and the text a user reads, if any.
std::pair<std::string, std::optional<std::string>> failureReason(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DudarEzeduError& e) {
        return {separationCaseName(e.errorCase()), e.localizedDescription()};
    } catch (const LocalizedError& e) {
        return {demangledTypeName(typeid(e)), e.localizedDescription()};
    } catch (const std::exception& e) {
        return {demangledTypeName(typeid(e)), std::nullopt};
    } catch (...) {
        return {"unknown", std::nullopt};
    }
}

void cleanUp(const std::shared_ptr<DudarEzeduWorkspace>& workspace) {
    if (!workspace) return;
    workspace->purgePartialFiles();
    workspace->discard();
}

// The engine on a thread of its own: a separation runs for minutes and must
// not hold a lane of the shared pool. The promise always ends with a value or
// an exception.
// Separation threads still running, a cancelled one until it reaches its next check.
std::atomic<int>& separationWorkers() {
    static std::atomic<int> count{0};
    return count;
}

QFuture<DudarEzeduJobResult> separateOnWorker(std::function<DudarEzeduJobResult()> work) {
    auto promise = std::make_shared<QPromise<DudarEzeduJobResult>>();
    QFuture<DudarEzeduJobResult> future = promise->future();
    promise->start();
    separationWorkers().fetch_add(1);
    std::thread([promise, work = std::move(work)]() mutable {
        try {
            promise->addResult(work());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
        // The engine and what it holds go before the thread counts as ended.
        work = nullptr;
        separationWorkers().fetch_sub(1);
    }).detach();
    return future;
}

}  // namespace

int AppState::runningDudarEzeduWorkers() { return separationWorkers().load(); }

std::vector<DudarEzeduMode> AppState::availableDudarEzeduModes() const {
    std::vector<DudarEzeduMode> modes;
    for (DudarEzeduMode mode : {DudarEzeduMode::vocalsAndInstrumental, DudarEzeduMode::multiStem}) {
        const auto primary = dudarEzeduSeams.primaryFor ? dudarEzeduSeams.primaryFor(mode)
                                                        : DudarEzeduModelManifest::primary(mode);
        if (primary) modes.push_back(mode);
    }
    return modes;
}

bool AppState::canStartDudarEzedu(const Path& url) const {
    if (auto tile = dudarEzeduTiles().find(url); tile != dudarEzeduTiles().end() && isActiveTile(tile->second))
        return false;
    if (multiMonoAssets.contains(url)) return false;
    const auto& files = audioFiles();
    const auto row = std::find_if(files.begin(), files.end(), [&](const MediaFile& f) { return f.url() == url; });
    if (row == files.end() || row->kind() != MediaKind::audio) return false;
    return !row->audio || row->audio->channels < 3;
}

void AppState::startDudarEzedu(DudarEzeduMode mode, const std::vector<Path>& urls) {
    std::vector<Path> kept;
    for (const Path& url : urls)
        if (canStartDudarEzedu(url) && std::find(kept.begin(), kept.end(), url) == kept.end()) kept.push_back(url);
    if (kept.empty()) return;
    const QUuid batch = QUuid::createUuid();
    const QUuid session = sessionID();
    std::vector<DudarEzeduJobDescriptor> descriptors;
    for (const Path& url : kept) {
        const QUuid id = QUuid::createUuid();
        DudarEzeduJobDescriptor descriptor;
        descriptor.id = uuidText(id).toStdString();
        descriptor.batchID = uuidText(batch).toStdString();
        descriptor.sourceURL = url;
        const auto& files = audioFiles();
        const auto row = std::find_if(files.begin(), files.end(), [&](const MediaFile& f) { return f.url() == url; });
        descriptor.assetID = row != files.end() ? row->id() : uuidText(QUuid::createUuid()).toStdString();
        descriptor.mode = mode;
        dudarEzeduLaufenderFortschritt.erase(url);
        dudarEzeduProgressBoxes.erase(url);
        DudarEzeduTileState tile{id, batch, url, mode, DudarEzeduJobState{}};
        dudarEzeduTiles.modify([&](auto& tiles) { tiles[url] = tile; });
        descriptors.push_back(std::move(descriptor));
    }
    separationLog().info("Dudar Ezedu: Stapel mit " + std::to_string(descriptors.size()) + " Auftrag/Aufträgen, Modus " +
                         std::string(dudarEzeduModeName(mode)));
    const auto primary =
        dudarEzeduSeams.primaryFor ? dudarEzeduSeams.primaryFor(mode) : DudarEzeduModelManifest::primary(mode);
    DudarEzeduScheduler& scheduler = dudarEzeduSeams.scheduler ? *dudarEzeduSeams.scheduler : DudarEzeduScheduler::shared();
    if (primary) scheduler.configure(*primary);
    for (auto& descriptor : descriptors) {
        auto task = std::make_shared<TaskHandle>();
        registerSessionTask(task, {descriptor.sourceURL});
        runDudarEzeduJob(QPointer<AppState>(this), std::move(descriptor), session, task);
    }
}

QCoro::Task<> AppState::runDudarEzeduJob(QPointer<AppState> state, DudarEzeduJobDescriptor descriptor, QUuid session,
                                         TaskHandlePtr task) {
    const SessionTaskEnd end{task};
    const std::stop_token stop = task->stopToken();
    DudarEzeduScheduler* scheduler = &DudarEzeduScheduler::shared();
    auto slotTaken = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<DudarEzeduWorkspace> workspace;
    DudarEzeduOutcome outcome;
    try {
        workspace = std::make_shared<DudarEzeduWorkspace>(descriptor.batchID, descriptor.id);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    if (workspace && state) {
        workspace->writeRecoveryRecord(descriptor.sourceURL, descriptor.mode);
        if (state->dudarEzeduSeams.scheduler) scheduler = state->dudarEzeduSeams.scheduler;
        DudarEzeduEngine engine;
        engine.mode = descriptor.mode;
        engine.sourceURL = descriptor.sourceURL;
        engine.assetID = descriptor.assetID;
        engine.workspace = workspace;
        engine.stop = stop;
        // The engine's inference goes through the scheduler's gate.
        engine.gate = std::make_shared<DudarEzeduScheduler::Gate>();
        engine.models = state->dudarEzeduSeams.models;
        engine.scheduler = state->dudarEzeduSeams.scheduler;
        if (state->dudarEzeduSeams.primaryFor) engine.primaryFor = state->dudarEzeduSeams.primaryFor;
        const QUuid jobID = QUuid::fromString(QString::fromStdString(descriptor.id));
        // Any thread: each report becomes its own call on the main thread.
        engine.progress = [state, session, jobID, url = descriptor.sourceURL](DudarEzeduPhase phase, double fraction) {
            // Reports that come while the application ends have nowhere to go.
            QCoreApplication* application = QCoreApplication::instance();
            if (!application) return;
            QMetaObject::invokeMethod(
                application,
                [state, session, jobID, url, phase, fraction] {
                    if (!state || state->sessionID() != session) return;
                    state->applyDudarEzeduProgress(jobID, url, phase, fraction);
                },
                Qt::QueuedConnection);
        };
        if (state->dudarEzeduSeams.configureEngine) state->dudarEzeduSeams.configureEngine(engine);
        try {
            auto running = separateOnWorker([engine, scheduler, slotTaken, stop] {
                scheduler->acquireSlot(DudarEzeduScheduler::Queue::pipeline, stop);
                slotTaken->store(true);
                return engine.run();
            });
            DudarEzeduJobResult result = co_await running;
            if (task->isCancelled()) {
                cleanUp(workspace);
                outcome.error = std::make_exception_ptr(DudarEzeduError::cancelled());
            } else {
                outcome.result = std::move(result);
            }
        } catch (...) {
            cleanUp(workspace);
            outcome.error = isCancellation(std::current_exception())
                                ? std::make_exception_ptr(DudarEzeduError::cancelled())
                                : std::current_exception();
        }
    }
    if (state) {
        state->finishDudarEzeduJob(outcome.result ? workspace : nullptr, session, descriptor, outcome);
    } else if (workspace) {
        cleanUp(workspace);
    }
    if (slotTaken->load()) scheduler->releaseSlot(DudarEzeduScheduler::Queue::pipeline);
}

void AppState::applyDudarEzeduProgress(const QUuid& jobID, const Path& url, DudarEzeduPhase phase, double fraction) {
    const auto tile = dudarEzeduTiles().find(url);
    if (tile == dudarEzeduTiles().end() || tile->second.id != jobID) return;
    const TileCase c = tile->second.state.state;
    if (c != TileCase::queued && c != TileCase::running) return;
    DudarEzeduProgress base;
    if (c == TileCase::queued) {
        base.phase = DudarEzeduPhase::preflight;
    } else if (auto kept = dudarEzeduLaufenderFortschritt.find(url); kept != dudarEzeduLaufenderFortschritt.end()) {
        base = kept->second;
    } else {
        base = tile->second.state.progress;
    }
    DudarEzeduProgress next = base;
    next.advance(phase, fraction);
    // Thinned: one step of a percent, the end, or the first report.
    if (!(next.fraction >= base.fraction + 0.01 || next.fraction >= 1 || base.fraction == 0)) return;
    dudarEzeduLaufenderFortschritt[url] = next;
    if (auto box = dudarEzeduProgressBoxes.find(url); box != dudarEzeduProgressBoxes.end())
        box->second->setFraction(next.fraction);
    if (c == TileCase::queued) {
        dudarEzeduTiles.modify([&](auto& tiles) {
            auto& state = tiles[url].state;
            state.state = TileCase::running;
            state.progress = next;
        });
    }
}

std::optional<double> AppState::dudarEzeduFractionOf(const DudarEzeduTileState& tile,
                                                     const PathMap<DudarEzeduProgress>& running) {
    switch (tile.state.state) {
    case TileCase::running:
        if (auto kept = running.find(tile.sourceURL); kept != running.end()) return kept->second.fraction;
        return tile.state.progress.fraction;
    case TileCase::cancelling: return tile.state.lastFraction;
    case TileCase::finished: return 1.0;
    case TileCase::queued:
    case TileCase::failed:
    case TileCase::cancelled: return 0.0;
    }
    return 0.0;
}

std::optional<double> AppState::dudarEzeduFraction(const Path& url) const {
    const auto tile = dudarEzeduTiles().find(url);
    if (tile == dudarEzeduTiles().end() || !isActiveTile(tile->second)) return std::nullopt;
    return dudarEzeduFractionOf(tile->second, dudarEzeduLaufenderFortschritt);
}

ProgressBoxPtr AppState::dudarEzeduProgressBox(const Path& url) {
    const auto tile = dudarEzeduTiles().find(url);
    if (tile == dudarEzeduTiles().end() || tile->second.state.state != TileCase::running) return nullptr;
    auto& box = dudarEzeduProgressBoxes[url];
    if (!box) box = std::make_shared<ProgressBox>(dudarEzeduFractionOf(tile->second, dudarEzeduLaufenderFortschritt));
    return box;
}

void AppState::cancelDudarEzedu(const Path& url) {
    const auto tile = dudarEzeduTiles().find(url);
    if (tile == dudarEzeduTiles().end()) return;
    const TileCase c = tile->second.state.state;
    if (c != TileCase::queued && c != TileCase::running) return;
    const double last = dudarEzeduFractionOf(tile->second, dudarEzeduLaufenderFortschritt).value_or(0);
    dudarEzeduTiles.modify([&](auto& tiles) {
        DudarEzeduJobState cancelling;
        cancelling.state = TileCase::cancelling;
        cancelling.lastFraction = last;
        tiles[url].state = cancelling;
    });
    cancelSessionTasks({url});
}

void AppState::finishDudarEzeduJob(const std::shared_ptr<DudarEzeduWorkspace>& workspace, QUuid session,
                                   const DudarEzeduJobDescriptor& descriptor, const DudarEzeduOutcome& outcome) {
    if (sessionID() != session) {
        // The workspace was reset while the job ran: its files go, nothing is said.
        cleanUp(workspace);
        removeDudarEzeduTile(descriptor);
        return;
    }
    if (outcome.result) {
        adoptDudarEzedu(*outcome.result, descriptor, workspace);
        return;
    }
    if (!outcome.error || isCancellation(outcome.error)) {
        removeDudarEzeduTile(descriptor);
        separationLog().info("Dudar Ezedu abgebrochen: " + descriptor.sourceURL.filename().string());
        return;
    }
    separationLog().error("Dudar Ezedu fehlgeschlagen: " + failureLogText(outcome.error));
    recordDudarEzeduFailure(outcome.error, descriptor);
    removeDudarEzeduTile(descriptor);
}

void AppState::removeDudarEzeduTile(const DudarEzeduJobDescriptor& descriptor) {
    const auto tile = dudarEzeduTiles().find(descriptor.sourceURL);
    if (tile == dudarEzeduTiles().end() || uuidText(tile->second.id).toStdString() != descriptor.id) return;
    dudarEzeduLaufenderFortschritt.erase(descriptor.sourceURL);
    dudarEzeduProgressBoxes.erase(descriptor.sourceURL);
    dudarEzeduTiles.modify([&](auto& tiles) { tiles.erase(descriptor.sourceURL); });
    dropDudarEzeduBatchFailuresIfIdle(QUuid::fromString(QString::fromStdString(descriptor.batchID)));
}

void AppState::dropDudarEzeduBatchFailuresIfIdle(const QUuid& batchID) {
    for (const auto& [url, tile] : dudarEzeduTiles())
        if (tile.batchID == batchID && isActiveTile(tile)) return;
    dudarEzeduBatchFailures.erase(batchID);
}

void AppState::recordDudarEzeduFailure(const std::exception_ptr& error, const DudarEzeduJobDescriptor& descriptor) {
    const auto [key, description] = failureReason(error);
    auto& counts = dudarEzeduBatchFailures[QUuid::fromString(QString::fromStdString(descriptor.batchID))];
    const std::int64_t earlier = counts[key];
    counts[key] = earlier + 1;
    // A box rather than the notice: the advice is long, and the folder is a click away.
    if (key == separationCaseName(DudarEzeduError::Case::modelUnavailable)) {
        const auto separation = separationError(error);
        if (separation && separation->unreadableWeightFile()
                ? adviseUnreadableDudarEzeduModel(descriptor.mode, *separation, earlier == 0)
                : adviseMissingDudarEzeduModel(descriptor.mode, earlier == 0))
            return;
    }
    const std::string name = descriptor.sourceURL.filename().string();
    std::string text;
    if (!description)
        text = localizedFormat("dudarEzedu.notice.failed", {name});
    else if (earlier > 0)
        text = localizedFormat("dudarEzedu.notice.failedBatch", {earlier + 1, *description});
    else
        text = localizedFormat("dudarEzedu.notice.failedReason", {name, *description});
    showNotice(QString::fromStdString(text));
}

bool AppState::adviseMissingDudarEzeduModel(DudarEzeduMode mode, bool firstOfBatch) {
    const auto primary =
        dudarEzeduSeams.primaryFor ? dudarEzeduSeams.primaryFor(mode) : DudarEzeduModelManifest::primary(mode);
    if (!primary) return false;
    const DudarEzeduModelManager& models = dudarEzeduSeams.models ? *dudarEzeduSeams.models : DudarEzeduModelManager::shared();
    const std::filesystem::path folder = models.weightsFolder();
    const auto advice = DudarEzeduWeights::missingWeightsAdvice(*primary, models.weightsURL(*primary), folder);
    if (!advice) return false;
    if (!firstOfBatch) return true;
    if (dudarEzeduSeams.presentModelAdvice)
        dudarEzeduSeams.presentModelAdvice(localized("dudarEzedu.modelMissing.title"), *advice, folder);
    return true;
}

bool AppState::adviseUnreadableDudarEzeduModel(DudarEzeduMode mode, const DudarEzeduError& error, bool firstOfBatch) {
    const auto primary =
        dudarEzeduSeams.primaryFor ? dudarEzeduSeams.primaryFor(mode) : DudarEzeduModelManifest::primary(mode);
    if (!primary || !error.unreadableWeightFile()) return false;
    if (!firstOfBatch) return true;
    const std::filesystem::path& file = *error.unreadableWeightFile();
    if (dudarEzeduSeams.presentModelAdvice)
        dudarEzeduSeams.presentModelAdvice(localized("dudarEzedu.modelDamaged.title"),
                                           DudarEzeduWeights::unreadableWeightsAdvice(*primary, file, error.unreadableReason()),
                                           file.parent_path());
    return true;
}

void AppState::resetDudarEzedu() {
    if (resetHooks.dudarEzedu) resetHooks.dudarEzedu(*this);
    const bool hadState = !dudarEzeduTiles().empty() || !dudarEzeduStacks.empty() || !dudarEzeduBatchFailures.empty();
    PathSet urls;
    std::set<std::string> batches;
    for (const auto& [url, tile] : dudarEzeduTiles()) {
        urls.insert(url);
        batches.insert(uuidText(tile.batchID).toStdString());
    }
    for (const auto& [batch, counts] : dudarEzeduBatchFailures) batches.insert(uuidText(batch).toStdString());
    if (!urls.empty()) cancelSessionTasks(urls);
    dudarEzeduLaufenderFortschritt.clear();
    dudarEzeduProgressBoxes.clear();
    dudarEzeduTiles.set({});
    dudarEzeduStacks.clear();
    dudarEzeduBatchFailures.clear();
    if (!batches.empty()) DudarEzeduWorkspace::removeBatchFolders(batches);
    if (!hadState) return;
    DudarEzeduModelManager* models = dudarEzeduSeams.models;
    QTimer::singleShot(0, this, [models] { (models ? *models : DudarEzeduModelManager::shared()).unloadAll(); });
}

}  // namespace tarvello
