#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QCoro/QCoroTask>

#include "Tarvello/App/Player/PostInsertsPlayerRevision.h"
#include "Tarvello/App/State/Observed.h"
#include "Tarvello/App/State/TaskHandle.h"
#include "Tarvello/Inserts/InsertComparisonMeasurement.h"
#include "Tarvello/Inserts/PostInsertsPlayerCache.h"
#include "Tarvello/Inserts/PostInsertsPlayerSource.h"
#include "Tarvello/Jobs/Recovery/InputReadRegistry.h"

namespace tarvello {

class AppState;
class AudioOutput;
class InputReadRegistry;
class InsertsPluginWindowHost;
class InsertsStore;
class PostInsertsPlayerAudition;
class PostInsertsPlayerMetering;
class PostInsertsSpectrum;

// What failed, for the log and the fallback text.
enum class PostInsertsPlayerOperation { loading, playback, comparison };

// The controller behind the post-inserts player: follows the application
// state and the insert store, prepares and drives the player's audition for
// the current revision, keeps the loop, the A/B comparison and the loudness
// match, and reports failures. Main thread only; slow work runs on background
// threads and comes back through counters that tell stale results apart.
class PostInsertsPlayerController : public QObject, public ObservedOwner {
    Q_OBJECT
public:
    struct Options {
        // The device the audition plays to; by default the PulseAudio server's default sink.
        std::function<std::shared_ptr<AudioOutput>(const PostInsertsPlayerAuditionInput&)> makeOutput;
        InsertsPluginWindowHost* host = nullptr;  // the shared host when none
        std::chrono::milliseconds engineTimeout{30000};
        std::chrono::milliseconds clockPeriod{33};
    };

    explicit PostInsertsPlayerController(AppState* app);
    PostInsertsPlayerController(AppState* app, Options options, std::unique_ptr<PostInsertsPlayerCache> cache = nullptr);
    ~PostInsertsPlayerController() override;

    // Observed state, read by the player's views.
    Observed<std::string> title{this, "title"};
    Observed<bool> limiterInChain{this, "limiterInChain", false};
    Observed<std::string> status{this, "status"};
    Observed<std::vector<float>> peaks{this, "peaks"};
    Observed<double> waveformDuration{this, "waveformDuration", 0.0};
    Observed<double> duration{this, "duration", 0.0};
    Observed<double> position{this, "position", 0.0};
    Observed<bool> isPlaying{this, "isPlaying", false};  // its hook runs after every assignment
    Observed<bool> isReady{this, "isReady", false};
    Observed<bool> isInsertsBypassed{this, "isInsertsBypassed", false};
    Observed<std::optional<PostInsertsPlayerLoopRegion>> loopRegion{this, "loopRegion"};
    Observed<bool> isLoopEnabled{this, "isLoopEnabled", false};
    Observed<bool> isLoopPreparing{this, "isLoopPreparing", false};
    Observed<std::optional<PostInsertsPlayerOutputIdentity>> outputIdentity{this, "outputIdentity"};
    Observed<std::optional<std::string>> comparisonError{this, "comparisonError"};
    Observed<bool> isPlayPreparing{this, "isPlayPreparing", false};
    Observed<bool> isMatching{this, "isMatching", false};
    Observed<bool> loudnessMatchEnabled{this, "loudnessMatchEnabled", false};
    Observed<bool> loudnessMatchStale{this, "loudnessMatchStale", false};  // likewise
    Observed<bool> remeasurePending{this, "remeasurePending", false};
    Observed<std::optional<InsertComparisonMeasurement>, true> matchResult{this, "matchResult"};
    Observed<std::string> matchStatus{this, "matchStatus"};
    Observed<bool> automaticComparison{this, "automaticComparison", false};
    Observed<double> automaticInterval{this, "automaticInterval", 8.0};
    Observed<int> monitorMode{this, "monitorMode", 0};
    Observed<bool> observedComparisonReadiness{this, "observedComparisonReadiness", false};

    // The window shows the spectrum.
    bool spectrumVisible = false;

    // Entry points of the store, the windows and the key monitor.
    bool isComparisonReady();
    bool canToggleVariant() const;
    bool canToggleBypass() const;
    void toggleBypass();
    void clearInsertsBypass();
    void stopAutomaticComparison(bool restoreDeliberateVariant);
    std::optional<InsertsVariant> audibleVariant() const;
    void selectedVariantDidChange();
    bool keepVariantWhenReady(InsertsVariant variant);
    void insertsConfigurationDidChange();
    void refreshComparisonState();
    void updateSpectrumActivity();
    void parametersDidChange();
    bool isLoudnessMatchUpdating() const;

    // Preparation.
    QCoro::Task<> requestAudition();
    QCoro::Task<> resumePreparation();
    void retryComparison();
    // Transport.
    void togglePlayback();
    void pausePlayback(bool invalidate);
    void seekToFraction(double fraction);
    // Loop.
    void setLoopRegion(bool prepare, double start, double end);
    void toggleLoop();
    void removeLoopRegion();
    // A/B.
    void toggleVariant();
    void setAutomaticComparison(bool on);
    void setMonitorMode(int mode);
    // Loudness match.
    void setLoudnessMatchEnabled(bool on);
    void measureLoudnessMatch(bool enablesMatching);
    void cancelMeasurement();
    void revalidateMeasurement();
    std::optional<std::pair<double, double>> measurementPassage() const;
    // Releasing.
    void releaseAudition(bool keepInput, bool keepWaveform, bool keepTransition);
    void closePlayer();
    // Notifications.
    void auditionConfigurationDidFail(const std::optional<std::string>& message);
    void exportWillRenderInserts();
    // Logs the failure and gives the text for the status line.
    static std::string failureMessage(const std::exception_ptr& error, PostInsertsPlayerOperation operation);

    // What the tests and the views look at.
    PostInsertsPlayerAudition* audition() const { return audition_.get(); }
    const std::optional<PostInsertsPlayerAuditionInput>& auditionInput() const { return auditionInput_; }
    PostInsertsPlayerCache& cache() { return *cache_; }
    const std::shared_ptr<PostInsertsPlayerMetering>& metering() const { return metering_; }
    PostInsertsSpectrum& spectrum() { return *spectrum_; }
    const std::optional<PostInsertsPlayerRevision>& preparedRevision() const { return preparedRevision_; }
    // No request, retirement, waveform, loop or measurement is running.
    bool isIdle() const;
    // Every retirement so far has shut its audition down.
    bool retirementsDone() const;

Q_SIGNALS:
    void propertyChanged(const QString& name);

private:
    void observedPropertyChanged(const char* name) override { Q_EMIT propertyChanged(QString::fromLatin1(name)); }
    std::shared_ptr<InsertsStore> store() const;
    InsertsPluginWindowHost& host() const;
    std::optional<PostInsertsPlayerRevision> captureRevision() const;

    QCoro::Task<> runRequest(std::uint64_t serial, TaskHandlePtr handle, TaskHandlePtr previous,
                             TaskHandlePtr retirement);
    QCoro::Task<> prepareAudition(TaskHandlePtr run);
    QCoro::Task<> prepareComparison(std::shared_ptr<PostInsertsPlayerAudition> audition, TaskHandlePtr run);
    QCoro::Task<> installChain(std::shared_ptr<PostInsertsPlayerAudition> audition, InsertsConfig chain,
                               std::string identity, std::optional<std::uint64_t> revision, TaskHandlePtr run);
    void retireAudition(bool keepInput, bool awaitTransition);
    // Retires the graph when it is still the audition, else waits for its shutdown.
    QCoro::Task<> takeOutOfService(std::shared_ptr<PostInsertsPlayerAudition> graph);
    void reprimeStaleChains();
    void refreshStatePending();
    QCoro::Task<> runRetirement(TaskHandlePtr handle, TaskHandlePtr previous, TaskHandlePtr transition,
                                std::optional<std::string> session,
                                std::shared_ptr<PostInsertsPlayerAudition> audition,
                                std::shared_ptr<InputReadRegistry::Lease> lease, std::optional<PostInsertsPlayerAuditionInput> input,
                                std::uint64_t bytes, std::optional<PostInsertsPlayerAuditionKey> key, bool keepInput,
                                std::uint64_t epoch);
    void resumePreparationIfCurrent(std::uint64_t generation);
    void deviceDidChange();
    static bool isOutputFailure(const std::exception_ptr& error);
    void watchForOutput(PostInsertsPlayerAuditionInput input);
    std::shared_ptr<InputReadRegistry::Lease> acquireLease(const PostInsertsPlayerSnapshot& snapshot) const;
    void observeNotifications();
    void removeNotificationObservers();

    void startLiveClock();
    void tick();
    void advanceAutomaticComparison();
    void cancelLoopPreparation();
    void prepareLoop(const PostInsertsPlayerAuditionInput& input, double start, double end);
    void loadSourceWaveform(const PostInsertsPlayerSnapshot& snapshot,
                            const std::vector<PostInsertsPlayerSourceIdentity>& identities);
    void cancelWaveformWork();
    void applyWaveform(const std::vector<float>& values, double seconds);
    void scheduleCacheMaintenance();
    void loudnessStaleChanged();
    void markMeasurementStale();
    void verifyMeasurement(PostInsertsPlayerRevision measured, PostInsertsPlayerRevision candidate);
    void applyMatchGains();
    std::string comparisonPreparingText(InsertsVariant variant) const;
    void setComparisonStatus(InsertsStore& store, const std::string& text);
    bool selectedChainPlayable() const;
    void resetMeters();
    // Hands the open editors the live units of the chains in use.
    void rebindEditors();
    // Follows the store the way its player link would: whole-workspace
    // changes, parameter counts and the selected variant.
    void followStore(const std::shared_ptr<InsertsStore>& store);
    void storeDidChange();

    QPointer<AppState> app_;
    Options options_;
    std::unique_ptr<PostInsertsPlayerCache> cache_;
    std::shared_ptr<PostInsertsPlayerMetering> metering_;
    std::unique_ptr<PostInsertsSpectrum> spectrum_;

    std::shared_ptr<PostInsertsPlayerAudition> audition_;
    std::optional<double> ceilingOfAudition_;
    std::optional<PostInsertsPlayerAuditionInput> auditionInput_;
    std::uint64_t auditionInputBytes_ = 0;
    std::optional<PostInsertsPlayerAuditionKey> auditionKey_;
    std::shared_ptr<InputReadRegistry::Lease> auditionLease_;
    std::optional<std::string> auditionSessionID_;
    TaskHandlePtr auditionRetirement_;
    TaskHandlePtr auditionTransition_;
    std::uint64_t auditionRequestSerial_ = 0;
    std::optional<PostInsertsPlayerRevision> pendingAuditionRevision_;
    std::uint64_t cacheEpoch_ = 0;
    std::uint64_t releaseGeneration_ = 0;
    std::uint64_t generation_ = 0;
    std::optional<PostInsertsPlayerRevision> preparedRevision_;
    std::optional<PostInsertsPlayerRevision> failedAuditionRevision_;
    std::optional<PostInsertsPlayerRevision> failedComparisonRevision_;
    std::optional<std::string> pendingKeep_;
    std::shared_ptr<void> exportObserver_;
    std::shared_ptr<void> auditionFailureObserver_;
    std::shared_ptr<void> sessionObserver_;
    TaskHandlePtr outputWatch_;
    QMetaObject::Connection originalObserver_;
    bool observingOriginal_ = false;
    std::uint64_t playbackPauseRevision_ = 0;
    bool resumeLoop_ = false;
    std::optional<PostInsertsPlayerLoopRegion> requestedLoopRegion_;
    std::uint64_t loopGeneration_ = 0;
    TaskHandlePtr loopPreparation_;
    QTimer* liveClock_ = nullptr;
    std::optional<std::vector<PostInsertsPlayerSourceIdentity>> sourceKey_;
    TaskHandlePtr waveformWork_;
    std::uint64_t waveformGeneration_ = 0;
    QTimer* cacheMaintenance_ = nullptr;
    TaskHandlePtr comparisonRetirement_;
    TaskHandlePtr reprimeWork_;
    bool reprimeAgain_ = false;
    std::chrono::steady_clock::time_point autoDeadline_ = std::chrono::steady_clock::now();
    std::int64_t lastAutoLoop_ = 0;
    std::uint64_t matchGeneration_ = 0;
    TaskHandlePtr matchTask_;
    TaskHandlePtr measurementTail_;
    QTimer* automaticRemeasure_ = nullptr;
    std::optional<PostInsertsPlayerRevision> measuredRevision_;
    std::optional<PostInsertsPlayerRevision> activeMeasurementRevision_;
    TaskHandlePtr measurementVerification_;
    int retirementsRunning_ = 0;
    std::shared_ptr<void> storeObservation_;
    std::weak_ptr<InsertsStore> followedStore_;
    std::int64_t seenEpoch_ = 0;
    bool seenBlind_ = false;
    std::int64_t seenParameterRevision_ = 0;
    InsertsVariant seenSelected_ = InsertsVariant::a;
};

}  // namespace tarvello
