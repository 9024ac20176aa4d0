#pragma once

#include <QtCore/QPointer>

#include "Tarvello/App/Preferences/PreferencePane.h"

class QMessageBox;

namespace tarvello {

class SegmentedPicker;
class SettingsStringPopUp;

// The cinema features: the switch that turns them on (with a notice the first
// time), the upmix settings and the profile of cinema packages.
class VadeziPane : public PreferencePane {
    Q_OBJECT

public:
    explicit VadeziPane(PreferencesEnvironment environment, QWidget* parent = nullptr);

    QCheckBox* enableSwitch() const { return enable_; }
    SettingsStringPopUp* profilePopUp() const { return profile_; }
    SettingsFootnote* footnote() const { return footnote_; }
    // The notice while it is shown.
    QMessageBox* notice() const;

private:
    void setEnabledByUser(bool on);
    bool backendInstalled() const;

    QCheckBox* enable_ = nullptr;
    SettingsStringPopUp* profile_ = nullptr;
    SettingsFootnote* footnote_ = nullptr;
    QPointer<QMessageBox> notice_;
};

}  // namespace tarvello
