#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <QtCore/QPointF>
#include <QtWidgets/QWidget>

namespace tarvello {

// A transparent layer over a finished row. A left press released without
// moving reports a click with the modifiers held at release; a press moved
// more than three points drags the row's output files out (copy only). Other
// buttons, the wheel and context menus pass to the row beneath, its parent.
class CompletedRowMouseCatcher : public QWidget {
    Q_OBJECT
public:
    using ClickHandler = std::function<void(Qt::KeyboardModifiers)>;
    using FilesToDrag = std::function<std::vector<std::filesystem::path>()>;

    // One file of a drag: where its icon sits, in the catcher's coordinates.
    struct DragItem {
        std::filesystem::path file;
        QRectF frame;
    };
    // Starts the drag session; the standard one runs a QDrag (the only nested loop allowed).
    using DragStarter = std::function<void(QWidget* source, const std::vector<DragItem>& items)>;

    static constexpr double zugSchwelle = 3.0;
    static constexpr double iconSize = 32;

    // Covers `row` and follows its size.
    explicit CompletedRowMouseCatcher(QWidget* row);

    // Replaced on every update of the row, so a click reaches the newest handler.
    void update(ClickHandler onClick, FilesToDrag filesToDrag);
    void setDragStarter(DragStarter starter) { dragStarter_ = std::move(starter); }

    // The items of a drag from `press` over `files`, kept only where the file still exists.
    static std::vector<DragItem> dragItems(const std::vector<std::filesystem::path>& files, QPointF press);
    static void startSystemDrag(QWidget* source, const std::vector<DragItem>& items);

    bool dragBegun() const { return zugBegonnen_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    ClickHandler onClick_;
    FilesToDrag filesToDrag_;
    DragStarter dragStarter_ = &CompletedRowMouseCatcher::startSystemDrag;
    std::optional<QPointF> druckpunkt_;
    bool zugBegonnen_ = false;
};

}  // namespace tarvello
