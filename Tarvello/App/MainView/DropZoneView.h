#pragma once

#include <filesystem>
#include <vector>

#include <QtWidgets/QWidget>

namespace tarvello {

class AppState;
class AudioListView;
class PictureStrip;

// The workspace's drop target: a strip of the listed pictures above the audio
// list. Files dropped anywhere on it go to the intake one main-loop turn later.
class DropZoneView : public QWidget {
    Q_OBJECT
public:
    explicit DropZoneView(AppState& state, QWidget* parent = nullptr);

    AudioListView* audioList() const { return audioList_; }
    QWidget* pictureStrip() const;
    // Accepted at once; the state receives the files in their order after a yield.
    void handleURLDrop(std::vector<std::filesystem::path> urls);

private:
    AppState& state_;
    AudioListView* audioList_;
    PictureStrip* pictures_;
};

}  // namespace tarvello
