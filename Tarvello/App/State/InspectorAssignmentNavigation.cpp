#include "Tarvello/App/State/InspectorAssignmentNavigation.h"

#include <algorithm>
#include <cmath>

namespace tarvello {

namespace {

std::optional<std::uint64_t> revisionOf(const std::optional<AudioSelectionIntent>& intent) {
    if (!intent) return std::nullopt;
    return intent->revision;
}

// Corrections below half a point are noise of the layout.
constexpr double revealTolerance = 0.5;

}  // namespace

void InspectorAssignmentNavigation::scrollTo(ScrollPosition position, bool animated) {
    if (position_ != position) {
        position_ = position;
        if (onChange) onChange(Property::position);
    }
    if (onScroll) onScroll(position_, animated);
}

void InspectorAssignmentNavigation::setTargetPair(std::optional<MatchPair> pair) {
    if (targetPair_ == pair) return;
    targetPair_ = std::move(pair);
    if (onChange) onChange(Property::targetPair);
}

bool InspectorAssignmentNavigation::canReveal(const AudioSelectionContext& context, const Inputs& state) const {
    if (state.isDeduzEzuruWorking) return true;
    if (!state.assignmentEvidenceIndex) return false;
    const auto& pairs = state.assignmentEvidenceIndex->allPairs;
    return std::any_of(pairs.begin(), pairs.end(), [&context](const MatchPair& pair) {
        return pair.audioURL == context.audioURL && (!context.videoURL || pair.videoURL == *context.videoURL);
    });
}

bool InspectorAssignmentNavigation::ticketFits(const AssignmentRevealState::Ticket& ticket, const Inputs& state) const {
    return state.activeAudioSelection == ticket.context && state.sessionID == ticket.sessionID &&
           ticket.intentRevision == revisionOf(state.audioSelectionIntent);
}

void InspectorAssignmentNavigation::followSelectionIntent(const Inputs& state, bool force, bool isActive) {
    cancelPendingReveal();
    handledIntent_ = state.audioSelectionIntent;
    syncTargetPair(state);
    if (force) invalidateMeasurements();
    if (!isActive || !state.activeAudioSelection || !canReveal(*state.activeAudioSelection, state)) return;
    if (!force && state.audioSelectionIntent && ignoredIntentRevision_ == state.audioSelectionIntent->revision) return;
    ++reveal_.generation;
    reveal_.pending = AssignmentRevealState::Ticket{reveal_.generation, state.sessionID, *state.activeAudioSelection,
                                                    revisionOf(state.audioSelectionIntent)};
    materialized_ = false;
    corrected_ = false;
    scheduleReveal(isActive);
}

void InspectorAssignmentNavigation::cancelPendingReveal(std::optional<double> offset) {
    task_.reset();
    freezeScrollPosition(offset);
    ++reveal_.generation;
    reveal_.pending.reset();
}

void InspectorAssignmentNavigation::freezeScrollPosition(std::optional<double> offset) {
    if (!reveal_.pending || !(materialized_ || corrected_)) return;
    ScrollPosition frozen;
    frozen.kind = ScrollPosition::Kind::offset;
    frozen.y = offset.value_or(contentOffset_);
    scrollTo(frozen);
}

void InspectorAssignmentNavigation::invalidateMeasurements() {
    head_.reset();
    layoutGeneration_.reset();
    ++measurementGeneration_;
    if (onChange) onChange(Property::measurementGeneration);
}

void InspectorAssignmentNavigation::syncTargetPair(const Inputs& state) {
    if (reveal_.pending && !ticketFits(*reveal_.pending, state)) cancelPendingReveal();
    std::optional<MatchPair> target;
    if (state.assignmentEvidenceIndex) target = state.assignmentEvidenceIndex->targetPair(state.activeAudioSelection);
    if (target == targetPair_) return;
    freezeScrollPosition(std::nullopt);
    setTargetPair(std::move(target));
    invalidateMeasurements();
    materialized_ = false;
    corrected_ = false;
}

void InspectorAssignmentNavigation::refreshReveal(const Inputs& state, bool isActive) {
    freezeScrollPosition(std::nullopt);
    materialized_ = false;
    corrected_ = false;
    syncTargetPair(state);
    invalidateMeasurements();
    if (reveal_.pending && !canReveal(reveal_.pending->context, state)) cancelPendingReveal();
    scheduleReveal(isActive);
}

void InspectorAssignmentNavigation::dropUnrevealableTicket(const Inputs& state) {
    if (reveal_.pending && !canReveal(reveal_.pending->context, state)) cancelPendingReveal();
}

void InspectorAssignmentNavigation::scheduleReveal(bool isActive) {
    if (!isActive || !reveal_.pending || task_) return;
    task_ = ScheduledPass{++nextToken_, *reveal_.pending};
    if (schedulePass) schedulePass(task_->token);
}

void InspectorAssignmentNavigation::runRevealPass(std::uint64_t token, const Inputs& state, bool isActive) {
    // A cancelled or replaced pass ends here.
    if (!task_ || task_->token != token) return;
    const AssignmentRevealState::Ticket ticket = task_->ticket;
    task_.reset();
    if (!state.showInspector || !isActive) return;
    if (reveal_.pending != ticket || !ticketFits(ticket, state)) return;
    if (!state.assignmentEvidenceIndex) return;
    const auto pair = state.assignmentEvidenceIndex->targetPair(ticket.context);
    if (!pair || pair != targetPair_) return;
    if (viewportHeight_ <= 0) return;

    ScrollPosition toBlock;
    toBlock.kind = ScrollPosition::Kind::target;
    toBlock.target = InspectorScrollTarget::assignment(*pair);
    toBlock.anchorTop = true;
    if (!head_) {
        if (materialized_) return;
        if (!layoutGeneration_ || *layoutGeneration_ != measurementGeneration_) return;
        materialized_ = true;
        scrollTo(toBlock);
        return;
    }
    const QRectF frame = head_->translated(0, -contentOffset_);
    if (frame.height() > 0) {
        double delta = 0;
        if (frame.top() < 0)
            delta = frame.top();
        else
            delta = std::max(0.0, frame.top() + std::min(viewportHeight_, frame.height()) - viewportHeight_);
        if (std::abs(delta) > revealTolerance) {
            // One correction per ticket; a second miss waits without scrolling.
            if (corrected_) return;
            corrected_ = true;
            if (delta < 0) {
                scrollTo(toBlock);
            } else {
                ScrollPosition down;
                down.kind = ScrollPosition::Kind::offset;
                down.y = contentOffset_ + delta;
                scrollTo(down);
            }
            return;
        }
    }
    reveal_.complete(ticket);
    if (!position_.isPositionedByUser) {
        position_.isPositionedByUser = true;
        if (onChange) onChange(Property::position);
    }
    if (onRevealCompleted) onRevealCompleted();
}

void InspectorAssignmentNavigation::userDidScroll(const Inputs& state, double offset) {
    ignoredIntentRevision_ = revisionOf(state.audioSelectionIntent);
    if (nativeOffset)
        if (const auto native = nativeOffset()) offset = *native;
    cancelPendingReveal(offset);
}

void InspectorAssignmentNavigation::ignoreCurrentIntent(const Inputs& state) {
    ignoredIntentRevision_ = revisionOf(state.audioSelectionIntent);
    cancelPendingReveal();
}

void InspectorAssignmentNavigation::revealUnmatchedAudio(const Inputs& state, const StatePath& audioURL) {
    ignoreCurrentIntent(state);
    ScrollPosition entry;
    entry.kind = ScrollPosition::Kind::target;
    entry.target = InspectorScrollTarget::unmatchedAudio(audioURL);
    // The one scroll of its own that may animate.
    scrollTo(entry, true);
}

void InspectorAssignmentNavigation::scrollTargetsDidChange(const std::vector<InspectorScrollTarget>& previous,
                                                           const std::vector<InspectorScrollTarget>& next,
                                                           const Inputs& state) {
    syncTargetPair(state);
    if (reveal_.pending) return;
    if (state.audioSelectionIntent && state.audioSelectionIntent != handledIntent_) return;
    if (position_.kind != ScrollPosition::Kind::target || !position_.target) return;
    const InspectorScrollTarget current = *position_.target;
    auto survives = [&next](const InspectorScrollTarget& t) { return std::find(next.begin(), next.end(), t) != next.end(); };
    if (survives(current)) return;
    ScrollPosition moved;
    if (const auto neighbour = nearestSurvivingItem(current, previous, survives)) {
        moved.kind = ScrollPosition::Kind::target;
        moved.target = *neighbour;
    }
    scrollTo(moved);
}

void InspectorAssignmentNavigation::recordViewport(const Viewport& viewport, bool isActive) {
    const double oldRange = contentHeight_ - viewportHeight_;
    const double newRange = std::max(0.0, viewport.contentHeight - viewport.height);
    // Content that shrank under the offset leaves it at the new end.
    contentOffset_ = oldRange >= 0 && newRange < oldRange ? std::min(viewport.offset, newRange) : viewport.offset;
    viewportHeight_ = viewport.height;
    contentHeight_ = viewport.contentHeight;
    if (isActive) scheduleReveal(isActive);
}

void InspectorAssignmentNavigation::recordHeadFrame(const QRectF& frame, const MatchPair& pair, std::uint64_t generation,
                                                    bool isActive) {
    if (!isActive || !targetPair_ || *targetPair_ != pair || generation != measurementGeneration_) return;
    if (!(frame.height() > 0) || !std::isfinite(frame.top())) return;
    head_ = frame;
    scheduleReveal(isActive);
}

void InspectorAssignmentNavigation::headDidDisappear(const MatchPair& pair, std::uint64_t generation) {
    if (targetPair_ == pair && measurementGeneration_ == generation) invalidateMeasurements();
}

void InspectorAssignmentNavigation::recordLayout(std::uint64_t generation, double height, bool isActive) {
    if (!isActive || !(height > 0) || generation != measurementGeneration_) return;
    layoutGeneration_ = generation;
    scheduleReveal(isActive);
}

void InspectorAssignmentNavigation::reset() {
    cancelPendingReveal();
    invalidateMeasurements();
    setTargetPair(std::nullopt);
    ignoredIntentRevision_.reset();
    handledIntent_.reset();
    scrollTo(ScrollPosition{});
}

}  // namespace tarvello
