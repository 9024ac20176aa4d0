/*
 * Draws a row of picture tiles from AppState and turns clicks on them into selection and removal.
 * No layout is stored: painting and hit testing both call tiles(), which works out the rectangles
 * afresh from the state and the widget's width, so a click finds what is drawn. A click changes
 * the state and not the widget, which repaints when propertyChanged names a property it reads.
 * Removal runs from the context menu to removePictures().
 */
#include "Tarvello/App/MainView/PictureStrip.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QPointer>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QMenu>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

namespace {

// Shared by tiles(), which measures names, and paintEvent(), which draws them; with two different
// fonts the tile widths would no longer fit the text.
QFont tileFont(const QWidget* widget) {
    QFont font = widget->font();
    font.setPixelSize(11);
    return font;
}

QString stripText(const std::string& key) { return QString::fromStdString(localized(key)); }

}  // namespace

PictureStrip::PictureStrip(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
    setObjectName(QStringLiteral("dropZone.pictures"));
    setFixedHeight(stripHeight);
    connect(&state, &AppState::propertyChanged, this, [this](const QString& name) {
        // These are the properties that tiles() and paintEvent() read. Another one read there
        // needs its name here too, or a change to it would not repaint the strip.
        if (name == QLatin1String("referenceVideo") || name == QLatin1String("extraVideos") ||
            name == QLatin1String("deduzEzuruVideos") || name == QLatin1String("selectedVideoURLs"))
            update();
    });
}

std::vector<PictureStrip::Tile> PictureStrip::tiles() const {
    std::vector<const MediaFile*> files;
    // A filled deduzEzuruVideos() list replaces the other two sources; otherwise the reference
    // video, if there is one, comes before the extra videos.
    if (state_.deduzEzuruVideos().empty()) {
        if (state_.referenceVideo()) files.push_back(&*state_.referenceVideo());
        for (const auto& file : state_.extraVideos()) files.push_back(&file);
    } else {
        for (const auto& file : state_.deduzEzuruVideos()) files.push_back(&file);
    }
    const QFontMetricsF metrics(tileFont(this));
    std::vector<Tile> laid;
    double x = 2;
    for (const MediaFile* file : files) {
        // A tile that starts past the right edge ends the layout, while one that is cut by the
        // edge is still kept and can be clicked.
        if (x > width()) break;
        const QString name = QString::fromStdString(file->url().filename().string());
        // The name's width is rounded up and gets 12 points on either side: 100.3 becomes 101 + 24
        // = 125, and the next tile starts at 2 + 125 + 6 = 133. The cap of 220 leaves 196 for a
        // long name.
        const double tileWidth = std::min(220.0, std::ceil(metrics.horizontalAdvance(name)) + 24);
        laid.push_back({file->url(), name, QRectF(x, 6, tileWidth, stripHeight - 12)});
        x += tileWidth + 6;
    }
    return laid;
}

std::optional<std::filesystem::path> PictureStrip::pictureAt(const QPointF& point) const {
    for (const Tile& tile : tiles())
        if (tile.rect.contains(point)) return tile.url;
    return std::nullopt;
}

void PictureStrip::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceFor(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(tileFont(this));
    const QFontMetricsF metrics(painter.font());
    const auto laid = tiles();
    if (laid.empty()) {
        painter.setPen(DesignSystem::secondaryInk().resolved(appearance));
        painter.drawText(QRectF(rect()).adjusted(4, 0, -18, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         stripText("drop.videoPlaceholder"));
        return;
    }
    const auto& selected = state_.selectedVideoURLs();
    for (const Tile& tile : laid) {
        const bool isSelected = selected.contains(tile.url);
        painter.setPen(isSelected ? QPen(DesignSystem::accent().resolved(appearance), 1.5) : QPen(Qt::NoPen));
        painter.setBrush((isSelected ? DesignSystem::tileFillAccent() : DesignSystem::tileFill()).resolved(appearance));
        // The selection ring is drawn inside the tile's own outline.
        painter.drawRoundedRect(isSelected ? tile.rect.adjusted(0.75, 0.75, -0.75, -0.75) : tile.rect, 7, 7);
        painter.setPen(DesignSystem::ink().resolved(appearance));
        // Takes off the same 24 points that tiles() added, so a name in a tile below the cap has
        // its full width and a longer one loses its middle, which keeps the extension in view.
        painter.drawText(tile.rect.adjusted(12, 0, -12, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         metrics.elidedText(tile.name, Qt::ElideMiddle, tile.rect.width() - 24));
    }
}

void PictureStrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    const auto url = pictureAt(event->position());
    if (!url) {
        state_.clearVideoSelection();
        return;
    }
    state_.selectVideo(*url, event->modifiers().testFlag(Qt::ControlModifier),
                       event->modifiers().testFlag(Qt::ShiftModifier));
    event->accept();
}

void PictureStrip::contextMenuEvent(QContextMenuEvent* event) {
    const auto url = pictureAt(event->pos());
    if (!url) return QWidget::contextMenuEvent(event);
    makeContextMenu(*url)->popup(event->globalPos());
    event->accept();
}

QMenu* PictureStrip::makeContextMenu(const std::filesystem::path& url) {
    // Runs before the targets are asked for, since it may change the selection. A picture that is
    // already selected leaves a multiple selection as it is.
    if (!state_.selectedVideoURLs().contains(url)) state_.selectVideo(url, false, false);
    const std::vector<std::filesystem::path> targets = state_.videoActionTargets(url);
    auto* menu = new QMenu(this);
    // popup() returns while the menu is still open, so the menu has to delete itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QString title = targets.size() == 1
                              ? stripText("action.removePicture")
                              : QString::fromStdString(localizedFormat("action.removePictures",
                                                                       {FormatArgument(static_cast<std::int64_t>(targets.size()))}));
    QPointer<PictureStrip> self(this);
    // The targets are captured by value because the action fires after this function has returned.
    QAction* remove = menu->addAction(title, this, [self, targets] {
        if (self) self->removePictures(targets);
    });
    remove->setObjectName(QStringLiteral("pictures.remove"));
    return menu;
}

void PictureStrip::removePictures(const std::vector<std::filesystem::path>& urls) {
    // The pictures the menu named, even when the selection moved meanwhile.
    state_.performUndoable([&] {
        // removeSelectedVideos() takes no list, so the selection is set to the wanted pictures
        // first.
        state_.selectedVideoURLs.set(AppState::PathSet(urls.begin(), urls.end()));
        state_.removeSelectedVideos();
    });
}

}  // namespace tarvello
