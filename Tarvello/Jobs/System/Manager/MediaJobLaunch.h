#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QtCore/QPointer>

#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Jobs/System/Manager/Job.h"
#include "Tarvello/Jobs/System/Manager/ProgressGate.h"
#include "Tarvello/Jobs/System/Manager/StallWatchdog.h"
#include "Tarvello/Jobs/System/OutputDelivery/MediaValidationContract.h"
#include "Tarvello/Jobs/System/Recovery/InputReadRegistry.h"
#include "Tarvello/Matching/ZizurOrerQuality.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExtractAudioVariant.h"
#include "Tarvello/Media/LengthResolution.h"
#include "Tarvello/Media/Loudness/GainBudget.h"
#include "Tarvello/Media/Video/VideoConversionPlan.h"
#include "Tarvello/StackSum/StackSumRouting.h"

namespace tarvello {

class JobManager;

// Everything a started media job's body receives. The body runs on a worker
// thread of its own and blocks until the job has ended; it reaches the main
// thread only through queued calls, and ends the watchdog when it finishes.
struct MediaJobLaunch {
    std::shared_ptr<InputReadRegistry::Lease> lease;
    std::shared_ptr<StallWatchdogTask> watchdog;
    std::shared_ptr<ProgressGate> progressGate;
    // Held weakly: a job removed meanwhile drops what the body reports.
    std::weak_ptr<Job> job;
    std::string jobID;
    std::optional<std::filesystem::path> sourceVideoURL;
    std::optional<std::filesystem::path> sourceAudioURL;
    std::optional<LengthResolution> lengthResolution;
    std::optional<ZizurOrerQuality> zizurOrerQuality;
    std::vector<std::filesystem::path> additionalTrackURLs;
    std::optional<AudioConversionPlan> audioPlan;
    std::optional<InsertsConfig> stackSumInsertsConfig;
    std::optional<StackSumRouting> stackSumRouting;
    // 1-based positions in additionalTrackURLs of the tracks that carry speech.
    std::vector<std::int64_t> duckSpeechTrackNumbers;
    // Any thread; both hop to the main thread and drop their lines when the job is gone.
    std::function<void(const LoudnessOutcome&)> loudnessNotesSink;
    std::function<void(const std::string&)> noteAppender;
    std::filesystem::path workingURL;
    std::optional<VideoConversionPlan> videoPlan;
    bool isStackSum = false;
    std::optional<std::string> sharedStackSumGroupID;
    std::optional<ExtractAudioVariant> extractVariant;
    bool isAudioExtraction = false;
    bool isAudioCopy = false;
    std::filesystem::path outputURL;
    MediaValidationContract validation;
    // Picture, audio, then the additional tracks.
    std::vector<std::filesystem::path> sourceList;
    QPointer<JobManager> manager;
    std::shared_ptr<StallFlag> stallFlag;
    // The job's task: cancelling the job or a stall stops it.
    std::stop_token stop;
};

}  // namespace tarvello
