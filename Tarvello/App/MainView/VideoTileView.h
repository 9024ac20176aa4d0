#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/MainView/PanelFileRow.h"
#include "Tarvello/App/MainView/VideoTileMenu.h"
#include "Tarvello/Media/MediaFile.h"

class QMenu;

namespace tarvello {

class AppState;
class FileTooltip;

// One picture of the drop zone: its thumbnail, name and facts, a warning when
// it starts with black frames, and the menu of what can be done with it. The
// host decides its mode and selection; every action goes to the state.
class VideoTileView : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 12;
    static constexpr int spacing = 9;
    static constexpr int pictureHeight = 149;
    static constexpr int textSpacing = 4;
    static constexpr int textInset = 2;
    static constexpr double cornerRadius = 10;
    static constexpr double pictureRadius = 8;
    static constexpr int preferredWidth = 220;
    static constexpr int minimumWidth = 160;

    VideoTileView(AppState& state, const MediaFile& file, QWidget* parent);

    void setTile(const MediaFile& file, VideoTileContext context, bool isSelected);
    // Only the selection moved: nothing else is read again.
    void setSelected(bool isSelected);
    const MediaFile& file() const { return file_; }
    VideoTileContext context() const { return context_; }
    bool isSelected() const { return isSelected_; }
    bool isHovering() const { return isHovering_; }
    // How far the hover wash has eased in: the state flips at once, the fill follows.
    double hoverProgress() const { return hover_.progress(); }
    QColor surfaceFill(Appearance appearance) const;
    // Click with Ctrl (toggle) and Shift (extend) held.
    void setOnClick(std::function<void(bool toggle, bool extend)> onClick) { onClick_ = std::move(onClick); }

    // The lines under the name, as they read now; none where a line is left out.
    std::optional<QString> loadingText() const;
    std::optional<QString> detailsText() const;
    std::optional<QString> rateAndDurationText() const;
    std::optional<QString> badgeText() const;
    static bool showsBlackLeadBadge(std::optional<std::int64_t> frames, std::int64_t threshold);

    static const PaletteColor& tileWash();
    static const PaletteColor& tileHoverWash();
    static const PaletteColor& badgeWarning();

    QMenu* makeContextMenu();
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    int textBlockHeight() const;
    void refreshAccessibility();
    void announceSelection();

    AppState& state_;
    MediaFile file_;
    VideoTileContext context_ = VideoTileContext::referenceVideo;
    bool isSelected_ = false;
    bool isHovering_ = false;
    std::function<void(bool, bool)> onClick_;
    std::optional<QPoint> pressPoint_;
    // The thumbnail as drawn, kept for as long as the file holds the same one.
    std::shared_ptr<const MediaImage> shownThumbnail_;
    QImage thumbnail_;
    FileTooltip* tooltip_ = nullptr;
    RowHoverSpring hover_{this};
};

}  // namespace tarvello
