#include "Tarvello/App/Entry/AudioUnitScanner.h"

#include <unordered_map>

#include <algorithm>
#include <atomic>

#include <QCoreApplication>
#include <QDir>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/LilvPluginFacts.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"

namespace tarvello {
namespace {

using Status = AudioUnitValidationStatus;
using Clock = std::chrono::steady_clock;

double uptime() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

std::string keyOf(const AudioUnitID& id) {
    DiscoveredAudioUnit unit;
    unit.componentType = id.type;
    unit.componentSubType = id.subType;
    unit.componentManufacturer = id.manufacturer;
    return unit.identityKey();
}

// Runs `work` on the thread pool and `then` with its value on the main thread,
// unless the scanner is gone by then.
template <typename Value>
void offMainThread(AudioUnitScanner* scanner, std::function<Value()> work, std::function<void(Value)> then) {
    QPointer<AudioUnitScanner> self(scanner);
    WorkPools::shared().start([self, work = std::move(work), then = std::move(then)]() mutable {
        auto value = std::make_shared<Value>(work());
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, value, then = std::move(then)] {
                if (self) then(std::move(*value));
            },
            Qt::QueuedConnection);
    });
}

}  // namespace

// A cancellable piece of work: its stop source also ends a running probe.
struct AudioUnitScanner::Task {
    std::stop_source stop;
    bool cancelled() const { return stop.stop_requested(); }
    void cancel() { stop.request_stop(); }
};

namespace {

// A unit renamed or given another class without a new version leaves the
// signature as it was; the list shown (and the cache) still follows it.
bool describedAnew(const std::vector<DiscoveredAudioUnit>& scanned, const std::vector<DiscoveredAudioUnit>& shown) {
    std::unordered_map<std::string, const DiscoveredAudioUnit*> byKey;
    for (const auto& unit : shown) byKey.emplace(unit.identityKey(), &unit);
    for (const auto& unit : scanned) {
        const auto found = byKey.find(unit.identityKey());
        if (found != byKey.end() && (found->second->name != unit.name ||
                                     found->second->manufacturerName != unit.manufacturerName ||
                                     found->second->typeName != unit.typeName))
            return true;
    }
    return false;
}

}  // namespace

struct AudioUnitScanner::BulkRun {
    std::shared_ptr<Task> task = std::make_shared<Task>();
    std::vector<AudioUnitID> candidates;
    std::string bulkGeneration;
    std::string scanGeneration;
    struct Pending {
        AudioUnitID id;
        std::optional<std::string> revision;
        DiscoveredAudioUnit result;
    };
    std::vector<Pending> pending;
    int done = 0;
    double lastFlush = 0;
    double lastPublication = 0;
};

AudioUnitScanner::AudioUnitScanner(std::shared_ptr<Defaults> defaults, QObject* parent)
    : QObject(parent),
      defaults_(defaults ? std::move(defaults) : Defaults::standard()),
      scanGeneration_(makeUUIDString()),
      validationGeneration_(makeUUIDString()),
      bulkValidationGeneration_(makeUUIDString()) {
    editorWindowOpen = [] { return InsertsPluginWindowHost::shared().hasOpenEditor(); };
    scanFunction = [defaults = defaults_](std::stop_token stop) { return AudioUnitScan::scanComponents(*defaults, stop); };
    probeFunction = [](const DiscoveredAudioUnit& unit, std::chrono::milliseconds timeout, std::stop_token stop) {
        return AudioUnitScan::probeUnit(unit, timeout, stop);
    };
    // The plug-in path's folders stand in for the platform's registration
    // notice: any change there, gathered for a moment, asks for one check.
    debounce_ = new QTimer(this);
    debounce_->setSingleShot(true);
    connect(debounce_, &QTimer::timeout, this, &AudioUnitScanner::handleRegistrationsChanged);
    watcher_ = new QFileSystemWatcher(this);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { debounce_->start(watchDebounce); });
    watchFolders();
}

AudioUnitScanner::~AudioUnitScanner() {
    if (scanTask_) scanTask_->cancel();
    if (validationTask_) validationTask_->cancel();
}

QStringList AudioUnitScanner::watchedFolders() const { return watcher_->directories(); }

void AudioUnitScanner::watchFolders() {
    QStringList folders;
    const QString path = QString::fromStdString(LilvPluginFacts::pluginSearchPath());
    for (QString folder : path.split(':', Qt::SkipEmptyParts)) {
        if (folder.startsWith("~/")) folder = QDir::homePath() + folder.mid(1);
        if (!QDir(folder).exists()) continue;
        folders << folder;
        // Bundles too, so that an updated plug-in is noticed.
        for (const QString& bundle : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            folders << QDir(folder).filePath(bundle);
    }
    const QStringList current = watcher_->directories();
    QStringList gone, added;
    for (const auto& folder : current)
        if (!folders.contains(folder)) gone << folder;
    for (const auto& folder : folders)
        if (!current.contains(folder)) added << folder;
    if (!gone.isEmpty()) watcher_->removePaths(gone);
    if (!added.isEmpty()) watcher_->addPaths(added);
}

std::vector<DiscoveredAudioUnit> AudioUnitScanner::availableUnits() const {
    std::vector<DiscoveredAudioUnit> list;
    std::copy_if(units_.begin(), units_.end(), std::back_inserter(list), [](const auto& u) { return u.isAvailable(); });
    return list;
}

std::vector<DiscoveredAudioUnit> AudioUnitScanner::disabledUnits() const {
    std::vector<DiscoveredAudioUnit> list;
    std::copy_if(units_.begin(), units_.end(), std::back_inserter(list), [](const auto& u) { return !u.isAvailable(); });
    return list;
}

void AudioUnitScanner::setUnits(std::vector<DiscoveredAudioUnit> units) {
    if (units == units_) return;
    units_ = std::move(units);
    Q_EMIT changed();
}

void AudioUnitScanner::setValidating(std::optional<AudioUnitID> id) {
    if (id == validatingUnitID_) return;
    validatingUnitID_ = id;
    Q_EMIT changed();
}

void AudioUnitScanner::setProgress(std::optional<Progress> progress) {
    if (progress == bulkValidationProgress_) return;
    bulkValidationProgress_ = progress;
    Q_EMIT changed();
}

void AudioUnitScanner::setPaused(bool paused) {
    if (paused == isBulkValidationPaused_) return;
    isBulkValidationPaused_ = paused;
    Q_EMIT changed();
}

void AudioUnitScanner::newRevision(const AudioUnitID& id) { validationRevisions_[keyOf(id)] = makeUUIDString(); }

DiscoveredAudioUnit* AudioUnitScanner::find(const AudioUnitID& id) {
    const auto found = std::find_if(units_.begin(), units_.end(), [&](const auto& u) { return u.id() == id; });
    return found == units_.end() ? nullptr : &*found;
}

std::optional<DiscoveredAudioUnit> AudioUnitScanner::unit(const AudioUnitID& id) const {
    const auto found = std::find_if(units_.begin(), units_.end(), [&](const auto& u) { return u.id() == id; });
    return found == units_.end() ? std::nullopt : std::optional(*found);
}

void AudioUnitScanner::saveCache() { AudioUnitScan::saveCache(*defaults_, units_); }

std::optional<AudioUnitScan::Cache> AudioUnitScanner::loadCache() { return AudioUnitScan::loadCache(*defaults_); }

void AudioUnitScanner::loadIfNeeded() {
    if (hasScanned_) return;
    hasScanned_ = true;
    Q_EMIT changed();
    if (const auto cache = loadCache()) {
        setUnits(AudioUnitScan::normalizeUnits(cache->units));
        if (phase_ != Phase::ready) {
            phase_ = Phase::ready;
            Q_EMIT changed();
        }
        startSignatureCheck(cache->signature);
    } else {
        startScan(false);
    }
}

void AudioUnitScanner::rescan() {
    ++rescanRequests_;
    hasScanned_ = true;
    cancelBulkValidation();
    if (validationTask_) validationTask_->cancel();
    validationGeneration_ = makeUUIDString();
    setValidating(std::nullopt);
    startScan(true);
}

void AudioUnitScanner::startScan(bool reset) {
    if (phase_ != Phase::scanning) {
        phase_ = Phase::scanning;
        Q_EMIT changed();
    }
    runScan(false, reset, {});
}

void AudioUnitScanner::startSignatureCheck(const std::string& knownSignature) { runScan(true, false, knownSignature); }

void AudioUnitScanner::runScan(bool signatureCheck, bool reset, const std::string& known) {
    if (scanTask_) scanTask_->cancel();
    scanGeneration_ = makeUUIDString();
    ++scansStarted_;
    auto task = std::make_shared<Task>();
    scanTask_ = task;
    Q_EMIT changed();
    const std::string generation = scanGeneration_;
    // Stopped when a later scan or the scanner's end cancels it; its result then counts for nothing.
    auto scan = [scan = scanFunction, stop = task->stop.get_token()] { return scan(stop); };
    offMainThread<AudioUnitScan::ScanResult>(this, scan, [this, task, generation, signatureCheck, reset,
                                                          known](AudioUnitScan::ScanResult result) {
        if (scanTask_ == task) scanTask_.reset();
        const bool current = !task->cancelled() && generation == scanGeneration_;
        if (!current || (signatureCheck && result.signature == known && !describedAnew(result.units, units_))) {
            // A check that superseded a scan and found the shown list current
            // ends the scanning phase too; nothing else would.
            if (current && phase_ == Phase::scanning) phase_ = Phase::ready;
            Q_EMIT changed();
            Q_EMIT scanFinished(false);
            return;
        }
        refused_ = result.refused;
        publish(signatureCheck ? AudioUnitScan::mergeSignatureCheck(result.units, units_)
                               : AudioUnitScan::mergeScan(result.units, units_, reset),
                result.signature);
        watchFolders();
        Q_EMIT scanFinished(true);
    });
}

void AudioUnitScanner::publish(std::vector<DiscoveredAudioUnit> merged, const std::string& signature) {
    setUnits(AudioUnitScan::normalizeUnits(merged));
    AudioUnitScan::saveCache(*defaults_, signature, units_);
    if (phase_ != Phase::ready) phase_ = Phase::ready;
    Q_EMIT changed();
}

void AudioUnitScanner::handleRegistrationsChanged() {
    if (!hasScanned_) return;
    startSignatureCheck(AudioUnitScan::installedSignature(units_));
}

void AudioUnitScanner::markValidated(const AudioUnitID& id) {
    DiscoveredAudioUnit* unit = find(id);
    if (!unit) return;
    newRevision(id);
    unit->validationStatus = Status::validated;
    unit->validationMessage.reset();
    saveCache();
    Q_EMIT changed();
}

void AudioUnitScanner::markValidationFailed(const AudioUnitID& id, const std::exception& error) {
    if (AudioUnitScan::isInstallLocationFailure(error)) return;
    DiscoveredAudioUnit* unit = find(id);
    if (!unit) return;
    newRevision(id);
    unit->validationStatus = Status::failed;
    unit->validationMessage = error.what();
    saveCache();
    Q_EMIT changed();
}

void AudioUnitScanner::validate(const DiscoveredAudioUnit& unit, std::shared_ptr<Task> task,
                                std::function<void(DiscoveredAudioUnit)> done) {
    ++laufendeInstanziierungen_;
    Q_EMIT changed();
    const std::stop_token stop = task->stop.get_token();
    ProbeFunction probe = probeFunction;
    const auto timeout = probeTimeout;
    offMainThread<DiscoveredAudioUnit>(this, [probe, unit, timeout, stop] { return probe(unit, timeout, stop); },
                                       [this, done = std::move(done)](DiscoveredAudioUnit result) {
                                           --laufendeInstanziierungen_;
                                           Q_EMIT changed();
                                           done(std::move(result));
                                       });
}

void AudioUnitScanner::startBulkValidation() {
    if (phase_ != Phase::ready || bulkValidationProgress_ || validatingUnitID_ || laufendeInstanziierungen_ > 0) return;
    auto run = std::make_shared<BulkRun>();
    for (const auto& unit : units_)
        if (unit.validationStatus != Status::manuallyDisabled && unit.validationStatus != Status::incompatibleArchitecture)
            run->candidates.push_back(unit.id());
    if (run->candidates.empty()) return;
    bulkValidationGeneration_ = makeUUIDString();
    run->bulkGeneration = bulkValidationGeneration_;
    run->scanGeneration = scanGeneration_;
    run->lastFlush = uptime();
    run->lastPublication = run->lastFlush - 1;
    setProgress(Progress{0, int(run->candidates.size())});
    bulkValidationTask_ = run;
    QTimer::singleShot(0, this, [this, run] { bulkStep(run, 0); });
}

bool AudioUnitScanner::isCurrent(const BulkRun& run) const {
    return !run.task->cancelled() && bulkValidationGeneration_ == run.bulkGeneration && scanGeneration_ == run.scanGeneration;
}

// A run that a scan overtook ends without its pending results, but frees the
// starts, which would otherwise refuse until the next rescan.
void AudioUnitScanner::abandon(const BulkRun& run) {
    if (run.task->cancelled() || bulkValidationGeneration_ != run.bulkGeneration || bulkValidationTask_.get() != &run) return;
    setValidating(std::nullopt);
    setPaused(false);
    setProgress(std::nullopt);
    bulkValidationTask_.reset();
}

void AudioUnitScanner::flush(BulkRun& run, bool force) {
    if (!isCurrent(run)) return;
    const double now = uptime();
    if (!force && now - run.lastFlush < 0.3) return;
    run.lastFlush = now;
    if (!run.pending.empty()) {
        auto copy = units_;
        for (const auto& entry : run.pending)
            AudioUnitScan::applyValidationResult(copy, entry.result, entry.revision, validationRevisions_);
        run.pending.clear();
        setUnits(std::move(copy));
    }
    setProgress(Progress{run.done, int(run.candidates.size())});
}

void AudioUnitScanner::bulkStep(std::shared_ptr<BulkRun> run, std::size_t index) {
    for (; index < run->candidates.size(); ++index) {
        if (!isCurrent(*run)) return abandon(*run);
        const AudioUnitID id = run->candidates[index];
        std::optional<DiscoveredAudioUnit> record;
        for (auto entry = run->pending.rbegin(); entry != run->pending.rend() && !record; ++entry)
            if (entry->id == id) record = entry->result;
        if (!record) record = unit(id);
        if (!record || record->validationStatus == Status::manuallyDisabled ||
            record->validationStatus == Status::incompatibleArchitecture) {
            run->done = int(index) + 1;
            flush(*run, false);
            continue;
        }
        if (!run->task->cancelled() && bulkValidationGeneration_ == run->bulkGeneration && editorWindowOpen &&
            editorWindowOpen()) {
            if (!isBulkValidationPaused_) {
                if (isCurrent(*run)) {
                    run->lastFlush = uptime();
                    flush(*run, true);
                }
                setValidating(std::nullopt);
                setPaused(true);
            }
            QTimer::singleShot(std::chrono::milliseconds(300), Qt::PreciseTimer, this,
                               [this, run, index] { bulkStep(run, index); });
            return;
        }
        setPaused(false);
        if (!isCurrent(*run)) return abandon(*run);
        bulkProbe(run, index, *record);
        return;
    }
    if (!isCurrent(*run)) return abandon(*run);
    flush(*run, true);
    setValidating(std::nullopt);
    setPaused(false);
    setProgress(std::nullopt);
    bulkValidationTask_.reset();
    saveCache();
    Q_EMIT changed();
}

void AudioUnitScanner::bulkProbe(std::shared_ptr<BulkRun> run, std::size_t index, DiscoveredAudioUnit record) {
    const AudioUnitID id = run->candidates[index];
    if (uptime() - run->lastPublication >= 0.25) {
        setValidating(id);
        run->lastPublication = uptime();
    }
    const auto stored = validationRevisions_.find(keyOf(id));
    const std::optional<std::string> revision =
        stored == validationRevisions_.end() ? std::nullopt : std::optional(stored->second);
    validate(record, run->task, [this, run, index, id, revision](DiscoveredAudioUnit result) {
        if (!isCurrent(*run)) return abandon(*run);
        run->pending.push_back({id, revision, std::move(result)});
        run->done = int(index) + 1;
        flush(*run, false);
        QTimer::singleShot(0, this, [this, run, index] { bulkStep(run, index + 1); });
    });
}

void AudioUnitScanner::cancelBulkValidation() {
    setPaused(false);
    bulkValidationGeneration_ = makeUUIDString();
    if (bulkValidationTask_) bulkValidationTask_->task->cancel();
    bulkValidationTask_.reset();
    setProgress(std::nullopt);
    setValidating(std::nullopt);
    saveCache();
}

void AudioUnitScanner::startValidation(const AudioUnitID& id) {
    if (validatingUnitID_ || bulkValidationProgress_ || laufendeInstanziierungen_ > 0) return;
    const auto record = unit(id);
    if (!record) return;
    validationGeneration_ = makeUUIDString();
    const std::string generation = validationGeneration_;
    const std::string scanGeneration = scanGeneration_;
    const auto stored = validationRevisions_.find(keyOf(id));
    const std::optional<std::string> revision =
        stored == validationRevisions_.end() ? std::nullopt : std::optional(stored->second);
    setValidating(id);
    auto task = std::make_shared<Task>();
    validationTask_ = task;
    const auto stale = [this, task, generation, scanGeneration] {
        return task->cancelled() || validationGeneration_ != generation || scanGeneration_ != scanGeneration;
    };
    QTimer::singleShot(0, this, [this, task, record, id, revision, generation, stale] {
        if (stale()) {
            finishValidation(generation);
            Q_EMIT validationFinished(false);
            return;
        }
        validate(*record, task, [this, id, revision, generation, stale](DiscoveredAudioUnit result) {
            bool usable = false;
            if (!stale()) {
                auto copy = units_;
                if (AudioUnitScan::applyValidationResult(copy, result, revision, validationRevisions_)) {
                    setUnits(std::move(copy));
                    saveCache();
                    usable = isAvailable(result.validationStatus);
                }
            }
            finishValidation(generation);
            Q_EMIT validationFinished(usable);
        });
    });
}

void AudioUnitScanner::finishValidation(const std::string& generation) {
    if (validationGeneration_ == generation) setValidating(std::nullopt);
}

void AudioUnitScanner::enableManually(const DiscoveredAudioUnit& shown) {
    if (shown.validationStatus == Status::incompatibleArchitecture) return;
    DiscoveredAudioUnit* unit = find(shown.id());
    if (!unit) return;
    newRevision(shown.id());
    unit->validationStatus = Status::manuallyEnabled;
    saveCache();
    Q_EMIT changed();
}

void AudioUnitScanner::disableManually(const AudioUnitID& id) {
    DiscoveredAudioUnit* unit = find(id);
    if (!unit) return;
    newRevision(id);
    unit->validationStatus = Status::manuallyDisabled;
    unit->validationMessage = localized("inserts.validation.manuallyDisabled");
    saveCache();
    Q_EMIT changed();
}

}  // namespace tarvello
