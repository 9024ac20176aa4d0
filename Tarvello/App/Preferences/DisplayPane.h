#pragma once

#include "Tarvello/App/Preferences/PreferencePane.h"

namespace tarvello {

class SettingsStringPopUp;

// How times are shown, whether lists show media details, and which loudness
// figure is measured and shown for audio files.
class DisplayPane : public PreferencePane {
    Q_OBJECT

public:
    explicit DisplayPane(PreferencesEnvironment environment, QWidget* parent = nullptr);

    SettingsStringPopUp* timeModePopUp() const { return timeMode_; }
    SettingsStringPopUp* loudnessMeasurePopUp() const { return loudnessMeasure_; }

private:
    SettingsStringPopUp* timeMode_;
    SettingsStringPopUp* loudnessMeasure_;
};

}  // namespace tarvello
