#include "Tarvello/App/QuickDrop/MiniDropPhase.h"

#include <algorithm>
#include <functional>

#include "Tarvello/App/State/AppStateRecords.h"

namespace tarvello::MiniDropRules {

namespace {

bool isActive(const JobSnapshot& job) {
    return job.listPhase == JobListPhase::waiting || job.listPhase == JobListPhase::running;
}

std::int64_t countDone(const std::vector<JobSnapshot>& jobs) {
    return std::count_if(jobs.begin(), jobs.end(), [](const JobSnapshot& job) { return job.listPhase == JobListPhase::done; });
}

double fraction(const JobState& state) {
    if (state.kind == JobState::Case::done) return 1;
    if (state.kind != JobState::Case::running) return 0;
    // NaN counts as nothing done.
    return state.progress > 0 ? std::min(state.progress, 1.0) : 0;
}

MiniDropPhase target(const Facts& facts, std::int64_t active) {
    if (active >= 1 || facts.isCheckingFiles || facts.isDeduzEzuruBusy) return MiniDropPhase::processing;
    if (facts.isAwaitingAudio) return MiniDropPhase::waitingForAudio;
    if (facts.isAwaitingVideo) return MiniDropPhase::waitingForVideo;
    return MiniDropPhase::idle;
}

}  // namespace

void refreshPhase(Display& display, const Facts& facts, const std::vector<JobSnapshot>& jobs, double now) {
    const std::int64_t active = std::count_if(jobs.begin(), jobs.end(), isActive);
    const std::int64_t done = countDone(jobs);
    display.runningJobs = active;
    display.lastDoneCount = done;
    const MiniDropPhase next = target(facts, active);

    if (display.phase == MiniDropPhase::success) {
        display.batchProgress = 1;
        if (now < display.successUntil) return;
        if (next == MiniDropPhase::processing) display.batchBaseline = done;
        display.batchProgress = 0;
        display.phase = next;
        return;
    }
    if (next == MiniDropPhase::processing) {
        if (display.phase != MiniDropPhase::processing) {
            display.batchBaseline = done;
            display.batchProgress = 0;
        }
        const std::int64_t completed = std::max<std::int64_t>(0, done - display.batchBaseline);
        const std::int64_t total = active + completed;
        if (total < 1) {
            display.batchProgress = 0;
        } else {
            double sum = static_cast<double>(completed);
            for (const auto& job : jobs)
                if (isActive(job)) sum += fraction(job.state);
            display.batchProgress = std::clamp(sum / static_cast<double>(total), 0.0, 1.0);
        }
        display.phase = MiniDropPhase::processing;
        return;
    }
    if (display.phase == MiniDropPhase::processing && !facts.needsMainWindowAttention && display.batchBaseline < done) {
        display.batchProgress = 1;
        display.successUntil = now + successSeconds;
        display.phase = MiniDropPhase::success;
        return;
    }
    display.batchProgress = 0;
    display.phase = next;
}

bool pollsWhile(MiniDropPhase phase) { return phase == MiniDropPhase::processing || phase == MiniDropPhase::success; }

StatusText statusText(const Display& display, bool waitsForMatching) {
    switch (display.phase) {
        case MiniDropPhase::idle: return {waitsForMatching ? "miniQuickDrop.matching" : "drop.empty", std::nullopt};
        case MiniDropPhase::waitingForAudio: return {"miniQuickDrop.awaitingAudio", std::nullopt};
        case MiniDropPhase::waitingForVideo: return {"miniQuickDrop.awaitingVideo", std::nullopt};
        case MiniDropPhase::success: return {"miniQuickDrop.completed", std::nullopt};
        case MiniDropPhase::processing: break;
    }
    if (display.runningJobs <= 0) return {"miniQuickDrop.analyzing", std::nullopt};
    const std::int64_t completed = std::max<std::int64_t>(0, display.lastDoneCount - display.batchBaseline);
    const std::int64_t total = std::max<std::int64_t>(1, completed + display.runningJobs);
    return {"miniQuickDrop.processingCount", std::pair{std::min(total, completed + 1), total}};
}

bool canConvertOnly(const Display& display, const Facts& facts, const Workspace& workspace) {
    if (display.runningJobs != 0 || display.phase == MiniDropPhase::success || facts.isCheckingFiles ||
        facts.isDeduzEzuruBusy)
        return false;
    if (workspace.hasVideo && !workspace.hasAudio) return workspace.videoSettingsRequestConversion;
    if (!workspace.hasVideo && workspace.hasAudio) return workspace.audioSettingsDifferFromStandard;
    return false;
}

const char* forceFieldLabelKey(std::optional<MiniForceFieldRetainedKind> retained, bool hasVideo, bool hasAudio) {
    if (retained == MiniForceFieldRetainedKind::video) return "miniQuickDrop.forceField.keepVideo";
    if (retained == MiniForceFieldRetainedKind::audio) return "miniQuickDrop.forceField.keepAudio";
    if (!hasVideo && hasAudio) return "miniQuickDrop.forceField.keepAudio";
    if (hasVideo && !hasAudio) return "miniQuickDrop.forceField.keepVideo";
    return "miniQuickDrop.forceField.keepFirstFile";
}

std::string accessibilitySummary(const std::string& intro, const std::string& status, const std::string& emptyStatus,
                                 const std::string& forceFieldState) {
    std::string summary = intro;
    auto append = [&summary](const std::string& part) {
        if (!summary.empty() && !part.empty()) summary += ' ';
        summary += part;
    };
    if (status != emptyStatus) {
        std::string sentence = status;
        const bool closed = sentence.ends_with('.') || sentence.ends_with('!') || sentence.ends_with('?') ||
                            sentence.ends_with("\u2026");
        if (!closed) sentence += '.';
        append(sentence);
    }
    append(forceFieldState);
    return summary;
}

std::uint64_t statusSignature(const Facts& facts, const std::vector<JobSnapshot>& jobs) {
    const bool anyActive = std::any_of(jobs.begin(), jobs.end(), isActive);
    std::uint64_t digest = static_cast<std::uint64_t>(countDone(jobs)) << 8;
    const bool flags[] = {anyActive, facts.isAwaitingAudio, facts.isAwaitingVideo, facts.isCheckingFiles,
                          facts.isDeduzEzuruBusy, facts.needsMainWindowAttention};
    for (std::size_t i = 0; i < std::size(flags); ++i)
        if (flags[i]) digest |= std::uint64_t{1} << i;
    return digest;
}

}  // namespace tarvello::MiniDropRules
