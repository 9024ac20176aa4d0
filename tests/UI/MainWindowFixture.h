/*
 * Opens a main window for a test and waits until it has been presented and its geometry is at
 * rest. A test calls open first, since host, coordinator and frame all dereference what it
 * creates. After a panel change, settlePanels advances the clock until the expected panels are
 * committed, and frame and stored can then be compared.
 */
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include <QtCore/QPointer>
#include <QtCore/QUuid>
#include <gtest/gtest.h>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/MainWindow/MainWindowHost.h"
#include "Tarvello/App/State/AppState.h"
#include "UI/UiFixture.h"

namespace tarvello {

// GoogleTest finds this by argument-dependent lookup; a failed comparison then prints, for
// example, {10, 20, 900 x 800}.
inline void PrintTo(const ScreenRect& r, std::ostream* out) {
    *out << "{" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << "}";
}

namespace testing {

// A main window on the offscreen screen (1920 × 1200 points at pixel ratio 2),
// its base frame in a private settings suite and its animation on a clock the
// test moves.
class MainWindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        uiApplication();
        // A fresh UUID keeps tests that run side by side from sharing a stored frame.
        suiteName_ = "test.mainwindow." + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        defaults_ = Defaults::suite(suiteName_);
        state_ = std::make_unique<AppState>();
    }

    void TearDown() override {
        // The window goes before state_, from which it was made. If it is already destroyed, the
        // QPointer is null and the delete does nothing.
        delete window_.data();
        flushDeletes();
        state_.reset();
        Defaults::removeSuite(suiteName_);
    }

    PrimaryWindow* open(const char* storedBaseFrame, QWidget* content = nullptr) {
        // Stored before the window is made, so that it can open from this frame; null leaves the
        // new suite without one.
        if (storedBaseFrame) defaults_->set(MainWindowFrameRules::baseFrameKey, std::string(storedBaseFrame));
        WindowConfiguratorEnvironment environment;
        environment.defaults = defaults_;
        environment.uptime = [this] { return now_; };
        environment.presentWhenReady = [this](QWidget* window) {
            ++presentations_;
            window->show();
        };
        window_ = makeMainWindow(*state_, content, environment);
        EXPECT_TRUE(spinUntil([this] { return presentations_ > 0; }, std::chrono::seconds(5)));
        EXPECT_TRUE(spinUntil([this] { return !coordinator().isWindowGeometryTransitionActive(); }, std::chrono::seconds(5)));
        return window_;
    }

    MainWindowHost& host() { return *MainWindowHost::of(window_); }
    WindowConfigurator::Coordinator& coordinator() { return host().coordinator(); }
    ScreenRect frame() { return *coordinator().currentFrame(); }
    std::string stored() { return defaults_->string(MainWindowFrameRules::baseFrameKey).value_or(""); }

    // Runs a panel change to its end, the animation's clock jumping to its end.
    bool settlePanels(WindowPanelGeometry expected) {
        return spinUntil(
            [&] {
                // The clock moves by poll, not by real time: ten polls advance it by 0.5.
                now_ += 0.05;
                const auto& arbiter = coordinator().geometryArbiter();
                return !arbiter.inFlight && arbiter.committed == expected &&
                       !coordinator().isWindowGeometryTransitionActive();
            },
            std::chrono::seconds(5));
    }

    std::string suiteName_;
    std::shared_ptr<Defaults> defaults_;
    std::unique_ptr<AppState> state_;
    QPointer<PrimaryWindow> window_;
    double now_ = 0;
    int presentations_ = 0;
};

}  // namespace testing
}  // namespace tarvello
