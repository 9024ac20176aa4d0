#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>
#include <vector>

#include <QtCore/QMetaObject>
#include <QtCore/QThreadPool>

#include "Tarvello/App/State/EdgeProbeStages.h"
#include "Tarvello/App/State/TaskHandle.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "Tarvello/Matching/MatchDataModel.h"
#include "Tarvello/Media/MediaIO.h"

// The one way every analysis probe measures a file: off the main thread, under
// one slot of a shared limiter, with its result handed back to the main thread.
namespace tarvello::ProbeScheduling {

using Path = std::filesystem::path;

// Signatures and fingerprints read an ambiguous audio file and the first three
// candidate pictures it was weighed against.
inline constexpr std::size_t leadingCandidateCount = 3;
inline constexpr std::size_t signatureBatchCap = 16;
// Fingerprints hear every file of a drop with pictures, so more start at once;
// the analysis limiter still runs only as many as there are processors for.
inline constexpr std::size_t fingerprintBatchCap = 256;
inline constexpr std::size_t slateTextBatchCap = 12;

// Each ambiguous audio file of the result followed by its first three
// candidates, in result order; a URL may repeat.
std::vector<Path> evidenceCandidates(const MatchResult& result);

// The evidence candidates, then the mix and the picture of every pair left to
// check, then those of the certain pairs, the mixes left unmatched, the
// pictures without a mix and those taken for older versions: a picture's own sound is the strongest word on
// which mix it carries, whatever the names say.
std::vector<Path> fingerprintCandidates(const MatchResult& result);

// The first three candidates of each ambiguous audio file that are among
// `videos`, each once.
std::set<Path> slateTextCandidates(const MatchResult& result, const std::set<Path>& videos);

// Hands a value to `land` on the main thread, then marks `task` finished.
template <class T>
std::function<void(std::optional<T>)> deliveryOnMainThread(const TaskHandlePtr& task,
                                                           std::function<void(std::optional<T>)> land) {
    return [task, land = std::move(land)](std::optional<T> value) {
        TaskHandle* context = task.get();
        QMetaObject::invokeMethod(
            context,
            [task, land, value = std::move(value)]() mutable {
                land(std::move(value));
                task->finish();
            },
            Qt::QueuedConnection);
    };
}

// Stop check, a slot of `limiter`, stop check, `measure` on a worker, the slot
// back. `land` then runs on the main thread with the value (none when stopped,
// refused or failed, a throw included) and `task` is marked finished after it.
// `task` must live on the main thread.
template <class T>
void measureUnderLimiter(TaskLimiter& limiter, const TaskHandlePtr& task,
                         std::function<std::optional<T>(std::stop_token)> measure,
                         std::function<void(std::optional<T>)> land) {
    EdgeProbeStages::stage<T>(limiter, task->stopToken(), std::move(measure),
                              deliveryOnMainThread<T>(task, std::move(land)));
}

// As measureUnderLimiter, in two halves: `read` runs on a media I/O lane with
// neither a worker nor a slot of `limiter` held (a worker waiting for the lane
// would leave its processor idle), then `measure` of what it read under a slot
// of `limiter`. A slot of `ahead` is held from before the read until the
// measurement ends: it bounds the reads held in memory while the lane reads on
// ahead of the workers.
template <class Read, class T>
void readThenMeasureUnderLimiter(TaskLimiter& ahead, TaskLimiter& limiter, const TaskHandlePtr& task,
                                 std::function<std::optional<Read>(std::stop_token)> read,
                                 std::function<std::optional<T>(const Read&)> measure,
                                 std::function<void(std::optional<T>)> land) {
    const std::stop_token stop = task->stopToken();
    auto deliver = deliveryOnMainThread<T>(task, std::move(land));
    if (stop.stop_requested()) return deliver(std::nullopt);
    ahead.acquireAsync(stop, [&ahead, &limiter, stop, read = std::move(read), measure = std::move(measure),
                              deliver](bool admitted) {
        if (!admitted) return deliver(std::nullopt);
        std::function<void(std::optional<T>)> done = [&ahead, deliver](std::optional<T> value) {
            ahead.release();
            deliver(std::move(value));
        };
        MediaIO::Pool& pool = MediaIO::pool();
        pool.acquireAsync(1, stop, [&pool, &limiter, stop, read, measure, done](std::optional<MediaIO::Lanes> lanes) {
            if (!lanes) return done(std::nullopt);
            MediaIO::Lane* lane = lanes->front();
            lane->submit([&pool, &limiter, lane, stop, read, measure, done] {
                std::optional<Read> value;
                try {
                    if (!stop.stop_requested()) value = read(stop);
                } catch (...) {
                    value.reset();
                }
                pool.release({lane});
                if (!value || stop.stop_requested()) return done(std::nullopt);
                auto held = std::make_shared<const Read>(std::move(*value));
                EdgeProbeStages::stage<T>(
                    limiter, stop, [measure, held](std::stop_token) { return measure(*held); }, done);
            });
        });
    });
}

}  // namespace tarvello::ProbeScheduling
