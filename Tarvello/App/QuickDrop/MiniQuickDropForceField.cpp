#include "Tarvello/App/QuickDrop/MiniQuickDropForceField.h"

#include <cmath>
#include <numbers>

#include <QtCore/QElapsedTimer>
#include <QtCore/QRandomGenerator>
#include <QtGui/QConicalGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QScreen>
#include <QtGui/QWindow>

#include "Platform/System/SystemInfo.h"

namespace tarvello {

namespace {

// The ribbons' hues, cycled around the edge.
constexpr QRgb ribbonHues[] = {0xff7fb4ff, 0xffc49bff, 0xffffc58a, 0xff8ff0d8};

QConicalGradient ribbonGradient(QPointF centre, double angle, double alpha) {
    QConicalGradient gradient(centre, angle);
    const int count = static_cast<int>(std::size(ribbonHues));
    for (int i = 0; i <= count; ++i) {
        QColor colour = QColor::fromRgb(ribbonHues[i % count]);
        // Every other stop fades, so the ribbon reads as separate bands.
        colour.setAlphaF(static_cast<float>(alpha * (i % 2 == 0 ? 1.0 : 0.25)));
        gradient.setColorAt(static_cast<double>(i) / count, colour);
    }
    return gradient;
}

}  // namespace

void paintForceField(QPainter& painter, const ForceFieldUniforms& u) {
    const double reveal = std::clamp(static_cast<double>(u.reveal), 0.0, 1.0);
    if (reveal <= 0 || u.viewportSize[0] <= 0 || u.viewportSize[1] <= 0) return;
    const QRectF bounds(0, 0, u.viewportSize[0], u.viewportSize[1]);
    const double radius = std::max(0.0f, u.shape[0]);
    // Each activation starts the ribbons somewhere else.
    const double phase = static_cast<double>(u.seed % 3600) / 10.0;
    const double spin = u.reduceMotion > 0 ? 0 : u.elapsed * 24.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The glow grows inwards from the edge as the field appears.
    const double reach = 2.0 + 10.0 * reveal;
    for (int layer = 0; layer < 3; ++layer) {
        const double inset = 0.5 + layer * reach / 3.0;
        const double width = layer == 0 ? 2.2 : reach / 2.0;
        const double alpha = reveal * (layer == 0 ? 0.9 : 0.22 / layer);
        const QRectF ring = bounds.adjusted(inset, inset, -inset, -inset);
        QPainterPath path;
        path.addRoundedRect(ring, std::max(0.0, radius - inset), std::max(0.0, radius - inset));
        const double angle = std::fmod(phase + spin * (layer % 2 == 0 ? 1 : -0.6) + layer * 47.0, 360.0);
        QPen pen(QBrush(ribbonGradient(bounds.center(), angle, alpha)), width);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }
    painter.restore();
}

MiniQuickDropForceField::Environment MiniQuickDropForceField::Environment::system() {
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    Environment environment;
    environment.now = [clock] { return static_cast<double>(clock->nsecsElapsed()) / 1e9; };
    environment.lowPowerMode = [] {
        const auto source = systemInfo();
        return source && source->lowPowerModeEnabled();
    };
    environment.random = [] { return QRandomGenerator::system()->generate64(); };
    return environment;
}

MiniQuickDropForceField::MiniQuickDropForceField(QWidget* parent, Environment environment)
    : QWidget(parent), environment_(std::move(environment)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QString());
    link_.setTimerType(Qt::PreciseTimer);
    powerCheck_.setInterval(2000);
    powerCheck_.callOnTimeout(this, &MiniQuickDropForceField::checkPowerState);
    lastLowPower_ = environment_.lowPowerMode && environment_.lowPowerMode();

    ForceFieldRenderer::Host host;
    host.now = environment_.now;
    // Read on activation and every 2 s while frames run, not on every refresh.
    host.lowPowerMode = [this] { return lastLowPower_; };
    host.screenMaximumFramesPerSecond = [this]() -> float {
        const QWindow* handle = window()->windowHandle();
        const QScreen* screen = handle ? handle->screen() : nullptr;
        return screen ? static_cast<float>(screen->refreshRate()) : 0.0f;
    };
    host.canDraw = [this] { return canDraw(); };
    host.draw = [this] { repaint(); };
    host.startLink = [this](float rate) {
        link_.start(std::max(1, static_cast<int>(std::lround(1000.0 / rate))));
        powerCheck_.start();
    };
    host.stopLink = [this] {
        link_.stop();
        powerCheck_.stop();
    };
    host.hasLink = [this] { return link_.isActive(); };
    host.later = [this](std::function<void()> step) { QTimer::singleShot(0, this, std::move(step)); };
    host.random = environment_.random;
    renderer_ = std::make_unique<ForceFieldRenderer>(std::move(host));
    link_.callOnTimeout(this, [this] { renderer_->displayLinkDidFire(); });
}

MiniQuickDropForceField::~MiniQuickDropForceField() {
    if (observedWindow_) observedWindow_->removeEventFilter(this);
    if (observedHandle_) observedHandle_->removeEventFilter(this);
    renderer_->teardown();
}

void MiniQuickDropForceField::checkPowerState() {
    const bool lowPower = environment_.lowPowerMode && environment_.lowPowerMode();
    if (lowPower == lastLowPower_) return;
    lastLowPower_ = lowPower;
    renderer_->powerStateChanged();
}

void MiniQuickDropForceField::configure(bool isActive, double cornerRadius, bool reduceMotion) {
    followWindow();
    if (isActive != renderer_->requestedActive())
        lastLowPower_ = environment_.lowPowerMode && environment_.lowPowerMode();
    renderer_->update(isActive, reduceMotion, cornerRadius);
}

bool MiniQuickDropForceField::canDraw() const {
    if (width() <= 0 || height() <= 0) return false;
    // Without a window of its own the view counts as visible; an unexposed
    // window (hidden, minimized, covered) is not.
    const QWindow* handle = window()->windowHandle();
    if (!handle) return true;
    return isVisible() && handle->isExposed();
}

void MiniQuickDropForceField::followWindow() {
    QWidget* top = window();
    if (top != observedWindow_) {
        if (observedWindow_) observedWindow_->removeEventFilter(this);
        observedWindow_ = top;
        top->installEventFilter(this);
        renderer_->windowChanged();
    }
    QWindow* handle = top->windowHandle();
    if (handle == observedHandle_) return;
    disconnect(screenConnection_);
    if (observedHandle_) observedHandle_->removeEventFilter(this);
    observedHandle_ = handle;
    if (!handle) return;
    handle->installEventFilter(this);
    screenConnection_ = connect(handle, &QWindow::screenChanged, this, [this] { renderer_->screenChanged(); });
}

bool MiniQuickDropForceField::eventFilter(QObject* watched, QEvent* event) {
    // Becoming visible again draws one frame; hiding changes nothing.
    if (watched == observedHandle_ && event->type() == QEvent::Expose && observedHandle_->isExposed())
        renderer_->scheduleSingleFrame();
    if (watched == observedWindow_) {
        switch (event->type()) {
            case QEvent::Show:
                followWindow();
                renderer_->scheduleSingleFrame();
                break;
            default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool MiniQuickDropForceField::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::ParentChange: followWindow(); break;
        case QEvent::Resize:
        case QEvent::ScreenChangeInternal: renderer_->scheduleSingleFrame(); break;
        default: break;
    }
    return QWidget::event(event);
}

void MiniQuickDropForceField::paintEvent(QPaintEvent*) {
    const auto ratio = static_cast<float>(devicePixelRatioF());
    lastUniforms_ = renderer_->frameUniforms(static_cast<float>(width()), static_cast<float>(height()), ratio);
    QPainter painter(this);
    paintForceField(painter, lastUniforms_);
    ++framesDrawn_;
    renderer_->finishFrame();
}

}  // namespace tarvello
