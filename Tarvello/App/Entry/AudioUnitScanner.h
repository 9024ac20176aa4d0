#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <QStringList>

#include "Tarvello/Inserts/AudioUnitScan.h"
#include "Tarvello/Inserts/DiscoveredAudioUnit.h"

class QFileSystemWatcher;
class QTimer;

namespace tarvello {

class Defaults;

// The one object that knows which effect plug-ins are installed and how far
// each is trusted. Main thread only; scans and validation probes run on the
// thread pool and hand their results back. Every change emits changed().
class AudioUnitScanner : public QObject {
    Q_OBJECT
public:
    enum class Phase { idle, scanning, ready };
    struct Progress {
        int done = 0;
        int total = 0;
        friend bool operator==(const Progress&, const Progress&) = default;
    };
    using ScanFunction = std::function<AudioUnitScan::ScanResult(std::stop_token)>;
    using ProbeFunction =
        std::function<DiscoveredAudioUnit(const DiscoveredAudioUnit&, std::chrono::milliseconds timeout, std::stop_token)>;

    // Reads and writes the cache in `defaults` (the standard defaults when none).
    explicit AudioUnitScanner(std::shared_ptr<Defaults> defaults = nullptr, QObject* parent = nullptr);
    // The settings the scanner reads its restriction and cache from.
    const std::shared_ptr<Defaults>& defaults() const { return defaults_; }
    ~AudioUnitScanner() override;

    // Whether an editor window is open or about to open: a bulk validation waits meanwhile.
    std::function<bool()> editorWindowOpen;
    // The scan and the probe; tests replace them.
    ScanFunction scanFunction;
    ProbeFunction probeFunction;
    // The probe's limit on one plug-in's load.
    std::chrono::milliseconds probeTimeout{30000};
    // Changes in the plug-in folders are gathered this long before one check.
    std::chrono::milliseconds watchDebounce{1000};

    Phase phase() const { return phase_; }
    bool isScanning() const { return phase_ == Phase::scanning; }
    const std::vector<DiscoveredAudioUnit>& units() const { return units_; }
    std::vector<DiscoveredAudioUnit> availableUnits() const;
    std::vector<DiscoveredAudioUnit> disabledUnits() const;
    const std::optional<AudioUnitID>& validatingUnitID() const { return validatingUnitID_; }
    int laufendeInstanziierungen() const { return laufendeInstanziierungen_; }
    bool hasScanned() const { return hasScanned_; }
    bool isScanTaskRunning() const { return scanTask_ != nullptr; }
    const std::optional<Progress>& bulkValidationProgress() const { return bulkValidationProgress_; }
    bool isBulkValidationPaused() const { return isBulkValidationPaused_; }
    // Plug-ins the last scan left out because their codes were taken.
    const std::vector<AudioUnitScan::RefusedPlugin>& refusedPlugins() const { return refused_; }
    // How many rescans were asked for.
    int rescanRequests() const { return rescanRequests_; }
    // Scans and signature checks started so far.
    int scansStarted() const { return scansStarted_; }
    QStringList watchedFolders() const;

    void loadIfNeeded();
    void rescan();
    void startScan(bool reset);
    void startSignatureCheck(const std::string& knownSignature);
    void handleRegistrationsChanged();

    std::optional<DiscoveredAudioUnit> unit(const AudioUnitID& id) const;
    void markValidated(const AudioUnitID& id);
    void markValidationFailed(const AudioUnitID& id, const std::exception& error);

    void startBulkValidation();
    void startValidation(const AudioUnitID& id);
    void enableManually(const DiscoveredAudioUnit& shown);
    void disableManually(const AudioUnitID& id);
    void cancelBulkValidation();

    void saveCache();
    std::optional<AudioUnitScan::Cache> loadCache();

Q_SIGNALS:
    void changed();
    // A scan or signature check ended; `applied` when it published a list.
    void scanFinished(bool applied);
    // A single validation ended: whether the unit is usable now.
    void validationFinished(bool usable);

private:
    struct Task;
    struct BulkRun;

    void runScan(bool signatureCheck, bool reset, const std::string& known);
    void publish(std::vector<DiscoveredAudioUnit> merged, const std::string& signature);
    void setUnits(std::vector<DiscoveredAudioUnit> units);
    void setValidating(std::optional<AudioUnitID> id);
    void setProgress(std::optional<Progress> progress);
    void setPaused(bool paused);
    void newRevision(const AudioUnitID& id);
    DiscoveredAudioUnit* find(const AudioUnitID& id);
    // Probes on the thread pool; `done` runs on the main thread, also after a cancel.
    void validate(const DiscoveredAudioUnit& unit, std::shared_ptr<Task> task,
                  std::function<void(DiscoveredAudioUnit)> done);
    void bulkStep(std::shared_ptr<BulkRun> run, std::size_t index);
    void bulkProbe(std::shared_ptr<BulkRun> run, std::size_t index, DiscoveredAudioUnit record);
    bool isCurrent(const BulkRun& run) const;
    void abandon(const BulkRun& run);
    void flush(BulkRun& run, bool force);
    void finishValidation(const std::string& generation);
    void watchFolders();

    std::shared_ptr<Defaults> defaults_;
    Phase phase_ = Phase::idle;
    std::vector<DiscoveredAudioUnit> units_;
    std::optional<AudioUnitID> validatingUnitID_;
    int laufendeInstanziierungen_ = 0;
    bool hasScanned_ = false;
    std::shared_ptr<Task> scanTask_;
    std::shared_ptr<Task> validationTask_;
    std::string scanGeneration_;
    std::string validationGeneration_;
    std::string bulkValidationGeneration_;
    std::map<std::string, std::string> validationRevisions_;  // by identity key
    std::optional<Progress> bulkValidationProgress_;
    std::shared_ptr<BulkRun> bulkValidationTask_;
    bool isBulkValidationPaused_ = false;
    std::vector<AudioUnitScan::RefusedPlugin> refused_;
    int rescanRequests_ = 0;
    int scansStarted_ = 0;
    QFileSystemWatcher* watcher_ = nullptr;
    QTimer* debounce_ = nullptr;
};

}  // namespace tarvello
