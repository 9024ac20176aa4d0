#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QtCore/QRectF>

#include "Tarvello/App/State/AppStateRecords.h"

namespace tarvello {

// When an item vanishes from a list: the first element after it in the old
// order that survives, else the first surviving one before it, else none.
template <typename T, typename Contains>
std::optional<T> nearestSurvivingItem(const T& vanished, const std::vector<T>& previous, Contains&& survives) {
    const auto found = std::find(previous.begin(), previous.end(), vanished);
    if (found == previous.end()) return std::nullopt;
    for (auto it = found + 1; it != previous.end(); ++it)
        if (survives(*it)) return *it;
    for (auto it = found; it != previous.begin();) {
        --it;
        if (survives(*it)) return *it;
    }
    return std::nullopt;
}

// Brings the evidence block of the active audio selection into view in the
// inspector. The content is laid out lazily, so it scrolls in passes that act
// on the geometry the views report back, each report tagged with the
// measurement generation it was taken for. It stops as soon as the user
// scrolls, the selection changes or the session changes. No widgets here:
// scrolls go out as commands, which the panel applies without animation.
class InspectorAssignmentNavigation {
public:
    // Where the inspector's scroll view is to be.
    struct ScrollPosition {
        enum class Kind { top, target, offset };
        Kind kind = Kind::top;
        std::optional<InspectorScrollTarget> target;
        bool anchorTop = false;  // for a target: its top at the top edge, else the least scroll that shows it
        double y = 0;            // for an offset
        bool isPositionedByUser = false;
        friend bool operator==(const ScrollPosition&, const ScrollPosition&) = default;
    };

    // What the navigation reads of the application state.
    struct Inputs {
        bool showInspector = false;
        std::optional<AudioSelectionContext> activeAudioSelection;
        std::optional<AudioSelectionIntent> audioSelectionIntent;
        QUuid sessionID;
        const AssignmentEvidenceIndex* assignmentEvidenceIndex = nullptr;
        bool isDeduzEzuruWorking = false;
    };

    // Measured scroll geometry.
    struct Viewport {
        double offset = 0;
        double height = 0;
        double contentHeight = 0;
    };

    enum class Property { position, targetPair, measurementGeneration };

    // The panel's hooks. `onScroll` receives every scroll the navigation makes
    // (also those stored in `position`); `schedulePass` is to call runRevealPass
    // with the token after the current update; `nativeOffset` reads the
    // scroll view's own offset when it is on screen. Empty hooks do nothing.
    std::function<void(Property)> onChange;
    std::function<void(const ScrollPosition&, bool animated)> onScroll;
    std::function<void(std::uint64_t token)> schedulePass;
    std::function<std::optional<double>()> nativeOffset;
    std::function<void()> onRevealCompleted;

    const ScrollPosition& position() const { return position_; }
    const std::optional<MatchPair>& targetPair() const { return targetPair_; }
    const AssignmentRevealState& reveal() const { return reveal_; }
    std::uint64_t measurementGeneration() const { return measurementGeneration_; }
    double viewportHeight() const { return viewportHeight_; }
    double contentOffset() const { return contentOffset_; }
    double contentHeight() const { return contentHeight_; }
    const std::optional<QRectF>& head() const { return head_; }
    const std::optional<std::uint64_t>& layoutGeneration() const { return layoutGeneration_; }
    bool isPassScheduled() const { return task_.has_value(); }
    bool materialized() const { return materialized_; }
    bool corrected() const { return corrected_; }
    const std::optional<std::uint64_t>& ignoredIntentRevision() const { return ignoredIntentRevision_; }
    const std::optional<AudioSelectionIntent>& handledIntent() const { return handledIntent_; }

    void followSelectionIntent(const Inputs& state, bool force, bool isActive);
    void cancelPendingReveal(std::optional<double> offset = std::nullopt);
    void invalidateMeasurements();
    void syncTargetPair(const Inputs& state);
    void refreshReveal(const Inputs& state, bool isActive);
    void dropUnrevealableTicket(const Inputs& state);
    void scheduleReveal(bool isActive);
    void userDidScroll(const Inputs& state, double offset);
    void ignoreCurrentIntent(const Inputs& state);
    void revealUnmatchedAudio(const Inputs& state, const StatePath& audioURL);
    void scrollTargetsDidChange(const std::vector<InspectorScrollTarget>& previous,
                                const std::vector<InspectorScrollTarget>& next, const Inputs& state);
    void recordViewport(const Viewport& viewport, bool isActive);
    void recordHeadFrame(const QRectF& frame, const MatchPair& pair, std::uint64_t generation, bool isActive);
    void headDidDisappear(const MatchPair& pair, std::uint64_t generation);
    void recordLayout(std::uint64_t generation, double height, bool isActive);
    void reset();

    // The body of a scheduled pass. The inputs and isActive are read when it runs.
    void runRevealPass(std::uint64_t token, const Inputs& state, bool isActive);

    bool canReveal(const AudioSelectionContext& context, const Inputs& state) const;

private:
    struct ScheduledPass {
        std::uint64_t token = 0;
        AssignmentRevealState::Ticket ticket;
    };

    bool ticketFits(const AssignmentRevealState::Ticket& ticket, const Inputs& state) const;
    void freezeScrollPosition(std::optional<double> offset);
    void scrollTo(ScrollPosition position, bool animated = false);
    void setTargetPair(std::optional<MatchPair> pair);

    ScrollPosition position_;
    std::optional<MatchPair> targetPair_;
    AssignmentRevealState reveal_;
    std::uint64_t measurementGeneration_ = 0;
    double viewportHeight_ = 0;
    double contentOffset_ = 0;
    double contentHeight_ = 0;
    std::optional<QRectF> head_;
    std::optional<std::uint64_t> layoutGeneration_;
    std::optional<ScheduledPass> task_;
    std::uint64_t nextToken_ = 0;
    bool materialized_ = false;
    bool corrected_ = false;
    std::optional<std::uint64_t> ignoredIntentRevision_;
    std::optional<AudioSelectionIntent> handledIntent_;
};

}  // namespace tarvello
