#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include <QApplication>
#include <QtGui/QInputDevice>
#include <QtGui/QPointingDevice>
#include <QEventLoop>
#include <QTimer>
#include <QCoro/QCoroTask>

namespace tarvello::testing {

// Key and mouse events made by tests use the primary devices. Made before
// the application, their registry outlives it at exit; owned by it, they go
// with it.
struct PrimaryInputDevices {
    QInputDevice* keyboard = const_cast<QInputDevice*>(QInputDevice::primaryKeyboard());
    QPointingDevice* pointer = const_cast<QPointingDevice*>(QPointingDevice::primaryPointingDevice());
    void belongTo(QApplication& application) const {
        keyboard->setParent(&application);
        pointer->setParent(&application);
    }
};

// The process's one application object, on the offscreen platform.
inline QApplication& qtTestApplication() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return *app;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "tarvello-tests";
    static char* argv[] = {name, nullptr};
    PrimaryInputDevices devices;
    // Tests delete their windows before they end: a window left to the
    // application's destructor at exit outlives Qt's thread storage.
    static QApplication app(argc, argv);
    devices.belongTo(app);
    return app;
}

// Runs the event loop until `done` holds; false when the time-out passed first.
inline bool spinUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    if (done()) return true;
    poll.start(5);
    loop.exec();
    return done();
}

// Stores a task's value once it ends; `into` must outlive the task.
template <class T>
QCoro::Task<> collect(QCoro::Task<T> task, std::optional<T>* into) {
    *into = co_await task;
}

}  // namespace tarvello::testing
