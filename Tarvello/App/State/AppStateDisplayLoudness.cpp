#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include <QtCore/QThreadPool>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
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

    // The slot is awaited before a worker is taken: waiting workers would hold
    // back every other background task behind this one-at-a-time gate.
    auto task = std::make_shared<TaskHandle>();
    registerSessionTask(task, {url});
    QPointer<AppState> owner(this);
    const QUuid session = sessionID();
    const std::stop_token stop = task->stopToken();
    auto land = [owner, session, url, task](std::optional<double> lufs) {
        TaskHandle* context = task.get();
        QMetaObject::invokeMethod(
            context,
            [owner, session, url, task, lufs] {
                if (owner && lufs && !task->isCancelled()) owner->writeDisplayLoudness(session, url, *lufs);
                deferDisplayLoudnessRelease(owner, session, url);
                task->finish();
            },
            Qt::QueuedConnection);
    };
    TaskLimiter::loudnessDisplay().acquireAsync(stop, [url, stop, land](bool acquired) {
        if (!acquired) return land(std::nullopt);  // refused or cancelled while waiting
        WorkPools::admitted().start([url, stop, land] {
            std::optional<double> lufs;
            try {
                // Samples that are no number or infinite count as the
                // deliveries take them: as silence.
                if (!stop.stop_requested())
                    lufs = LoudnessAnalyzer::measureFile(url, std::nullopt, stop, {}, LoudnessAnalyzer::processorBudget(),
                                                         true)
                               .integratedLUFS;
            } catch (...) {
                lufs.reset();  // unmeasurable or cancelled: the row stays without a value
            }
            TaskLimiter::loudnessDisplay().release();
            land(stop.stop_requested() ? std::nullopt : lufs);
        });
    });
}

void AppState::writeDisplayLoudness(QUuid session, const Path& url, double lufs) {
    displayLoudnessBatch_.push_back({session, url, lufs});
    flushNextTurn(displayLoudnessBatch_.size() == 1, &AppState::flushDisplayLoudness);
}

void AppState::flushDisplayLoudness() {
    std::vector<MeasuredLoudness> batch = std::exchange(displayLoudnessBatch_, {});
    std::erase_if(batch, [&](const MeasuredLoudness& measured) { return measured.session != sessionID(); });
    if (batch.empty() || audioFiles().empty()) return;
    // The first row of each file, as a search from the front finds it.
    std::unordered_map<Path, std::size_t, PathHash> firstRow;
    const auto& all = audioFiles();
    for (std::size_t i = 0; i < all.size(); ++i) firstRow.try_emplace(all[i].url(), i);
    std::vector<std::pair<std::size_t, double>> writes;
    for (const MeasuredLoudness& measured : batch) {
        const auto at = firstRow.find(measured.url);
        if (at != firstRow.end() && all[at->second].audio) writes.emplace_back(at->second, measured.lufs);
    }
    if (writes.empty()) return;
    audioFiles.modify([&](std::vector<MediaFile>& list) {
        for (const auto& [at, lufs] : writes) list[at].audio->lufs = lufs;
    });
}

}  // namespace tarvello
