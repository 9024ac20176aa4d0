#include <algorithm>
#include <optional>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Resources/TaskLimiter.h"
#include "Tarvello/Jobs/Workspace/TestIsolation.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"

namespace tarvello {

namespace {
constexpr std::string_view loudnessMeasureKey = "display.loudnessMeasure";
}  // namespace

bool AppState::isLargeDeduzEzuruBatch() const {
    return !deduzEzuruVideos().empty() &&
           deduzEzuruVideos().size() + audioFiles().size() > largeDeduzEzuruBatchLimit;
}

void AppState::deferDisplayLoudnessRelease(QPointer<AppState> owner, QUuid session, Path url) {
    if (!owner) return;
    // Queued, so the release always follows the write-back's own turn on the main thread.
    QMetaObject::invokeMethod(
        owner.data(), [owner, session, url = std::move(url)] { finishDisplayLoudness(owner, url, session); },
        Qt::QueuedConnection);
}

void AppState::measureDisplayLoudness(const Path& url) {
    // Any value but "none" measures, unknown ones included.
    const auto measure = TarvelloTestEnvironment::defaults()->string(loudnessMeasureKey);
    if (isLargeDeduzEzuruBatch() || measure == "none") return;
    const auto& files = audioFiles();
    auto file = std::find_if(files.begin(), files.end(), [&](const MediaFile& f) { return f.url() == url; });
    if (file == files.end() || file->isLoading) return;
    if (file->audio && file->audio->lufs) return;
    if (displayLoudnessInFlight.contains(url) || displayLoudnessAttempted.contains(url)) return;
    displayLoudnessInFlight.insert(url);
    displayLoudnessAttempted.insert(url);

    const QUuid session = sessionID();
    startSessionWork({url}, false, [url, session](std::stop_token stop) -> Apply {
        std::optional<double> lufs;
        try {
            // One at a time in the whole process, apart from the signal analyses.
            lufs = TaskLimiter::loudnessDisplay().withSlot(
                stop, [&] { return LoudnessAnalyzer::measureFile(url, std::nullopt, stop).integratedLUFS; });
        } catch (...) {
            lufs.reset();  // unmeasurable, refused or cancelled: the row stays without a value
        }
        if (stop.stop_requested()) lufs.reset();
        return [url, session, lufs](AppState& state) {
            if (lufs && !state.audioFiles().empty()) {
                const auto& all = state.audioFiles();
                auto it = std::find_if(all.begin(), all.end(), [&](const MediaFile& f) { return f.url() == url; });
                if (it != all.end() && it->audio) {
                    const auto at = static_cast<std::size_t>(it - all.begin());
                    state.audioFiles.modify([&](std::vector<MediaFile>& list) { list[at].audio->lufs = *lufs; });
                }
            }
            deferDisplayLoudnessRelease(&state, session, url);
        };
    });
}

}  // namespace tarvello
