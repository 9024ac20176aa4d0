/*
 * Swaps the application between its two primary windows and decides when each may be seen. A
 * window enters through registerWindow transparent and hidden, and presentIfReady shows it once it
 * belongs to the preferred mode, is still the registered one and is listed as ready. switchMode
 * records the mode first, closes the other window, then opens the target from a timer. Deferred
 * steps look at their windows again when they fire, since a window may have been deleted in
 * between.
 */
#include "Tarvello/App/Windows/AppWindowModeController.h"
#include "Tarvello/App/Primitives/UiText.h"

#include <QtCore/QTimer>
#include <QtGui/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QWidget>

#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/App/Windows/NativeWindowMapping.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {

namespace {

PrimaryWindowMode otherMode(PrimaryWindowMode mode) {
    return mode == PrimaryWindowMode::main ? PrimaryWindowMode::miniQuickDrop : PrimaryWindowMode::main;
}


// Shown first, because activation applies to a visible window.
void bringForward(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

QString rawValue(PrimaryWindowMode mode) {
    return mode == PrimaryWindowMode::main ? SceneID::main : SceneID::miniQuickDrop;
}

// Inverse of rawValue; the comparison is exact, so an empty or differently cased identifier gives
// nullopt.
std::optional<PrimaryWindowMode> primaryWindowMode(const QString& raw) {
    if (raw == SceneID::main) return PrimaryWindowMode::main;
    if (raw == SceneID::miniQuickDrop) return PrimaryWindowMode::miniQuickDrop;
    return std::nullopt;
}

AppWindowModeController::AppWindowModeController(std::shared_ptr<Defaults> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {
    // Reads the member because the parameter has already been moved from. Without a store the
    // default, main, stays.
    if (defaults_ && defaults_->string(modeKey) == rawValue(PrimaryWindowMode::miniQuickDrop).toStdString())
        preferredMode_ = PrimaryWindowMode::miniQuickDrop;
}

AppWindowModeController& AppWindowModeController::shared() {
    // Allocated once and not deleted here, so no static destructor runs on this QObject after the
    // application object is gone.
    static auto* controller = new AppWindowModeController(TarvelloTestEnvironment::defaults());
    return *controller;
}

void AppWindowModeController::setPreferredMode(PrimaryWindowMode mode) {
    if (preferredMode_ == mode) return;
    preferredMode_ = mode;
    Q_EMIT preferredModeChanged();
}

QWidget* AppWindowModeController::registeredWindow(PrimaryWindowMode mode) const {
    return mode == PrimaryWindowMode::main ? mainWindow_.data() : miniQuickDropWindow_.data();
}

void AppWindowModeController::setRegisteredWindow(PrimaryWindowMode mode, QWidget* window) {
    QPointer<QWidget>& slot = mode == PrimaryWindowMode::main ? mainWindow_ : miniQuickDropWindow_;
    // A slot whose window was deleted reads as null, so clearing it again emits nothing.
    if (slot.data() == window) return;
    slot = window;
    Q_EMIT registeredWindowsChanged();
}

void AppWindowModeController::insertPresentationReady(QWidget* window) {
    if (!window || isPresentationReady(window)) return;
    presentationReadyWindows_.append(window);
}

void AppWindowModeController::removePresentationReady(QWidget* window) {
    // Entries of deleted windows go too, which keeps the list from growing as windows come and go.
    presentationReadyWindows_.removeIf([window](const QPointer<QWidget>& held) { return !held || held == window; });
}

bool AppWindowModeController::isPresentationReady(const QWidget* window) const {
    // Needed because the QPointer of a deleted window compares equal to null: a null argument
    // would otherwise count as ready.
    if (!window) return false;
    for (const auto& held : presentationReadyWindows_)
        if (held == window) return true;
    return false;
}

void AppWindowModeController::switchMode(PrimaryWindowMode target, WindowAction openWindow,
                                         WindowAction dismissWindow) {
    // The mode changes before any window closes, because presentIfReady and registerWindow compare
    // against it. An empty mainMenu would throw if called, hence the test.
    persistMode(target, mainMenu ? mainMenu() : nullptr);
    // Two quick switches take, say, 5 and 6; when the timer of 5 fires the counter reads 6 and it
    // returns without opening.
    const std::uint64_t generation = ++transitionGeneration_;
    const PrimaryWindowMode other = otherMode(target);
    closeWindow(other, dismissWindow);
    // The target never opens in the turn that closed the other window, and of
    // several quick switches only the last one opens anything.
    QPointer<AppWindowModeController> self(this);
    QTimer::singleShot(0, this, [self, generation, target, other, openWindow = std::move(openWindow)] {
        if (!self || self->transitionGeneration_ != generation) return;
        // Catches the other window if it was shown or registered again after closeWindow ran.
        self->closeWindowIfVisible(other);
        if (openWindow) openWindow(rawValue(target));
    });
}

void AppWindowModeController::persistMode(PrimaryWindowMode mode, QMenuBar* menu) {
    // The store is written only on a change, after preferredModeChanged went out; the title is
    // refreshed either way, which covers a menu built since.
    if (preferredMode_ != mode) {
        setPreferredMode(mode);
        if (defaults_) defaults_->set(modeKey, rawValue(mode).toStdString());
    }
    refreshMenuTitle(menu);
}

QString AppWindowModeController::modeMenuTitle() const {
    return uiText(preferredMode_ == PrimaryWindowMode::miniQuickDrop ? "menu.window.fromMini" : "menu.window.toMini");
}

void AppWindowModeController::refreshMenuTitle(QMenuBar* menu) const {
    if (!menu) return;
    const QString toMini = uiText("menu.window.toMini");
    const QString fromMini = uiText("menu.window.fromMini");
    for (QAction* top : menu->actions()) {
        QMenu* submenu = top->menu();
        if (!submenu) continue;
        for (QAction* item : submenu->actions()) {
            // Both titles are compared because the item may still carry the one from before the
            // mode changed.
            if (item->text() == toMini || item->text() == fromMini) {
                item->setText(modeMenuTitle());
                return;
            }
        }
    }
}

void AppWindowModeController::registerWindow(QWidget* window, PrimaryWindowMode mode) {
    if (!window) return;
    // Hidden until its content settled: X11 honours opacity only with a compositor.
    window->setWindowOpacity(0.0);
    window->hide();
    // Must precede presentIfReady, which turns away a window that is not in its mode's slot.
    setRegisteredWindow(mode, window);
    if (mode == preferredMode_) {
        presentIfReady(window, mode);
        QPointer<QWidget> waiting(window);
        QTimer::singleShot(readinessBound, Qt::PreciseTimer, this, [this, waiting, mode] {
            // The timer also fires for a window presented long ago, so it gives up if the window
            // is gone, ready, closing, of the wrong mode or replaced by another.
            if (!waiting || isPresentationReady(waiting) || isClosingQuietly(waiting) || mode != preferredMode_ ||
                registeredWindow(mode) != waiting)
                return;
            Logger("app").error("A primary window was not ready after " + std::to_string(readinessBound.count()) +
                                " ms and is shown as it is");
            // presentIfReady refuses a window that is not listed, so the late one is listed first.
            insertPresentationReady(waiting);
            presentIfReady(waiting, mode);
        });
        return;
    }
    window->hide();
    removePresentationReady(window);
    QPointer<QWidget> unwanted(window);
    // The close runs after the caller of registerWindow has returned; the QPointer covers a window
    // deleted by then.
    QTimer::singleShot(0, this, [unwanted] {
        if (unwanted) closeQuietly(unwanted);
    });
}

void AppWindowModeController::presentIfReady(QWidget* window, PrimaryWindowMode mode) {
    if (!window || mode != preferredMode_ || registeredWindow(mode) != window || !isPresentationReady(window)) return;
    // The other window goes before this one appears, so the two are not on screen together.
    closeWindowIfVisible(otherMode(mode));
    window->setWindowOpacity(1.0);
    bringForward(window);
    mappingWatched_.removeIf([](const QPointer<QWidget>& held) { return !held; });
    // One watch per window: presenting it again while a watch is running starts no second chain of
    // timers.
    if (!mappingWatched_.contains(window)) {
        mappingWatched_.append(window);
        watchMapping(window, mappingRequests);
    }
}

// Each round is a timer that may start the next. With 3 requests and 2000 ms, the checks at about
// 2, 4 and 6 seconds ask again, and the one at 8 seconds logs and gives up.
void AppWindowModeController::watchMapping(QWidget* window, int requestsLeft) {
    // A window manager drops a map request it takes for stale: the window would
    // stay unmapped with nothing left to ask for it.
    QPointer<QWidget> shown(window);
    QTimer::singleShot(mappingBound, Qt::PreciseTimer, this, [this, shown, requestsLeft] {
        const auto done = [this, &shown] {
            // Ends the watch, so a later presentIfReady can start a new one.
            mappingWatched_.removeIf([&](const QPointer<QWidget>& held) { return !held || held == shown; });
        };
        if (!shown || isClosingQuietly(shown) || !NativeWindowMapping::isShownButUnclaimed(shown)) return done();
        if (requestsLeft <= 0) {
            Logger("app").error("The window manager did not take a primary window after " +
                                std::to_string(mappingRequests) + " requests");
            return done();
        }
        Logger("app").error("The window manager did not take a primary window within " +
                            std::to_string(mappingBound.count()) + " ms; it is asked for again");
        NativeWindowMapping::requestMapAgain(shown);
        // Continues without done, so the window stays listed as watched between rounds.
        watchMapping(shown, requestsLeft - 1);
    });
}

void AppWindowModeController::closeWindow(PrimaryWindowMode mode, const WindowAction& dismissWindow) {
    // dismissWindow is used only when the slot is empty or its window was deleted.
    if (QWidget* window = registeredWindow(mode)) {
        window->hide();
        closeQuietly(window);
        return;
    }
    if (dismissWindow) dismissWindow(rawValue(mode));
}

void AppWindowModeController::closeWindowIfVisible(PrimaryWindowMode mode) {
    QWidget* window = registeredWindow(mode);
    // Unlike closeWindow, this leaves a hidden window alone, including one still waiting to become
    // ready.
    if (!window || !window->isVisible()) return;
    window->hide();
    closeQuietly(window);
}

void AppWindowModeController::keepPrimaryWindowVisible() {
    auto isPrimaryIdentifier = [](const QString& id) { return id == SceneID::main || id == SceneID::miniQuickDrop; };
    QString remembered;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (isPrimaryIdentifier(window->objectName()) && window->isVisible()) {
            // The identifier is kept instead of the pointer, as the window may be deleted before
            // the next turn.
            remembered = window->objectName();
            break;
        }
    }
    QTimer::singleShot(0, qApp, [remembered, isPrimaryIdentifier] {
        const auto windows = QApplication::topLevelWidgets();
        for (QWidget* window : windows)
            if (isPrimaryIdentifier(window->objectName()) && window->isVisible()) return;
        // Finds hidden windows as well, since at this point no primary window is visible.
        auto find = [&windows](const QString& id) -> QWidget* {
            for (QWidget* window : windows)
                if (window->objectName() == id) return window;
            return nullptr;
        };
        QWidget* target = remembered.isEmpty() ? nullptr : find(remembered);
        if (!target) target = find(SceneID::main);
        if (!target) return;
        // registerWindow leaves a window fully transparent; without this it could be shown and
        // still not be seen.
        target->setWindowOpacity(1.0);
        bringForward(target);
    });
}

}  // namespace tarvello
