#pragma once

#include <chrono>

#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "Tarvello/App/State/AppState.h"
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

// A picture and a mix listed: something for an alert's Start to start.
inline void listPictureAndMix(AppState& state) {
    state.referenceVideo.set(MediaFile("v", "/media/p.mov", MediaKind::video, 4.0, 4.0, std::nullopt, std::nullopt,
                                       std::nullopt, nullptr, false, std::nullopt, std::nullopt, std::nullopt));
    state.audioFiles.set({MediaFile("a", "/media/a.wav", MediaKind::audio, 4.0, 4.0, std::nullopt, std::nullopt,
                                    AudioInfo{48000, 2, 24, "pcm_s24le", std::nullopt, std::nullopt}, nullptr, false,
                                    std::nullopt, std::nullopt, std::nullopt)});
}

}  // namespace tarvello::testing
