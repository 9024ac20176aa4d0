#include "Tarvello/App/MainView/VideoTileView.h"

#include <atomic>
#include <cmath>

#include <QtCore/QDir>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QDrag>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QAccessible>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/MatchDragMimeData.h"
#include "Tarvello/App/MainView/MediaRowText.h"
#include "Tarvello/App/MainView/MediaRowView.h"
#include "Tarvello/App/MainView/SettingsStore.h"
#include "Tarvello/App/MainView/TruncatedNameText.h"
#include "Tarvello/App/Primitives/FileTooltip.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {

namespace {

// The tile's name and caption lines read like the audio rows'.
QFont tileNameFont() { return MediaRowView::nameFont(); }
QFont tileCaptionFont() { return MediaRowView::detailFont(); }

PaletteColor tileColor(double r, double g, double b, double lightAlpha, double dr, double dg, double db,
                       double darkAlpha) {
    return {QColor::fromRgbF(float(r), float(g), float(b), float(lightAlpha)),
            QColor::fromRgbF(float(dr), float(dg), float(db), float(darkAlpha))};
}

QColor mix(const QColor& from, const QColor& to, double t) {
    const auto at = [t](float a, float b) { return a + float(t) * (b - a); };
    return QColor::fromRgbF(at(from.redF(), to.redF()), at(from.greenF(), to.greenF()), at(from.blueF(), to.blueF()),
                            at(from.alphaF(), to.alphaF()));
}

// One element for the whole tile, carrying the selected state.
class VideoTileAccessible : public QAccessibleWidget {
public:
    explicit VideoTileAccessible(VideoTileView* tile) : QAccessibleWidget(tile, QAccessible::ListItem) {}
    QAccessible::State state() const override {
        auto state = QAccessibleWidget::state();
        state.selectable = true;
        state.selected = static_cast<VideoTileView*>(widget())->isSelected();
        return state;
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

QAccessibleInterface* videoTileAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("tarvello::VideoTileView") && object->isWidgetType())
        return new VideoTileAccessible(static_cast<VideoTileView*>(object));
    return nullptr;
}

// Every tile asks for these on every rebuild and the store answers from disk:
// they are kept until the store says one of them changed.
struct TileSettingsCache {
    std::weak_ptr<Defaults> store;
    std::shared_ptr<void> observation;
    std::atomic<bool> stale{true};
    bool showsDetails = true;
    std::int64_t blackLeadThreshold = 3;
    TimeDisplayMode timeMode = TimeDisplayMode::adaptive();
    std::string regionCode;
};

// Drawn without settings or with a store that does not answer: the defaults.
const TileSettingsCache* tileSettings() {
    static TileSettingsCache cache;
    auto store = mainViewSettings();
    if (!store) return nullptr;
    if (cache.store.lock() != store) {
        cache.store = store;
        cache.observation = store->observe([](const std::string& key) {
            if (key == "display.showMediaDetails" || key == "check.blackLeadIn.threshold" ||
                key == TimeDisplayMode::defaultsKey)
                cache.stale = true;
        });
        cache.stale = true;
    }
    if (cache.stale.exchange(false)) {
        cache.showsDetails =
            !store->object("display.showMediaDetails") || store->boolean("display.showMediaDetails");
        cache.blackLeadThreshold =
            store->object("check.blackLeadIn.threshold") ? store->integer("check.blackLeadIn.threshold") : 3;
        cache.timeMode = TimeDisplayMode::current(*store);
        cache.regionCode = currentRegionCode();
    }
    return &cache;
}

bool tileShowsMediaDetails() {
    const auto* settings = tileSettings();
    return !settings || settings->showsDetails;
}

std::int64_t tileBlackLeadThreshold() {
    const auto* settings = tileSettings();
    return settings ? settings->blackLeadThreshold : 3;
}

QImage tileImage(const MediaImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
        return {};
    return QImage(image.pixels.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888).copy();
}

void paintWarningTriangle(QPainter& painter, const QRectF& box, const QColor& color) {
    QPainterPath triangle;
    triangle.moveTo(box.center().x(), box.top());
    triangle.lineTo(box.right(), box.bottom());
    triangle.lineTo(box.left(), box.bottom());
    triangle.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(triangle);
    painter.setBrush(Qt::white);
    const double x = box.center().x();
    painter.drawRect(QRectF(x - 0.6, box.top() + box.height() * 0.35, 1.2, box.height() * 0.33));
    painter.drawRect(QRectF(x - 0.6, box.bottom() - box.height() * 0.2, 1.2, 1.2));
}

}  // namespace

const PaletteColor& VideoTileView::tileWash() {
    static const PaletteColor color = tileColor(0.161, 0.169, 0.220, 0.028, 0.902, 0.918, 0.969, 0.044);
    return color;
}

const PaletteColor& VideoTileView::tileHoverWash() {
    static const PaletteColor color = tileColor(0.349, 0.412, 0.698, 0.052, 0.349, 0.412, 0.698, 0.105);
    return color;
}

const PaletteColor& VideoTileView::badgeWarning() { return Palette::cautionBadgeInk(); }

VideoTileView::VideoTileView(AppState& state, const MediaFile& file, QWidget* parent)
    : QWidget(parent), state_(state), file_(file) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(videoTileAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    setAttribute(Qt::WA_Hover);
    setMouseTracking(false);
    tooltip_ = FileTooltip::attach(this, [this] {
        return QString::fromStdString(MediaRowText::tooltipPath(file_.url(), QDir::homePath().toStdString()));
    });
    refreshAccessibility();
}

void VideoTileView::setTile(const MediaFile& file, VideoTileContext context, bool isSelected) {
    file_ = file;
    context_ = context;
    const bool selectionMoved = isSelected != isSelected_;
    isSelected_ = isSelected;
    refreshAccessibility();
    if (selectionMoved) announceSelection();
    updateGeometry();
    update();
}

void VideoTileView::setSelected(bool isSelected) {
    if (isSelected == isSelected_) return;
    isSelected_ = isSelected;
    announceSelection();
    update();
}

void VideoTileView::announceSelection() {
    if (!QAccessible::isActive()) return;
    QAccessible::State changed;
    changed.selected = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

QColor VideoTileView::surfaceFill(Appearance appearance) const {
    if (isSelected_) return withOpacity(DesignSystem::accent().resolved(appearance), 0.08);
    return mix(tileWash().resolved(appearance), tileHoverWash().resolved(appearance), hover_.progress());
}

void VideoTileView::refreshAccessibility() {
    QString name = QString::fromStdString(file_.url().filename().string());
    setAccessibleName(name);
    QStringList lines;
    for (const auto& line : {detailsText(), rateAndDurationText(), badgeText()})
        if (line) lines << *line;
    setAccessibleDescription(lines.join(QStringLiteral(", ")));
}

std::optional<QString> VideoTileView::loadingText() const {
    if (file_.video || !file_.isLoading) return std::nullopt;
    return QString::fromStdString(localized("file.loading"));
}

std::optional<QString> VideoTileView::detailsText() const {
    if (!file_.video || !tileShowsMediaDetails()) return std::nullopt;
    return QString::fromStdString(std::to_string(file_.video->width) + " × " + std::to_string(file_.video->height) +
                                  " · " + file_.video->codec);
}

std::optional<QString> VideoTileView::rateAndDurationText() const {
    if (!file_.video) return std::nullopt;
    const double rate = file_.video->frameRate;
    const std::string rateText = rate > 0 && std::isfinite(rate) ? frameRateText(rate) : std::string();
    std::string duration;
    if (file_.duration && std::isfinite(*file_.duration)) {
        const std::optional<double> ownRate = rate > 0 ? std::optional<double>(rate) : std::nullopt;
        const auto* settings = tileSettings();
        duration = settings ? durationText(*file_.duration, ownRate, settings->timeMode, settings->regionCode)
                            : durationText(*file_.duration, ownRate);
    }
    if (rateText.empty() && duration.empty()) return std::nullopt;
    if (rateText.empty()) return QString::fromStdString(duration);
    if (duration.empty()) return QString::fromStdString(rateText);
    return QString::fromStdString(rateText + " · " + duration);
}

bool VideoTileView::showsBlackLeadBadge(std::optional<std::int64_t> frames, std::int64_t threshold) {
    return frames && *frames >= std::max<std::int64_t>(threshold, 1);
}

std::optional<QString> VideoTileView::badgeText() const {
    if (!file_.video) return std::nullopt;
    const auto& counts = state_.blackLeadInFrames();
    const auto it = counts.find(file_.url());
    const std::optional<std::int64_t> frames = it == counts.end() ? std::nullopt : std::optional(it->second);
    if (!showsBlackLeadBadge(frames, tileBlackLeadThreshold())) return std::nullopt;
    // Black that outlasts the scan is told as a lower bound, as the alert tells it.
    const bool atLeast = state_.blackLeadInBeyondScan().contains(file_.url());
    return QString::fromStdString(localizedFormat(atLeast ? "warning.blackLeadIn.badge.atLeast" : "warning.blackLeadIn.badge",
                                                  {std::to_string(*frames)}));
}

int VideoTileView::textBlockHeight() const {
    const double name = QFontMetricsF(tileNameFont()).height();
    const double caption = QFontMetricsF(tileCaptionFont()).height();
    double height = std::ceil(name);
    const int lines = (loadingText() ? 1 : 0) + (detailsText() ? 1 : 0) + (rateAndDurationText() ? 1 : 0) +
                      (badgeText() ? 1 : 0);
    height += lines * (textSpacing + std::ceil(caption));
    return static_cast<int>(height);
}

int VideoTileView::heightForWidth(int) const { return padding * 2 + pictureHeight + spacing + textBlockHeight(); }

QSize VideoTileView::sizeHint() const { return {preferredWidth, heightForWidth(preferredWidth)}; }

void VideoTileView::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceFor(this);
    const QColor accent = DesignSystem::accent().resolved(appearance);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    const QRectF surface = QRectF(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(surfaceFill(appearance));
    painter.drawRoundedRect(surface, cornerRadius, cornerRadius);
    if (isSelected_) {
        painter.setPen(QPen(withOpacity(accent, 0.72), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(surface.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius - 0.5, cornerRadius - 0.5);
    }

    // The picture box.
    const QRectF box(padding, padding, width() - 2 * padding, pictureHeight);
    painter.save();
    QPainterPath clip;
    clip.addRoundedRect(box, pictureRadius, pictureRadius);
    painter.setClipPath(clip);
    if (file_.thumbnail != shownThumbnail_) {
        shownThumbnail_ = file_.thumbnail;
        thumbnail_ = file_.thumbnail ? tileImage(*file_.thumbnail) : QImage();
    }
    const QColor tertiary = DesignSystem::tertiaryInk().resolved(appearance);
    if (!thumbnail_.isNull()) {
        painter.fillRect(box, QColor::fromRgbF(0, 0, 0, 0.85f));
        QSizeF fitted = QSizeF(thumbnail_.size()).scaled(box.size(), Qt::KeepAspectRatio);
        const QRectF target(box.center().x() - fitted.width() / 2, box.center().y() - fitted.height() / 2,
                            fitted.width(), fitted.height());
        painter.drawImage(target, thumbnail_);
    } else {
        painter.fillRect(box, withOpacity(DesignSystem::ink().resolved(appearance), 0.1));
        MediaRowView::paintFilmSymbol(painter, QRectF(box.center() - QPointF(14, 14), QSizeF(28, 28)), tertiary, 1.6);
    }
    painter.restore();

    // The text block.
    const double left = padding + textInset;
    const double textWidth = std::max(0.0, width() - 2.0 * (padding + textInset));
    double y = padding + pictureHeight + spacing;
    const QString name = QString::fromStdString(file_.url().filename().string());
    const TruncatedNameText nameText{name, tileNameFont(), name};
    const double nameHeight = std::ceil(QFontMetricsF(tileNameFont()).height());
    nameText.paint(painter, QRectF(left, y, textWidth, nameHeight), DesignSystem::ink().resolved(appearance));
    y += nameHeight;
    const QFont caption = tileCaptionFont();
    const double captionHeight = std::ceil(QFontMetricsF(caption).height());
    const QFontMetricsF captionMetrics(caption);
    auto line = [&](const QString& text, const QColor& color, double indent = 0) {
        y += textSpacing;
        painter.setFont(caption);
        painter.setPen(color);
        painter.drawText(QRectF(left + indent, y, textWidth - indent, captionHeight),
                         Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                         captionMetrics.elidedText(text, Qt::ElideRight, textWidth - indent));
        y += captionHeight;
    };
    const QColor secondary = DesignSystem::secondaryInk().resolved(appearance);
    if (const auto loading = loadingText()) line(*loading, tertiary);
    if (const auto details = detailsText()) line(*details, secondary);
    if (const auto rate = rateAndDurationText()) line(*rate, secondary);
    if (const auto badge = badgeText()) {
        const QColor warning = badgeWarning().resolved(appearance);
        paintWarningTriangle(painter, QRectF(left, y + textSpacing + (captionHeight - 9) / 2, 10, 9), warning);
        line(*badge, warning, 14);
    }
}

void VideoTileView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    isHovering_ = true;
    hover_.setHovering(true);
    update();
}

void VideoTileView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    isHovering_ = false;
    hover_.setHovering(false);
    update();
}

void VideoTileView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    pressPoint_ = event->position().toPoint();
    if (onClick_)
        onClick_(event->modifiers().testFlag(Qt::ControlModifier), event->modifiers().testFlag(Qt::ShiftModifier));
    event->accept();
}

void VideoTileView::mouseMoveEvent(QMouseEvent* event) {
    if (!pressPoint_ || !(event->buttons() & Qt::LeftButton) ||
        (event->position().toPoint() - *pressPoint_).manhattanLength() < QApplication::startDragDistance())
        return QWidget::mouseMoveEvent(event);
    pressPoint_.reset();
    // A dragged tile carries its picture as the matching payload.
    auto* drag = new QDrag(this);
    drag->setMimeData(matchDragMimeData({MatchDragPayload::Kind::video, file_.url()}).release());
    drag->exec(Qt::CopyAction | Qt::LinkAction);
}

QMenu* VideoTileView::makeContextMenu() {
    // Held by the window: an entry may remove this very tile.
    auto* menu = new QMenu(window());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    buildVideoTileMenu(*menu, state_, file_, context_);
    return menu;
}

void VideoTileView::contextMenuEvent(QContextMenuEvent* event) {
    makeContextMenu()->popup(event->globalPos());
    event->accept();
}

}  // namespace tarvello
