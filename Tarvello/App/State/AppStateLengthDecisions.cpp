#include <algorithm>

#include "Tarvello/App/Records/TestEnvironment.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/LengthCheckRules.h"

namespace tarvello {

namespace {

using Case = LengthResolution::Case;

bool isTolerance(const std::optional<LengthResolution>& resolution) {
    return resolution && resolution->kind == Case::adoptLengthDifferenceTolerance;
}

// Stores the adopted tolerance; what it settles leaves the queue without a decision.
template <class Entry, class Judge>
void adoptTolerance(std::int64_t requested, double videoDuration, double frameRate, std::vector<Entry>& queue,
                    Judge settled) {
    const std::int64_t stored = LengthCheckRules::adoptedTolerance(requested, videoDuration, frameRate);
    TarvelloTestEnvironment::defaults()->set(LengthToleranceSetting::key, stored);
    std::erase_if(queue, [&](const Entry& entry) { return settled(entry, stored); });
}

}  // namespace

void AppState::resolveLengthMismatch(std::optional<LengthResolution> resolution, bool applyToAll,
                                     bool duckMusicUnderSpeech) {
    if (activeDeduzEzuruLengthEntry()) {
        resolveDeduzEzuruLengthMismatch(std::move(resolution), applyToAll);
        return;
    }
    if (!lengthDialogItem()) return;
    const LengthDialogItem item = *lengthDialogItem();
    lengthDialogItem.set(std::nullopt);

    if (isTolerance(resolution)) {
        const double videoDuration = lengthVideoDuration();
        const double frameRate = lengthVideoFrameRate();
        lengthQueue.modify([&](std::vector<LengthQueueEntry>& queue) {
            adoptTolerance(resolution->quarterFrames, item.videoDuration, item.videoFrameRate, queue,
                           [&](const LengthQueueEntry& entry, std::int64_t tolerance) {
                               return LengthCheckRules::settledByTolerance(entry.duration, videoDuration, frameRate,
                                                                           tolerance);
                           });
        });
        showNextLengthDialogItem();
        return;
    }

    const bool duck = resolution && resolution->kind == Case::zizurOrer && duckMusicUnderSpeech;
    std::vector<Path> decided{item.audioURL};
    if (applyToAll) {
        for (const auto& entry : lengthQueue())
            if (entry.kind == item.kind) decided.push_back(entry.url);
        lengthQueue.modify([&](std::vector<LengthQueueEntry>& queue) {
            std::erase_if(queue, [&](const LengthQueueEntry& entry) { return entry.kind == item.kind; });
        });
    }
    if (resolution)
        lengthResolutions.modify([&](PathMap<LengthResolution>& decisions) {
            for (const Path& url : decided) decisions[url] = *resolution;
        });
    if (duck)
        zizurOrerDuckingAudioURLs.modify([&](PathSet& marked) { marked.insert(decided.begin(), decided.end()); });
    showNextLengthDialogItem();
}

void AppState::resolveDeduzEzuruLengthMismatch(std::optional<LengthResolution> resolution, bool applyToAll) {
    if (!activeDeduzEzuruLengthEntry()) return;
    const PairLengthEntry shown = *activeDeduzEzuruLengthEntry();
    lengthDialogItem.set(std::nullopt);
    activeDeduzEzuruLengthEntry.set(std::nullopt);

    if (isTolerance(resolution)) {
        deduzEzuruLengthQueue.modify([&](std::vector<PairLengthEntry>& queue) {
            adoptTolerance(resolution->quarterFrames, shown.videoDuration, shown.videoFrameRate, queue,
                           [](const PairLengthEntry& entry, std::int64_t tolerance) {
                               return LengthCheckRules::settledByTolerance(entry.audioDuration, entry.videoDuration,
                                                                           entry.videoFrameRate, tolerance);
                           });
        });
        showNextDeduzEzuruLengthEntry();
        return;
    }

    std::vector<MatchPair> decided{shown.pair};
    if (applyToAll) {
        const bool zizurOrer = resolution && resolution->kind == Case::zizurOrer;
        std::set<MatchPair> targets;
        for (const auto& entry : deduzEzuruLengthQueue()) {
            if (entry.kind != shown.kind) continue;
            // ZizurOrer fits only audio that overruns its picture.
            if (zizurOrer && !(entry.kind == LengthMismatchKind::longer &&
                               LengthCheckRules::overrunsPicture(entry.audioDuration, entry.videoDuration)))
                continue;
            if (targets.insert(entry.pair).second) decided.push_back(entry.pair);
        }
        deduzEzuruLengthQueue.modify([&](std::vector<PairLengthEntry>& queue) {
            std::erase_if(queue, [&](const PairLengthEntry& entry) { return targets.contains(entry.pair); });
        });
    }
    if (resolution)
        deduzEzuruLengthResolutions.modify([&](std::map<MatchPair, LengthResolution>& decisions) {
            for (const MatchPair& pair : decided) decisions[pair] = *resolution;
        });
    showNextDeduzEzuruLengthEntry();
}

void AppState::skipLengthMismatch(bool applyToAll) {
    if (activeDeduzEzuruLengthEntry()) {
        skipDeduzEzuruLengthMismatch(applyToAll);
        return;
    }
    if (!lengthDialogItem()) return;
    const LengthDialogItem item = *lengthDialogItem();
    lengthDialogItem.set(std::nullopt);

    PathSet skipped{item.audioURL};
    if (applyToAll) {
        for (const auto& entry : lengthQueue())
            if (entry.kind == item.kind) skipped.insert(entry.url);
        lengthQueue.modify([&](std::vector<LengthQueueEntry>& queue) {
            std::erase_if(queue, [&](const LengthQueueEntry& entry) { return entry.kind == item.kind; });
        });
    }
    lengthPendingURLs.modify([&](std::vector<Path>& pending) {
        std::erase_if(pending, [&](const Path& url) { return skipped.contains(url); });
    });
    releaseStartReservations(skipped);
    showNextLengthDialogItem();
}

void AppState::skipDeduzEzuruLengthMismatch(bool applyToAll) {
    if (!activeDeduzEzuruLengthEntry()) return;
    const PairLengthEntry shown = *activeDeduzEzuruLengthEntry();
    lengthDialogItem.set(std::nullopt);
    activeDeduzEzuruLengthEntry.set(std::nullopt);

    PairSet skipped{shown.pair};
    if (applyToAll) {
        for (const auto& entry : deduzEzuruLengthQueue())
            if (entry.kind == shown.kind) skipped.insert(entry.pair);
        deduzEzuruLengthQueue.modify([&](std::vector<PairLengthEntry>& queue) {
            std::erase_if(queue, [&](const PairLengthEntry& entry) { return entry.kind == shown.kind; });
        });
    }
    deduzEzuruLengthPendingPairs.modify([&](std::vector<MatchPair>& pending) {
        std::erase_if(pending, [&](const MatchPair& pair) { return skipped.contains(pair); });
    });
    deduzEzuruPairsPreparing.modify([&](PairSet& preparing) {
        for (const MatchPair& pair : skipped) preparing.erase(pair);
    });
    showNextDeduzEzuruLengthEntry();
}

void AppState::cancelLengthDialog() {
    // Only the cycle whose question is on screen is abandoned; a late answer does nothing.
    if (!lengthDialogItem()) return;
    lengthDialogItem.set(std::nullopt);
    if (!activeDeduzEzuruLengthEntry()) {
        releaseStartReservations(lengthPendingURLs());
        resetLengthCheckState();
    } else {
        resetDeduzEzuruLengthQueue(true);
    }
    presentWaitingLengthQuestion();
}

}  // namespace tarvello
