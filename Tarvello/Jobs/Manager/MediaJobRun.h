#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <QtCore/QPointer>

#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Jobs/Manager/Job.h"
#include "Tarvello/Jobs/Manager/JobSourceCheck.h"
#include "Tarvello/Jobs/Manager/ProgressGate.h"
#include "Tarvello/Jobs/OutputDelivery/MediaValidationContract.h"
#include "Tarvello/Jobs/Recovery/InputReadRegistry.h"
#include "Tarvello/Matching/ZizurOrerQuality.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExtractAudioVariant.h"
#include "Tarvello/Media/LengthResolution.h"
#include "Tarvello/Media/Loudness/GainBudget.h"
#include "Tarvello/Media/Video/VideoConversionPlan.h"
#include "Tarvello/StackSum/StackSumRouting.h"

namespace tarvello {

class JobManager;

// The roads a media job can take; exactly one per run.
enum class MediaJobRoad {
    zizurOrerBed = 1,
    stackSumMux,
    sharedStackSumMux,
    insertsAndMux,
    extraction,
    extractionExport,
    pictureConversion,
    copy,
    stackSumFile,
    audioExport,
    none,
};

// The lines that state what a job's output delivers (its level, its true
// peak, how its sum strayed): held until the output is published, as a job
// whose check or move fails delivered nothing. Any thread.
class DeliveryNotes {
public:
    void hold(std::vector<std::string> lines) {
        std::lock_guard guard(mutex_);
        lines_.insert(lines_.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    }
    std::vector<std::string> take() {
        std::lock_guard guard(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Everything one media job run needs, copied from the job when it starts, so
// that the body never reads the job object off the main thread.
struct MediaJobRun {
    std::shared_ptr<InputReadRegistry::Lease> lease;
    std::function<void()> cancelWatchdog;
    std::shared_ptr<ProgressGate> gate;
    JobPtr job;  // handed back to the main thread only
    std::optional<std::filesystem::path> sourceVideoURL;
    std::optional<std::filesystem::path> sourceAudioURL;
    std::optional<LengthResolution> lengthResolution;
    std::optional<ZizurOrerQuality> zizurOrerQuality;
    std::vector<std::filesystem::path> additionalTrackURLs;
    std::optional<AudioConversionPlan> audioPlan;
    std::optional<InsertsConfig> stackSumInsertsConfig;
    std::optional<StackSumRouting> stackSumRouting;
    std::vector<std::int64_t> duckSpeechTrackNumbers;
    std::function<void(const LoudnessOutcome&)> loudnessNotes;
    // Where the level lines wait for the publication; without it they are
    // told at once through the note appender.
    std::shared_ptr<DeliveryNotes> deliveryNotes;
    std::function<void(const std::string&)> noteAppender;
    // The pass a lossy delivery's encoding is in, of how many; 0: none.
    std::function<void(int pass, int passes)> passReporter;
    std::filesystem::path workingURL;
    std::optional<VideoConversionPlan> videoPlan;
    bool isStackSum = false;
    std::optional<std::string> sharedStackSumGroupID;
    std::optional<ExtractAudioVariant> extractVariant;
    bool isAudioExtraction = false;
    bool isAudioCopy = false;
    std::filesystem::path destination;
    // Told of the publication before the move, so that a crash after it leaves
    // the job known as finished. Empty for a job without a recovery descriptor.
    std::shared_ptr<JobRecoveryStore> recoveryStore;
    std::string recoveryID;
    MediaValidationContract validation;
    std::vector<std::filesystem::path> sourceList;
    std::function<void(const JobAbschlussBefund&, bool onMainThread)> outcome;
    QPointer<JobManager> manager;
    std::shared_ptr<std::atomic_bool> stalled;
    // The job's own stop, asked by a cancel or the watchdog.
    std::stop_token stop;
    // Stopped when the manager ends its job threads: the end then waits for
    // nothing on the main thread.
    std::stop_token shutdown;
    // Read when the job started; the offset is fixed once the job is queued.
    double audioStartOffset = 0;

    // Filled by the body as it goes; the files are gone before the run ends.
    std::optional<std::filesystem::path> intermediateDownmix;
    std::optional<std::filesystem::path> intermediateRender;
    bool hasActiveChain = false;

    // Where the run ends: the hand-over of a written working file (no error)
    // or the failure path. Without one the run ends with the plain clean-up:
    // after a failure the working file removed, then watchdog and lease ended.
    std::function<void(MediaJobRun&, std::exception_ptr)> end;
};

// Hands what the output delivers to the run: held when the run holds such
// lines, else told at once.
void tellDelivered(const MediaJobRun& run, std::vector<std::string> lines);

// The held lines, told to the job once its output is published.
void releaseDelivered(const MediaJobRun& run);

// The road of a run, first rule that holds.
MediaJobRoad chooseMediaJobRoad(const MediaJobRun& run);

// Whether exports of the run render the insert chain: without a variant, and
// with the variants that name inserts.
bool insertsFlag(const std::optional<ExtractAudioVariant>& variant);

// Sets a job's running progress on the main thread when the gate admits the
// value; never blocks and never revives an ended job. Any thread.
bool forwardProgress(ProgressGate& gate, const std::weak_ptr<Job>& job, double progress);

}  // namespace tarvello
