#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "Tarvello/App/MainView/DropZoneLanes.h"
#include "Tarvello/App/MainView/DropZonePreviewItem.h"

namespace tarvello {

class AppState;
class DropZoneQuickLookController;

// The drop zone's keyboard: which row is current in which lane, how Up, Down,
// Tab and Shift+Tab move it, what it selects in the state, and how it stays
// on a surviving row when rows go away.
class DropZoneNavigation : public QObject {
    Q_OBJECT
public:
    using Path = std::filesystem::path;
    using Items = std::vector<DropZonePreviewItem>;

    DropZoneNavigation(AppState& state, DropZonePreviewSelection& selection, DropZoneQuickLookController& quickLook,
                       QObject* parent = nullptr);

    // The modifiers held now (tests give their own).
    std::function<Qt::KeyboardModifiers()> currentModifiers;

    Items videoLanePreviewItems() const;
    Items audioLanePreviewItems() const;
    // The video lane's list followed by the audio lane's.
    Items combinedPreviewItems() const;
    std::vector<Path> visibleVideoFiles() const;

    void selectWorkspaceItem(const DropZonePreviewItem& item, bool publishIntent, bool toggle, bool extend);
    void selectPreviewItem(const DropZonePreviewItem& item);
    void clearPreview(bool closingPanel);
    bool focusLane(bool video);
    void movePreviewSelection(int step);
    bool movePreviewColumn(int direction);
    void handleFocusEntered();
    void syncPreviewSelection(const Items& previous);
    void forgetVanishedPreviewItems();
    void startKeyboardNavigation();
    void stopKeyboardNavigation();
    void restoreKeyboardFocus();
    void focusAudioLaneRequest(const std::optional<Path>& audio);
    // Re-synchronises when the lanes' rows changed since the last call.
    void lanesMayHaveChanged();

    const DropZoneLanes::LastPreviewItems& lastPreviewItems() const { return last_; }

private:
    bool isVideoLane(const DropZonePreviewItem& item) const;
    Items laneOf(const DropZonePreviewItem& item) const;
    void setPreviewItem(std::optional<DropZonePreviewItem> item);

    AppState& state_;
    DropZonePreviewSelection& selection_;
    QPointer<DropZoneQuickLookController> quickLook_;
    DropZoneLanes::LastPreviewItems last_;
    Items lastCombined_;
    bool started_ = false;
};

}  // namespace tarvello
