#include "Tarvello/App/Records/ProbeFindings.h"

#include <algorithm>
#include <cmath>

namespace tarvello {

double BlackLeadInResult::runSeconds() const {
    if (seconds && std::isfinite(*seconds) && *seconds >= 0) return *seconds;
    // NaN counts as no usable rate, like one of 1 or less.
    return double(blackFrames) / (frameRate > 1 ? frameRate : 1);
}

double blackSeconds(const std::optional<BlackLeadInResult>& result) {
    if (!result) return 0;
    const double rate = result->frameRate > 1 ? result->frameRate : 1;
    return result->runSeconds() + (result->saettigt ? 1 / rate : 0);
}

LeadInApplication leadInApplication(const LeadInBefund& befund, bool sessionAndGenerationCurrent,
                                    bool amongVideos, bool blackLeadCheckEnabled) {
    LeadInApplication application;
    if (!sessionAndGenerationCurrent) return application;
    application.current = true;
    if (!befund.shouldAnalyze || !amongVideos) return application;
    application.storesFindings = true;
    application.trims = {blackSeconds(befund.head), blackSeconds(befund.tail)};
    application.checksBlackLead = befund.head && befund.head->blackFrames > 0 && blackLeadCheckEnabled;
    return application;
}

EdgeApplication edgeApplication(const EdgeBefund& befund, bool sessionAndGenerationCurrent, bool cancelled,
                                bool amongAudioFiles, bool alreadyTrimmed) {
    EdgeApplication application;
    if (!sessionAndGenerationCurrent) return application;
    application.current = true;
    if (befund.trims && amongAudioFiles) application.storesTrims = befund.trims;
    application.marksUnsuccessful = !befund.trims && !cancelled && amongAudioFiles && !alreadyTrimmed;
    return application;
}

std::int64_t lowerAnalysisCount(std::int64_t count) { return std::max<std::int64_t>(count - 1, 0); }

bool relinksLoss(const Verlust& loss, const std::set<std::filesystem::path>& inputs) {
    return loss.followed && !inputs.contains(*loss.followed);
}

void moveBookmark(std::map<std::filesystem::path, std::vector<std::uint8_t>>& inputBookmarks, const Verlust& loss) {
    if (!loss.followed) return;
    std::optional<std::vector<std::uint8_t>> bookmark = loss.freshBookmark;
    if (auto stored = inputBookmarks.find(loss.old); stored != inputBookmarks.end()) {
        if (!bookmark) bookmark = std::move(stored->second);
        inputBookmarks.erase(stored);
    }
    if (bookmark) inputBookmarks[*loss.followed] = std::move(*bookmark);
}

AudioFormatOption snapshotContainerFormat(const std::optional<AudioConversionPlan>& plan) {
    if (!plan) return AudioFormatOption::keepOriginal;
    return plan->codec.kind == AudioConversionPlan::Codec::Kind::pcm ? AudioFormatOption::wav : AudioFormatOption::m4a;
}

}  // namespace tarvello
