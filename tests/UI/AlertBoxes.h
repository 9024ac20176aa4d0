#pragma once

#include <chrono>

#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "support/QtTestApplication.h"

namespace tarvello::testing {

// The box the alerts show for `kind` once it is on screen, else none after five seconds.
inline QMessageBox* waitForAlertBox(const MainViewAlerts& alerts, MainViewAlerts::Kind kind) {
    spinUntil([&] { return alerts.shownKind() == kind && alerts.shownBox() && alerts.shownBox()->isVisible(); },
              std::chrono::seconds(5));
    return alerts.shownKind() == kind ? alerts.shownBox() : nullptr;
}

// The box's button titled with the localized key.
inline QPushButton* alertButton(QMessageBox* box, const char* key) {
    const QString title = QString::fromStdString(localized(key));
    for (QAbstractButton* b : box->buttons())
        if (b->text() == title) return qobject_cast<QPushButton*>(b);
    return nullptr;
}

}  // namespace tarvello::testing
