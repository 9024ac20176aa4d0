#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

class QMenu;

namespace tarvello {

class AppState;

// One tile per listed picture in the order the workspace shows them. A click
// selects (Ctrl toggles, Shift extends), a click beside the tiles clears the
// picture selection; the context menu removes the pictures it applies to as
// one undo step, and the Delete command removes the selected ones.
class PictureStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int stripHeight = 44;

    PictureStrip(AppState& state, QWidget* parent);

    struct Tile {
        std::filesystem::path url;
        QString name;
        QRectF rect;
    };
    // The tiles as they are drawn now; those past the right edge are left out.
    std::vector<Tile> tiles() const;
    std::optional<std::filesystem::path> pictureAt(const QPointF& point) const;
    // The menu for the picture at `url`, which it selects first unless it is selected already.
    QMenu* makeContextMenu(const std::filesystem::path& url);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void removePictures(const std::vector<std::filesystem::path>& urls);

    AppState& state_;
};

}  // namespace tarvello
