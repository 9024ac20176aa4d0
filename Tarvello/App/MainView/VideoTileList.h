#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <QtCore/QRectF>
#include <QtWidgets/QScrollArea>


namespace tarvello {

class AppState;
class DeduzEzuruAssignedAudioRow;
class Defaults;
class VideoTileView;

// The drop zone's pictures: one tile each, in the order the workspace shows
// them and as the search leaves them, wrapped into columns; under a tile the
// audio files matching assigned to it. Scrolls when they take more room than
// the zone gives.
class VideoTileList : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int gap = 12;
    static constexpr int emptyHeight = 44;

    explicit VideoTileList(AppState& state, QWidget* parent);
    ~VideoTileList() override;

    struct Tile {
        std::filesystem::path url;
        QRectF rect;  // in this widget's coordinates
    };
    // The tiles whose frame shows in the viewport now.
    std::vector<Tile> tiles() const;
    // The assigned rows showing now, in this widget's coordinates.
    std::vector<std::pair<const DeduzEzuruAssignedAudioRow*, QRectF>> assignedRows() const;
    VideoTileView* tileFor(const std::filesystem::path& url) const;
    const std::vector<VideoTileView*>& tileViews() const { return tiles_; }
    int contentHeight() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void contentHeightChanged();
    void laidOut();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void refreshSelection();
    void relayout();
    int columnCount() const;
    int tileWidth() const;

    AppState& state_;
    QWidget* content_;
    QWidget* placeholder_;
    std::vector<VideoTileView*> tiles_;
    // Per tile, the rows under it.
    std::vector<std::vector<DeduzEzuruAssignedAudioRow*>> assigned_;
    int contentHeight_ = emptyHeight;
    std::shared_ptr<void> settingsObservation_;
};

}  // namespace tarvello
