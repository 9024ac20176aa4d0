#pragma once

#include "Tarvello/App/Preferences/PreferencePane.h"

class QRadioButton;

namespace tarvello {

class HoldToResetButton;

// Start-up behaviour, the notices of finished batches, the update check, and
// the reset of every preference by holding a button.
class GeneralPane : public PreferencePane {
    Q_OBJECT

public:
    explicit GeneralPane(PreferencesEnvironment environment, QWidget* parent = nullptr);

    // Everything back to its default: the settings keys, the custom standard,
    // the trim nudges, the tags and the learned matching rules. Presets and
    // the output location stay.
    void resetAll();

    QRadioButton* restoreChoice() const { return restore_; }
    QRadioButton* resetChoice() const { return reset_; }
    HoldToResetButton* resetButton() const { return resetButton_; }

private:
    QRadioButton* restore_;
    QRadioButton* reset_;
    HoldToResetButton* resetButton_ = nullptr;
};

}  // namespace tarvello
