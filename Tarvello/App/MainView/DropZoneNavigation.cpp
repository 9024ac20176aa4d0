/*
 * Joins the lanes, the workspace selection and the preview panel. Key moves come in through
 * callbacks on the quick look controller; a target is picked from a lane list, selected in
 * AppState, remembered for its lane, set as the preview item and handed to the controller. Lane
 * lists are computed afresh from AppState when needed, and only the last combined list is kept, to
 * notice changes and to know the old order. lanesMayHaveChanged has no effect until
 * startKeyboardNavigation has run. When the current row vanishes, syncPreviewSelection picks a
 * replacement or clears the preview.
 */
#include "Tarvello/App/MainView/DropZoneNavigation.h"

#include <algorithm>
#include <unordered_set>

#include <QtGui/QGuiApplication>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/AudioListSelection.h"
#include "Tarvello/App/MainView/DropZoneQuickLook.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/FocusNotifications.h"

namespace tarvello {

namespace {

std::optional<std::int64_t> indexOf(const DropZoneNavigation::Items& items, const DropZonePreviewItem& item) {
    const auto it = std::find(items.begin(), items.end(), item);
    if (it == items.end()) return std::nullopt;
    return static_cast<std::int64_t>(it - items.begin());
}

// The file a row stands for in the audio list: a stack row's own track.
std::filesystem::path audioFileOf(const DropZonePreviewItem& item) { return item.previewURL(); }

}  // namespace

// The controller is held in a QPointer, which turns null when it is destroyed, hence the checks
// before its use. The state and the selection are plain references and must outlive this object.
DropZoneNavigation::DropZoneNavigation(AppState& state, DropZonePreviewSelection& selection,
                                       DropZoneQuickLookController& quickLook, QObject* parent)
    : QObject(parent), currentModifiers([] { return QGuiApplication::queryKeyboardModifiers(); }), state_(state),
      selection_(selection), quickLook_(&quickLook) {}

std::vector<DropZoneNavigation::Path> DropZoneNavigation::visibleVideoFiles() const {
    std::vector<Path> pictures;
    const auto add = [&](const MediaFile& file) {
        if (state_.matchesDropZoneSearch(file.url())) pictures.push_back(file.url());
    };
    // A non-empty match list replaces the reference and extra videos entirely, even when the
    // search filters out every one of its files and the result is empty.
    if (!state_.deduzEzuruVideos().empty()) {
        for (const auto& file : state_.deduzEzuruVideos()) add(file);
        return pictures;
    }
    if (state_.referenceVideo()) add(*state_.referenceVideo());
    for (const auto& file : state_.extraVideos()) add(file);
    return pictures;
}

DropZoneNavigation::Items DropZoneNavigation::videoLanePreviewItems() const {
    // Assigned audio shows only while matching lists the pictures.
    static const DropZoneLanes::AudioLists none;
    return DropZoneLanes::videoLanePreviewItems(
        visibleVideoFiles(), state_.deduzEzuruVideos().empty() ? none : state_.deduzEzuruAudioURLLists());
}

DropZoneNavigation::Items DropZoneNavigation::audioLanePreviewItems() const {
    Items items;
    for (const auto& file : state_.audioFiles()) {
        // The search is tested on the main file alone, so a file that passes brings its additional
        // tracks along.
        if (!state_.matchesDropZoneSearch(file.url())) continue;
        std::vector<AdditionalTrackRef> tracks;
        for (const auto& [ref, name] : state_.additionalTrackRows(file.url())) tracks.push_back(ref);
        const Items row = DropZoneLanes::audioRowPreviewItems(file.url(), tracks);
        items.insert(items.end(), row.begin(), row.end());
    }
    return items;
}

DropZoneNavigation::Items DropZoneNavigation::combinedPreviewItems() const {
    Items items = videoLanePreviewItems();
    const Items audio = audioLanePreviewItems();
    items.insert(items.end(), audio.begin(), audio.end());
    return items;
}

bool DropZoneNavigation::isVideoLane(const DropZonePreviewItem& item) const {
    return item.kind() == DropZonePreviewItem::Case::video || item.kind() == DropZonePreviewItem::Case::assignedAudio;
}

DropZoneNavigation::Items DropZoneNavigation::laneOf(const DropZonePreviewItem& item) const {
    return isVideoLane(item) ? videoLanePreviewItems() : audioLanePreviewItems();
}

void DropZoneNavigation::setPreviewItem(std::optional<DropZonePreviewItem> item) { selection_.setItem(std::move(item)); }

// Videos and additional tracks are selected directly and return early, so publishIntent matters
// only for main and assigned audio. Those two select the entry first and then activate it, with
// the item's picture passed along.
void DropZoneNavigation::selectWorkspaceItem(const DropZonePreviewItem& item, bool publishIntent, bool toggle,
                                             bool extend) {
    switch (item.kind()) {
    case DropZonePreviewItem::Case::video: state_.selectVideo(*item.videoURL(), toggle, extend); return;
    case DropZonePreviewItem::Case::additional:
        state_.selectAudioEntry(AudioEntryIdentity::additional(*item.additionalRef()), toggle, extend);
        return;
    case DropZonePreviewItem::Case::audio:
    case DropZonePreviewItem::Case::assignedAudio: break;
    }
    const Path audio = *item.audioURL();
    state_.selectAudioEntry(AudioEntryIdentity::main(audio), toggle, extend);
    AudioListSelection::activateClicked(state_, audio, item.videoURL(), publishIntent);
}

// Moves only the preview, not the selection in AppState, so a caller that wants both calls
// selectWorkspaceItem as well. An item missing from its lane is ignored.
void DropZoneNavigation::selectPreviewItem(const DropZonePreviewItem& item) {
    const Items lane = laneOf(item);
    const auto index = indexOf(lane, item);
    if (!index) return;
    last_.remember(item);
    setPreviewItem(item);
    if (quickLook_) {
        quickLook_->setItems(lane, index, true);
        quickLook_->focusResponder();
    }
}

void DropZoneNavigation::clearPreview(bool closingPanel) {
    setPreviewItem(std::nullopt);
    if (!quickLook_) return;
    quickLook_->setItems({}, std::nullopt, false);
    // Closing a visible panel gives the keyboard back to the zone; without one the focus stays where it is.
    if (closingPanel) quickLook_->closePreviewPanel(false);
}

bool DropZoneNavigation::focusLane(bool video) {
    const Items lane = video ? videoLanePreviewItems() : audioLanePreviewItems();
    // Returns before anything is cleared, so failing to enter an empty lane leaves the selection
    // and the preview as they were.
    if (lane.empty()) return false;
    const auto& remembered = video ? last_.video : last_.audio;
    const DropZonePreviewItem target =
        remembered && indexOf(lane, *remembered) ? *remembered : lane.front();
    state_.clearVideoSelection();
    state_.clearAudioSelection();
    selectWorkspaceItem(target, true, false, false);
    last_.remember(target);
    setPreviewItem(target);
    selection_.requestReveal();
    if (quickLook_) {
        quickLook_->setItems(lane, indexOf(lane, target), true);
        quickLook_->focusResponder();
    }
    return true;
}

void DropZoneNavigation::movePreviewSelection(int step) {
    const auto current = selection_.item();
    if (!current) return;
    const Items lane = laneOf(*current);
    const auto index = indexOf(lane, *current);
    if (!index) return;
    const std::int64_t last = static_cast<std::int64_t>(lane.size()) - 1;
    // In a lane of five rows, step 1 from index 4 stays at 4, and step -3 from index 1 stops at 0.
    std::int64_t j = std::clamp<std::int64_t>(*index + step, 0, last);
    DropZonePreviewItem target = lane[static_cast<std::size_t>(j)];
    // In the audio lane the neighbour comes from AudioListSelection and replaces the clamped
    // target; no neighbour means no move. The clamped index stays in use only if the new target is
    // not in the lane list.
    if (!isVideoLane(*current)) {
        const AudioEntryIdentity entry = current->kind() == DropZonePreviewItem::Case::additional
                                             ? AudioEntryIdentity::additional(*current->additionalRef())
                                             : AudioEntryIdentity::main(*current->audioURL());
        const auto next = AudioListSelection::audioEntry(state_, entry, step);
        if (!next) return;
        target = next->isMain() ? DropZonePreviewItem::audio(next->mainURL())
                                : DropZonePreviewItem::additional(*next->additionalRef());
        if (const auto at = indexOf(lane, target)) j = *at;
    }
    // The callback delivers only a step, so the held keys are read here: Control toggles and Shift
    // extends the selection.
    const Qt::KeyboardModifiers modifiers = currentModifiers();
    selectWorkspaceItem(target, true, modifiers & Qt::ControlModifier, modifiers & Qt::ShiftModifier);
    last_.remember(target);
    setPreviewItem(target);
    selection_.requestReveal();
    if (quickLook_) quickLook_->setItems(lane, j, true);
}

// Returns whether the move was taken. Forward goes from the video lane to the audio lane, and from
// there to the unmatched candidates if the inspector is shown and there are some. Backward goes
// from audio to video, and from video nowhere. An empty target lane also gives false.
bool DropZoneNavigation::movePreviewColumn(int direction) {
    const auto current = selection_.item();
    if (direction == 0 || !current) return false;
    if (isVideoLane(*current)) return direction > 0 ? focusLane(false) : false;
    if (direction < 0) return focusLane(true);
    const auto& result = state_.deduzEzuruResult();
    if (state_.deduzEzuruVideos().empty() || !state_.showInspector() || !result || result->unmatchedAudio.empty())
        return false;
    state_.clearVideoSelection();
    state_.clearAudioSelection();
    if (SharedPreviewPanel* panel = SharedPreviewPanel::existing(); panel && panel->isVisible()) panel->orderOut();
    FocusNotifications::center().post(focusDeduzEzuruCandidatesNotification);
    return true;
}

// Coming back to a zone with a current item changes nothing. Otherwise the video lane is tried
// first, and the audio lane only when that one is empty.
void DropZoneNavigation::handleFocusEntered() {
    if (selection_.item()) return;
    if (!focusLane(true)) focusLane(false);
}

// A row still listed keeps the preview, a vanished row is replaced if the zone has the keyboard
// and a candidate exists, and otherwise the preview is cleared. `previous` is the combined list
// before the change.
void DropZoneNavigation::syncPreviewSelection(const Items& previous) {
    const auto current = selection_.item();
    if (!current) {
        if (quickLook_) quickLook_->setItems({}, std::nullopt, false);
        return;
    }
    const Items lane = laneOf(*current);
    // The row survived but may have shifted, for example from index 3 to 2 when an earlier row
    // went away, so the panel gets a fresh list and index.
    if (const auto at = indexOf(lane, *current)) {
        if (quickLook_) quickLook_->setItems(lane, at, false);
        return;
    }
    if (quickLook_ && quickLook_->responderHasFocus()) {
        const Items combined = combinedPreviewItems();
        Items selected;
        for (const auto& item : combined) {
            bool isSelected = false;
            switch (item.kind()) {
            case DropZonePreviewItem::Case::video: isSelected = state_.selectedVideoURLs().contains(*item.videoURL()); break;
            case DropZonePreviewItem::Case::audio:
            case DropZonePreviewItem::Case::assignedAudio:
                isSelected = state_.selectedAudioURLs().contains(*item.audioURL());
                break;
            case DropZonePreviewItem::Case::additional:
                isSelected = state_.selectedAdditionalTracks().contains(*item.additionalRef());
                break;
            }
            if (isSelected) selected.push_back(item);
        }
        // Candidates come from the rows still selected, those in the current lane first, then
        // those of the other; with nothing selected, the whole lane is offered.
        Items candidates;
        if (selected.empty()) {
            candidates = lane;
        } else {
            for (const auto& item : selected)
                if (isVideoLane(item) == isVideoLane(*current)) candidates.push_back(item);
            if (candidates.empty()) candidates = selected;
        }
        // With A, B, C before, B gone and A and C as candidates, C is taken. An empty `previous`,
        // as on start, yields no neighbour, so the first candidate is used.
        std::optional<DropZonePreviewItem> next = DropZoneLanes::nearestSurvivingItem(*current, previous, candidates);
        if (!next && !candidates.empty()) next = candidates.front();
        if (next) {
            // An existing selection is left as it is; only when nothing is selected does the
            // replacement become selected, without publishing an intent.
            if (selected.empty()) selectWorkspaceItem(*next, false, false, false);
            last_.remember(*next);
            setPreviewItem(*next);
            const Items nextLane = laneOf(*next);
            if (quickLook_) quickLook_->setItems(nextLane, indexOf(nextLane, *next), false);
            return;
        }
    }
    setPreviewItem(std::nullopt);
    if (quickLook_) quickLook_->setItems({}, std::nullopt, false);
}

void DropZoneNavigation::forgetVanishedPreviewItems() {
    if (last_.video && !indexOf(videoLanePreviewItems(), *last_.video)) last_.video.reset();
    if (last_.audio && !indexOf(audioLanePreviewItems(), *last_.audio)) last_.audio.reset();
}

void DropZoneNavigation::startKeyboardNavigation() {
    started_ = true;
    if (quickLook_) {
        quickLook_->onMoveSelection = [this](int step) { movePreviewSelection(step); };
        quickLook_->onMoveColumn = [this](int direction) { return movePreviewColumn(direction); };
        quickLook_->onFocusEntered = [this] { handleFocusEntered(); };
    }
    // The baseline is taken before the first sync, so lanesMayHaveChanged later reacts only to
    // what changed after the start.
    lastCombined_ = combinedPreviewItems();
    syncPreviewSelection({});
}

void DropZoneNavigation::stopKeyboardNavigation() {
    started_ = false;
    if (!quickLook_) return;
    quickLook_->onMoveColumn = nullptr;
    quickLook_->closePreviewPanel(true);
}

void DropZoneNavigation::restoreKeyboardFocus() {
    if (quickLook_) quickLook_->focusResponder();
}

void DropZoneNavigation::focusAudioLaneRequest(const std::optional<Path>& audio) {
    if (!audio) {
        focusLane(false);
        return;
    }
    for (const auto& item : audioLanePreviewItems()) {
        // An additional track matches by its own file, so the request may land on a stacked row;
        // the first match in display order wins.
        if (audioFileOf(item) != *audio) continue;
        state_.clearVideoSelection();
        state_.clearAudioSelection();
        selectWorkspaceItem(item, false, false, false);
        selectPreviewItem(item);
        selection_.requestReveal();
        return;
    }
    // The file has no listed row, for instance because the search hides it; the user is told, and
    // selection and preview stay as they were.
    state_.showNotice(QString::fromStdString(localized("match.evidence.audioNotVisible")));
}

void DropZoneNavigation::lanesMayHaveChanged() {
    if (!started_) return;
    Items combined = combinedPreviewItems();
    if (combined == lastCombined_) return;
    // The old order is moved out before the new one replaces it, because syncPreviewSelection
    // needs it to find a vanished row's neighbours.
    Items previous = std::move(lastCombined_);
    lastCombined_ = std::move(combined);
    syncPreviewSelection(previous);
    forgetVanishedPreviewItems();
}

}  // namespace tarvello
