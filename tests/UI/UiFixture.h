#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "support/QtTestApplication.h"

namespace tarvello::testing {

// The application on the offscreen platform with one configured screen of
// device pixel ratio 2, as the window tests expect.
inline QApplication& uiApplication() {
    if (!QCoreApplication::instance()) {
        const auto config = TarvelloTestEnvironment::testDirectory() / "screens.json";
        // A test that runs this program again on another screen names it as
        // "<width>x<height>" in TARVELLO_TEST_SCREEN, at pixel ratio 1.
        int width = 1920, height = 1200, ratio = 2;
        if (const char* screen = std::getenv("TARVELLO_TEST_SCREEN");
            screen && std::sscanf(screen, "%dx%d", &width, &height) == 2)
            ratio = 1;
        std::ofstream(config) << R"({"synchronousWindowSystemEvents": false, "windowFrameMargins": true,
  "screens": [{"name": "Screen", "x": 0, "y": 0, "width": )" << width << R"(, "height": )" << height << R"(,
               "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": )" << ratio << "}]}";
        ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str(), 1);
        PrimaryInputDevices devices;
        static int argc = 1;
        static char name[] = "tests_UI";
        static char* argv[] = {name, nullptr};
        static QApplication application(argc, argv);
        devices.belongTo(application);
        return application;
    }
    return qtTestApplication();
}

// Deletes what was handed to deleteLater outside any event loop (a test's own
// calls): a nested loop never delivers those.
inline void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// A private folder with a short path in /tmp: a socket path has at most 107 bytes.
struct ShortTempFolder {
    explicit ShortTempFolder(const char* prefix = "tarvello") {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~ShortTempFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    ShortTempFolder(const ShortTempFolder&) = delete;
    ShortTempFolder& operator=(const ShortTempFolder&) = delete;
    std::filesystem::path path;
};

inline bool becomesActive(QWidget* window) {
    if (!window) return false;
    window->activateWindow();
    return spinUntil([window] { return window->isVisible() && QApplication::activeWindow() == window; },
                     std::chrono::seconds(5));
}

}  // namespace tarvello::testing
