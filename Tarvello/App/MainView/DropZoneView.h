#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include <QtWidgets/QWidget>

namespace tarvello {

class AppState;
class AudioListView;
class FileDropTarget;
class LinkDropFeedback;
class NoticeCapsule;
class PictureStrip;

// The workspace's drop target: a strip of the listed pictures above the audio
// list, with the state's notice over both. Files dropped anywhere on it go to
// the intake one main-loop turn later.
class DropZoneView : public QWidget {
    Q_OBJECT
public:
    explicit DropZoneView(AppState& state, QWidget* parent = nullptr);

    AudioListView* audioList() const { return audioList_; }
    QWidget* pictureStrip() const;
    // Accepted at once; the state receives the files in their order after a yield.
    void handleURLDrop(std::vector<std::filesystem::path> urls);
    LinkDropFeedback* dropFeedback() const { return feedback_; }
    NoticeCapsule* notice() const { return notice_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The ready glow and the success pulse of a file drag over the zone.
    void showFileDrag(const QEvent& event);

    AppState& state_;
    AudioListView* audioList_;
    PictureStrip* pictures_;
    LinkDropFeedback* feedback_ = nullptr;
    NoticeCapsule* notice_ = nullptr;
    FileDropTarget* fileDrop_ = nullptr;
    std::int64_t drops_ = 0;
};

}  // namespace tarvello
