#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QtCore/QRectF>
#include <QtWidgets/QScrollArea>

#include "Tarvello/App/MainView/VideoTileView.h"


namespace tarvello {

class AppState;
class AssignmentDropTracker;
class DeduzEzuruAssignedAudioRow;
class DropZonePreviewItem;
class LinkDropFeedback;
class Defaults;

// The drop zone's video lane: a column of cards in the order the workspace
// shows the pictures and as the search leaves them. In matching, every
// (picture, audio) assignment is a card of its own: the picture's tile over
// that audio's row, the tile repeated for each further audio. Without a picture
// the lane holds a dashed card with its message. Only the cards in view and a
// screen either side of it have widgets: a long lane builds what can be seen.
class VideoTileList : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int gap = 12;
    static constexpr int laneWidth = 314;
    static constexpr int columnWidth = 288;
    static constexpr int leadingPadding = 8;
    static constexpr int bottomPadding = 4;
    static constexpr int placeholderMinimumHeight = 320;

    explicit VideoTileList(AppState& state, QWidget* parent);
    ~VideoTileList() override;

    struct Tile {
        std::filesystem::path url;
        QRectF rect;  // in this widget's coordinates
    };
    // Every read below answers from the lane as the state is now: a change
    // not yet laid out is laid out first.
    // The tiles whose frame shows in the viewport now.
    std::vector<Tile> tiles() const;
    // The assigned rows showing now, in this widget's coordinates.
    std::vector<std::pair<const DeduzEzuruAssignedAudioRow*, QRectF>> assignedRows() const;
    // The first built card's tile of the picture.
    VideoTileView* tileFor(const std::filesystem::path& url) const;
    // Every built card's tile of the picture, one per assigned audio (one without).
    std::vector<VideoTileView*> tilesFor(const std::filesystem::path& url) const;
    bool showsPlaceholder() const;
    // The tiles that have widgets now, in lane order.
    const std::vector<VideoTileView*>& tileViews() const;
    // The lane's cards, built or not.
    std::size_t cardCount() const;
    // Each card's picture and the audio under its tile, in lane order, built or not.
    std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>> laidOutCards() const;
    int contentHeight() const;
    // How many tiles had their height measured since the lane was made: a
    // picture is measured again only when what its tile shows changed.
    std::uint64_t measuredTiles() const { return measuredTiles_; }
    // A change of the state waits to be laid out.
    bool rebuildPending() const { return rebuildPending_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Tiles take drops of audio through `tracker` (the zone owns it).
    void setAssignmentDrop(AssignmentDropTracker* tracker);
    // Told of the row a click selected, after the selection changed.
    void setOnPreviewSelect(std::function<void(const DropZonePreviewItem&)> onPreviewSelect);
    // Whether the tiles take drops now: in matching, or with two pictures or more shown.
    bool tilesAreDropTargets() const;
    LinkDropFeedback* feedbackFor(const std::filesystem::path& url) const;
    // Scrolls the least that shows the tile or the row of the item.
    void reveal(const DropZonePreviewItem& item);

Q_SIGNALS:
    void contentHeightChanged();
    void laidOut();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A card of the lane and where it lies in the content.
    struct Card {
        MediaFile file;
        std::optional<std::filesystem::path> audio;
        int top = 0;
        int tileHeight = 0;
        int height = 0;
    };
    // The widgets of one built card.
    struct Slot {
        VideoTileView* tile = nullptr;
        LinkDropFeedback* feedback = nullptr;
        DeduzEzuruAssignedAudioRow* row = nullptr;
    };
    // Writes to the state come in bursts: the lane is rebuilt once, at the
    // next turn of the event loop, or at the first read before it.
    void scheduleRebuild();
    void settle() const;
    void rebuild();
    // Builds the cards near the viewport and lets go of the others.
    void realize();
    void bind(Slot& slot, std::size_t card);
    void release(Slot slot);
    // The glow of every tile from the drag's tracking.
    void refreshDropFeedback();
    void refreshSelection();
    void relayout();

    AppState& state_;
    QWidget* content_;
    QWidget* placeholder_;
    // Measures cards that have no widget; never shown.
    VideoTileView* measure_ = nullptr;
    std::vector<Card> cards_;
    VideoTileContext context_{};
    std::map<std::size_t, Slot> built_;
    using CardKey = std::pair<std::filesystem::path, std::optional<std::filesystem::path>>;
    // The widgets of the cards before a change, until the new cards take them.
    std::map<CardKey, Slot> retained_;
    std::vector<Slot> spare_;
    // The built cards in lane order, with their card index.
    std::vector<std::size_t> builtCards_;
    std::vector<VideoTileView*> tiles_;
    std::vector<LinkDropFeedback*> feedback_;
    AssignmentDropTracker* drop_ = nullptr;
    std::function<void(const DropZonePreviewItem&)> onPreviewSelect_;
    // Per card, the row under its tile (none or one).
    std::vector<std::vector<DeduzEzuruAssignedAudioRow*>> assigned_;
    int contentHeight_ = placeholderMinimumHeight;
    bool rebuildPending_ = false;
    // A tile's height and what its texts were made from when it was measured.
    struct MeasuredTile {
        bool isLoading = false;
        std::optional<VideoInfo> video;
        std::optional<double> duration;
        std::optional<std::int64_t> blackLeadFrames;
        bool blackLeadBeyondScan = false;
        int height = 0;
    };
    std::map<std::filesystem::path, MeasuredTile> measured_;
    std::uint64_t measuredTiles_ = 0;
    std::shared_ptr<void> settingsObservation_;
};

}  // namespace tarvello
