#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include <QtWidgets/QWidget>

#include "Tarvello/App/MainView/DropZoneFrameStore.h"

namespace tarvello {

class AppState;
class AudioListView;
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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The ready glow and the success pulse of a file drag over the zone.
    void showFileDrag(const QEvent& event);
    // The pictures take the room they need, up to two fifths of the zone.
    void fitPictures();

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
};

}  // namespace tarvello
