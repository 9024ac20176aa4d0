#include "Tarvello/App/Windows/NativeWindowMapping.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <xcb/xcb.h>

#include <QtGui/QGuiApplication>
#include <QtWidgets/QWidget>

namespace tarvello::NativeWindowMapping {

namespace {

xcb_connection_t* connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

xcb_atom_t atomNamed(xcb_connection_t* c, const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(name), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace

bool isShownButUnclaimed(QWidget* window) {
    xcb_connection_t* c = connection();
    if (!c || !window || !window->isVisible() || !window->testAttribute(Qt::WA_WState_Created)) return false;
    const auto id = static_cast<xcb_window_t>(window->winId());
    std::unique_ptr<xcb_get_window_attributes_reply_t, FreeReply> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_UNMAPPED) return false;
    const xcb_atom_t wmState = atomNamed(c, "WM_STATE");
    if (wmState == XCB_ATOM_NONE) return true;
    std::unique_ptr<xcb_get_property_reply_t, FreeReply> state(
        xcb_get_property_reply(c, xcb_get_property(c, 0, id, wmState, XCB_ATOM_ANY, 0, 2), nullptr));
    return state && state->type == XCB_ATOM_NONE;
}

void requestMapAgain(QWidget* window) {
    xcb_connection_t* c = connection();
    if (!c || !window || !window->testAttribute(Qt::WA_WState_Created)) return;
    xcb_map_window(c, static_cast<xcb_window_t>(window->winId()));
    xcb_flush(c);
}

}  // namespace tarvello::NativeWindowMapping
