#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtGui/QImage>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include "GameView/GameViewScript.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Game/VortaneGameView.h"
#include "Tarvello/App/Game/VortaneOverlayView.h"
#include "Tarvello/App/Game/VortaneWorldSurface.h"
#include "Tarvello/Game/VortaneHud.h"
#include "UI/UiFixture.h"

namespace tarvello::testing {
namespace {

namespace fs = std::filesystem;

TEST(VortaneGameView, ShadersAreValidGlsl330) {
    const fs::path shaders = sourceRoot() / "Resources" / "game" / "shaders";
    for (const char* name : {"world.vert", "world.frag"}) {
        QProcess validator;
        validator.start("glslangValidator", {QString::fromStdString((shaders / name).string())});
        ASSERT_TRUE(validator.waitForFinished(30000)) << "glslangValidator did not end";
        EXPECT_EQ(validator.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(validator.exitCode(), 0) << name << ": " << validator.readAllStandardOutput().toStdString();
    }
}

TEST(VortaneGameView, WithoutUsableShadersTheOverlayDrawsTheWorld) {
    uiApplication();
    const fs::path empty = buildRoot() / "test-home" / "no-shaders";
    fs::create_directories(empty);
    VortaneGameView::Options options = scriptedOptions();
    options.worldRenderer = true;
    options.shaderDirectory = QString::fromStdString(empty.string());
    VortaneGameView view([] {}, nullptr, options);
    view.resize(320, 200);
    view.show();
    view.tickNow();
    EXPECT_EQ(view.worldSurface(), nullptr);
    EXPECT_FALSE(view.core().worldRendererPresent());
    for (int i = 0; i < 40; ++i) view.tickNow();  // past the entry fade
    EXPECT_FALSE(view.core().metalWorldRenderedThisFrame);
    const QImage picture = view.grab().toImage();
    // The world is drawn: the picture is not a single colour.
    EXPECT_GT(distinctColours(picture), 8);
}

TEST(VortaneGameView, ClicksPassThroughTheLayersToTheGame) {
    uiApplication();
    VortaneGameView view([] {}, nullptr, scriptedOptions());
    view.resize(320, 200);
    view.show();
    EXPECT_EQ(view.childAt(160, 100), nullptr) << "neither layer takes the click";
    EXPECT_TRUE(view.overlay()->testAttribute(Qt::WA_TransparentForMouseEvents));
    view.hide();
    EXPECT_FALSE(view.frameTimerActive());
}

TEST(VortaneGameView, APausedGameIsLookedAtRarelyUntilInputComes) {
    uiApplication();
    VortaneGameView::Options options = scriptedOptions();
    options.frameTimer = true;
    bool focused = true;
    options.focused = [&focused] { return focused; };
    VortaneGameView view([] {}, nullptr, options);
    view.resize(320, 200);
    view.show();
    ASSERT_TRUE(view.frameTimerActive());
    const int display = view.frameInterval();
    EXPECT_LE(display, 17);
    for (int i = 0; i < 40; ++i) view.tickNow();  // past the entry fade
    EXPECT_EQ(view.frameInterval(), display) << "a running game ticks every refresh";

    view.core().flightHelpVisible = true;
    view.core().pausedFrameDirty = true;
    view.tickNow();  // draws the help once
    EXPECT_EQ(view.frameInterval(), display);
    const auto drawn = view.core().renderedFrames;
    view.tickNow();
    EXPECT_EQ(view.core().renderedFrames, drawn);
    EXPECT_GE(view.frameInterval(), 250) << "nothing to draw: a few looks a second";
    QKeyEvent press(QEvent::KeyPress, Qt::Key_H, Qt::NoModifier, QStringLiteral("h"));
    QApplication::sendEvent(&view, &press);
    EXPECT_EQ(view.frameInterval(), display) << "a key brings the full rate back at once";
    EXPECT_FALSE(view.core().flightHelpVisible);

    // Out of focus, the same.
    focused = false;
    view.tickNow();
    view.tickNow();
    EXPECT_GE(view.frameInterval(), 250);
    focused = true;
    view.tickNow();
    EXPECT_EQ(view.frameInterval(), display);
    view.hide();
    EXPECT_FALSE(view.frameTimerActive());
}

TEST(VortaneGameView, WithNothingHeldTheGameIsDrawnAsOftenAsATenthOfACorePays) {
    uiApplication();
    VortaneGameView::Options options = scriptedOptions();
    options.frameTimer = true;
    double processor = 0, perTick = 0;
    options.processorClock = [&] { return processor += perTick; };
    VortaneGameView view([] {}, nullptr, options);
    view.resize(320, 200);
    view.show();
    const int display = view.frameInterval();
    const auto settle = [&](double cost) {
        perTick = cost;
        for (int i = 0; i < 80; ++i) view.tickNow();  // past the entry fade, the cost taken in
        return view.frameInterval();
    };
    // Seconds of processor time a tick costs, and the interval in milliseconds it leads to.
    struct Case {
        double cost;
        int interval;
    };
    for (const Case& c : {Case{0.001, display}, Case{0.010, 100}, Case{0.015, 150}, Case{0.020, 200}, Case{0.080, 250},
                          Case{0.0005, display}})
        EXPECT_NEAR(settle(c.cost), c.interval, 2) << c.cost;

    settle(0.010);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier, QStringLiteral("w"));
    QApplication::sendEvent(&view, &press);
    EXPECT_EQ(view.frameInterval(), display) << "a key held: every refresh, whatever it costs";
    EXPECT_EQ(settle(0.010), display);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_W, Qt::NoModifier, QStringLiteral("w"));
    QApplication::sendEvent(&view, &release);
    EXPECT_NEAR(settle(0.010), 100, 2) << "let go, the rate falls back";
    view.hide();
}

TEST(VortaneGameView, TheOverlayHooksShowTheCoachUntilItsTimeAndTheHelpIsReadAloud) {
    uiApplication();
    VortaneGameView view([] {}, nullptr, scriptedOptions());
    VortaneGameCore& core = view.core();
    ASSERT_TRUE(view.overlayHooks.coachingText && view.overlayHooks.storedBestLap &&
                view.overlayHooks.updateNearestLineIndex && view.overlayHooks.drawBrakeGate &&
                view.overlayHooks.drawTrackMenu);
    core.coachingText = "Brake earlier";
    core.coachingExpiry = core.mediaTime() + 60;
    EXPECT_EQ(view.overlayHooks.coachingText(core), std::optional<std::string>("Brake earlier"));
    core.coachingExpiry = core.mediaTime() - 1;
    EXPECT_FALSE(view.overlayHooks.coachingText(core));
    EXPECT_TRUE(view.accessibilityHelpText().contains(QString::fromStdString(VortaneHud::helpAccessibilityText())));
}

TEST(VortaneGameView, HostileInputAndSizes) {
    uiApplication();
    VortaneGameView view([] {}, nullptr, scriptedOptions());
    view.resize(320, 200);
    view.tickNow();
    // Ten thousand key events within one second of game time.
    for (int i = 0; i < 10000; ++i) {
        const int key = (i % 5 == 0) ? Qt::Key_Up : Qt::Key_A + (i % 26);
        QKeyEvent press(QEvent::KeyPress, key, (i % 9 == 0) ? Qt::ControlModifier : Qt::NoModifier,
                        QString(QChar(static_cast<char16_t>(u'a' + (i % 26)))), i % 4 == 0);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &press);
        if (i % 2) QCoreApplication::sendEvent(&view, &release);
        if (i % 100 == 0) view.tickNow();
    }
    EXPECT_FALSE(view.core().isExiting) << "no Escape was sent";
    for (const QSize size : {QSize(1, 1), QSize(7680, 4320), QSize(0, 0)}) {
        view.resize(size);
        view.tickNow();
        QImage target(std::max(size.width(), 1), std::max(size.height(), 1), QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&target);
        drawVortaneOverlay(painter, view.core(), QSizeF(size));
        EXPECT_TRUE(isFinite(view.core().simulation.position));
    }
}

TEST(VortaneGameView, QtKeysBecomeGameKeys) {
    uiApplication();
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        std::optional<char32_t> letter;
        bool command;
    };
    for (const Case& c : {Case{Qt::Key_H, Qt::ShiftModifier, "H", U'h', false},
                          Case{Qt::Key_W, Qt::ControlModifier, "\x17", U'w', true},
                          Case{Qt::Key_Space, Qt::NoModifier, " ", std::nullopt, false},
                          Case{Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8("ä"), U'ä', false},
                          Case{Qt::Key_1, Qt::NoModifier, "1", std::nullopt, false}}) {
        const QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, c.text);
        const VortaneKeyEvent key = VortaneGameView::keyEventFrom(event);
        EXPECT_EQ(key.letter, c.letter) << c.text.toStdString();
        EXPECT_EQ(key.command, c.command) << c.text.toStdString();
        EXPECT_EQ(key.key, c.key);
    }
}

TEST(VortaneGameView, IdleDemoFliesTheCraftUntilAKeyTakesOver) {
    uiApplication();
    VortaneGameView::Options options = scriptedOptions();
    auto time = std::make_shared<double>(10);
    options.clock = [time] { return *time; };
    VortaneGameView view([] {}, nullptr, options);
    view.resize(320, 200);
    view.show();
    VortaneGameCore& core = view.core();
    const auto tickAfter = [&](double dt) {
        *time += dt;
        view.tickNow();
    };
    const auto sendKey = [&](QEvent::Type type, int key, const QString& text) {
        QKeyEvent event(type, key, Qt::NoModifier, text);
        QCoreApplication::sendEvent(&view, &event);
    };
    tickAfter(0);
    for (int i = 0; i < 19 * 4; ++i) tickAfter(0.25);
    ASSERT_FALSE(core.demoActive);
    const VortaneVector parked = core.simulation.position;
    EXPECT_LT(std::abs(core.forwardSpeed()), 0.5) << "nobody flies before the demo";
    while (!core.demoActive && *time < 40) tickAfter(0.25);
    ASSERT_TRUE(core.demoActive) << "twenty idle seconds start the demo";
    for (int i = 0; i < 4 * 60; ++i) tickAfter(1.0 / 60);
    EXPECT_TRUE(core.demoFlight.has_value()) << "the engine's pilot flies";
    EXPECT_TRUE(core.simulation.autopilotEngaged);
    EXPECT_TRUE(core.simulation.currentLapExcludedFromRecords);
    EXPECT_GT(length(core.simulation.position - parked), 20) << "the pilot moved the craft";
    const double demoSpeed = core.forwardSpeed();
    EXPECT_GT(demoSpeed, 5);

    // A key hands the craft back at once: the keyboard's input flies the next frames.
    sendKey(QEvent::KeyPress, Qt::Key_S, QStringLiteral("s"));
    EXPECT_FALSE(core.demoActive);
    EXPECT_FALSE(core.demoFlight.has_value());
    EXPECT_FALSE(core.simulation.autopilotEngaged);
    for (int i = 0; i < 60; ++i) tickAfter(1.0 / 60);
    EXPECT_EQ(core.input.forward, -1);
    EXPECT_LT(core.forwardSpeed(), demoSpeed - 2) << "held S brakes the craft the pilot flew";
    EXPECT_FALSE(core.demoActive);
    EXPECT_LT(core.demoGate.idle, 1.5);
    sendKey(QEvent::KeyRelease, Qt::Key_S, QStringLiteral("s"));
}

// Rendered into a larger picture at an offset, the overlay writes its walls straight into
// that picture, within the view's rectangle only; grabbed, it composes a frame of its own.
// Both give the same picture.
TEST(VortaneGameView, TheOverlayDrawsTheSameStraightIntoAPictureAsThroughItsFrame) {
    uiApplication();
    VortaneGameView view([] {}, nullptr, scriptedOptions());
    view.resize(320, 200);
    view.show();
    view.core().letterKeysDown.insert(U'w');
    for (int i = 0; i < 40; ++i) view.tickNow();
    const QImage grabbed = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // At the grab's pixel ratio, so both pictures hold the same pixels.
    const int ratio = static_cast<int>(std::lround(grabbed.devicePixelRatio()));
    const QRect inside(QPoint(7, 5) * ratio, grabbed.size());
    QImage rendered(grabbed.size() + QSize(20, 15) * ratio, QImage::Format_RGB32);
    rendered.setDevicePixelRatio(ratio);
    rendered.fill(Qt::red);
    view.render(&rendered, QPoint(7, 5));
    long differing = 0;
    for (int y = 0; y < rendered.height(); ++y)
        for (int x = 0; x < rendered.width(); ++x) {
            if (!inside.contains(x, y)) {
                ASSERT_EQ(rendered.pixel(x, y), QColor(Qt::red).rgb()) << "drawn outside the view at " << x << ", " << y;
                continue;
            }
            if (rendered.pixel(x, y) != grabbed.pixel(x - inside.left(), y - inside.top())) ++differing;
        }
    EXPECT_LT(differing, grabbed.width() * grabbed.height() / 200);
    EXPECT_GT(distinctColours(grabbed), 16) << "the world is drawn";
}

TEST(VortaneGameView, ScriptedMomentOverlayMatchesReferences) {
    uiApplication();
    for (const bool dark : {false, true}) {
        const QImage picture = renderScriptedMoment(dark, scriptedOptions());
        const std::string name = std::string("overlay-") + (dark ? "dark" : "light") + ".png";
        compareWithReference(picture, name);
    }
}

}  // namespace
}  // namespace tarvello::testing
