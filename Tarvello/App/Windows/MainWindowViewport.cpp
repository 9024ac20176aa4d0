#include "Tarvello/App/Windows/MainWindowViewport.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QtWidgets/QScrollBar>

namespace tarvello {

void reduceViewportGeometry(MainWindowViewportGeometry& value, const MainWindowViewportGeometry& next) {
    if (next.available) value = next;
}

HauptfensterWurzelrahmen::Layout HauptfensterWurzelrahmen::layout(const MainWindowViewportGeometry& geometry,
                                                                  QSizeF offered) {
    constexpr double unbounded = std::numeric_limits<double>::max();
    const QSizeF available = geometry.available.value_or(QSizeF(unbounded, unbounded));
    const QSizeF needed(minimumWorkspaceWidth + geometry.panels.trailingWidth,
                        minimumWorkspaceHeight + geometry.panels.bottomHeight);
    Layout result;
    result.scrolls = available.height() < needed.height() || available.width() < needed.width();
    result.contentSize = result.scrolls ? QSizeF(std::max(needed.width(), offered.width()),
                                                 std::max(needed.height(), offered.height()))
                                        : offered;
    result.minimumSize = QSizeF(std::min(available.width(), minimumWorkspaceWidth),
                                std::min(available.height(), minimumWorkspaceHeight));
    return result;
}

MainWindowRootFrame::MainWindowRootFrame(QWidget* content, QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("mainWindowRootFrame"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setAlignment(Qt::AlignCenter);
    setWidget(content);
    // Keys and focus requests go to the content, not to the frame around it.
    setFocusPolicy(Qt::NoFocus);
    setFocusProxy(content);
    relayout();
}

void MainWindowRootFrame::setViewportGeometry(const MainWindowViewportGeometry& geometry) {
    if (geometry == geometry_) return;
    geometry_ = geometry;
    relayout();
}

void MainWindowRootFrame::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    relayout();
}

void MainWindowRootFrame::relayout() {
    const QSizeF offered(width(), height());
    layout_ = HauptfensterWurzelrahmen::layout(geometry_, offered);
    const auto policy = layout_.scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
    setHorizontalScrollBarPolicy(policy);
    setVerticalScrollBarPolicy(policy);
    setMinimumSize(QSize(static_cast<int>(std::floor(layout_.minimumSize.width())),
                         static_cast<int>(std::floor(layout_.minimumSize.height()))));
    QWidget* content = widget();
    if (!content) return;
    // Without scrolling the content is the frame; with it, the scroll bars
    // take their room from the frame and the content keeps the larger size.
    const QSize size = layout_.scrolls ? QSize(static_cast<int>(std::ceil(layout_.contentSize.width())),
                                               static_cast<int>(std::ceil(layout_.contentSize.height())))
                                       : viewport()->size().expandedTo(QSize(1, 1));
    if (content->size() != size) content->resize(size);
}

}  // namespace tarvello
