/*
 * Works out where an auxiliary window belongs, puts it there and keeps its stored frame up to
 * date. The placement functions are plain arithmetic on rectangles: placementTarget picks a wish
 * and fittedFrame forces it onto a screen. AuxiliaryWindowFrame applies them to a live widget
 * through scheduled updates, hiding the window by opacity until its geometry has settled. Frames
 * here include the window manager's decoration while Qt's geometry and size limits do not, so the
 * margins are added or removed at each crossing.
 */
#include "Tarvello/App/Geometry/AuxiliaryWindowFrame.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>
#include <QtWidgets/QWidget>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/App/Windows/Scenes.h"

namespace tarvello {

namespace AuxiliaryWindowPlacement {

// Reads text such as "{{10, 20}, {300, 200}}" as x, y, width and height. The consumed count must
// reach the end of the text: it stays -1 if the closing braces do not match, and falls short if
// anything but white space follows them.
std::optional<QRectF> parseSavedFrame(const std::string& text) {
    double x = 0, y = 0, w = 0, h = 0;
    int consumed = -1;
    if (plainSscanf(text.c_str(), " {{%lf , %lf }, {%lf , %lf }} %n", &x, &y, &w, &h, &consumed) != 4 ||
        consumed != static_cast<int>(text.size()))
        return std::nullopt;
    // Checked before the sides, because a NaN would pass the comparison below.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
    if (w < minimumSavedSide || h < minimumSavedSide) return std::nullopt;
    return QRectF(x, y, w, h);
}

// Writes the form parseSavedFrame reads. The numbers use a point as decimal sign whatever the
// locale, so a height of 200.5 becomes "200.5".
std::string savedFrameString(const QRectF& frame) {
    const auto number = [](double v) { return QString::number(v, 'g', 15).toStdString(); };
    return "{{" + number(frame.x()) + ", " + number(frame.y()) + "}, {" + number(frame.width()) + ", " +
           number(frame.height()) + "}}";
}

// A readable saved frame wins over everything else. Otherwise the standard size is put at the base
// position, or beside the partner, top edges level, when there is room to its right or else to its
// left. With a visible area from 0 to 1440, a partner from 900 to 1300 and a width of 400, the
// right side would end past 1440, so the window goes left of 900.
QRectF placementTarget(const QRectF& base, QSizeF chrome, const std::string& saved, QSizeF standardContentSize,
                       const std::optional<Partner>& partner, std::optional<double> minimumContentHeight) {
    QRectF target;
    if (auto frame = parseSavedFrame(saved)) {
        target = *frame;
    } else {
        const double width = standardContentSize.width() + chrome.width();
        const double height = standardContentSize.height() + chrome.height();
        target = QRectF(base.x(), base.y(), width, height);
        // A partner whose screen is unknown is ignored, since nothing tells whether the window
        // would fit beside it.
        if (partner && partner->screenVisible) {
            const QRectF& visible = *partner->screenVisible;
            const auto fits = [&](double x) { return x >= visible.left() && x + width <= visible.right(); };
            const double right = partner->frame.right() + partnerGap;
            const double left = partner->frame.left() - partnerGap - width;
            if (fits(right) || fits(left)) {
                target.moveLeft(fits(right) ? right : left);
                target.moveTop(partner->frame.top());
            }
        }
    }
    // Applies to a saved frame too, and only ever adds height: with 30 of chrome and a minimum of
    // 400, a saved height of 300 becomes 430.
    if (minimumContentHeight && target.height() < chrome.height() + *minimumContentHeight)
        target.setHeight(chrome.height() + *minimumContentHeight);
    return target;
}

// Limits the size first, then picks the screen, then shrinks and shifts the frame into that
// screen's inset visible area. None is returned only when no screen can be chosen.
std::optional<Fitted> fittedFrame(const QRectF& target, QSizeF minimumSize, QSizeF maximumSize,
                                  const std::vector<ScreenArea>& screens, std::optional<std::size_t> preferredScreen,
                                  std::optional<std::size_t> mainScreen, std::optional<double> visibleHeightCap) {
    // The maximum is applied last, so it wins should the two limits contradict each other.
    const double width = std::min(maximumSize.width(), std::max(target.width(), minimumSize.width()));
    const double height = std::min(maximumSize.height(), std::max(target.height(), minimumSize.height()));
    const QRectF sized(target.x(), target.y(), width, height);

    std::optional<std::size_t> chosen;
    // Starting at 0 with a strict comparison means a screen the frame merely touches is not
    // chosen, and the earlier of two equal overlaps is kept.
    double bestArea = 0;
    for (std::size_t index = 0; index < screens.size(); ++index) {
        const QRectF overlap = screens[index].frame.intersected(sized);
        const double area = overlap.isEmpty() ? 0 : overlap.width() * overlap.height();
        if (area > bestArea) {
            bestArea = area;
            chosen = index;
        }
    }
    const auto usable = [&](std::optional<std::size_t> index) { return index && *index < screens.size(); };
    // Reached when the frame lies on no screen, for example one saved on a monitor that has since
    // been unplugged.
    if (!chosen) chosen = usable(preferredScreen) ? preferredScreen : usable(mainScreen) ? mainScreen : std::nullopt;
    if (!chosen) return std::nullopt;

    QRectF area = screens[*chosen].visible;
    // The cap shortens the area from the bottom, as setHeight keeps the top edge, and the inset is
    // taken off afterwards.
    if (visibleHeightCap) area.setHeight(std::min(area.height(), *visibleHeightCap));
    area.adjust(screenInset, screenInset, -screenInset, -screenInset);

    // The screen comes before the window's minimum here: a minimum height of 800 in an area 700
    // high gives 700.
    const double finalWidth = std::min(area.width(), width);
    const double finalHeight = std::min(area.height(), height);
    // The final width is no more than the area's, so pulling the right edge in cannot push the
    // left edge out. In an area from 10 to 1000, a window 300 wide at x 900 moves to 700.
    const double x = std::min(std::max(sized.x(), area.left()), area.right() - finalWidth);
    const double y = std::min(std::max(sized.y(), area.top()), area.bottom() - finalHeight);
    return Fitted{QRectF(x, y, finalWidth, finalHeight), area};
}

// The order matters: defaultPlacement takes the first entry as the main screen, and screenIndex
// counts in the same list, so its results can index this one.
std::vector<ScreenArea> currentScreens() {
    std::vector<ScreenArea> screens;
    for (QScreen* screen : QGuiApplication::screens())
        screens.push_back({QRectF(screen->geometry()), QRectF(screen->availableGeometry())});
    return screens;
}

// Depends only on its arguments and moves nothing. Without screens the target comes back unfitted,
// and its centred base then lies around the origin.
QRectF defaultPlacement(const DefaultPlacementRequest& request, const std::vector<ScreenArea>& screens) {
    const QSizeF chrome(request.chrome.left() + request.chrome.right(), request.chrome.top() + request.chrome.bottom());
    const QRectF visible = screens.empty() ? QRectF() : screens.front().visible;
    const QSizeF size = request.standardContentSize + chrome;
    const QRectF centred(visible.center().x() - size.width() / 2, visible.center().y() - size.height() / 2,
                         size.width(), size.height());
    const QRectF target = placementTarget(centred, chrome, request.savedFrame, request.standardContentSize,
                                          request.partner, request.minimumContentSize.height());
    constexpr double unbounded = std::numeric_limits<double>::max();
    const QSizeF minimum = request.minimumContentSize + chrome;
    QSizeF maximum(unbounded, unbounded);
    // For a fixed size the upper limit is the standard size, so a larger saved frame contributes
    // its position but not its size. The height limit is then not consulted.
    if (request.fixedSize) {
        maximum = request.standardContentSize + chrome;
    } else if (request.maximumContentHeight) {
        maximum.setHeight(chrome.height() + *request.maximumContentHeight);
    }
    const auto main = screens.empty() ? std::nullopt : std::optional<std::size_t>(0);
    const auto fitted = fittedFrame(target, minimum, maximum, screens, main, main, std::nullopt);
    return fitted ? fitted->frame : target;
}

}  // namespace AuxiliaryWindowPlacement

namespace {

using namespace AuxiliaryWindowPlacement;

// The mark is a property of the widget itself, so it outlasts this object. A later attach sees it
// and neither hides the window nor places it afresh.
constexpr const char* placedMarker = "tarvello.auxiliaryWindowPlaced";

// Total decoration across and down, so that content size plus chrome is frame size: margins of 1
// left, 30 top, 1 right and 1 bottom give 2 by 31.
QSizeF chromeOf(const QWidget* window) {
    const QMargins margins = expectedFrameMargins(window);
    return QSizeF(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QMargins reportedFrameMargins(const QWidget* window) {
    // The native window asks the window system each time; the widget keeps the
    // margins of its last move or resize, none when it was framed without one.
    QMargins margins;
    if (const QWindow* native = window->windowHandle()) {
        margins = native->frameMargins();
    } else {
        const QRect outer = window->frameGeometry();
        const QRect inner = window->geometry();
        // QRect's right and bottom lie one short of the true edge, but in both rectangles, so the
        // differences come out exact.
        margins = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                           outer.bottom() - inner.bottom());
    }
    // While the window manager reparents a window, X11 briefly reports a frame
    // that does not hold the window; such a frame says nothing.
    if (margins.left() < 0 || margins.top() < 0 || margins.right() < 0 || margins.bottom() < 0) return {};
    return margins;
}

// One value shared by all windows of the process, written and read by expectedFrameMargins. It is
// null until a first window has been seen with a frame.
QMargins& lastSeenFrameMargins() {
    static QMargins margins;
    return margins;
}

// Only ordinary windows, dialogs and sheets without the two hints count. Others, such as popups
// and tool windows, are treated as having no margins.
bool isFramedByTheWindowManager(const QWidget* window) {
    if (!window || !window->isWindow()) return false;
    const Qt::WindowFlags flags = window->windowFlags();
    if (flags & (Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint)) return false;
    const Qt::WindowType type = window->windowType();
    return type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet;
}

// None for a null screen or one no longer in the list; fittedFrame then tries its next choice.
std::optional<std::size_t> screenIndex(const QScreen* screen) {
    const auto screens = QGuiApplication::screens();
    const auto index = screens.indexOf(const_cast<QScreen*>(screen));
    if (index < 0) return std::nullopt;
    return static_cast<std::size_t>(index);
}

// The first visible window of the partner scene, other than this one.
std::optional<Partner> visiblePartner(const QWidget* window, const QString& sceneID) {
    for (QWidget* candidate : QApplication::topLevelWidgets()) {
        if (candidate == window || !candidate->isVisible() || candidate->objectName().isEmpty()) continue;
        if (!windowMatchesSceneID(candidate, sceneID)) continue;
        Partner partner{windowFrame(candidate), std::nullopt};
        // Without a screen the field stays empty, and placementTarget then passes over the
        // partner.
        if (QScreen* screen = candidate->screen()) partner.screenVisible = QRectF(screen->availableGeometry());
        return partner;
    }
    return std::nullopt;
}

}  // namespace

// A window that has no decoration yet gets the margins last seen on another one, so its first
// placement already allows for a title bar. Once its own margins are known they are used and
// remembered for the next window.
QMargins expectedFrameMargins(const QWidget* window) {
    if (!isFramedByTheWindowManager(window)) return {};
    const QMargins own = reportedFrameMargins(window);
    if (!own.isNull()) {
        lastSeenFrameMargins() = own;
        return own;
    }
    return lastSeenFrameMargins();
}

// Handles two stages. When the widget is shown or its native window changes, the filter is hooked
// onto the native window and the answer is false. When that native window is then exposed, the
// answer is true, as its real margins may now be known. Installing the same filter again does not
// make it run twice.
bool mayRevealNewDecoration(QWidget* window, QObject* filter, QObject* watched, const QEvent* event) {
    if (!window) return false;
    QWindow* native = window->windowHandle();
    if (watched == window) {
        // The native window is made when the widget is first shown.
        if (native && (event->type() == QEvent::Show || event->type() == QEvent::WinIdChange))
            native->installEventFilter(filter);
        return false;
    }
    // An expose event is also sent when a window stops being visible, so the state is checked as
    // well.
    return native && watched == native && event->type() == QEvent::Expose && native->isExposed();
}

void stopWatchingDecoration(QWidget* window, QObject* filter) {
    if (window && window->windowHandle()) window->windowHandle()->removeEventFilter(filter);
}

QRectF windowFrame(const QWidget* window) {
    return QRectF(window->geometry().marginsAdded(expectedFrameMargins(window)));
}

// The counterpart of windowFrame: setGeometry takes the area inside the decoration, so the margins
// come off first. The result is rounded to whole pixels.
void setWindowFrame(QWidget* window, const QRectF& frame) {
    window->setGeometry(frame.marginsRemoved(QMarginsF(expectedFrameMargins(window))).toRect());
}

bool AuxiliaryWindowFrame::carriesPlacedMarker(const QWidget* window) {
    return window && window->property(placedMarker).toBool();
}

// The new object is a child of the window and is deleted with it, so the caller must not keep the
// pointer longer than the window.
AuxiliaryWindowFrame* AuxiliaryWindowFrame::remember(QWidget* window, const char* key, QSizeF standardContentSize,
                                                    std::optional<QString> partnerSceneID,
                                                    std::function<void(QSizeF)> reportAvailableContentSize) {
    // Copied because the two closures below outlive the call, while the key's characters may not.
    const std::string name = key;
    Configuration configuration;
    configuration.savedFrame = [name] { return Defaults::standard()->string(name).value_or(std::string()); };
    configuration.save = [name](const std::string& frame) { Defaults::standard()->set(name, frame); };
    configuration.standardContentSize = standardContentSize;
    configuration.partnerSceneID = std::move(partnerSceneID);
    configuration.minimumContentHeight = standardContentSize.height();
    configuration.reportAvailableContentSize = std::move(reportAvailableContentSize);
    // Where the window opens before its frame takes over: the saved frame, else
    // beside its partner, else centred on the main screen.
    DefaultPlacementRequest request;
    request.chrome = QMarginsF(expectedFrameMargins(window));
    request.standardContentSize = standardContentSize;
    request.savedFrame = configuration.savedFrame();
    request.minimumContentSize = QSizeF(window->minimumSize());
    request.fixedSize = window->minimumSize() == window->maximumSize();
    // QWIDGETSIZE_MAX is Qt's value for a widget without a maximum, so it is not passed on as a
    // limit.
    if (window->maximumHeight() < QWIDGETSIZE_MAX) request.maximumContentHeight = window->maximumHeight();
    if (configuration.partnerSceneID) request.partner = visiblePartner(window, *configuration.partnerSceneID);
    const QRectF placement = defaultPlacement(request, currentScreens());
    // Only the position is set here; the size follows with the updates that attach schedules.
    window->move(placement.topLeft().toPoint());
    auto* frame = new AuxiliaryWindowFrame(std::move(configuration), window);
    frame->attach(window);
    return frame;
}

AuxiliaryWindowFrame::AuxiliaryWindowFrame(Configuration configuration, QObject* parent)
    : QObject(parent), configuration_(std::move(configuration)) {
    // saved_ mirrors the stored text. Placement and saving work from this copy and do not ask the
    // store again until configure.
    if (configuration_.savedFrame) saved_ = configuration_.savedFrame();
}

AuxiliaryWindowFrame::~AuxiliaryWindowFrame() {
    // Going down with its own window: nothing of the window is left to restore.
    if (window_ && window_ == parent()) {
        // With both pointers cleared, tearDown still cancels the update and disconnects the
        // observers but touches neither the window's filters nor its opacity.
        window_ = nullptr;
        preparingWindow_ = nullptr;
    }
    tearDown();
}

// Rereads the saved frame but leaves placed_ alone. A window already placed therefore does not
// jump to the new saved frame; it is only fitted again from where it stands.
void AuxiliaryWindowFrame::configure(Configuration configuration) {
    configuration_ = std::move(configuration);
    if (configuration_.savedFrame) saved_ = configuration_.savedFrame();
    scheduleUpdate();
}

// Undoes attach and may be called repeatedly. A window still in preparation gets its opacity back
// here, or it would stay invisible.
void AuxiliaryWindowFrame::tearDown() {
    update_.cancel();
    for (auto& observer : observers_) QObject::disconnect(observer);
    observers_.clear();
    if (window_) window_->removeEventFilter(this);
    stopWatchingDecoration(window_, this);
    if (preparingWindow_) preparingWindow_->setWindowOpacity(presentationAlpha_);
    preparingWindow_ = nullptr;
    initialTarget_.reset();
    preparedGeometry_.reset();
}

// Null only detaches from the old window. A window not yet marked is checked against its target:
// if it already stands there it is marked at once, otherwise it is made transparent until
// applyScheduledUpdate finds it settled.
void AuxiliaryWindowFrame::attach(QWidget* window) {
    tearDown();
    window_ = window;
    if (!window) return;
    // Without a standard size no update would ever reveal a hidden window:
    // such a window is left as it is.
    if (!carriesPlacedMarker(window) && configuration_.standardContentSize.width() > 0) {
        const auto fitted = fit(window, targetFor(window, windowFrame(window)));
        if (fitted && fitted->frame == windowFrame(window)) {
            window->setProperty(placedMarker, true);
        } else {
            preparingWindow_ = window;
            presentationAlpha_ = window->windowOpacity();
            window->setWindowOpacity(0);
        }
    }
    // True only for a marked window. Later updates then fit its current frame to the screen
    // instead of computing a new target.
    placed_ = carriesPlacedMarker(window) && !preparingWindow_;
    window->installEventFilter(this);
    // The native window may not exist yet; mayRevealNewDecoration adds the filter when the widget
    // is shown.
    if (QWindow* native = window->windowHandle()) native->installEventFilter(this);
    auto* application = qGuiApp;
    const auto refit = [this] { scheduleUpdate(); };
    // The connections are kept so that tearDown can cut them; otherwise each new attach would add
    // another set.
    observers_.push_back(connect(application, &QGuiApplication::screenAdded, this, refit));
    observers_.push_back(connect(application, &QGuiApplication::screenRemoved, this, refit));
    observers_.push_back(connect(application, &QGuiApplication::primaryScreenChanged, this, refit));
    for (QScreen* screen : QGuiApplication::screens()) {
        observers_.push_back(connect(screen, &QScreen::geometryChanged, this, refit));
        observers_.push_back(connect(screen, &QScreen::availableGeometryChanged, this, refit));
    }
    scheduleUpdate();
}

// Watches the widget and its native window, and leaves every event to its normal handling.
bool AuxiliaryWindowFrame::eventFilter(QObject* watched, QEvent* event) {
    // A refit is due only if the decoration differs from the one last fitted. Without that test
    // each expose would schedule one.
    if (mayRevealNewDecoration(window_, this, watched, event) && !adjusting_ && chromeOf(window_) != fittedChrome_)
        scheduleUpdate();
    if (watched == window_) {
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
                // A plain move or resize by the user leaves the chrome unchanged, so it is saved
                // but not corrected.
                if (!adjusting_ && chromeOf(window_) != fittedChrome_) scheduleUpdate();
                saveFrameIfPlaced();
                break;
            case QEvent::ScreenChangeInternal:
                scheduleUpdate();
                break;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void AuxiliaryWindowFrame::scheduleUpdate() {
    update_.schedule([this] { applyScheduledUpdate(); });
}

// The partner is looked up only without a readable saved frame, since placementTarget would not
// use it otherwise.
QRectF AuxiliaryWindowFrame::targetFor(QWidget* window, const QRectF& base) const {
    std::optional<Partner> partner;
    if (configuration_.partnerSceneID && parseSavedFrame(saved_) == std::nullopt)
        partner = visiblePartner(window, *configuration_.partnerSceneID);
    return placementTarget(base, chromeOf(window), saved_, configuration_.standardContentSize, partner,
                           configuration_.minimumContentHeight);
}

// The widget's size limits exclude the decoration, so the chrome is added to compare them with a
// frame. The window's own screen is preferred when the target overlaps none.
std::optional<Fitted> AuxiliaryWindowFrame::fit(QWidget* window, const QRectF& target) const {
    const QSizeF chrome = chromeOf(window);
    return fittedFrame(target, QSizeF(window->minimumSize()) + chrome, QSizeF(window->maximumSize()) + chrome,
                       currentScreens(), screenIndex(window->screen()), screenIndex(QGuiApplication::primaryScreen()),
                       configuration_.visibleHeightOverride);
}

// Holds what can still shift while a window is being set up. applyScheduledUpdate compares two of
// these to tell whether it has settled.
AuxiliaryWindowFrame::Snapshot AuxiliaryWindowFrame::snapshot(QWidget* window) const {
    return {windowFrame(window), QRectF(window->geometry()), QSizeF(window->minimumSize()),
            QSizeF(window->maximumSize())};
}

// A window in preparation is shown only after two updates in a row end with the same geometry. The
// first stores A and schedules again; if the second finds A the window is revealed, if it finds B
// then B is stored and another round follows.
void AuxiliaryWindowFrame::applyScheduledUpdate() {
    QWidget* window = window_;
    if (!window || configuration_.standardContentSize.width() <= 0) return;
    // Pending layout work can still change the minimum size, which the fit is about to read.
    if (QLayout* layout = window->layout()) layout->activate();
    reconcileFrame();
    if (window != preparingWindow_) return;
    const Snapshot now = snapshot(window);
    if (preparedGeometry_ == now) {
        // Cleared before the save below, which refuses to run while a window is in preparation.
        preparingWindow_ = nullptr;
        initialTarget_.reset();
        window->setProperty(placedMarker, true);
        window->setWindowOpacity(presentationAlpha_);
        saveFrameIfPlaced();
    } else {
        preparedGeometry_ = now;
        scheduleUpdate();
    }
}

// The first pass computes the target and later passes only refit. During preparation they start
// from initialTarget_ rather than from the current frame, so a wish cut down by early margins or
// size limits is not lost. Afterwards the window's current frame is the base.
void AuxiliaryWindowFrame::reconcileFrame() {
    QWidget* window = window_;
    if (!window) return;
    // Setting the frame can raise move and resize events before the call returns. The flag keeps
    // eventFilter from scheduling or saving on them; the one save comes at the end.
    adjusting_ = true;
    const QRectF base = initialTarget_.value_or(windowFrame(window));
    QRectF target = base;
    if (!placed_) {
        target = targetFor(window, windowFrame(window));
        if (window == preparingWindow_) initialTarget_ = target;
        placed_ = true;
    }
    if (const auto fitted = fit(window, target)) {
        const QSizeF chrome = chromeOf(window);
        fittedChrome_ = chrome;
        // Reports the largest content the screen allows, not the current size: a usable height of
        // 900 with 30 of chrome gives 870. The floor of 0 covers an area smaller than the
        // decoration.
        if (configuration_.reportAvailableContentSize)
            configuration_.reportAvailableContentSize(
                QSizeF(std::max(0.0, fitted->usableArea.width() - chrome.width()),
                       std::max(0.0, fitted->usableArea.height() - chrome.height())));
        // An equal frame is not set again, which spares needless move and resize events.
        if (fitted->frame != windowFrame(window)) setWindowFrame(window, fitted->frame);
    }
    adjusting_ = false;
    saveFrameIfPlaced();
}

// Does nothing while the frame is being adjusted, before placement or during preparation, so
// passing geometry does not overwrite the stored frame. An unchanged frame is not written again.
void AuxiliaryWindowFrame::saveFrameIfPlaced() {
    if (adjusting_ || !placed_ || preparingWindow_ || !window_) return;
    const std::string frame = savedFrameString(windowFrame(window_));
    if (frame == saved_) return;
    saved_ = frame;
    // Handed over on a later turn; a newer frame supersedes this one.
    QPointer<AuxiliaryWindowFrame> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, frame] {
            // If A and then B are queued before either runs, saved_ is already B when the call for
            // A comes, so only B is stored.
            if (self && self->saved_ == frame && self->configuration_.save) self->configuration_.save(frame);
        },
        Qt::QueuedConnection);
}

}  // namespace tarvello
