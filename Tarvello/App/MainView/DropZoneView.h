#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QtWidgets/QWidget>

#include "Tarvello/App/MainView/DropZoneFrameStore.h"

namespace tarvello {

class AppState;
class AssignmentDropTracker;
class AudioListView;
class DeduzEzuruBadge;
class DropZoneEmptyState;
class DropZoneNavigation;
class DropZonePreviewSelection;
class DropZoneQuickLookController;
class DropZoneQuickLookResponderView;
class FileDropTarget;
class LinkDropFeedback;
class NoticeCapsule;
class VideoTileList;
class RubberBandSelection;

// The workspace's drop target: the tiles of the listed pictures above the audio
// list, with the state's notice over both. Files dropped anywhere on it go to
// the intake one main-loop turn later. A band dragged over its empty space
// selects the pictures and rows it touches.
class DropZoneView : public QWidget {
    Q_OBJECT
public:
    static constexpr int laneSpacing = 12;
    explicit DropZoneView(AppState& state, QWidget* parent = nullptr);
    ~DropZoneView() override;

    AudioListView* audioList() const { return audioList_; }
    VideoTileList* pictureTiles() const { return pictures_; }
    // Accepted at once; the state receives the files in their order after a yield.
    void handleURLDrop(std::vector<std::filesystem::path> urls);
    LinkDropFeedback* dropFeedback() const { return feedback_; }
    NoticeCapsule* notice() const { return notice_; }
    // Where the rows and tiles lie now, in this view's coordinates.
    const DropZoneFrameStore& frameStore() const { return frameStore_; }
    RubberBandSelection* rubberBand() const { return band_; }
    // Tells the store where every row and tile in view lies now.
    void reportFrames();

    AssignmentDropTracker& assignmentDrop() const { return *assignmentDrop_; }
    DropZonePreviewSelection& previewSelection() const { return *previewSelection_; }
    DropZoneQuickLookController& quickLook() const { return *quickLook_; }
    DropZoneQuickLookResponderView* keyboardView() const { return responder_; }
    DropZoneNavigation& navigation() const { return *navigation_; }
    DeduzEzuruBadge* badge() const { return badge_; }
    DropZoneEmptyState* emptyState() const { return empty_; }
    // A click on the zone's own surface: no selection, no preview.
    void backgroundClick();
    // Removes every file as one undo step.
    void removeAllMedia();

    // The racing game shown behind the invitation; none registered, none starts.
    using GameViewFactory = std::function<QWidget*(QWidget* parent, std::function<void()> onExit)>;
    static void registerGameView(GameViewFactory factory);
    bool isGameActive() const { return game_ != nullptr; }
    // Alt with a triple click, or the assistive action, on the invitation.
    void startGame();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The ready glow and the success pulse of a file drag over the zone.
    void showFileDrag(const QEvent& event);
    // The pictures take the room they need, up to two fifths of the zone.

    AppState& state_;
    AudioListView* audioList_;
    VideoTileList* pictures_;
    LinkDropFeedback* feedback_ = nullptr;
    NoticeCapsule* notice_ = nullptr;
    FileDropTarget* fileDrop_ = nullptr;
    std::int64_t drops_ = 0;
    DropZoneFrameStore frameStore_;
    // By the identity of the row or tile they stand for; those out of view are gone.
    std::map<QString, std::unique_ptr<DropZoneFrameReporter>> reporters_;
    RubberBandSelection* band_ = nullptr;
    AssignmentDropTracker* assignmentDrop_ = nullptr;
    DropZonePreviewSelection* previewSelection_ = nullptr;
    DropZoneQuickLookController* quickLook_ = nullptr;
    DropZoneQuickLookResponderView* responder_ = nullptr;
    DropZoneNavigation* navigation_ = nullptr;
    DeduzEzuruBadge* badge_ = nullptr;
    DropZoneEmptyState* empty_ = nullptr;
    QWidget* game_ = nullptr;
    bool lanesChangePending_ = false;
    void updateContentLayer();
    void placeOverlays();
};

}  // namespace tarvello
