#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <chrono>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QImage>
#include <QtGui/QKeyEvent>

#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Game/VortaneGameView.h"
#include "Tarvello/App/Game/VortaneWorldSurface.h"
#include "support/QtTestApplication.h"

namespace tarvello::testing {

inline std::filesystem::path sourceRoot() {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    return root ? std::filesystem::path(root) : std::filesystem::path(".");
}
inline std::filesystem::path buildRoot() {
    const char* root = std::getenv("TARVELLO_TEST_BUILD_DIR");
    return root ? std::filesystem::path(root) : std::filesystem::path(".");
}

// A view for scripted runs: the built-in track, no ray lighting (its passes depend on the
// worker's timing), a hand clock at 60 frames a second, focused, no frame timer.
inline VortaneGameView::Options scriptedOptions(bool worldRenderer = false) {
    VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true);
    VortaneGameView::Options options;
    auto frame = std::make_shared<int>(0);
    options.clock = [frame] { return 10.0 + (*frame)++ / 60.0; };
    options.worldRenderer = worldRenderer;
    options.frameTimer = false;
    options.focused = [] { return true; };
    options.pickLibraryTrack = false;
    options.rayLighting = false;
    // A scripted tick costs no processor time, so the frame rate never follows the machine.
    options.processorClock = [] { return 0.0; };
    return options;
}

inline int scriptKey(const std::string& name) {
    if (name == "Space") return Qt::Key_Space;
    if (name == "Up") return Qt::Key_Up;
    if (name == "Down") return Qt::Key_Down;
    if (name == "Left") return Qt::Key_Left;
    if (name == "Right") return Qt::Key_Right;
    if (name == "Shift") return Qt::Key_Shift;
    return Qt::Key_A + (name[0] - 'a');
}

// The committed input script flown for three seconds at 1920 x 1080; the picture at a
// quarter of each side, where tolerances absorb antialiasing.
inline QImage renderScriptedMoment(bool dark, const VortaneGameView::Options& options) {
    VortaneGameView view([] {}, nullptr, options);
    setAppearance(&view, dark ? Appearance::dark : Appearance::light);
    view.resize(1920, 1080);
    // In a window, as the game runs (out of one it is suspended).
    view.show();
    if (options.worldRenderer) {
        view.tickNow();
        EXPECT_NE(view.worldSurface(), nullptr) << "no OpenGL 3.3 core context";
        if (!view.worldSurface()) return {};
        VortaneWorldSurface* world = view.worldSurface();
        spinUntil([world] { return world->isReady() || world->hasFailed(); }, std::chrono::seconds(30));
        EXPECT_TRUE(view.worldSurface()->isReady()) << "the world surface did not start";
    }
    std::ifstream script(sourceRoot() / "tests" / "GameView" / "data" / "scripted-flight.txt");
    EXPECT_TRUE(script.good()) << "the input script";
    std::multimap<int, std::pair<int, bool>> events;
    std::string line;
    while (std::getline(script, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        int frame = 0;
        std::string key, state;
        fields >> frame >> key >> state;
        events.emplace(frame, std::make_pair(scriptKey(key), state == "down"));
    }
    Qt::KeyboardModifiers modifiers;
    for (int frame = 0; frame <= 180; ++frame) {
        for (auto [it, end] = events.equal_range(frame); it != end; ++it) {
            const auto [key, down] = it->second;
            if (key == Qt::Key_Shift) modifiers.setFlag(Qt::ShiftModifier, down);
            const QString text = key >= Qt::Key_A && key <= Qt::Key_Z ? QString(QChar(u'a' + (key - Qt::Key_A)))
                                                                     : (key == Qt::Key_Space ? QStringLiteral(" ") : QString());
            QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, key, modifiers, text);
            QCoreApplication::sendEvent(&view, &event);
        }
        // Frames are handed over each tick and drawn once, by the grab below.
        view.tickNow();
    }
    if (options.worldRenderer) {
        EXPECT_TRUE(view.core().metalWorldRenderedThisFrame) << "the world went through OpenGL";
    }
    QImage picture = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (options.worldRenderer) {
        EXPECT_GT(view.worldSurface()->framesDrawn(), 0u);
    }
    return picture.scaled(480, 270, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

inline int distinctColours(const QImage& image) {
    std::set<QRgb> seen;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) seen.insert(image.pixel(x, y));
    return static_cast<int>(seen.size());
}

// Equal to the committed reference within a tolerance: a mean difference below 1.5 per
// channel and 99 % of pixels within 40. TARVELLO_UPDATE_GAME_REFERENCES writes it anew.
inline void compareWithReference(const QImage& picture, const std::string& name) {
    const auto path = sourceRoot() / "tests" / "GameView" / "data" / name;
    if (std::getenv("TARVELLO_UPDATE_GAME_REFERENCES")) {
        ASSERT_TRUE(picture.save(QString::fromStdString(path.string())));
        return;
    }
    QImage reference(QString::fromStdString(path.string()));
    ASSERT_FALSE(reference.isNull()) << path;
    reference = reference.convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(reference.size(), picture.size());
    double sum = 0;
    long far = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb a = picture.pixel(x, y), b = reference.pixel(x, y);
            const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
            sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            if (d > 40) ++far;
        }
    const double pixels = static_cast<double>(picture.width()) * picture.height();
    EXPECT_LT(sum / (3 * pixels), 1.5) << name;
    EXPECT_LT(static_cast<double>(far) / pixels, 0.01) << name;
    EXPECT_GT(distinctColours(picture), 16) << name << ": the world is drawn";
}

}  // namespace tarvello::testing
