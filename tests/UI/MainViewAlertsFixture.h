#pragma once

#include <chrono>
#include <memory>

#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <gtest/gtest.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Windows/WindowSurroundings.h"
#include "UI/AlertBoxes.h"
#include "UI/UiFixture.h"

namespace tarvello::testing {

// A shown window named as the main window, with the alerts of a fresh state on it.
class MainViewAlertsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        uiApplication();
        state = std::make_unique<AppState>();
        WindowSurroundings::install(*state);
        window = std::make_unique<QWidget>();
        window->setObjectName(QStringLiteral("main"));
        window->resize(800, 600);
        window->show();
        alerts = new MainViewAlerts(*state, window.get());
    }
    void TearDown() override {
        window.reset();
        state.reset();
        flushDeletes();
    }

    static QString text(const char* key) { return QString::fromStdString(localized(key)); }
    QMessageBox* waitForBox(MainViewAlerts::Kind kind) { return waitForAlertBox(*alerts, kind); }
    static QPushButton* button(QMessageBox* box, const char* key) { return alertButton(box, key); }

    std::unique_ptr<AppState> state;
    std::unique_ptr<QWidget> window;
    MainViewAlerts* alerts = nullptr;
};

}  // namespace tarvello::testing
