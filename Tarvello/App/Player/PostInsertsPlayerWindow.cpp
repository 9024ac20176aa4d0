#include "Tarvello/App/Player/PostInsertsPlayerWindow.h"
#include "Tarvello/App/Primitives/NamedPopUp.h"
#include "Tarvello/App/Primitives/UiText.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtCore/QSignalBlocker>
#include <QtCore/QTimer>
#include <QtCore/QVariantAnimation>
#include <QtGui/QAccessible>
#include <QtGui/QCursor>
#include <QtGui/QFontMetricsF>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QWindow>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QAbstractSlider>
#include <QtWidgets/QAbstractSpinBox>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/Inserts/InsertsComparisonControls.h"
#include "Tarvello/App/Inserts/InsertsLoudnessMatchControl.h"
#include "Tarvello/App/Player/PostInsertsPlayerController.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Inserts/PostInsertsOutputObservation.h"
#include "Tarvello/Inserts/PostInsertsPlayerAudition.h"
#include "Tarvello/Inserts/PostInsertsSpectrumAnalyzer.h"
#include "Tarvello/Inserts/PostInsertsSpectrumCapture.h"

namespace tarvello {

namespace {

// The clock of the spectrum's frames and of the meters' elapsed time.
double playerUptimeSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double playerClamp01(double v) {
    if (std::isnan(v) || v < 0) return 0;
    return v > 1 ? 1 : v;
}

// The colours of the player's waveform bars, each appearance with its own alpha.
const PaletteColor& waveformUnplayed() {
    static const PaletteColor value = Palette::secondaryInk().withAlpha(0.87, 0.55);
    return value;
}
const PaletteColor& waveformPlayed() {
    static const PaletteColor value = PaletteColor::rgb(0x44529C, 0xA3AAD9);
    return value;
}

// Panels of the window: rounded, on the panel fill.
class PlayerSection : public QWidget {
public:
    explicit PlayerSection(int spacing, QWidget* parent = nullptr) : QWidget(parent) {
        stack = new QVBoxLayout(this);
        stack->setContentsMargins(16, 16, 16, 16);
        stack->setSpacing(spacing);
    }
    QVBoxLayout* stack;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(shape, resolve(DesignSystem::cardFill(), this));
    }
};

// A painted part that tells assistive technology its value and, when it can
// be adjusted, takes a step either way.
class PlayerAccessibleValue {
public:
    virtual ~PlayerAccessibleValue() = default;
    virtual QString accessibleValue() const = 0;
    virtual bool isAdjustable() const { return false; }
    virtual void accessibleAdjust(int) {}
};

class PlayerValueAccessible : public QAccessibleWidget {
public:
    PlayerValueAccessible(QWidget* widget, QAccessible::Role role, PlayerAccessibleValue* source)
        : QAccessibleWidget(widget, role), source_(source) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return source_->accessibleValue();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (auto* button = qobject_cast<QAbstractButton*>(widget()); button && button->isCheckable()) {
            s.checkable = true;
            s.checked = button->isChecked();
            s.selected = button->isChecked();
        }
        return s;
    }
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (source_->isAdjustable()) names << increaseAction() << decreaseAction();
        if (qobject_cast<QAbstractButton*>(widget())) names.prepend(pressAction());
        return names;
    }
    void doAction(const QString& name) override {
        if (name == increaseAction() && source_->isAdjustable()) source_->accessibleAdjust(1);
        else if (name == decreaseAction() && source_->isAdjustable()) source_->accessibleAdjust(-1);
        else if (auto* button = qobject_cast<QAbstractButton*>(widget()); button && name == pressAction()) button->click();
        else QAccessibleWidget::doAction(name);
    }

private:
    PlayerAccessibleValue* source_;
};

QAccessibleInterface* playerValueAccessible(const QString&, QObject* object);

void installPlayerAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(playerValueAccessible);
        return true;
    }();
    (void)installed;
}

// A transparent element over a painted area: the owner's gestures pass through it.
class PlayerAccessiblePart : public QWidget, public PlayerAccessibleValue {
public:
    PlayerAccessiblePart(QAccessible::Role role, QWidget* parent) : QWidget(parent), role(role) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        installPlayerAccessibility();
    }
    QString accessibleValue() const override { return value ? value() : QString(); }
    bool isAdjustable() const override { return static_cast<bool>(adjust); }
    void accessibleAdjust(int direction) override {
        if (adjust) adjust(direction);
    }
    QAccessible::Role role;
    std::function<QString()> value;
    std::function<void(int)> adjust;
};

// The transport's and the loop's glyph buttons: drawn in the ink colour at an
// opacity that tells whether they can be used.
class PlayerGlyphButton : public QAbstractButton, public PlayerAccessibleValue {
public:
    enum class Glyph { play, pause, progress, repeat };
    explicit PlayerGlyphButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setFixedSize(28, 28);
        setFocusPolicy(Qt::TabFocus);
        installPlayerAccessibility();
        spinner_ = new QTimer(this);
        spinner_->setInterval(80);
        connect(spinner_, &QTimer::timeout, this, [this] {
            phase_ = (phase_ + 1) % 8;
            update();
        });
    }
    void setGlyph(Glyph glyph) {
        if (glyph == glyph_) return;
        glyph_ = glyph;
        if (glyph == Glyph::progress) spinner_->start();
        else spinner_->stop();
        update();
    }
    Glyph glyph() const { return glyph_; }
    void setInkOpacity(double opacity) {
        if (opacity == opacity_) return;
        opacity_ = opacity;
        update();
    }
    double inkOpacity() const { return opacity_; }
    QString accessibleValue() const override {
        return isCheckable() ? uiText(isChecked() ? "postInsertsPlayer.loopState.on" : "postInsertsPlayer.loopState.off")
                             : QString();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor ink = withOpacity(resolve(DesignSystem::ink(), this), opacity_);
        const QPointF c = QRectF(rect()).center();
        switch (glyph_) {
        case Glyph::play: {
            QPainterPath path;
            path.moveTo(c + QPointF(-4.5, -7));
            path.lineTo(c + QPointF(7, 0));
            path.lineTo(c + QPointF(-4.5, 7));
            path.closeSubpath();
            painter.fillPath(path, ink);
            break;
        }
        case Glyph::pause:
            painter.fillRect(QRectF(c.x() - 6, c.y() - 7, 4, 14), ink);
            painter.fillRect(QRectF(c.x() + 2, c.y() - 7, 4, 14), ink);
            break;
        case Glyph::progress:
            // Eight spokes, the brightest one turning.
            for (int i = 0; i < 8; ++i) {
                const double angle = i * M_PI / 4;
                const int behind = (phase_ - i + 8) % 8;
                painter.setPen(QPen(withOpacity(ink, 1.0 - behind / 8.0), 1.6, Qt::SolidLine, Qt::RoundCap));
                painter.drawLine(c + QPointF(std::cos(angle) * 3.5, std::sin(angle) * 3.5),
                                 c + QPointF(std::cos(angle) * 7, std::sin(angle) * 7));
            }
            break;
        case Glyph::repeat: {
            painter.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.setBrush(Qt::NoBrush);
            QPainterPath top;
            top.moveTo(c + QPointF(-7, 2));
            top.lineTo(c + QPointF(-7, -2));
            top.quadTo(c + QPointF(-7, -4), c + QPointF(-5, -4));
            top.lineTo(c + QPointF(6, -4));
            top.moveTo(c + QPointF(3.5, -6.5));
            top.lineTo(c + QPointF(6, -4));
            top.lineTo(c + QPointF(3.5, -1.5));
            QPainterPath bottom;
            bottom.moveTo(c + QPointF(7, -2));
            bottom.lineTo(c + QPointF(7, 2));
            bottom.quadTo(c + QPointF(7, 4), c + QPointF(5, 4));
            bottom.lineTo(c + QPointF(-6, 4));
            bottom.moveTo(c + QPointF(-3.5, 1.5));
            bottom.lineTo(c + QPointF(-6, 4));
            bottom.lineTo(c + QPointF(-3.5, 6.5));
            painter.drawPath(top);
            painter.drawPath(bottom);
            break;
        }
        }
        if (hasFocus()) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
        }
    }

private:
    Glyph glyph_ = Glyph::play;
    double opacity_ = 1;
    int phase_ = 0;
    QTimer* spinner_ = nullptr;
};

// A line of text in a design-system colour, cut at one end when it is too long.
class PlayerTextLine : public QLabel {
public:
    PlayerTextLine(const PaletteColor& colour, Qt::TextElideMode elide, QWidget* parent = nullptr)
        : QLabel(parent), colour_(colour), elide_(elide) {}
    void setInkOpacity(double opacity) {
        if (opacity == opacity_) return;
        opacity_ = opacity;
        update();
    }
    double inkOpacity() const { return opacity_; }
    QSize minimumSizeHint() const override {
        if (elide_ == Qt::ElideNone) return QLabel::minimumSizeHint();
        return {0, QLabel::minimumSizeHint().height()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(withOpacity(resolve(colour_, this), opacity_));
        painter.setFont(font());
        const QRect area = contentsRect();
        if (wordWrap()) {
            painter.drawText(area, alignment().toInt() | Qt::TextWordWrap, text());
            return;
        }
        const QString shown = elide_ == Qt::ElideNone ? text() : fontMetrics().elidedText(text(), elide_, area.width());
        painter.drawText(area, alignment().toInt(), shown);
    }

private:
    const PaletteColor& colour_;
    Qt::TextElideMode elide_;
    double opacity_ = 1;
};

}  // namespace
namespace {
QAccessibleInterface* playerValueAccessible(const QString&, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    auto* source = dynamic_cast<PlayerAccessibleValue*>(object);
    if (!source) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    QAccessible::Role role = QAccessible::Client;
    if (auto* part = dynamic_cast<PlayerAccessiblePart*>(object)) role = part->role;
    else if (qobject_cast<QAbstractButton*>(widget)) role = QAccessible::Button;
    return new PlayerValueAccessible(widget, role, source);
}
}  // namespace


QString formatPlayerTime(double seconds, double reference) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    const auto whole = static_cast<long long>(std::floor(seconds));
    const long long hours = whole / 3600, minutes = (whole / 60) % 60, secs = whole % 60;
    if (!std::isnan(reference) && reference >= 3600)
        return QString("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QChar('0')).arg(secs, 2, 10, QChar('0'));
    return QString("%1:%2").arg(whole / 60).arg(secs, 2, 10, QChar('0'));
}

QString playerTimeReadout(double position, double duration) {
    return formatPlayerTime(position, duration) + " / " + formatPlayerTime(duration, duration);
}

QString spokenPlayerPosition(double position, double duration) {
    return QString::fromStdString(localizedFormat("postInsertsPlayer.positionSpoken",
                                                  {formatPlayerTime(position, duration).toStdString(),
                                                   formatPlayerTime(duration, duration).toStdString()}));
}

PlayerShortcut playerShortcutFor(int key, Qt::KeyboardModifiers modifiers, const PlayerShortcutState& state) {
    const Qt::KeyboardModifiers blocking =
        Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::GroupSwitchModifier;
    if (modifiers & blocking) return PlayerShortcut::none;
    const bool keypad = modifiers & Qt::KeypadModifier;
    switch (key) {
    case Qt::Key_B: return !keypad && state.canToggleVariant ? PlayerShortcut::toggleVariant : PlayerShortcut::none;
    case Qt::Key_Space:
        return !keypad && state.isReady && !state.isLoopPreparing ? PlayerShortcut::togglePlayback : PlayerShortcut::none;
    case Qt::Key_Escape: return state.hasLoopRegion ? PlayerShortcut::removeLoop : PlayerShortcut::none;
    case Qt::Key_Slash: return keypad && state.isReady ? PlayerShortcut::toggleLoop : PlayerShortcut::none;
    default: return PlayerShortcut::none;
    }
}

bool servesPlayerShortcuts(const QString& name) {
    return name == "postInsertsPlayer" || name.startsWith("postInsertsPlayer-") || name == "insert" ||
           name.startsWith("insert-");
}

PostInsertsPlayerShortcuts::PostInsertsPlayerShortcuts(QObject* parent) : QObject(parent) {}

PostInsertsPlayerShortcuts::~PostInsertsPlayerShortcuts() { stop(); }

void PostInsertsPlayerShortcuts::start() {
    stop();
    if (!qApp) return;
    qApp->installEventFilter(this);
    started_ = true;
}

void PostInsertsPlayerShortcuts::stop() {
    if (started_ && qApp) qApp->removeEventFilter(this);
    started_ = false;
}

bool PostInsertsPlayerShortcuts::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    // A key reaches the filter once per widget on its way; act at its first stop.
    if (widget != QApplication::focusWidget() && widget != widget->window()) return false;
    if (widget == widget->window() && QApplication::focusWidget() && QApplication::focusWidget() != widget) return false;
    return handleKeyPress(widget->window(), static_cast<QKeyEvent*>(event));
}

bool PostInsertsPlayerShortcuts::handleKeyPress(QWidget* window, QKeyEvent* event) {
    if (!window || !servesPlayerShortcuts(window->objectName())) return false;
    if (QApplication::activeWindow() != window || !window->isVisible()) return false;
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) return false;
    if (!controller) return false;
    if (QWidget* focus = QApplication::focusWidget(); focus && focus->window() == window) {
        // Keys belong to whatever takes typing or pressing.
        if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus) ||
            qobject_cast<QAbstractButton*>(focus) || qobject_cast<QAbstractSlider*>(focus) ||
            qobject_cast<QAbstractSpinBox*>(focus) || qobject_cast<QComboBox*>(focus) ||
            qobject_cast<HoldToResetButton*>(focus))
            return false;
        if (focus->testAttribute(Qt::WA_InputMethodEnabled) && !focus->inputMethodQuery(Qt::ImSurroundingText).isNull() &&
            !focus->inputMethodQuery(Qt::ImSurroundingText).toString().isEmpty())
            return false;
    }
    PlayerShortcutState state;
    state.canToggleVariant = controller->canToggleVariant();
    state.isReady = controller->isReady();
    state.isLoopPreparing = controller->isLoopPreparing();
    state.hasLoopRegion = controller->loopRegion().has_value();
    const PlayerShortcut action = playerShortcutFor(event->key(), event->modifiers(), state);
    if (action == PlayerShortcut::none) return false;
    if (event->isAutoRepeat()) return true;
    switch (action) {
    case PlayerShortcut::toggleVariant: controller->toggleVariant(); break;
    case PlayerShortcut::togglePlayback: controller->togglePlayback(); break;
    case PlayerShortcut::removeLoop: controller->removeLoopRegion(); break;
    case PlayerShortcut::toggleLoop: controller->toggleLoop(); break;
    case PlayerShortcut::none: break;
    }
    return true;
}

PostInsertsPlayerWaveform::PostInsertsPlayerWaveform(PostInsertsPlayerController& controller, double rulerHeight,
                                                     double waveHeight, QWidget* parent)
    : QWidget(parent), controller_(controller), rulerHeight_(rulerHeight), waveHeight_(waveHeight) {
    setObjectName("postInsertsPlayer.loopWaveform");
    setFixedHeight(static_cast<int>(std::ceil(rulerHeight_ + waveHeight_)));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAccessibleName(uiText("postInsertsPlayer.waveform"));
    bandElement_ = new PlayerAccessiblePart(QAccessible::Slider, this);
    auto* band = static_cast<PlayerAccessiblePart*>(bandElement_);
    band->setObjectName("postInsertsPlayer.waveformBand");
    band->setAccessibleName(uiText("postInsertsPlayer.waveformBeforeInserts"));
    band->setAccessibleDescription(uiText("postInsertsPlayer.loopDragHint"));
    band->value = [this] {
        return spokenPlayerPosition(controller_.position(), controller_.duration());
    };
    band->adjust = [this](int direction) { seekBy(direction * 5.0); };
    for (bool start : {true, false}) {
        auto* edge = new PlayerAccessiblePart(QAccessible::Slider, this);
        const char* key = start ? "postInsertsPlayer.loopStart" : "postInsertsPlayer.loopEnd";
        edge->setObjectName(key);
        edge->setAccessibleName(uiText(key));
        edge->value = [this, start] {
            const auto& region = controller_.loopRegion();
            if (!region) return QString();
            return formatPlayerTime(start ? region->start : region->end, span());
        };
        edge->adjust = [this, start](int direction) { nudgeEdge(start, direction * 0.01); };
        (start ? startElement_ : endElement_) = edge;
    }
    connect(&controller_, &PostInsertsPlayerController::propertyChanged, this, [this](const QString& name) {
        if (name == "peaks" || name == "position" || name == "loopRegion" || name == "isLoopEnabled" ||
            name == "duration" || name == "waveformDuration" || name == "isReady") {
            placeAccessibleParts();
            update();
        }
    });
    placeAccessibleParts();
}

double PostInsertsPlayerWaveform::span() const {
    return controller_.waveformDuration() > 0 ? controller_.waveformDuration() : controller_.duration();
}

double PostInsertsPlayerWaveform::timeAt(double x) const {
    if (width() <= 0) return 0;
    return span() * playerClamp01(x / width());
}

double PostInsertsPlayerWaveform::xOf(double seconds) const {
    const double total = span();
    return total > 0 ? width() * playerClamp01(seconds / total) : 0.0;
}

QRectF PostInsertsPlayerWaveform::waveBand() const { return QRectF(0, rulerHeight_, width(), waveHeight_); }

std::pair<QRectF, QRectF> PostInsertsPlayerWaveform::handleRects() const {
    const auto& region = controller_.loopRegion();
    const double w = width();
    if (!controller_.isLoopEnabled() || !region || span() <= 0 || w <= 0) return {};
    const double hw = std::min(w, 22.0);
    auto left = [&](double t) { return std::max(std::min(xOf(t) - hw / 2, w - hw), 0.0); };
    const double a = left(region->start), b = left(region->end);
    const double full = rulerHeight_ + waveHeight_;
    // Edges closer than a grip share it: the start takes the upper half, the end the lower.
    if (b < a + hw) return {QRectF(a, 0, hw, full / 2), QRectF(b, full / 2, hw, full / 2)};
    return {QRectF(a, 0, hw, full), QRectF(b, 0, hw, full)};
}

double PostInsertsPlayerWaveform::durationFraction(double waveformFraction, double span, double duration) {
    if (!(duration > 0)) return 0;
    return playerClamp01(waveformFraction) * span / duration;
}

void PostInsertsPlayerWaveform::seekToWaveformFraction(double fraction) {
    const double duration = controller_.duration();
    if (!(duration > 0)) return;
    controller_.seekToFraction(durationFraction(fraction, span(), duration));
}

void PostInsertsPlayerWaveform::seekBy(double seconds) {
    const double total = span();
    if (!controller_.isReady() || !(controller_.duration() > 0) || !(total > 0)) return;
    seekToWaveformFraction(playerClamp01(controller_.position() / total) + seconds / total);
}

bool PostInsertsPlayerWaveform::removeLoopAction() {
    if (!controller_.loopRegion()) return false;
    controller_.removeLoopRegion();
    return true;
}

bool PostInsertsPlayerWaveform::seekAction(double seconds) {
    if (!controller_.isReady() || !(controller_.duration() > 0)) return false;
    seekBy(seconds);
    return true;
}

void PostInsertsPlayerWaveform::nudgeEdge(bool startEdge, double step) {
    const auto& region = controller_.loopRegion();
    if (!controller_.isReady() || !region) return;
    const double total = span();
    const double m = std::min(total, 0.02);
    double start = region->start, end = region->end;
    if (startEdge) start = std::max(std::min(end - m, start + step), 0.0);
    else end = std::min(std::max(start + m, end + step), total);
    controller_.setLoopRegion(true, start, end);
}

std::vector<QRectF> PostInsertsPlayerWaveform::barRects(const std::vector<float>& peaks, double w, double h) {
    std::vector<QRectF> bars;
    if (peaks.empty() || !(w > 0)) return bars;
    const std::size_t n = peaks.size();
    const auto count = static_cast<std::size_t>(
        std::max<double>(1, std::min<double>(static_cast<double>(n), std::floor(w / 3))));
    const double slot = w / static_cast<double>(count);
    const double barWidth = std::max(slot - 1, 1.0);
    bars.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t a = n * i / count;
        const std::size_t b = std::max(a + 1, n * (i + 1) / count);
        float v = 0;
        for (std::size_t j = a; j < b && j < n; ++j)
            if (peaks[j] > v) v = peaks[j];  // a value that is not a number never wins
        const double value = std::min(1.0, std::max(0.0, static_cast<double>(v)));
        const double barHeight = std::max(h * value, 2.0);
        bars.emplace_back(slot * static_cast<double>(i), (h - barHeight) / 2, barWidth, barHeight);
    }
    return bars;
}

double PostInsertsPlayerWaveform::playheadLineX(double x, double w) { return std::min(std::max(x, 0.75), w - 0.75); }

QRectF PostInsertsPlayerWaveform::playheadCap(double lineX, double w, double rulerHeight) {
    return QRectF(std::min(std::max(lineX - 3, 0.0), w - 6), rulerHeight - 7, 6, 5);
}

std::pair<double, double> PostInsertsPlayerWaveform::resizedRegion(std::pair<double, double> origin, bool startEdge,
                                                                   double dx, double w, double total) {
    const double m = total > 0.02 ? 0.02 : total;
    const double t = (startEdge ? origin.first : origin.second) + dx / w * total;
    if (startEdge) return {std::max(std::min(t, origin.second - m), 0.0), origin.second};
    return {origin.first, std::min(std::max(t, origin.first + m), total)};
}

void PostInsertsPlayerWaveform::paintEvent(QPaintEvent*) {
    // Without peaks the strip is there but unseen: the status stands in its place.
    const auto& peaks = controller_.peaks();
    if (peaks.empty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double W = width();
    const QRectF band = waveBand();
    const double total = span();
    const double playedX = total > 0 ? xOf(controller_.position()) : 0.0;
    auto fillBars = [&](const QColor& colour) {
        QPainterPath path;
        for (const QRectF& bar : barRects(peaks, W, waveHeight_))
            path.addRoundedRect(bar.translated(0, rulerHeight_), 1, 1);
        painter.fillPath(path, colour);
    };
    fillBars(resolve(waveformUnplayed(), this));
    painter.save();
    painter.setClipRect(QRectF(0, band.top(), playedX, band.height()));
    fillBars(resolve(waveformPlayed(), this));
    painter.restore();

    const QColor line = resolve(DesignSystem::accentInk(), this);
    if (const auto& loop = controller_.loopRegion(); controller_.isLoopEnabled() && loop && total > 0) {
        const double startX = xOf(loop->start), endX = xOf(loop->end);
        painter.fillRect(QRectF(startX, band.top(), std::max(endX - startX, 0.0), waveHeight_), withOpacity(line, 0.16));
        QPen edge(withOpacity(line, 0.8), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        painter.setPen(edge);
        painter.drawLine(QPointF(startX, band.top()), QPointF(startX, band.bottom()));
        painter.drawLine(QPointF(endX, band.top()), QPointF(endX, band.bottom()));
    }

    if (W > 0) {
        const double px = playheadLineX(playedX, W);
        const QPointF top(px, rulerHeight_ - 2), bottom(px, rulerHeight_ + waveHeight_);
        painter.setPen(QPen(resolve(DesignSystem::cardFill(), this), 4));
        painter.drawLine(top, bottom);
        const QColor ink = resolve(DesignSystem::ink(), this);
        painter.setPen(QPen(ink, 1.5));
        painter.drawLine(top, bottom);
        QPainterPath cap;
        cap.addRoundedRect(playheadCap(px, W, rulerHeight_), 1, 1);
        painter.fillPath(cap, ink);
    }

    if (showsFocusRing_ && controller_.isReady()) {
        // Stroked inside its outline: the pen's middle runs half its width in.
        const QRectF ring = band.adjusted(-3, -3, 3, 3).adjusted(1.25, 1.25, -1.25, -1.25);
        painter.setPen(QPen(palette().color(QPalette::Active, QPalette::Highlight), 2.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(ring, 4, 4);
    }
}

bool PostInsertsPlayerWaveform::handleKey(int key, Qt::KeyboardModifiers modifiers) {
    if (!isEnabled() || (modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return false;
    switch (key) {
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
    case Qt::Key_Escape: return removeLoopAction();
    case Qt::Key_Left: return seekAction(-5);
    case Qt::Key_Right: return seekAction(5);
    default: return false;
    }
}

void PostInsertsPlayerWaveform::keyPressEvent(QKeyEvent* event) {
    if (handleKey(event->key(), event->modifiers())) event->accept();
    else QWidget::keyPressEvent(event);
}

// The ring shows for focus that came from the keyboard, not from a click.
void PostInsertsPlayerWaveform::focusInEvent(QFocusEvent* event) {
    showsFocusRing_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    update();
    QWidget::focusInEvent(event);
}

void PostInsertsPlayerWaveform::focusOutEvent(QFocusEvent* event) {
    showsFocusRing_ = false;
    update();
    QWidget::focusOutEvent(event);
}

void PostInsertsPlayerWaveform::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeAccessibleParts();
}

void PostInsertsPlayerWaveform::placeAccessibleParts() {
    bandElement_->setGeometry(waveBand().toAlignedRect());
    const auto [startHandle, endHandle] = handleRects();
    startElement_->setGeometry(startHandle.toAlignedRect());
    endElement_->setGeometry(endHandle.toAlignedRect());
    startElement_->setVisible(!startHandle.isEmpty());
    endElement_->setVisible(!endHandle.isEmpty());
    bandElement_->setVisible(!controller_.peaks().empty());
    // Over a grip the pointer says that the edge can be moved.
    if (!underMouse()) return;
    const QPointF at = mapFromGlobal(QCursor::pos());
    if (startHandle.contains(at) || endHandle.contains(at)) setCursor(Qt::SizeHorCursor);
    else unsetCursor();
}

void PostInsertsPlayerWaveform::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPointF at = event->position();
    const auto [startHandle, endHandle] = handleRects();
    // A grip takes the press before the band beneath it.
    if (startHandle.contains(at)) gesture_ = Gesture::startEdge;
    else if (endHandle.contains(at)) gesture_ = Gesture::endEdge;
    else if (waveBand().contains(at)) gesture_ = Gesture::band;
    else gesture_ = Gesture::none;
    if (gesture_ == Gesture::none) return;
    pressX_ = at.x();
    isSelecting_ = false;
    didResize_ = false;
    resizeOrigin_.reset();
    changed(at.x());
}

void PostInsertsPlayerWaveform::mouseMoveEvent(QMouseEvent* event) {
    if (!pressX_) {
        const auto [startHandle, endHandle] = handleRects();
        if (startHandle.contains(event->position()) || endHandle.contains(event->position())) setCursor(Qt::SizeHorCursor);
        else unsetCursor();
        return;
    }
    changed(event->position().x());
}

void PostInsertsPlayerWaveform::changed(double x) {
    if (!controller_.isReady()) return;
    setFocus(Qt::MouseFocusReason);
    const double W = width();
    const double dx = x - *pressX_;
    if (gesture_ == Gesture::band) {
        if (!(W > 0)) return;
        if (!isSelecting_ && std::abs(dx) < 3) return;
        isSelecting_ = true;
        const double a = timeAt(*pressX_), b = timeAt(x);
        controller_.setLoopRegion(false, std::min(a, b), std::max(a, b));
        return;
    }
    if (!resizeOrigin_) {
        if (const auto& region = controller_.loopRegion()) resizeOrigin_ = std::pair{region->start, region->end};
    }
    if (dx == 0 && !didResize_) return;
    didResize_ = true;
    if (resizeOrigin_ && W > 0) {
        const auto [start, end] = resizedRegion(*resizeOrigin_, gesture_ == Gesture::startEdge, dx, W, span());
        controller_.setLoopRegion(false, start, end);
    }
}

void PostInsertsPlayerWaveform::mouseReleaseEvent(QMouseEvent* event) {
    if (!pressX_ || event->button() != Qt::LeftButton) return;
    const double pressed = *pressX_;
    const double x = event->position().x();
    const Gesture gesture = gesture_;
    const bool selecting = isSelecting_, resized = didResize_;
    const auto origin = resizeOrigin_;
    pressX_.reset();
    gesture_ = Gesture::none;
    isSelecting_ = false;
    resizeOrigin_.reset();
    didResize_ = false;
    const double W = width();
    if (!controller_.isReady()) return;
    if (gesture == Gesture::band) {
        if (!(W > 0)) return;
        if (selecting) {
            const double a = timeAt(pressed), b = timeAt(x);
            controller_.setLoopRegion(true, std::min(a, b), std::max(a, b));
        } else {
            seekToWaveformFraction(playerClamp01(x / W));
        }
        return;
    }
    // A grip released where it was pressed only took the keyboard focus.
    if (origin && resized && W > 0) {
        const auto [start, end] = resizedRegion(*origin, gesture == Gesture::startEdge, x - pressed, W, span());
        controller_.setLoopRegion(true, start, end);
    }
}

bool PostInsertsPlayerMeterGRVisibility::adopt(const std::optional<PostInsertsPlayerOutputIdentity>& identity) {
    if (outputIdentity == identity) return false;
    outputIdentity = identity;
    isVisible = false;
    idlePlaybackSeconds = 0;
    return true;
}

void PostInsertsPlayerMeterPeakMemory::adopt(const std::optional<PostInsertsPlayerOutputIdentity>& identity) {
    if (outputIdentity == identity) return;
    outputIdentity = identity;
    maximum = 0;
}

void PostInsertsPlayerMeterPeakMemory::absorb(const PostInsertsPlayerMeterSnapshot& snapshot) {
    if (!snapshot.hasFrames) return;
    for (const float peak : {snapshot.peakL, snapshot.peakR, snapshot.peakAll})
        if (std::isfinite(peak) && peak >= maximum) maximum = peak;
}

QString playerDecibelText(double db) {
    if (!(db > PostInsertsPlayerMeterBallistics::floorDB)) return QString(QChar(0x2212)) + QChar(0x221E);
    return QLocale().toString(db, 'f', 1).replace('-', QChar(0x2212));
}

namespace {

// The held sample peak above the output's bars; a click forgets it.
class HeldPeakReadout : public QAbstractButton, public PlayerAccessibleValue {
public:
    explicit HeldPeakReadout(QWidget* parent) : QAbstractButton(parent) {
        installPlayerAccessibility();
        // A click resets it; it never holds the keyboard, which belongs to the player's shortcuts.
        setFocusPolicy(Qt::NoFocus);
        QFont caption = font();
        caption.setPixelSize(10);
        caption.setWeight(QFont::Medium);
        caption.setStyleHint(QFont::Monospace);
        setFont(caption);
    }
    std::function<QString()> valueText;
    std::function<bool()> isClipped;
    QSize sizeHint() const override {
        // As wide as the widest value, so that the layout stands still as it changes.
        return {fontMetrics().horizontalAdvance(QString(QChar(0x2212)) + "999.9"), 13};
    }
    QString accessibleValue() const override { return valueText() + " dBFS"; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(resolve(isClipped() ? Palette::rose() : DesignSystem::secondaryInk(), this));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter, valueText());
    }
};

}  // namespace

PostInsertsPlayerMetersView::PostInsertsPlayerMetersView(PostInsertsPlayerController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller), reduceMotion_(prefersReducedMotion()) {
    setObjectName("postInsertsPlayer.meters");
    setAccessibleName(QString());
    setFixedHeight(42);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    installPlayerAccessibility();
    auto* reduction = new PlayerAccessiblePart(QAccessible::Indicator, this);
    reduction->setObjectName("postInsertsPlayer.meterGR");
    reduction->setAccessibleName(uiText("postInsertsPlayer.meterGR"));
    reduction->value = [this] { return gainReductionAccessibilityValue(); };
    reductionElement_ = reduction;
    auto* output = new PlayerAccessiblePart(QAccessible::Grouping, this);
    output->setObjectName("postInsertsPlayer.meterOutput");
    output->setAccessibleName(uiText("postInsertsPlayer.meterOutput"));
    output->setToolTip(uiText("postInsertsPlayer.meterPeakRMSHint"));
    output->value = [this] { return outputAccessibilityValue(); };
    // The tooltip needs the pointer; the element lets clicks through to the readout above it.
    output->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    outputElement_ = output;
    auto* readout = new HeldPeakReadout(output);
    readout->setObjectName("postInsertsPlayer.meterHeldPeak");
    readout->setAccessibleName(uiText("postInsertsPlayer.meterHeldPeak"));
    readout->setAccessibleDescription(uiText("postInsertsPlayer.meterHeldPeakHint"));
    readout->setToolTip(uiText("postInsertsPlayer.meterHeldPeakHint"));
    readout->valueText = [this] { return heldPeakText(); };
    readout->isClipped = [this] { return effectiveHeldPeak() >= 1.0f; };
    connect(readout, &QAbstractButton::clicked, this, [this] { resetHeldPeak(); });
    readout_ = readout;
    limiterSeen_ = controller_.limiterInChain();
    reductionFade_ = new QVariantAnimation(this);
    reductionFade_->setStartValue(0.0);
    reductionFade_->setEndValue(1.0);
    reductionFade_->setDuration(220);
    reductionFade_->setEasingCurve(QEasingCurve::OutCubic);
    connect(reductionFade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        reductionOpacity_ = value.toDouble();
        update();
    });

    timer_ = new QTimer(this);
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(static_cast<int>(std::lround(samplingInterval * 1000)));
    connect(timer_, &QTimer::timeout, this, [this] { sample(); });
    connect(&controller_, &PostInsertsPlayerController::propertyChanged, this, [this](const QString& name) {
        if (name == "limiterInChain") {
            const bool now = controller_.limiterInChain();
            if (now != limiterSeen_ && !now) hideGainReduction();
            limiterSeen_ = now;
        }
        if (name != "isPlaying" && name != "outputIdentity" && name != "limiterInChain") return;
        // Another meter, output, limiter or transport: the sampling starts afresh.
        if (isVisible() && (!runningID_ || !(*runningID_ == samplingID()))) startSampling();
    });
    layoutMembers();
}

PostInsertsPlayerMetersView::SamplingID PostInsertsPlayerMetersView::samplingID() const {
    return {controller_.metering().get(), controller_.isPlaying(), controller_.outputIdentity(),
            controller_.limiterInChain()};
}

bool PostInsertsPlayerMetersView::showsGainReduction() const {
    return reductionVisibility_.outputIdentity == controller_.outputIdentity() && reductionVisibility_.isVisible;
}

float PostInsertsPlayerMetersView::effectiveHeldPeak() const {
    return heldPeak_.outputIdentity == controller_.outputIdentity() ? heldPeak_.maximum : 0.0f;
}

bool PostInsertsPlayerMetersView::isSampling() const { return timer_->isActive(); }

double PostInsertsPlayerMetersView::gainReductionWidth() const {
    return showsGainReduction() ? std::max(0.32 * width(), 130.0) : 0.0;
}

QRectF PostInsertsPlayerMetersView::outputMeterRect() const {
    const double left = showsGainReduction() ? gainReductionWidth() + 16 : 0.0;
    return QRectF(left, 0, std::max(width() - left, 0.0), 42);
}

QString PostInsertsPlayerMetersView::heldPeakText() const {
    const float m = effectiveHeldPeak();
    if (!(m > 0)) return QString(QChar(0x2212)) + QChar(0x221E);
    return QLocale().toString(20 * std::log10(static_cast<double>(m)), 'f', 1).replace('-', QChar(0x2212));
}

QString PostInsertsPlayerMetersView::outputAccessibilityValue() const {
    return "Peak L " + playerDecibelText(levels_.measuredLeftPeakDB) + " dBFS, R " +
           playerDecibelText(levels_.measuredRightPeakDB) + " dBFS; " + uiText("postInsertsPlayer.meterBlockRMS") +
           " L " + playerDecibelText(levels_.measuredLeftRMSDB) + " dBFS, R " +
           playerDecibelText(levels_.measuredRightRMSDB) + " dBFS";
}

QString PostInsertsPlayerMetersView::gainReductionAccessibilityValue() const {
    return QString::asprintf("%.1f dB", levels_.measuredGRDB);
}

void PostInsertsPlayerMetersView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startSampling();
}

void PostInsertsPlayerMetersView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_->stop();
    runningID_.reset();
}

void PostInsertsPlayerMetersView::adoptCurrentMeter() {
    const bool outputChanged = reductionVisibility_.adopt(controller_.outputIdentity());
    heldPeak_.adopt(controller_.outputIdentity());
    const void* meter = controller_.metering().get();
    if (!outputChanged && displayedMeterID_ == meter) return;
    levels_ = PostInsertsPlayerMeterBallistics{};
    displayedMeterID_ = meter;
}

void PostInsertsPlayerMetersView::startSampling() {
    timer_->stop();
    runningID_ = samplingID();
    runPlaying_ = runningID_->playing;
    adoptCurrentMeter();
    layoutMembers();
    lastUptime_ = playerUptimeSeconds();
    sample();
}

void PostInsertsPlayerMetersView::sample() {
    const double now = playerUptimeSeconds();
    PostInsertsPlayerMeterSnapshot snapshot;
    if (const auto& metering = controller_.metering()) snapshot = metering->takeSnapshot();
    applySnapshot(snapshot, now - lastUptime_);
    lastUptime_ = now;
    update();
    const double floor = PostInsertsPlayerMeterBallistics::floorDB;
    const bool settled = levels_.leftPeakDB <= floor && levels_.rightPeakDB <= floor && levels_.leftRMSDB <= floor &&
                         levels_.rightRMSDB <= floor && levels_.leftHoldDB <= floor && levels_.rightHoldDB <= floor &&
                         levels_.gainReductionDB == 0;
    // Stopped and fallen to the floor: nothing more to show until something changes.
    if (!runPlaying_ && settled) {
        timer_->stop();
        return;
    }
    if (!timer_->isActive()) timer_->start();
}

void PostInsertsPlayerMetersView::applySnapshot(const PostInsertsPlayerMeterSnapshot& snapshot, double elapsed) {
    const bool playing = controller_.isPlaying();
    levels_.advance(snapshot, playing, elapsed);
    heldPeak_.absorb(snapshot);
    readout_->update();
    const bool reduces = snapshot.hasReductions && std::isfinite(snapshot.reduction) && snapshot.reduction > 0;
    if (!reductionVisibility_.isVisible || reduces) {
        reductionVisibility_.idlePlaybackSeconds = 0;
    } else {
        // Only playback without reduction counts toward hiding the meter; a pause does not.
        if (playing && std::isfinite(elapsed) && elapsed > 0) reductionVisibility_.idlePlaybackSeconds += elapsed;
        if (reductionVisibility_.idlePlaybackSeconds >= idleHideSeconds) {
            hideGainReduction();
            return;
        }
    }
    if (controller_.limiterInChain() && !reductionVisibility_.isVisible && reduces) {
        reductionVisibility_.isVisible = true;
        reductionVisibility_.idlePlaybackSeconds = 0;
        reductionFade_->stop();
        reductionOpacity_ = 1;
        if (!reduceMotion_) reductionFade_->start();
        layoutMembers();
        update();
    }
}

void PostInsertsPlayerMetersView::hideGainReduction() {
    if (!reductionVisibility_.isVisible) return;
    reductionVisibility_.isVisible = false;
    reductionVisibility_.idlePlaybackSeconds = 0;
    layoutMembers();
    update();
}

void PostInsertsPlayerMetersView::resetHeldPeak() {
    PostInsertsPlayerMeterSnapshot snapshot;
    const auto& metering = controller_.metering();
    if (metering) snapshot = metering->takeSnapshot();
    applySnapshot(snapshot, 0);
    if (metering) {
        metering->clippedL = false;
        metering->clippedR = false;
    }
    heldPeak_.maximum = 0;
    PostInsertsPlayerMeterSnapshot cleared = snapshot;
    cleared.clippedL = cleared.clippedR = cleared.hasFrames = cleared.hasReductions = false;
    levels_.advance(cleared, controller_.isPlaying(), 0);
    readout_->update();
    update();
}

void PostInsertsPlayerMetersView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutMembers();
}

void PostInsertsPlayerMetersView::layoutMembers() {
    const bool reduction = showsGainReduction();
    reductionElement_->setVisible(reduction);
    if (reduction) reductionElement_->setGeometry(QRectF(0, 0, gainReductionWidth(), 42).toAlignedRect());
    const QRectF output = outputMeterRect();
    outputElement_->setGeometry(output.toAlignedRect());
    const int readoutWidth = readout_->sizeHint().width();
    readout_->setGeometry(std::max(0, outputElement_->width() - readoutWidth), 0, readoutWidth, 13);
}

void PostInsertsPlayerMetersView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor slate = resolve(DesignSystem::secondaryInk(), this);
    const QColor green = resolve(DesignSystem::green(), this);
    const QColor amber = resolve(DesignSystem::amber(), this);
    const QColor red = resolve(Palette::rose(), this);
    const QColor unlit = withOpacity(slate, 0.09);
    auto fraction = [](double db) { return std::clamp((db + 72.0) / 72.0, 0.0, 1.0); };
    QFont caption = font();
    caption.setPixelSize(10);
    caption.setWeight(QFont::Medium);
    painter.setFont(caption);
    constexpr double canvasTop = 13 + 5;
    if (showsGainReduction()) {
        painter.save();
        painter.setOpacity(reductionOpacity_);
        const double width = gainReductionWidth();
        painter.setPen(slate);
        painter.drawText(QRectF(0, 0, width, 13), Qt::AlignLeft | Qt::AlignVCenter, uiText("postInsertsPlayer.meterGR"));
        const double c = std::max(width, 1.0);
        const int n = std::max(static_cast<int>(c / 5), 1);
        const double f = std::clamp(levels_.gainReductionDB / 24.0, 0.0, 1.0);
        for (int i = 0; i < n; ++i) {
            const QRectF segment(c * i / n, canvasTop + 8, std::max(c / n - 1.5, 1.0), 8);
            painter.fillRect(segment, unlit);
            if (f > static_cast<double>(i) / n) painter.fillRect(segment, amber);
        }
        painter.restore();
    }
    // The output: segments every 4 points, the RMS part bright, the rest up to the peak dim.
    const QRectF output = outputMeterRect();
    const double left = output.left();
    const double c = std::max(output.width(), 1.0);
    const int n = std::max(static_cast<int>(c * 0.25), 1);
    const double segmentWidth = std::max(c / n - 1, 1.0);
    struct Side {
        double peak, rms, hold, y;
        bool lit;
    };
    const bool stereo = levels_.channelCount >= 2;
    const Side sides[] = {{levels_.leftPeakDB, levels_.leftRMSDB, levels_.leftHoldDB, 2, true},
                          {levels_.rightPeakDB, levels_.rightRMSDB, levels_.rightHoldDB, 14, stereo}};
    for (const Side& side : sides) {
        const double p = fraction(side.peak), r = fraction(side.rms);
        for (int i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / n;
            const QRectF segment(left + c * i / n, canvasTop + side.y, segmentWidth, 8);
            painter.fillRect(segment, unlit);
            if (!side.lit || t >= p) continue;
            const QColor colour = t >= 23.0 / 24.0 ? red : t >= 5.0 / 6.0 ? amber : green;
            painter.fillRect(segment, withOpacity(colour, t < r ? 0.9 : 0.35));
        }
        if (side.lit && side.hold > PostInsertsPlayerMeterBallistics::floorDB)
            painter.fillRect(QRectF(left + std::min(c * fraction(side.hold), c - 1), canvasTop + side.y - 1, 1, 10),
                             side.hold >= 0 ? red : slate);
    }
}

namespace {

// The plot: the current spectrum over its sinking history and peak-hold curve.
class SpectrumPlotCanvas : public QWidget, public PlayerAccessibleValue {
public:
    SpectrumPlotCanvas(PostInsertsPlayerController& controller, const PostInsertsSpectrumTrail& trail,
                       const bool& reduceMotion, QWidget* parent)
        : QWidget(parent), controller_(controller), trail_(trail), reduceMotion_(reduceMotion) {
        installPlayerAccessibility();
        setObjectName("postInsertsSpectrum.plot");
        setAccessibleName(uiText("postInsertsSpectrum.accessibility"));
        setMinimumHeight(64);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }
    QString accessibleValue() const override { return QString(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const auto& frame = controller_.spectrum().frame();
        PostInsertsSpectrumView::drawPlot(painter, QRectF(rect()), frame ? &*frame : nullptr,
                                          reduceMotion_ ? nullptr : &trail_, PostInsertsSpectrumView::floorDB,
                                          playerUptimeSeconds(), this);
    }

private:
    PostInsertsPlayerController& controller_;
    const PostInsertsSpectrumTrail& trail_;
    const bool& reduceMotion_;
};

// The frequency labels under the plot, where the axis reaches them.
class SpectrumScaleCanvas : public QWidget {
public:
    SpectrumScaleCanvas(PostInsertsPlayerController& controller, QWidget* parent)
        : QWidget(parent), controller_(controller) {
        setFixedHeight(12);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const auto& frame = controller_.spectrum().frame();
        const double nyquist = frame ? frame->sampleRate / 2 : 24000.0;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QFont caption = font();
        caption.setPixelSize(10);
        painter.setFont(caption);
        painter.setPen(resolve(DesignSystem::secondaryInk(), this));
        const QFontMetricsF metrics(caption);
        for (const auto& [label, x] : PostInsertsSpectrumView::scaleLabels(nyquist, width())) {
            const double w = metrics.horizontalAdvance(label);
            painter.drawText(QRectF(x - w / 2 - 1, 0, w + 2, height()), Qt::AlignCenter, label);
        }
    }

private:
    PostInsertsPlayerController& controller_;
};

}  // namespace

PostInsertsSpectrumView::PostInsertsSpectrumView(PostInsertsPlayerController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller), reduceMotion_(prefersReducedMotion()) {
    setObjectName("postInsertsSpectrum");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    plot_ = new SpectrumPlotCanvas(controller_, trail_, reduceMotion_, this);
    stack->addWidget(plot_, 1);
    scale_ = new SpectrumScaleCanvas(controller_, this);
    stack->addWidget(scale_);
    unsupported_ = new PlayerTextLine(DesignSystem::secondaryInk(), Qt::ElideRight, this);
    unsupported_->setObjectName("postInsertsSpectrum.unsupported");
    unsupported_->setText(uiText("postInsertsSpectrum.unsupported"));
    QFont caption = unsupported_->font();
    caption.setPixelSize(10);
    unsupported_->setFont(caption);
    unsupported_->hide();
    stack->addWidget(unsupported_);
    historyRevision_ = controller_.spectrum().historyRevision();
    timer_ = new QTimer(this);
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    connect(&controller_, &PostInsertsPlayerController::propertyChanged, this, [this] { refresh(); });
    QMetaObject::invokeMethod(this, [guard = QPointer<PostInsertsSpectrumView>(this)] {
        if (guard) guard->refresh();
    }, Qt::QueuedConnection);
}

int PostInsertsSpectrumView::tickInterval() const { return reduceMotion_ ? 1000 / 15 : 1000 / 30; }

bool PostInsertsSpectrumView::isTicking() const { return timer_->isActive(); }

void PostInsertsSpectrumView::setWindowVisible(bool visible) {
    windowVisible_ = visible;
    refresh();
}

void PostInsertsSpectrumView::setReduceMotion(bool on) {
    if (on == reduceMotion_) return;
    reduceMotion_ = on;
    trail_.reset();
    refresh();
}

bool PostInsertsSpectrumView::showsUnsupported() const {
    auto* audition = controller_.audition();
    if (!audition || !audition->observation()) return false;
    const auto& observed = *audition->observation();
    return !PostInsertsSpectrumFormat::make(observed.sampleRate(), observed.channels(), 0);
}

// Keeps the timeline running only while the window shows and the audition plays.
void PostInsertsSpectrumView::refresh() {
    if (controller_.spectrum().historyRevision() != historyRevision_) {
        historyRevision_ = controller_.spectrum().historyRevision();
        trail_.reset();
    }
    const bool running = windowVisible_ && controller_.isPlaying();
    if (running) {
        if (!timer_->isActive() || timer_->interval() != tickInterval()) {
            timer_->start(tickInterval());
            tick();
        }
    } else {
        timer_->stop();
        if (!fedOnce_) {
            fedOnce_ = true;
            if (!reduceMotion_) trail_.update(controller_.spectrum().frame(), playerUptimeSeconds(), floorDB);
        }
    }
    unsupported_->setVisible(showsUnsupported());
    plot_->update();
    scale_->update();
}

void PostInsertsSpectrumView::tick() {
    fedOnce_ = true;
    auto& spectrum = controller_.spectrum();
    spectrum.poll();
    if (spectrum.historyRevision() != historyRevision_) {
        historyRevision_ = spectrum.historyRevision();
        trail_.reset();
    }
    if (!reduceMotion_) trail_.update(spectrum.frame(), playerUptimeSeconds(), floorDB);
    unsupported_->setVisible(showsUnsupported());
    plot_->update();
    scale_->update();
}

std::vector<std::pair<QString, double>> PostInsertsSpectrumView::scaleLabels(double nyquist, double width) {
    std::vector<std::pair<QString, double>> labels;
    if (!(nyquist > 20)) return labels;
    for (const auto& [frequency, text] : {std::pair{100.0, "100"}, std::pair{1000.0, "1k"}, std::pair{10000.0, "10k"}})
        if (nyquist > frequency)
            labels.emplace_back(QString::fromLatin1(text), width * std::log(frequency / 20) / std::log(nyquist / 20));
    return labels;
}

double PostInsertsSpectrumView::levelY(float level, float offset, double floor, double height) {
    const double v = static_cast<double>(level - offset);
    double t = (v - floor) / (topDB - floor);
    t = std::isnan(t) ? 0 : std::clamp(t, 0.0, 1.0);
    return height - height * t;
}

void PostInsertsSpectrumView::drawPlot(QPainter& painter, const QRectF& rect, const PostInsertsSpectrumFrame* frame,
                                       const PostInsertsSpectrumTrail* trail, double floor, double now,
                                       const QWidget* look) {
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = rect.width(), h = rect.height();
    const double minX = rect.left(), top = rect.top();
    const double right = minX + w, maxY = top + h;
    painter.setPen(QPen(look ? resolve(DesignSystem::divider(), look) : QColor(201, 208, 225), 1));
    painter.drawLine(QPointF(minX, maxY - 0.5), QPointF(right, maxY - 0.5));
    if (!frame) return;
    const std::vector<float>& source = frame->transientContourDB ? *frame->transientContourDB : frame->contourDB;
    if (source.empty()) return;
    auto curve = [&](const std::vector<float>& v, float d) {
        QPainterPath path;
        const double m = v.size() > 1 ? static_cast<double>(v.size() - 1) : 1.0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            const QPointF point(minX + w * static_cast<double>(i) / m, top + levelY(v[i], d, floor, h));
            if (i == 0) path.moveTo(point);
            else path.lineTo(point);
        }
        return path;
    };
    auto area = [&](const std::vector<float>& v, float d) {
        QPainterPath path = curve(v, d);
        path.lineTo(right, maxY);
        path.lineTo(minX, maxY);
        path.closeSubpath();
        return path;
    };
    const QColor slate = look ? resolve(DesignSystem::secondaryInk(), look) : QColor(98, 102, 119);
    const QColor accent = look ? resolve(DesignSystem::accent(), look) : QColor(89, 105, 178);
    const QColor line = look ? resolve(DesignSystem::accentInk(), look) : QColor(89, 105, 178);
    const QPainterPath sourceArea = area(source, 0);
    painter.save();
    painter.setClipRect(rect);
    if (trail) {
        // Above the current curve only: the rectangle and the area, even-odd.
        QPainterPath above;
        above.setFillRule(Qt::OddEvenFill);
        above.addRect(rect);
        above.addPath(sourceArea);
        painter.save();
        painter.setClipPath(above, Qt::IntersectClip);
        const double range = 6 - floor;
        for (const auto& entry : trail->entries()) {
            const double age = std::max(now - entry.time, 0.0);
            const auto d = static_cast<float>(range * age * 0.0625);
            const double fade = std::max(1 - age / PostInsertsSpectrumTrail::historyWindow, 0.0);
            painter.fillPath(area(entry.db, d), withOpacity(accent, 0.018 * fade));
            painter.setPen(QPen(withOpacity(slate, 0.09 * fade), 0.6));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(curve(entry.peaks, d));
        }
        const auto& peaks = trail->peaks();
        if (std::any_of(peaks.begin(), peaks.end(), [&](float p) { return p > floor + 0.1; })) {
            painter.setPen(QPen(withOpacity(slate, 0.28), 0.7));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(curve(peaks, 0));
        }
        painter.restore();
    }
    painter.fillPath(sourceArea, withOpacity(accent, 0.24));
    painter.setPen(QPen(line, 0.9));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(curve(source, 0));
    painter.restore();
}

PostInsertsPlayerContent::PostInsertsPlayerContent(AppState& app, std::unique_ptr<PostInsertsPlayerController> controller,
                                                   QWidget* parent)
    : QWidget(parent), app_(app),
      controller_(controller ? std::move(controller) : std::make_unique<PostInsertsPlayerController>(&app)) {
    setObjectName("postInsertsPlayer.content");
    // The player itself holds the keyboard when the window opens, not its first
    // button, so that Space and B reach the shortcuts.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(uiText("postInsertsPlayer.title"));
    activePostInsertsPlayer() = controller_.get();
    shortcuts_ = new PostInsertsPlayerShortcuts(this);
    shortcuts_->controller = controller_.get();
    shortcuts_->start();

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 16);
    root->setSpacing(8);

    auto* overview = new PlayerSection(8);
    title_ = new PlayerTextLine(DesignSystem::ink(), Qt::ElideMiddle);
    title_->setObjectName("postInsertsPlayer.title");
    title_->setText(" ");
    title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    overview->stack->addWidget(title_);
    waveform_ = new PostInsertsPlayerWaveform(*controller_, 16, 60);
    waveformStatus_ = new PlayerTextLine(DesignSystem::secondaryInk(), Qt::ElideNone, waveform_);
    waveformStatus_->setObjectName("postInsertsPlayer.status");
    waveformStatus_->setAlignment(Qt::AlignCenter);
    waveformStatus_->setWordWrap(true);
    waveformStatus_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* overlay = new QVBoxLayout(waveform_);
    overlay->setContentsMargins(8, 0, 8, 0);
    overlay->addWidget(waveformStatus_);
    overview->stack->addWidget(waveform_);
    auto* transportRow = new QHBoxLayout;
    transportRow->setSpacing(16);
    auto* transport = new PlayerGlyphButton;
    transport->setObjectName("postInsertsPlayer.transport");
    transport->setToolTip(uiText("postInsertsPlayer.transportHelp"));
    connect(transport, &QAbstractButton::clicked, this, [this] { controller_->togglePlayback(); });
    transport_ = transport;
    auto* loop = new PlayerGlyphButton;
    loop->setGlyph(PlayerGlyphButton::Glyph::repeat);
    loop->setObjectName("postInsertsPlayer.loop");
    loop->setCheckable(true);
    loop->setAccessibleName(uiText("postInsertsPlayer.loop"));
    loop->setToolTip(uiText("postInsertsPlayer.loopHelp"));
    // Only a value other than the controller's own toggles the loop.
    connect(loop, &QAbstractButton::toggled, this, [this](bool on) {
        if (on != controller_->isLoopEnabled()) controller_->toggleLoop();
        refresh();
    });
    loop_ = loop;
    auto* controls = new QHBoxLayout;
    controls->setSpacing(8);
    controls->addWidget(transport_);
    controls->addWidget(loop_);
    transportRow->addLayout(controls);
    time_ = new PlayerTextLine(DesignSystem::secondaryInk(), Qt::ElideNone);
    time_->setObjectName("postInsertsPlayer.time");
    QFont mono = time_->font();
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily("monospace");
    time_->setFont(mono);
    transportRow->addWidget(time_);
    transportRow->addSpacing(8);
    transportRow->addStretch();
    status_ = new PlayerTextLine(DesignSystem::secondaryInk(), Qt::ElideRight);
    status_->setObjectName("postInsertsPlayer.statusLine");
    status_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont caption = status_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    status_->setFont(caption);
    transportRow->addWidget(status_, 1);
    statusAction_ = new QPushButton;
    statusAction_->setObjectName("postInsertsPlayer.preparationError");
    statusAction_->setFlat(true);
    statusAction_->setFont(caption);
    statusAction_->setCursor(Qt::PointingHandCursor);
    connect(statusAction_, &QPushButton::clicked, this, [this] {
        if (controller_->comparisonError()) controller_->retryComparison();
        else if (showsStaleNotice() && !controller_->isMatching() && controller_->isComparisonReady())
            controller_->measureLoudnessMatch(false);
    });
    transportRow->addWidget(statusAction_);
    overview->stack->addLayout(transportRow);
    root->addWidget(overview);

    auto* metersPanel = new PlayerSection(12);
    meters_ = new QWidget;
    auto* meterStack = new QVBoxLayout(meters_);
    meterStack->setContentsMargins(0, 0, 0, 0);
    meterStack->setSpacing(12);
    metersView_ = new PostInsertsPlayerMetersView(*controller_);
    meterStack->addWidget(metersView_);
    spectrum_ = new PostInsertsSpectrumView(*controller_);
    meterStack->addWidget(spectrum_, 1);
    metersPanel->stack->addWidget(meters_, 1);
    if (auto s = store()) {
        blind_ = new InsertsBlindPlaceholder(s);
        metersPanel->stack->addWidget(blind_, 1);
    }
    root->addWidget(metersPanel, 1);

    auto* comparison = new PlayerSection(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    if (auto s = store()) {
        comparisonSwitch_ = new InsertsComparisonSwitch(s, false, true);
        row->addWidget(comparisonSwitch_);
    }
    bypass_ = new QCheckBox(uiText("postInsertsPlayer.insertsBypass"));
    bypass_->setObjectName("postInsertsPlayer.insertsBypass");
    bypass_->setAccessibleDescription(uiText("postInsertsPlayer.insertsBypass.label"));
    bypass_->setToolTip(uiText("postInsertsPlayer.insertsBypass.help"));
    bypass_->setFont(caption);
    connect(bypass_, &QCheckBox::clicked, this, [this](bool on) {
        if (on != controller_->isInsertsBypassed()) controller_->toggleBypass();
        refresh();
    });
    row->addWidget(bypass_);
    row->addStretch();
    monitor_ = new NamedPopUp;
    monitor_->setObjectName("inserts.compare.monitor");
    monitor_->addItems({"Stereo", "Mono", "Mid", "Side"});
    monitor_->setToolTip(uiText("inserts.compare.monitorHelp"));
    monitor_->setAccessibleName(uiText("inserts.compare.monitorHelp"));
    monitor_->setFont(caption);
    monitor_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    connect(monitor_, &QComboBox::activated, this, [this](int index) { controller_->setMonitorMode(index); });
    row->addWidget(monitor_);
    if (auto s = store()) {
        match_ = new InsertsLoudnessMatchControl(*controller_, s);
        row->addWidget(match_);
    }
    comparison->stack->addLayout(row);
    root->addWidget(comparison);

    connect(controller_.get(), &PostInsertsPlayerController::propertyChanged, this, [this] { refresh(); });
    if (auto s = store()) storeObservation_ = s->observe([this] { refresh(); });
    // What should be heard is read from the application state; a change of it
    // (selection, plan, chain, timing) or of an export render prepares anew.
    revisionTimer_ = new QTimer(this);
    revisionTimer_->setInterval(100);
    connect(revisionTimer_, &QTimer::timeout, this, [this] { checkRevision(); });
    revisionTimer_->start();
    QMetaObject::invokeMethod(this, [this] {
        checkRevision();
        syncSpectrumVisibility();
    }, Qt::QueuedConnection);
    refresh();
}

PostInsertsPlayerContent::~PostInsertsPlayerContent() {
    shortcuts_->stop();
    storeObservation_.reset();
    controller_->closePlayer();
    if (activePostInsertsPlayer() == controller_.get()) activePostInsertsPlayer() = nullptr;
}

std::shared_ptr<InsertsStore> PostInsertsPlayerContent::store() const { return app_.insertsStore().lock(); }

void PostInsertsPlayerContent::checkRevision() {
    auto revision = PostInsertsPlayerRevision::capture(app_);
    const bool exportActive = InsertsPluginWindowHost::shared().isExportRenderActive();
    if (seenRevision_ && *seenRevision_ == revision && exportActive == seenExportActive_) return;
    seenRevision_ = std::move(revision);
    seenExportActive_ = exportActive;
    prepare();
}

void PostInsertsPlayerContent::prepare() {
    if (!isWindowOpen_) return;
    QPointer<PostInsertsPlayerController> controller(controller_.get());
    auto resuming = controller_->resumePreparation();
    Q_UNUSED(resuming);
}

void PostInsertsPlayerContent::windowClosed() {
    isWindowOpen_ = false;
    controller_->closePlayer();
    shortcuts_->stop();
    syncSpectrumVisibility();
}

void PostInsertsPlayerContent::windowReopened() {
    isWindowOpen_ = true;
    ++reopening_;
    shortcuts_->start();
    // A reopened window prepares again even when nothing else changed.
    seenRevision_.reset();
    checkRevision();
    syncSpectrumVisibility();
}

void PostInsertsPlayerContent::windowVisibilityChanged(bool visible) {
    isWindowVisible_ = visible;
    syncSpectrumVisibility();
}

void PostInsertsPlayerContent::syncSpectrumVisibility() {
    const bool visible = isWindowOpen_ && isWindowVisible_;
    controller_->spectrumVisible = visible;
    controller_->updateSpectrumActivity();
    spectrum_->setWindowVisible(visible);
}

bool PostInsertsPlayerContent::showsStaleNotice() const {
    auto& c = *controller_;
    return !c.comparisonError() && c.loudnessMatchEnabled() && c.loudnessMatchStale() && !c.isLoudnessMatchUpdating();
}

bool PostInsertsPlayerContent::showsMonitorPicker() const {
    const auto s = store();
    return (s && s->advancedEnabled()) || controller_->monitorMode() != 0;
}

QString PostInsertsPlayerContent::statusText() const {
    auto& c = *controller_;
    if (c.comparisonError()) return QString::fromStdString(*c.comparisonError());
    if (!c.isReady()) return QString::fromStdString(c.status());
    const auto s = store();
    if (s && s->isApplyingAnyPreset && s->isApplyingAnyPreset()) return uiText("inserts.compare.stateBusy");
    if (s && c.isLoudnessMatchUpdating()) return uiText("inserts.compare.updating");
    if (s && c.isMatching()) return uiText("inserts.compare.measuring");
    QStringList parts;
    if (s && !s->comparisonStatus.empty()) parts << QString::fromStdString(s->comparisonStatus);
    if (c.isInsertsBypassed()) parts << uiText("postInsertsPlayer.bypassActive");
    if (showsStaleNotice()) parts << uiText("inserts.compare.staleShort");
    return parts.join(QString::fromUtf8(" \u00B7 "));
}

void PostInsertsPlayerContent::refresh() {
    auto& c = *controller_;
    const auto s = store();
    const QString title = QString::fromStdString(c.title());
    title_->setText(title.isEmpty() ? " " : title);
    title_->setToolTip(title);
    title_->setAccessibleName(title);
    const bool hasPeaks = !c.peaks().empty();
    const QString statusLine = statusText();
    waveform_->setEnabled(c.isReady());
    waveformStatus_->setText(hasPeaks ? QString() : statusLine);
    waveformStatus_->setVisible(!hasPeaks);
    status_->setVisible(hasPeaks);
    status_->setText(statusLine.isEmpty() ? " " : statusLine);
    status_->setToolTip(statusLine);
    status_->setAccessibleName(statusLine);
    const bool retry = c.comparisonError().has_value();
    const bool measureAgain = !retry && showsStaleNotice() && !c.isMatching() && c.isComparisonReady();
    statusAction_->setText(uiText(retry ? "inserts.compare.retry" : "inserts.compare.measureAgain"));
    statusAction_->setVisible(hasPeaks && (retry || measureAgain));

    auto* transport = static_cast<PlayerGlyphButton*>(transport_);
    const bool preparing = c.isLoopPreparing() || c.isPlayPreparing();
    transport->setGlyph(preparing       ? PlayerGlyphButton::Glyph::progress
                        : c.isPlaying() ? PlayerGlyphButton::Glyph::pause
                                        : PlayerGlyphButton::Glyph::play);
    transport->setInkOpacity(c.isReady() ? 1.0 : 0.25);
    transport->setAccessibleName(uiText(c.isPlaying() ? "postInsertsPlayer.pause" : "postInsertsPlayer.play"));
    transport->setEnabled(c.isReady() && !c.isLoopPreparing());
    auto* loop = static_cast<PlayerGlyphButton*>(loop_);
    loop->setEnabled(c.isReady());
    {
        const QSignalBlocker quiet(loop);
        loop->setChecked(c.isLoopEnabled());
    }
    loop->setInkOpacity(!c.isReady() ? 0.25 : c.isLoopEnabled() ? 1.0 : 0.42);
    auto* time = static_cast<PlayerTextLine*>(time_);
    time->setText(playerTimeReadout(c.position(), c.duration()));
    time->setInkOpacity(c.duration() > 0 ? 1.0 : 0.45);

    const bool blind = s && s->isBlind;
    meters_->setVisible(!blind);
    if (blind_) blind_->setVisible(blind);
    const bool advanced = s && s->advancedEnabled();
    if (comparisonSwitch_) comparisonSwitch_->setVisible(advanced);
    bypass_->setVisible(!blind);
    bypass_->setChecked(c.isInsertsBypassed());
    bypass_->setEnabled(c.canToggleBypass());
    if (match_) {
        match_->setVisible(advanced);
        match_->setEnabled(s && s->workspace.b.has_value());
    }
    monitor_->setVisible(showsMonitorPicker());
    monitor_->setCurrentIndex(std::clamp(c.monitorMode(), 0, 3));
    monitor_->setEnabled(c.auditionInput() && c.auditionInput()->channels == 2);
}

PostInsertsPlayerWindow::PostInsertsPlayerWindow(AppState& app, std::shared_ptr<Defaults> defaults, QWidget* parent)
    : QWidget(parent), app_(app), defaults_(defaults ? std::move(defaults) : Defaults::standard()) {
    setObjectName("postInsertsPlayer");
    setWindowTitle(uiText("postInsertsPlayer.title"));
    setMinimumSize(448, 500);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    settingObservation_ = defaults_->observe([guard = QPointer<PostInsertsPlayerWindow>(this)](const std::string& key) {
        if (key != enabledKey) return;
        QMetaObject::invokeMethod(qApp, [guard] { if (guard) guard->followSetting(); }, Qt::QueuedConnection);
    });
    followSetting();
}

void PostInsertsPlayerWindow::followSetting() {
    const bool enabled = defaults_->boolean(enabledKey);
    if (enabled && !content_) {
        content_ = new PostInsertsPlayerContent(app_);
        layout()->addWidget(content_);
    } else if (!enabled) {
        // Off: no content, no controller, and the window goes.
        delete content_;
        content_ = nullptr;
        QMetaObject::invokeMethod(this, [guard = QPointer<PostInsertsPlayerWindow>(this)] {
            if (guard) guard->close();
        }, Qt::QueuedConnection);
    }
}

void PostInsertsPlayerWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (closed_ && content_) content_->windowReopened();
    closed_ = false;
    // A window wholly covered by others is told by its exposure: the X server
    // reports it, and Qt turns it into an expose event with nothing to draw.
    if (!exposureWatched_ && windowHandle()) {
        windowHandle()->installEventFilter(this);
        exposureWatched_ = true;
    }
    reportVisibility();
}

bool PostInsertsPlayerWindow::isOnScreen() const {
    return isVisible() && !isMinimized() && (!windowHandle() || windowHandle()->isExposed());
}

void PostInsertsPlayerWindow::reportVisibility() {
    QMetaObject::invokeMethod(this, [guard = QPointer<PostInsertsPlayerWindow>(this)] {
        if (guard && guard->content_ && !guard->closed_) guard->content_->windowVisibilityChanged(guard->isOnScreen());
    }, Qt::QueuedConnection);
}

bool PostInsertsPlayerWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == windowHandle() && event->type() == QEvent::Expose) reportVisibility();
    return QWidget::eventFilter(watched, event);
}

void PostInsertsPlayerWindow::closeEvent(QCloseEvent* event) {
    if (content_ && !closed_) content_->windowClosed();
    closed_ = true;
    QWidget::closeEvent(event);
}

void PostInsertsPlayerWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && content_) reportVisibility();
}

// The background follows the window's appearance, light or dark.
void PostInsertsPlayerWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), resolve(Palette::surface(), this));
}

}  // namespace tarvello
