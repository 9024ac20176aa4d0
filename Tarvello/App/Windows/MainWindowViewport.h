#pragma once

#include <optional>

#include <QtCore/QSizeF>
#include <QtWidgets/QScrollArea>

namespace tarvello {

// What open panels add to the main window, in points: the inspector at the
// trailing edge, the job list at the bottom; zero means no panel.
struct WindowPanelGeometry {
    double trailingWidth = 0;
    double bottomHeight = 0;
    friend bool operator==(const WindowPanelGeometry&, const WindowPanelGeometry&) = default;
};

// What the main window's root frame knows of its viewport.
struct MainWindowViewportGeometry {
    std::optional<QSizeF> available;  // none until the content first reports it
    WindowPanelGeometry panels;
    friend bool operator==(const MainWindowViewportGeometry&, const MainWindowViewportGeometry&) = default;
};

// Several reports combine: a later one counts only when it has an available size.
void reduceViewportGeometry(MainWindowViewportGeometry& value, const MainWindowViewportGeometry& next);

// The root frame keeps the workspace at its minimum plus the open panels and
// lets the window scroll instead of squeezing it.
struct HauptfensterWurzelrahmen {
    static constexpr double minimumWorkspaceWidth = 780;
    static constexpr double minimumWorkspaceHeight = 540;

    struct Layout {
        bool scrolls = false;
        QSizeF contentSize;     // the content's frame inside the scroll area
        QSizeF minimumSize;     // the frame around the whole
        friend bool operator==(const Layout&, const Layout&) = default;
    };

    // `offered`: the size the window gives the root frame now.
    static Layout layout(const MainWindowViewportGeometry& geometry, QSizeF offered);
};

// The root frame as a widget around the main window's content: the content
// follows the frame exactly while the screen holds the workspace minimum plus
// the open panels, and keeps that minimum in a scrolling frame when it does not.
class MainWindowRootFrame : public QScrollArea {
    Q_OBJECT

public:
    explicit MainWindowRootFrame(QWidget* content, QWidget* parent = nullptr);

    void setViewportGeometry(const MainWindowViewportGeometry& geometry);
    const MainWindowViewportGeometry& viewportGeometry() const { return geometry_; }
    HauptfensterWurzelrahmen::Layout currentLayout() const { return layout_; }
    QWidget* content() const { return widget(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void relayout();

    MainWindowViewportGeometry geometry_;
    HauptfensterWurzelrahmen::Layout layout_;
};

}  // namespace tarvello
