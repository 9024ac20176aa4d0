#pragma once

#include <coroutine>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Jobs/Manager/JobManagerRecords.h"
#include "Tarvello/Jobs/OutputDelivery/OutputPlanner.h"
#include "Tarvello/Jobs/Recovery/InputReadRegistry.h"
#include "Tarvello/Matching/ZizurOrerQuality.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/LengthResolution.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"
#include "Tarvello/Media/Video/VideoConversionPlan.h"
#include "Tarvello/StackSum/StackSumRouting.h"

namespace tarvello {

// One picture with the audio files matched to it: each audio file becomes a
// job that lays it into the picture.
struct MatchedPairRequest {
    using Path = std::filesystem::path;
    using PathSet = std::set<Path>;

    Path picture;
    std::vector<Path> audioSources;
    std::optional<AudioConversionPlan> audioPlan;
    AudioFormatOption containerFormat = AudioFormatOption::keepOriginal;
    std::optional<VideoConversionPlan> videoPlan;
    std::map<Path, LengthResolution> lengthResolutions;
    std::map<Path, std::vector<Path>> additionalTracks;
    // Absent: the active chain as it renders now.
    std::optional<InsertsConfig> inserts;
    std::optional<StackSumRouting> stackSumRouting;
    bool usesVersionName = false;
    std::optional<std::string> audioVersion;
    // Keeps the sources that may still be enqueued when the jobs commit.
    std::function<PathSet(const PathSet&)> availableSources;

    bool namesAfterPictureAndAudio = false;
    std::optional<Path> outputFolder;
    std::map<Path, double> audioStartOffsets;
    std::optional<std::string> sharedStackSumGroupID;
    std::optional<ZizurOrerQuality> zizurOrerQuality;
    std::optional<std::string> noteLine;  // put first into every job's notes
    bool pumpsQueue = true;
};

// Finishes once, when the matched-pair preparation it stands for has ended;
// awaiting it suspends until then. Main thread only.
class MediaAdmissionTail {
public:
    bool finished() const { return finished_; }
    // Resumes the waiters in the order they came.
    void finish() {
        finished_ = true;
        auto waiters = std::exchange(waiters_, {});
        for (auto waiter : waiters) waiter.resume();
    }

    struct Awaiter {
        MediaAdmissionTail& tail;
        bool await_ready() const noexcept { return tail.finished_; }
        void await_suspend(std::coroutine_handle<> waiter) { tail.waiters_.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() { return Awaiter{*this}; }

private:
    bool finished_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

// What one admitted matched-pair request plans with, fixed when it was admitted.
struct MatchedPairBatch {
    MatchedPairRequest request;
    InsertsConfig inserts;
    OutputPlanner::NameOptions nameOptions;
    AdmissionBoxPtr admission;
    std::shared_ptr<InputReadRegistry::Lease> lease;
    std::string admissionID;
    std::function<bool()> isCancelled;
    std::shared_ptr<MediaAdmissionTail> previousAdmission;
    std::map<std::string, std::filesystem::path> sourcesByPath;
};

}  // namespace tarvello
