#include "Tarvello/App/QuickDrop/MiniQuickDropWindowStyler.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QPainterPath>
#include <QtGui/QRegion>
#include <QtWidgets/QWidget>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {

namespace {

QRegion roundedRegion(QSize size, double radius) {
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), radius, radius);
    return QRegion(path.toFillPolygon().toPolygon());
}

}  // namespace

MiniQuickDropWindowStyler::Environment MiniQuickDropWindowStyler::Environment::system() {
    return {&MiniQuickDropWindowStyler::compositingManagerRuns, &AuxiliaryWindowPlacement::currentScreens,
            TarvelloTestEnvironment::defaults()};
}

bool MiniQuickDropWindowStyler::compositingManagerRuns() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return false;
    static constexpr char name[] = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, std::strlen(name), name), nullptr);
    if (!atom) return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (!owner) return false;
    const bool owned = owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

std::optional<QRectF> MiniQuickDropWindowStyler::restoredFrame(
    const std::string& saved, QSize contentSize, const std::vector<AuxiliaryWindowPlacement::ScreenArea>& screens) {
    const auto frame = AuxiliaryWindowPlacement::parseSavedFrame(saved);
    if (!frame) return std::nullopt;
    // A frame of another size (an earlier version's) keeps its top-left corner.
    const QRectF target(frame->topLeft(), QSizeF(contentSize));
    for (const auto& screen : screens)
        if (screen.frame.contains(target)) return target;
    // Off every screen: back into the visible area of the nearest one.
    const auto fitted = AuxiliaryWindowPlacement::fittedFrame(target, QSizeF(contentSize), QSizeF(contentSize), screens,
                                                              std::nullopt, std::size_t{0}, std::nullopt);
    if (!fitted) return std::nullopt;
    return fitted->frame;
}

std::optional<QRectF> MiniQuickDropWindowStyler::defaultFrame(
    QSize contentSize, const std::vector<AuxiliaryWindowPlacement::ScreenArea>& screens) {
    if (screens.empty()) return std::nullopt;
    const QRectF& visible = screens.front().visible;
    return QRectF(visible.right() - contentSize.width(), visible.top(), contentSize.width(), contentSize.height());
}

MiniQuickDropWindowStyler::MiniQuickDropWindowStyler(QWidget* window, QSize contentSize, Environment environment)
    : QObject(window), window_(window), contentSize_(contentSize), environment_(std::move(environment)) {
    // Translucency needs an ARGB visual, chosen when the native window is made.
    if (environment_.compositingManagerRuns && environment_.compositingManagerRuns())
        window->setAttribute(Qt::WA_TranslucentBackground);
    applyWindowStyle();
    restoreFrame();
    window->installEventFilter(this);
}

MiniQuickDropWindowStyler::~MiniQuickDropWindowStyler() = default;

void MiniQuickDropWindowStyler::applyWindowStyle() {
    QWidget* window = window_;
    if (!window) return;
    const Qt::WindowFlags wanted = Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
    // Changing the flags of a shown window hides it: only when they differ.
    if ((window->windowFlags() & wanted) != wanted) {
        const bool shown = window->isVisible();
        window->setWindowFlags(window->windowFlags() | wanted);
        if (shown) window->show();
    }
    window->setMouseTracking(true);
    if (window->minimumSize() != contentSize_ || window->maximumSize() != contentSize_ ||
        window->size() != contentSize_) {
        // The top-left corner stays where it is.
        const QPoint corner = window->pos();
        window->setFixedSize(contentSize_);
        window->move(corner);
        ++geometryWrites_;
    }
    // A compositing manager can come or go: without one, transparent corners
    // would show black, so the mask cuts them.
    const bool translucent = window->testAttribute(Qt::WA_TranslucentBackground);
    const bool compositing = environment_.compositingManagerRuns && environment_.compositingManagerRuns();
    usesMask_ = !(translucent && compositing);
    if (usesMask_) window->setMask(roundedRegion(contentSize_, cornerRadius));
    else window->clearMask();
}

void MiniQuickDropWindowStyler::restoreFrame() {
    if (!window_ || !environment_.defaults) return;
    std::optional<std::string> saved;
    try {
        saved = environment_.defaults->string(frameAutosaveName);
    } catch (const std::exception&) {
        return;
    }
    const auto screens =
        environment_.screens ? environment_.screens() : std::vector<AuxiliaryWindowPlacement::ScreenArea>{};
    auto frame = saved ? restoredFrame(*saved, contentSize_, screens) : std::nullopt;
    if (!frame) frame = defaultFrame(contentSize_, screens);
    if (!frame) return;
    restoring_ = true;
    window_->move(QPoint(static_cast<int>(std::lround(frame->x())), static_cast<int>(std::lround(frame->y()))));
    restoring_ = false;
}

void MiniQuickDropWindowStyler::saveFrame() {
    if (!window_ || restoring_ || !window_->isVisible() || !environment_.defaults) return;
    const QRectF frame(QPointF(window_->pos()), QSizeF(window_->size()));
    const std::string text = AuxiliaryWindowPlacement::savedFrameString(frame);
    try {
        if (environment_.defaults->string(frameAutosaveName) != text) environment_.defaults->set(frameAutosaveName, text);
    } catch (const std::exception&) {
        // A store that cannot be written loses the position, nothing else.
    }
}

bool MiniQuickDropWindowStyler::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_) {
        switch (event->type()) {
            case QEvent::Move: saveFrame(); break;
            case QEvent::Show: applyWindowStyle(); break;
            default: break;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tarvello
