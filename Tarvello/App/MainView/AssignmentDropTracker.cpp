/*
 * Follows a drag of audio over the video tiles and carries out the drop. Hover changes go through
 * updateAssignmentTarget(), which arms a tile at once or after a dwell and clears it some time
 * after the drag leaves. performAssignmentDrop() decides from that tracking what a drop may do,
 * defers the work to the event loop and ends in finishAssignmentGesture(). Because the work runs
 * late, each drop carries two numbers taken at drop time: the gesture generation, which protects a
 * newer drag's tracking, and the media intent generation, which keeps an outdated drop from
 * assigning.
 */
#include "Tarvello/App/MainView/AssignmentDropTracker.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include "Tarvello/App/MainView/MatchDragPayload.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

AssignmentDropTracker::AssignmentDropTracker(AppState& state, QObject* parent)
    : QObject(parent), state_(state), timer_(AppState::qtSingleShotTimer()) {}

// The one place that writes the tracking, so trackingChanged is emitted exactly when the value
// differs.
void AssignmentDropTracker::setTracking(const ZuweisungsZielverfolgung& tracking) {
    if (gesture_.zielverfolgung == tracking) return;
    gesture_.zielverfolgung = tracking;
    Q_EMIT trackingChanged();
}

// Pass only dwellTask_ or leaveTask_ as the slot: anything but dwellTask_ is taken for the leave
// task. The body runs only if the slot still holds this id when the delay ends. If task 7 is
// replaced by task 8 in the same slot, 7 still wakes up but returns without effect.
std::uint64_t AssignmentDropTracker::startTask(std::chrono::milliseconds delay, std::optional<std::uint64_t>& slot,
                                               std::function<void()> body) {
    const std::uint64_t id = ++nextTask_;
    slot = id;
    QPointer<AssignmentDropTracker> self(this);
    // The slot is a member: the callback finds it through `self` and checks it still holds this task.
    const bool isDwell = &slot == &dwellTask_;
    timer_(delay, this, [self, id, isDwell, body = std::move(body)] {
        if (!self) return;
        const auto& current = isDwell ? self->dwellTask_ : self->leaveTask_;
        if (current != id) return;
        body();
    });
    return id;
}

// On entering, a refused tile clears the tracking, fewer than two targets arm the tile at once,
// and two or more only mark it hovered until the dwell ends. On leaving, the tracking stays as it
// is until the delayed cleanup.
AssignmentDropTracker::Folge AssignmentDropTracker::updateAssignmentTarget(bool isTargeted, const Path& video) {
    ZuweisungsZielverfolgung z = gesture_.zielverfolgung;
    Folge folge = Folge::angenommen();
    if (isTargeted) {
        if (!state_.acceptsAssignmentDrop(video)) {
            z = {};
        } else if (state_.videoActionTargets(video).size() < 2) {
            z = {video, video, true};
        } else {
            z = {video, std::nullopt, false};
            folge = Folge::verweilenStarten(video);
        }
    } else {
        // Tiles can report out of order. If the drag enters B before A reports its leave, B is
        // already hovered and A's leave is ignored; returning early below keeps B's dwell running.
        folge = !z.schwebend || *z.schwebend == video ? Folge::aufraeumenStarten(video) : Folge::ignoriert();
    }
    setTracking(z);
    if (folge == Folge::ignoriert()) return folge;

    cancelDwell();
    if (isTargeted) {
        cancelLeave();
        // Makes drops taken before this enter stale: one that recorded generation 4 no longer
        // matches 5 and leaves the new tracking alone.
        gesture_.generation.increment();
    }
    if (std::holds_alternative<Folge::VerweilenStarten>(folge.value)) {
        startTask(dwellTime, dwellTask_, [this, video] {
            ZuweisungsZielverfolgung next = gesture_.zielverfolgung;
            // Acceptance is asked again when the dwell ends, since the state may have changed
            // while it ran.
            next.verweilenBeendet(video, state_.acceptsAssignmentDrop(video));
            setTracking(next);
        });
    } else if (std::holds_alternative<Folge::AufraeumenStarten>(folge.value)) {
        cancelLeave();
        startTask(leaveDelay, leaveTask_, [this, video] {
            ZuweisungsZielverfolgung next = gesture_.zielverfolgung;
            next.verlassen(video);
            setTracking(next);
            leaveTask_.reset();
        });
    }
    return folge;
}

// Runs the work after the current event handler has returned. With this object as context, pending
// work is discarded if the tracker is destroyed first.
void AssignmentDropTracker::later(std::function<void()> work) {
    QTimer::singleShot(0, this, std::move(work));
}

// The result says whether the drop was taken, not whether anything was assigned. With one target a
// drop is always armed; with three it needs the dwell to have set `scharf`. Files dropped too
// early are passed to noteDwellRequired() instead of being assigned.
bool AssignmentDropTracker::performAssignmentDrop(const Payload& payload, const Path& video) {
    const std::size_t targets = state_.videoActionTargets(video).size();
    const AssignmentGestureGeneration g = gesture_.generation;
    const std::uint64_t m = state_.mediaIntentGeneration;
    const bool armed = targets < 2 || gesture_.zielverfolgung.scharf;
    const bool hasFiles = payload.hasFileItems;

    if (armed && hasFiles) {
        later([this, files = payload.files, video, g, m] { assignFiles(files, video, g, m); });
        return true;
    }
    if (armed) {
        if (!payload.text) return false;
        // Only an audio row of this program's lists names a file; any other text assigns nothing.
        std::optional<Path> audio = MatchDragPayload::file(*payload.text, MatchDragPayload::Kind::audio);
        later([this, audio = std::move(audio), video, g, m] { assignAudioRow(audio, video, g, m); });
        return true;
    }
    if (!hasFiles) {
        finishAssignmentGesture(video, false, g);
        return true;
    }
    later([this, files = payload.files, video, g, m] {
        state_.noteDwellRequired(files, m);
        finishAssignmentGesture(video, false, g);
    });
    return true;
}

void AssignmentDropTracker::assignFiles(std::vector<Path> files, Path video, AssignmentGestureGeneration g,
                                        std::uint64_t m) {
    bool success = false;
    if (state_.mediaIntentGeneration == m) {
        success = state_.assignDroppedFilesToTile(files, video);
        // Files the tile could not use are handled like a general drop. That does not count as
        // success, so no link is announced.
        if (!success && !files.empty()) state_.handleDroppedURLs(files);
    }
    finishAssignmentGesture(video, success, g);
}

void AssignmentDropTracker::assignAudioRow(std::optional<Path> audio, Path video, AssignmentGestureGeneration g,
                                           std::uint64_t m) {
    bool success = false;
    if (state_.mediaIntentGeneration == m && audio) {
        const std::vector<Path> targets = state_.videoActionTargets(video);
        if (targets.size() < 2)
            state_.performUndoable([&] { success = state_.assignAudioToVideo(*audio, video, true); });
        else
            success = state_.assignDroppedAudioToVideo(*audio, targets);
    }
    finishAssignmentGesture(video, success, g);
}

// Each drop that was deferred has to end here, also when it assigned nothing. The timers are
// cancelled only on a matching generation, as otherwise they belong to a newer drag. A successful
// link is announced either way, and the rising sequence number tells two links on the same video
// apart.
void AssignmentDropTracker::finishAssignmentGesture(const Path& video, bool success,
                                                    AssignmentGestureGeneration generation) {
    AssignmentDropGesture next = gesture_;
    const bool matched = next.finish(video, generation);
    setTracking(next.zielverfolgung);
    if (matched) {
        cancelDwell();
        cancelLeave();
    }
    if (success) {
        successfulLinkVideoURL_ = video;
        ++successfulLinkSequence_;
        Q_EMIT linked(video, successfulLinkSequence_);
    }
}

}  // namespace tarvello
