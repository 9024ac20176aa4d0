#include "Tarvello/App/Player/PostInsertsPlayerWindow.h"
#include "Tarvello/App/Primitives/UiText.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QWindow>
#include <QtWidgets/QAbstractButton>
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
#include "Tarvello/Inserts/PostInsertsSpectrumAnalyzer.h"

namespace tarvello {

namespace {


std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

PostInsertsPlayerWaveform::PostInsertsPlayerWaveform(PostInsertsPlayerController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName("postInsertsPlayer.waveform");
    setMinimumHeight(16 + 60);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::IBeamCursor);
    setFocusPolicy(Qt::StrongFocus);
    connect(&controller_, &PostInsertsPlayerController::propertyChanged, this, [this](const QString& name) {
        if (name == "peaks" || name == "position" || name == "loopRegion" || name == "isLoopEnabled" || name == "duration")
            update();
    });
}

double PostInsertsPlayerWaveform::span() const {
    return controller_.waveformDuration() > 0 ? controller_.waveformDuration() : controller_.duration();
}

double PostInsertsPlayerWaveform::timeAt(double x) const {
    if (width() <= 0) return 0;
    return std::clamp(x / width(), 0.0, 1.0) * span();
}

std::pair<QRectF, QRectF> PostInsertsPlayerWaveform::handleRects() const {
    const auto& region = controller_.loopRegion();
    const double w = width(), total = span();
    if (!region || total <= 0 || w <= 0) return {};
    const double hw = std::min(w, 22.0);
    auto left = [&](double t) { return std::max(std::min(std::min(t / total, 1.0) * w - hw / 2, w - hw), 0.0); };
    const double a = left(region->start), b = left(region->end);
    const double full = height();
    if (b < a + hw) return {QRectF(a, 0, hw, full / 2), QRectF(b, full / 2, hw, full / 2)};
    return {QRectF(a, 0, hw, full), QRectF(b, 0, hw, full)};
}

std::pair<double, double> PostInsertsPlayerWaveform::resized(double dx) const {
    const double total = span();
    const double m = total > 0.02 ? 0.02 : total;
    const auto& origin = *resizeOrigin_;
    const double t = (resizingStart_ ? origin.first : origin.second) + dx / width() * total;
    if (resizingStart_) return {std::max(std::min(t, origin.second - m), 0.0), origin.second};
    return {origin.first, std::min(std::max(t, origin.first + m), total)};
}

void PostInsertsPlayerWaveform::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto& peaks = controller_.peaks();
    const double duration = controller_.duration();
    const QRectF wave(0, 16, width(), height() - 16);
    const QColor tint = resolve(DesignSystem::accent(), this);
    const QColor ink = resolve(DesignSystem::secondaryInk(), this);
    // Ruler: a tick every tenth of the length.
    painter.setPen(QPen(ink, 1));
    for (int i = 0; i <= 10; ++i) {
        const double x = std::min(width() - 0.5, i * width() / 10.0 + 0.5);
        painter.drawLine(QPointF(x, 10), QPointF(x, 15));
    }
    const double total = span();
    (void)duration;
    auto xOf = [&](double seconds) { return total > 0 ? std::min(seconds / total, 1.0) * width() : 0.0; };
    if (const auto& loop = controller_.loopRegion(); loop && total > 0) {
        QColor fill = tint;
        fill.setAlphaF(controller_.isLoopEnabled() ? 0.22f : 0.1f);
        painter.fillRect(QRectF(xOf(loop->start), wave.top(), xOf(loop->end) - xOf(loop->start), wave.height()), fill);
        QColor edge = tint;
        edge.setAlphaF(0.8f);
        painter.setPen(QPen(edge, 1));
        painter.drawLine(QPointF(xOf(loop->start), wave.top()), QPointF(xOf(loop->start), wave.bottom()));
        painter.drawLine(QPointF(xOf(loop->end), wave.top()), QPointF(xOf(loop->end), wave.bottom()));
        const auto [startHandle, endHandle] = handleRects();
        painter.setPen(Qt::NoPen);
        painter.setBrush(edge);
        for (const QRectF& handle : {startHandle, endHandle})
            painter.drawRoundedRect(QRectF(handle.center().x() - 3, handle.top() + 2, 6, std::min(12.0, handle.height() - 4)), 2, 2);
    }
    if (!peaks.empty()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        const double mid = wave.center().y();
        const double columnWidth = wave.width() / static_cast<double>(peaks.size());
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            const double half = std::clamp(static_cast<double>(peaks[i]), 0.0, 1.0) * wave.height() / 2;
            painter.drawRect(QRectF(i * columnWidth, mid - half, std::max(columnWidth, 1.0), std::max(half * 2, 0.5)));
        }
        painter.setPen(QPen(resolve(DesignSystem::ink(), this), 1.5));
        const double x = xOf(controller_.position());
        painter.drawLine(QPointF(x, wave.top()), QPointF(x, wave.bottom()));
    }
    if (showsFocusRing_) {
        painter.setPen(QPen(tint, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(wave.adjusted(1, 1, -1, -1), 4, 4);
    }
}

bool PostInsertsPlayerWaveform::handleKey(int key, Qt::KeyboardModifiers modifiers) {
    if (!isEnabled() || (modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return false;
    switch (key) {
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
    case Qt::Key_Escape:
        if (!controller_.loopRegion()) return false;
        controller_.removeLoopRegion();
        return true;
    case Qt::Key_Left:
    case Qt::Key_Right: {
        const double duration = controller_.duration(), total = span();
        if (!controller_.isReady() || duration <= 0 || total <= 0) return false;
        const double fraction =
            std::clamp(std::clamp(controller_.position() / total, 0.0, 1.0) + (key == Qt::Key_Left ? -5.0 : 5.0) / total,
                       0.0, 1.0);
        controller_.seekToFraction(fraction * total / duration);
        return true;
    }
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

void PostInsertsPlayerWaveform::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !controller_.isReady() || width() <= 0) return;
    setFocus(Qt::MouseFocusReason);
    pressX_ = event->position().x();
    isSelecting_ = false;
    didResize_ = false;
    resizeOrigin_.reset();
    // An edge handle takes the drag before the band does.
    const auto [startHandle, endHandle] = handleRects();
    if (const auto& region = controller_.loopRegion()) {
        const QPointF at = event->position();
        if (startHandle.contains(at) || endHandle.contains(at)) {
            resizingStart_ = startHandle.contains(at);
            resizeOrigin_ = std::pair{region->start, region->end};
        }
    }
}

void PostInsertsPlayerWaveform::mouseMoveEvent(QMouseEvent* event) {
    if (!pressX_ || !controller_.isReady() || width() <= 0) return;
    const double x = event->position().x();
    if (resizeOrigin_) {
        const auto [start, end] = resized(x - *pressX_);
        didResize_ = true;
        controller_.setLoopRegion(false, start, end);
        return;
    }
    if (!isSelecting_ && std::abs(x - *pressX_) < 3) return;
    isSelecting_ = true;
    const double a = timeAt(*pressX_), b = timeAt(x);
    controller_.setLoopRegion(false, std::min(a, b), std::max(a, b));
}

void PostInsertsPlayerWaveform::mouseReleaseEvent(QMouseEvent* event) {
    if (!pressX_ || event->button() != Qt::LeftButton) return;
    const double pressed = *pressX_;
    const double x = event->position().x();
    pressX_.reset();
    const bool wasResizing = resizeOrigin_.has_value();
    if (!controller_.isReady() || width() <= 0) {
        resizeOrigin_.reset();
        return;
    }
    if (wasResizing) {
        if (didResize_) {
            const auto [start, end] = resized(x - pressed);
            controller_.setLoopRegion(true, start, end);
        }
        resizeOrigin_.reset();
        didResize_ = false;
        return;
    }
    if (isSelecting_) {
        isSelecting_ = false;
        const double a = timeAt(pressed), b = timeAt(x);
        controller_.setLoopRegion(true, std::min(a, b), std::max(a, b));
        return;
    }
    // A click seeks; the strip's width stands for the span, which may be shorter than the duration.
    const double duration = controller_.duration();
    if (duration > 0) controller_.seekToFraction(std::clamp(x / width(), 0.0, 1.0) * span() / duration);
}

PostInsertsPlayerMetersView::PostInsertsPlayerMetersView(PostInsertsPlayerController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName("postInsertsPlayer.meters");
    setFixedHeight(18 + 24);
    timer_ = new QTimer(this);
    timer_->setInterval(33);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_->start();
    lastTick_ = nowMilliseconds();
}

void PostInsertsPlayerMetersView::tick() {
    const std::int64_t now = nowMilliseconds();
    const double elapsed = std::clamp((now - lastTick_) / 1000.0, 0.0, 0.25);
    lastTick_ = now;
    PostInsertsPlayerMeterSnapshot snapshot;
    if (const auto& metering = controller_.metering()) snapshot = metering->takeSnapshot();
    ballistics_.advance(snapshot, controller_.isPlaying(), elapsed);
    update();
}

void PostInsertsPlayerMetersView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor slate = resolve(DesignSystem::secondaryInk(), this);
    const QColor green = resolve(DesignSystem::green(), this);
    const QColor amber = resolve(DesignSystem::amber(), this);
    const QColor red = resolve(Palette::rose(), this);
    auto faded = [](QColor color, double alpha) {
        color.setAlphaF(static_cast<float>(alpha));
        return color;
    };
    auto fraction = [](double db) { return std::clamp((db + 72.0) / 72.0, 0.0, 1.0); };
    QFont caption = font();
    caption.setPixelSize(10);
    caption.setWeight(QFont::Medium);
    painter.setFont(caption);
    double left = 0;
    if (controller_.limiterInChain()) {
        const double width = std::max(0.32 * this->width(), 130.0);
        painter.setPen(slate);
        painter.drawText(QRectF(0, 0, width, 13), Qt::AlignLeft | Qt::AlignVCenter, uiText("postInsertsPlayer.meterGR"));
        const double c = std::max(width, 1.0);
        const int n = std::max(static_cast<int>(c / 5), 1);
        const double f = std::clamp(ballistics_.gainReductionDB / 24.0, 0.0, 1.0);
        for (int i = 0; i < n; ++i) {
            const QRectF segment(c * i / n, 18 + 8, std::max(c / n - 1.5, 1.0), 8);
            painter.fillRect(segment, faded(slate, 0.09));
            if (f > static_cast<double>(i) / n) painter.fillRect(segment, amber);
        }
        left = width + 16;
    }
    // The output: segments every 4 points, the RMS part bright, the rest up to the peak dim.
    const double c = std::max(width() - left, 1.0);
    const int n = std::max(static_cast<int>(c * 0.25), 1);
    const double segmentWidth = std::max(c / n - 1, 1.0);
    struct Side {
        double peak, rms, hold, y;
        bool lit;
    };
    const bool stereo = ballistics_.rightPeakDB > PostInsertsPlayerMeterBallistics::floorDB || controller_.isPlaying();
    const Side sides[] = {{ballistics_.leftPeakDB, ballistics_.leftRMSDB, ballistics_.leftHoldDB, 18 + 2, true},
                          {ballistics_.rightPeakDB, ballistics_.rightRMSDB, ballistics_.rightHoldDB, 18 + 14, stereo}};
    for (const Side& side : sides) {
        const double p = fraction(side.peak), r = fraction(side.rms);
        for (int i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / n;
            const QRectF segment(left + c * i / n, side.y, segmentWidth, 8);
            painter.fillRect(segment, faded(slate, 0.09));
            if (!side.lit || t >= p) continue;
            const QColor colour = t >= 23.0 / 24.0 ? red : t >= 5.0 / 6.0 ? amber : green;
            painter.fillRect(segment, faded(colour, t < r ? 0.9 : 0.35));
        }
        if (side.lit && side.hold > PostInsertsPlayerMeterBallistics::floorDB)
            painter.fillRect(QRectF(left + std::min(c * fraction(side.hold), c - 1), side.y - 1, 1, 10),
                             side.hold >= 0 ? red : slate);
    }
    // The held peak, above the bars at the right end.
    const double held = std::max(ballistics_.leftHoldDB, ballistics_.rightHoldDB);
    const QString readout = held > PostInsertsPlayerMeterBallistics::floorDB
                                ? QLocale().toString(held, 'f', 1).replace('-', QChar(0x2212))
                                : QString(QChar(0x2212)) + QChar(0x221E);
    painter.setPen(slate);
    painter.drawText(QRectF(left, 0, c, 13), Qt::AlignRight | Qt::AlignVCenter, readout);
}

PostInsertsSpectrumView::PostInsertsSpectrumView(PostInsertsPlayerController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName("postInsertsPlayer.spectrum");
    setMinimumHeight(90);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    timer_ = new QTimer(this);
    timer_->setInterval(33);
    connect(timer_, &QTimer::timeout, this, [this] {
        auto& spectrum = controller_.spectrum();
        spectrum.poll();
        if (spectrum.historyRevision() != historyRevision_) {
            historyRevision_ = spectrum.historyRevision();
            trail_.reset();
        }
        // The trail rests while nothing plays and when motion is reduced.
        const bool reduced = prefersReducedMotion();
        if (reduced != reducedMotion_) {
            reducedMotion_ = reduced;
            trail_.reset();
        }
        if (controller_.isPlaying() && !reduced) {
            const double now =
                std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            trail_.update(spectrum.frame(), now, floorDB);
        }
        update();
    });
    timer_->start();
}

void PostInsertsSpectrumView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), resolve(DesignSystem::quietFill(), this));
    const auto& frame = controller_.spectrum().frame();
    if (!frame || frame->contourDB.empty()) return;
    const QColor tint = resolve(DesignSystem::accent(), this);
    const double top = 6, range = top - floorDB;
    auto curve = [&](const std::vector<float>& db, double sink) {
        QPainterPath path;
        for (std::size_t i = 0; i < db.size(); ++i) {
            const double x = static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(db.size() - 1, 1)) * width();
            const double level = std::clamp((static_cast<double>(db[i]) - floorDB) / range, 0.0, 1.0);
            const double y = std::min(static_cast<double>(height()), height() * (1 - level) + sink);
            if (i == 0) path.moveTo(x, y);
            else path.lineTo(x, y);
        }
        return path;
    };
    // The history sinks and fades behind the current spectrum, oldest first.
    const auto& entries = trail_.entries();
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
        const double age = static_cast<double>(entries.size() - 1 - i) / static_cast<double>(entries.size());
        QColor faded = tint;
        faded.setAlphaF(static_cast<float>(0.28 * (1 - age)));
        painter.setPen(QPen(faded, 1));
        painter.drawPath(curve(entries[i].db, age * height() * 0.12));
    }
    QPainterPath fill = curve(frame->contourDB, 0);
    fill.lineTo(width(), height());
    fill.lineTo(0, height());
    fill.closeSubpath();
    QColor body = tint;
    body.setAlphaF(0.3f);
    painter.fillPath(fill, body);
    painter.setPen(QPen(tint, 1.2));
    painter.drawPath(curve(frame->contourDB, 0));
    if (!trail_.peaks().empty()) {
        painter.setPen(QPen(resolve(DesignSystem::ink(), this), 1));
        painter.drawPath(curve(trail_.peaks(), 0));
    }
}

PostInsertsPlayerContent::PostInsertsPlayerContent(AppState& app, std::unique_ptr<PostInsertsPlayerController> controller,
                                                   QWidget* parent)
    : QWidget(parent), app_(app),
      controller_(controller ? std::move(controller) : std::make_unique<PostInsertsPlayerController>(&app)) {
    setObjectName("postInsertsPlayer.content");
    activePostInsertsPlayer() = controller_.get();
    shortcuts_ = new PostInsertsPlayerShortcuts(this);
    shortcuts_->controller = controller_.get();
    shortcuts_->start();

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 16);
    root->setSpacing(8);

    auto* overview = new PlayerSection(8);
    title_ = new QLabel(" ");
    title_->setObjectName("postInsertsPlayer.title");
    title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    overview->stack->addWidget(title_);
    waveform_ = new PostInsertsPlayerWaveform(*controller_);
    waveformStatus_ = new QLabel(waveform_);
    waveformStatus_->setObjectName("postInsertsPlayer.status");
    waveformStatus_->setAlignment(Qt::AlignCenter);
    waveformStatus_->setWordWrap(true);
    overview->stack->addWidget(waveform_);
    auto* transportRow = new QHBoxLayout;
    transportRow->setSpacing(16);
    transport_ = new QPushButton;
    transport_->setObjectName("postInsertsPlayer.transport");
    transport_->setFlat(true);
    transport_->setFixedSize(28, 28);
    transport_->setToolTip(uiText("postInsertsPlayer.transportHelp"));
    connect(transport_, &QPushButton::clicked, this, [this] { controller_->togglePlayback(); });
    loop_ = new QToolButton;
    loop_->setObjectName("postInsertsPlayer.loop");
    loop_->setCheckable(true);
    loop_->setAutoRaise(true);
    loop_->setText("⟳");
    loop_->setFixedSize(28, 28);
    loop_->setAccessibleName(uiText("postInsertsPlayer.loop"));
    loop_->setToolTip(uiText("postInsertsPlayer.loopHelp"));
    connect(loop_, &QToolButton::clicked, this, [this](bool on) {
        if (on != controller_->isLoopEnabled()) controller_->toggleLoop();
        refresh();
    });
    auto* controls = new QHBoxLayout;
    controls->setSpacing(8);
    controls->addWidget(transport_);
    controls->addWidget(loop_);
    transportRow->addLayout(controls);
    time_ = new QLabel;
    time_->setObjectName("postInsertsPlayer.time");
    QFont mono = time_->font();
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily("monospace");
    time_->setFont(mono);
    transportRow->addWidget(time_);
    transportRow->addStretch();
    status_ = new QLabel;
    status_->setObjectName("postInsertsPlayer.statusLine");
    status_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    transportRow->addWidget(status_, 1);
    statusAction_ = new QPushButton;
    statusAction_->setObjectName("postInsertsPlayer.preparationError");
    statusAction_->setFlat(true);
    connect(statusAction_, &QPushButton::clicked, this, [this] {
        if (controller_->comparisonError()) controller_->retryComparison();
        else controller_->measureLoudnessMatch(false);
    });
    transportRow->addWidget(statusAction_);
    overview->stack->addLayout(transportRow);
    root->addWidget(overview);

    auto* metersPanel = new PlayerSection(12);
    meters_ = new QWidget;
    auto* meterStack = new QVBoxLayout(meters_);
    meterStack->setContentsMargins(0, 0, 0, 0);
    meterStack->setSpacing(12);
    meterStack->addWidget(new PostInsertsPlayerMetersView(*controller_));
    meterStack->addWidget(new PostInsertsSpectrumView(*controller_), 1);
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
    bypass_->setToolTip(uiText("postInsertsPlayer.insertsBypass.help"));
    connect(bypass_, &QCheckBox::clicked, this, [this](bool on) {
        if (on != controller_->isInsertsBypassed()) controller_->toggleBypass();
        refresh();
    });
    row->addWidget(bypass_);
    row->addStretch();
    monitor_ = new QComboBox;
    monitor_->setObjectName("inserts.compare.monitor");
    monitor_->addItems({"Stereo", "Mono", "Mid", "Side"});
    monitor_->setToolTip(uiText("inserts.compare.monitorHelp"));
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
    QMetaObject::invokeMethod(this, [this] { checkRevision(); }, Qt::QueuedConnection);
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
    controller_->spectrumVisible = false;
    controller_->updateSpectrumActivity();
}

void PostInsertsPlayerContent::windowReopened() {
    isWindowOpen_ = true;
    ++reopening_;
    shortcuts_->start();
    seenRevision_.reset();
    checkRevision();
    windowVisibilityChanged(true);
}

void PostInsertsPlayerContent::windowVisibilityChanged(bool visible) {
    isWindowVisible_ = visible;
    controller_->spectrumVisible = isWindowOpen_ && isWindowVisible_;
    controller_->updateSpectrumActivity();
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
    const bool stale = !c.comparisonError() && c.loudnessMatchEnabled() && c.loudnessMatchStale() &&
                       !c.isLoudnessMatchUpdating();
    if (stale) parts << uiText("inserts.compare.staleShort");
    return parts.join(QString::fromUtf8(" \u00B7 "));
}

void PostInsertsPlayerContent::refresh() {
    auto& c = *controller_;
    const auto s = store();
    const QString title = QString::fromStdString(c.title());
    title_->setText(title.isEmpty() ? " " : title);
    title_->setToolTip(title);
    const bool hasPeaks = !c.peaks().empty();
    const QString statusLine = statusText();
    waveform_->setEnabled(c.isReady());
    waveformStatus_->setGeometry(waveform_->rect());
    waveformStatus_->setText(hasPeaks ? QString() : statusLine);
    waveformStatus_->setVisible(!hasPeaks);
    status_->setVisible(hasPeaks);
    status_->setText(statusLine.isEmpty() ? " " : statusLine);
    status_->setToolTip(statusLine);
    const bool stale = !c.comparisonError() && c.loudnessMatchEnabled() && c.loudnessMatchStale() &&
                       !c.isLoudnessMatchUpdating();
    const bool retry = c.comparisonError().has_value();
    const bool measureAgain = !retry && stale && !c.isMatching() && c.isComparisonReady();
    statusAction_->setText(uiText(retry ? "inserts.compare.retry" : "inserts.compare.measureAgain"));
    statusAction_->setVisible(hasPeaks && (retry || measureAgain));

    const bool preparing = c.isLoopPreparing() || c.isPlayPreparing();
    transport_->setText(preparing ? "…" : c.isPlaying() ? "❚❚" : "▶");
    transport_->setAccessibleName(uiText(c.isPlaying() ? "postInsertsPlayer.pause" : "postInsertsPlayer.play"));
    transport_->setEnabled(c.isReady() && !c.isLoopPreparing());
    loop_->setEnabled(c.isReady());
    loop_->setChecked(c.isLoopEnabled());
    time_->setText(playerTimeReadout(c.position(), c.duration()));
    time_->setEnabled(c.duration() > 0);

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
    monitor_->setVisible(advanced || c.monitorMode() != 0);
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
    painter.fillRect(rect(), resolve(DesignSystem::panelBackground(), this));
}

}  // namespace tarvello
