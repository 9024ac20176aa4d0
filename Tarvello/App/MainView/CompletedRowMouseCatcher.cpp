#include "Tarvello/App/MainView/CompletedRowMouseCatcher.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QDrag>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtWidgets/QFileIconProvider>

namespace tarvello {

CompletedRowMouseCatcher::CompletedRowMouseCatcher(QWidget* row) : QWidget(row) {
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    // Hidden from assistive technologies: the row speaks for itself.
    setAccessibleName({});
    if (row) {
        setGeometry(row->rect());
        row->installEventFilter(this);
    }
    raise();
}

void CompletedRowMouseCatcher::update(ClickHandler onClick, FilesToDrag filesToDrag) {
    onClick_ = std::move(onClick);
    filesToDrag_ = std::move(filesToDrag);
}

bool CompletedRowMouseCatcher::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void CompletedRowMouseCatcher::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        // The row beneath takes every other press.
        event->ignore();
        return;
    }
    druckpunkt_ = event->position();
    zugBegonnen_ = false;
    event->accept();
}

void CompletedRowMouseCatcher::mouseMoveEvent(QMouseEvent* event) {
    if (zugBegonnen_ || !druckpunkt_ || !(event->buttons() & Qt::LeftButton)) {
        event->ignore();
        return;
    }
    const QPointF delta = event->position() - *druckpunkt_;
    if (std::hypot(delta.x(), delta.y()) <= zugSchwelle) return;
    zugBegonnen_ = true;
    const auto items = dragItems(filesToDrag_ ? filesToDrag_() : std::vector<std::filesystem::path>{}, *druckpunkt_);
    // Without a file left, nothing is dragged, and the release reports no click.
    if (!items.empty() && dragStarter_) dragStarter_(this, items);
}

void CompletedRowMouseCatcher::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const bool click = !zugBegonnen_ && druckpunkt_.has_value();
    druckpunkt_.reset();
    zugBegonnen_ = false;
    if (click && onClick_) onClick_(event->modifiers());
}

void CompletedRowMouseCatcher::contextMenuEvent(QContextMenuEvent* event) { event->ignore(); }

std::vector<CompletedRowMouseCatcher::DragItem> CompletedRowMouseCatcher::dragItems(
    const std::vector<std::filesystem::path>& files, QPointF press) {
    std::vector<DragItem> items;
    for (const auto& file : files) {
        std::error_code error;
        if (!std::filesystem::exists(file, error)) continue;
        // A pile that steps four points right and down per file and stops after the fifth.
        const double step = 4.0 * static_cast<double>(std::min<std::size_t>(items.size(), 4));
        items.push_back({file, QRectF(press.x() - iconSize / 2 + step, press.y() - iconSize / 2 + step, iconSize,
                                      iconSize)});
    }
    return items;
}

void CompletedRowMouseCatcher::startSystemDrag(QWidget* source, const std::vector<DragItem>& items) {
    if (items.empty()) return;
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const auto& item : items) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(item.file.string())));
    data->setUrls(urls);

    QRectF bounds;
    for (const auto& item : items) bounds = bounds.united(item.frame);
    const qreal ratio = source->devicePixelRatioF();
    QPixmap pile((bounds.size() * ratio).toSize());
    pile.setDevicePixelRatio(ratio);
    pile.fill(Qt::transparent);
    {
        QPainter painter(&pile);
        QFileIconProvider icons;
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            const QIcon icon = icons.icon(QFileInfo(QString::fromStdString(it->file.string())));
            painter.drawPixmap(it->frame.topLeft() - bounds.topLeft(),
                               icon.pixmap(QSize(static_cast<int>(iconSize), static_cast<int>(iconSize)), ratio));
        }
    }
    auto* drag = new QDrag(source);
    drag->setMimeData(data);
    drag->setPixmap(pile);
    drag->setHotSpot((items.front().frame.center() - bounds.topLeft()).toPoint());
    // Copy only, whatever modifier the user holds.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

}  // namespace tarvello
