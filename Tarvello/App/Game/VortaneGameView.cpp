/*
 * Runs the game inside a Qt widget: each timer tick copies size, scale and appearance into the
 * core, steps it and picks the next interval from what the core reports. The constructor hands the
 * core callbacks through which it reaches the window, the clock, the OpenGL surface and the
 * overlay. Input goes to the core, and key, focus, resize and mouse press events also bring a
 * slowed timer back to the display's rate. Ticking starts in showEvent and stops in hideEvent. The
 * OpenGL surface is made late, inside a tick, and may be dropped again, after which the overlay
 * draws the world.
 */
#include "Tarvello/App/Game/VortaneGameView.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <time.h>

#include <QtGui/QAccessible>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Game/VortaneCoachOverlay.h"
#include "Tarvello/App/Game/VortaneGameAccessible.h"
#include "Tarvello/App/Game/VortaneHudLayers.h"
#include "Tarvello/App/Game/VortaneOverlayView.h"
#include "Tarvello/App/Game/VortaneTrackMenuOverlay.h"
#include "Tarvello/App/Game/VortaneWorldSurface.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/Game/VortaneHud.h"
#include "Tarvello/Game/Tracks/VortaneRacetrackLibrary.h"

namespace tarvello {

// keyEventFrom() passes Qt's key codes on unconverted, so the core's own constants have to equal
// Qt's. A mismatch stops the build here.
static_assert(VortaneKeys::escape == Qt::Key_Escape && VortaneKeys::returnKey == Qt::Key_Return &&
              VortaneKeys::enter == Qt::Key_Enter && VortaneKeys::left == Qt::Key_Left && VortaneKeys::up == Qt::Key_Up &&
              VortaneKeys::right == Qt::Key_Right && VortaneKeys::down == Qt::Key_Down &&
              VortaneKeys::space == Qt::Key_Space && VortaneKeys::one == Qt::Key_1 && VortaneKeys::two == Qt::Key_2);

void VortaneGameView::registerWithDropZone() {
    DropZoneView::registerGameView([](QWidget* parent, std::function<void()> onExit) -> QWidget* {
        return new VortaneGameView(std::move(onExit), parent);
    });
}

VortaneGameView::VortaneGameView(std::function<void()> onExit, QWidget* parent)
    : VortaneGameView(std::move(onExit), parent, Options{}) {}

VortaneGameView::VortaneGameView(std::function<void()> onExit, QWidget* parent, Options options)
    : QWidget(parent), options_(std::move(options)) {
    // Started before the core exists, because the host's uptime callback reads this clock unless
    // the options bring their own.
    clock_.start();
    setObjectName(QStringLiteral("VortaneGameView"));
    VortaneGameAccessible::installFactory();
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);
    setAttribute(Qt::WA_OpaquePaintEvent);

    // The conditions run in order: the option, then the shader sources, then a usable context. If
    // one fails, renderWorld stays empty and no surface is ever made.
    const bool useWorld = options_.worldRenderer && [this] {
        QByteArray vertex, fragment;
        return VortaneWorldSurface::loadShaderSources(vertex, fragment, options_.shaderDirectory);
    }() && VortaneWorldSurface::contextAvailable();

    VortaneGameHost host;
    // The callbacks can be called after the view is gone, so they hold a guarded pointer and
    // answer with a neutral value (false, or 0 for the time) once it is null.
    QPointer<VortaneGameView> self(this);
    host.hasWindow = [self] { return self && self->window() && self->isVisible(); };
    host.isGameplayFocused = [self] { return self && self->isGameplayFocused(); };
    host.reduceMotion = [] { return prefersReducedMotion(); };
    host.uptime = [self] { return self ? self->now() : 0.0; };
    host.markOverlayDirty = [self] {
        if (self && self->overlay_) self->overlay_->update();
    };
    host.postToMainQueue = [](std::function<void()> call) {
        // Queued on the application, so it runs even when the view is gone by then.
        QTimer::singleShot(0, qApp, [call = std::move(call)] { call(); });
    };
    if (options_.pickLibraryTrack) host.pickLibraryTrack = [] { return VortaneRacetrackLibrary::installRandomTrack(); };
    if (useWorld)
        host.renderWorld = [self](const VortaneWorldFrame& frame) {
            return self && self->world_ && self->world_->submit(frame);
        };
    host.rayLighting = options_.rayLighting;
    host.accessibilityStatusChanged = [self] {
        if (!self || !QAccessible::isActive()) return;
        QAccessibleValueChangeEvent event(self.data(), static_cast<double>(self->core_->accessibilityEnergy()));
        QAccessible::updateAccessibility(&event);
    };
    core_ = std::make_unique<VortaneGameCore>(std::move(onExit), std::move(host));
    core_->dark = appearanceFor(this) == Appearance::dark;
    core_->useEngineDemoPilot();
    overlayHooks = standardOverlayHooks();

    // Only the wish for a surface is noted here; makeWorldSurface() acts on it from a later tick.
    worldPending_ = useWorld;
    overlay_ = new VortaneOverlayView(this);
    overlay_->raise();

    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &VortaneGameView::tickNow);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this] { wakeFrameTimer(); });
}

VortaneGameView::~VortaneGameView() {
    // The timer goes first, so that no tick can reach the core after its loop has been stopped.
    timer_.stop();
    core_->stopGameLoop();
}

void VortaneGameView::makeWorldSurface() {
    // The surface turns its window into an OpenGL one, which remakes the native window. The
    // platform keeps the window of a held mouse button, so that waits for the buttons'
    // release (the triple click that starts the game is still held when it starts).
    if (!worldPending_ || !isVisible() || QGuiApplication::mouseButtons() != Qt::NoButton) return;
    // Nothing sets this again, so a view makes at most one surface, and one that failed is not
    // replaced.
    worldPending_ = false;
    world_ = new VortaneWorldSurface(this);
    world_->setShaderDirectory(options_.shaderDirectory);
    connect(world_, &VortaneWorldSurface::failed, this, &VortaneGameView::dropWorldSurface);
    world_->setGeometry(rect());
    world_->show();
    // A new child widget is stacked on top of its siblings, which would hide the overlay behind
    // the world.
    overlay_->raise();
}

void VortaneGameView::dropWorldSurface() {
    // No renderer from here on: the overlay draws the world.
    if (!world_) return;
    world_->hide();
    // The failure signal comes from the surface itself, so its deletion waits for the event loop.
    // world_ is cleared at once, so renderWorld answers false from now on.
    world_->deleteLater();
    world_ = nullptr;
    core_->pausedFrameDirty = true;
    if (overlay_) overlay_->update();
}

double VortaneGameView::now() const {
    if (options_.clock) return options_.clock();
    return static_cast<double>(clock_.nsecsElapsed()) / 1e9;
}

bool VortaneGameView::isGameplayFocused() const {
    if (options_.focused) return options_.focused();
    return window() && window()->isActiveWindow() && QGuiApplication::applicationState() == Qt::ApplicationActive &&
           hasFocus();
}

// Whole milliseconds, rounded down: 60 Hz gives 16 and 120 Hz gives 8. The rate is clamped first,
// so a 144 Hz screen also gets 8 and a 30 Hz one still gets 16.
int VortaneGameView::displayTickMilliseconds() const {
    const QScreen* display = screen();
    const double rate = std::clamp(display ? display->refreshRate() : 60.0, 60.0, 120.0);
    return std::max(1, static_cast<int>(1000.0 / rate));
}

void VortaneGameView::startFrameTimer() {
    if (!options_.frameTimer || timer_.isActive()) return;
    timer_.start(displayTickMilliseconds());
}

// Brings a slowed timer back to the display's rate. A stopped timer is left alone, so input cannot
// start ticks for a hidden view. An interval that is already right is kept too, as a restart would
// put off the pending tick with every event.
void VortaneGameView::wakeFrameTimer() {
    if (!options_.frameTimer || !timer_.isActive() || timer_.interval() == displayTickMilliseconds()) return;
    timer_.start(displayTickMilliseconds());
}

// An exit or a transition under way counts as attended, so it keeps the display's rate even with
// no key or button held.
bool VortaneGameView::isUnattended() const {
    return core_->keysDown.empty() && core_->letterKeysDown.empty() && !core_->dragAnchor &&
           QGuiApplication::mouseButtons() == Qt::NoButton && !core_->isExiting && core_->transitionProgress >= 1;
}

// The processor clock counts all threads of the process, so the difference between two ticks
// includes painting and worker threads. The first reading after a reset only sets the starting
// point.
void VortaneGameView::measureTickCost() {
    double processor = 0;
    if (options_.processorClock) {
        processor = options_.processorClock();
    } else {
        timespec spent{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
        processor = static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) * 1e-9;
    }
    if (lastTickProcessor_) {
        const double spent = std::max(processor - *lastTickProcessor_, 0.0);
        // Smoothed so that a single slow tick does not jerk the rate: a cost of 10 ms followed by
        // a tick of 20 ms becomes 0.8 * 10 + 0.2 * 20 = 12 ms. The first measured cost is taken as
        // it is.
        tickCost_ = tickCost_ > 0 ? 0.8 * tickCost_ + 0.2 * spent : spent;
    }
    lastTickProcessor_ = processor;
}

int VortaneGameView::unattendedTickMilliseconds() const {
    // The interval at which a tick uses up just its share of a core: 5 ms of work at a share of
    // 0.1 gives 50 ms, and work of 25 ms or more reaches the limit of 250 ms.
    const double paid = std::ceil(tickCost_ * 1000.0 / unattendedCoreShare);
    const double longest = unattendedLongestTickMilliseconds;
    // A value that is not finite becomes the longest interval before the cast, since casting it to
    // int is undefined. The result is never shorter than a display tick.
    return std::max(displayTickMilliseconds(), static_cast<int>(std::clamp(std::isfinite(paid) ? paid : longest, 0.0, longest)));
}

void VortaneGameView::tickNow() {
    // The cost is read first, so it covers everything since the last tick. The surface,
    // appearance, size and scale follow before the core steps, so the new frame is made for the
    // view as it is now.
    measureTickCost();
    makeWorldSurface();
    core_->dark = appearanceFor(this) == Appearance::dark;
    core_->width = width();
    core_->height = height();
    core_->backingScale = devicePixelRatioF();
    // A hidden view gets its resize events only when shown; the layers follow it regardless.
    if (overlay_->geometry() != rect()) overlay_->setGeometry(rect());
    if (world_ && world_->geometry() != rect()) world_->setGeometry(rect());
    core_->tick(now());
    // While the overlay draws the world it covers every pixel, so the view below is not
    // painted under it; over the OpenGL world it is transparent.
    overlay_->setAttribute(Qt::WA_OpaquePaintEvent, !core_->metalWorldRenderedThisFrame);
    // If the step led to the view being hidden, hideEvent has stopped the timer. Starting it below
    // would keep a hidden view ticking.
    if (!options_.frameTimer || !timer_.isActive()) return;
    // On a 60 Hz screen this gives 250 ms when idle, 33 ms for an unchanged picture and 16 ms
    // otherwise.
    int wanted = core_->lastTickWasIdle      ? idleTickMilliseconds
                 : core_->lastTickUnchanged ? std::max(unchangedTickMilliseconds, displayTickMilliseconds())
                                            : displayTickMilliseconds();
    // An unattended game can only get slower here: 16 ms becomes 50 ms when a tick costs 5 ms. The
    // idle interval already equals the longest one, so it is left out.
    if (!core_->lastTickWasIdle && isUnattended()) wanted = std::max(wanted, unattendedTickMilliseconds());
    if (timer_.interval() != wanted) timer_.start(wanted);
}

void VortaneGameView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startFrameTimer();
    core_->simulation.debugCaptureEnabled = false;
    // Focus is asked for once in the view's life, and only after the show event has been handled.
    // Later shows leave the focus where the user put it.
    if (!requestedInitialFocus_) {
        requestedInitialFocus_ = true;
        QPointer<VortaneGameView> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self && self->window()) self->setFocus(Qt::OtherFocusReason);
        });
    }
}

void VortaneGameView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
    core_->stopGameLoop();
    // What the process does while the game is hidden is no cost of its ticks.
    lastTickProcessor_.reset();
}

void VortaneGameView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    wakeFrameTimer();
    // The core gets the new size at once instead of at the next tick, which may be a quarter of a
    // second away in an idle game.
    core_->pausedFrameDirty = true;
    core_->width = width();
    core_->height = height();
    if (world_) world_->setGeometry(rect());
    overlay_->setGeometry(rect());
}

void VortaneGameView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    wakeFrameTimer();
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::DynamicPropertyChange) {
        core_->dark = appearanceFor(this) == Appearance::dark;
        core_->pausedFrameDirty = true;
        // The new colours are rendered now, because an idle game might not tick again for a while.
        core_->renderFrame();
        update();
    }
}

void VortaneGameView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const VortaneColor background = core_->palette().background;
    painter.fillRect(rect(), QColor::fromRgbF(static_cast<float>(background.r), static_cast<float>(background.g),
                                              static_cast<float>(background.b)));
}

QString VortaneGameView::accessibilityHelpText() const {
    return QString::fromStdString(localized("vortane.a11y.help") + "\n" + VortaneHud::helpAccessibilityText());
}

bool VortaneGameView::focusNextPrevChild(bool) {
    // Tab is a key of the game, not a focus move.
    return false;
}

VortaneKeyEvent VortaneGameView::keyEventFrom(const QKeyEvent& event) {
    VortaneKeyEvent out;
    out.key = event.key();
    out.autoRepeat = event.isAutoRepeat();
    out.command = event.modifiers().testFlag(Qt::ControlModifier);
    // With Ctrl held the event's text is a control character, so A to Z are read from the key
    // code: Ctrl+S still gives 's'. Other letters, such as Cyrillic ones, come from the text, and
    // only when it is exactly one letter.
    if (event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z) {
        out.letter = static_cast<char32_t>(U'a' + (event.key() - Qt::Key_A));
    } else {
        const QString text = event.text().toLower();
        const auto scalars = text.toUcs4();
        if (scalars.size() == 1 && QChar::isLetter(scalars.front())) out.letter = static_cast<char32_t>(scalars.front());
    }
    return out;
}

// Reports the whole modifier state on press and on release, so a change that was not seen is put
// right by the next one. True means the key was a modifier and must not go on to the core as an
// ordinary key.
bool VortaneGameView::modifierChanged(const QKeyEvent& event) {
    const int key = event.key();
    if (key != Qt::Key_Shift && key != Qt::Key_Control && key != Qt::Key_Meta && key != Qt::Key_Alt) return false;
    // Ctrl stands for Command.
    core_->flagsChanged(event.modifiers().testFlag(Qt::ShiftModifier), event.modifiers().testFlag(Qt::ControlModifier));
    return true;
}

void VortaneGameView::keyPressEvent(QKeyEvent* event) {
    // Accepted even if the game has no use for the key, so that it does not travel on to the
    // parent widget.
    event->accept();
    wakeFrameTimer();
    if (modifierChanged(*event)) return;
    core_->keyDown(keyEventFrom(*event));
}

void VortaneGameView::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
    wakeFrameTimer();
    if (modifierChanged(*event)) return;
    // A held key's auto-repeat arrives as release and press pairs: only the real release counts.
    if (event->isAutoRepeat()) return;
    core_->keyUp(keyEventFrom(*event));
}

void VortaneGameView::focusInEvent(QFocusEvent* event) {
    // Focus decides isGameplayFocused(), so the core should see the change within a display tick.
    QWidget::focusInEvent(event);
    wakeFrameTimer();
}

void VortaneGameView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    wakeFrameTimer();
}

void VortaneGameView::mousePressEvent(QMouseEvent* event) {
    event->accept();
    wakeFrameTimer();
    // Keys reach the game only while the view itself has the focus, so a click takes it.
    setFocus(Qt::MouseFocusReason);
    core_->mouseDown(event->position().x(), event->position().y());
}

void VortaneGameView::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (event->buttons() == Qt::NoButton) return;
    core_->mouseDragged(event->position().x(), event->position().y());
}

void VortaneGameView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    core_->mouseUp();
}

VortaneOverlayHooks VortaneGameView::standardOverlayHooks() {
    VortaneOverlayHooks overlayHooks;
    overlayHooks.coachingText = [](const VortaneGameCore& core) -> std::optional<std::string> {
        // Written as a negated comparison, so an expiry that is not a number hides the text too.
        if (core.coachingText.empty() || !(core.mediaTime() < core.coachingExpiry)) return std::nullopt;
        return core.coachingText;
    };
    // The records live in the settings database: read again every second or so, not every frame.
    overlayHooks.storedBestLap = [cache = std::make_shared<std::pair<std::uint64_t, std::optional<double>>>(
                                      std::numeric_limits<std::uint64_t>::max(), std::nullopt)](
                                     const VortaneGameCore& core) {
        // The largest value marks an empty cache, and a frame count below the remembered one also
        // forces a read, which keeps the subtraction from wrapping. A record read at frame 100
        // serves up to frame 159. Copies of the hook share one cache.
        if (cache->first == std::numeric_limits<std::uint64_t>::max() || core.renderedFrames < cache->first ||
            core.renderedFrames - cache->first >= 60)
            *cache = {core.renderedFrames, core.storedBestLap()};
        return cache->second;
    };
    overlayHooks.updateNearestLineIndex = [](VortaneGameCore& core, const VortaneRacingLine& line) {
        core.updateNearestLineIndex(line);
        return core.lastNearestLineIndex;
    };
    overlayHooks.drawBrakeGate = [](QPainter& painter, VortaneGameCore& core, const VortaneRacingLine& line,
                                    std::optional<std::int64_t> candidate, std::int64_t nearestIndex,
                                    const std::map<VortaneRacingLine::State, QColor>& stateColors,
                                    const QColor& fallback) {
        drawVortaneBrakeGate(painter, core, line, candidate, nearestIndex, stateColors, fallback,
                             VortaneHudColors::forPalette(core.palette()).surface);
    };
    overlayHooks.drawTrackMenu = [](QPainter& painter, VortaneGameCore& core, QSizeF size,
                                    const VortaneGamePalette& colours) {
        const VortaneHudColors hud = VortaneHudColors::forPalette(colours);
        drawVortaneTrackMenu(painter, core, size, hud.surface, hud.ink);
    };
    return overlayHooks;
}

}  // namespace tarvello
