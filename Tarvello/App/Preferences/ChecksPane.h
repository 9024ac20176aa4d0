#pragma once

#include "Tarvello/App/Preferences/PreferencePane.h"

class QLineEdit;

namespace tarvello {

class StepperControl;

// The checks run on inputs: black lead-in of pictures, the tolerance within
// which audio and picture lengths count as equal, and the mono check.
class ChecksPane : public PreferencePane {
    Q_OBJECT

public:
    explicit ChecksPane(PreferencesEnvironment environment, QWidget* parent = nullptr);

    QLineEdit* toleranceField() const { return toleranceField_; }
    bool toleranceTooHigh() const { return tooHigh_; }
    QLabel* thresholdText() const { return thresholdText_; }
    StepperControl* thresholdStepper() const { return stepper_; }

    // Puts the stored tolerance into the field (on showing and on Return).
    void showStoredTolerance();

private:
    void applyTypedTolerance(const QString& typed);
    void setTooHigh(bool tooHigh);

    QLineEdit* toleranceField_;
    QLabel* thresholdText_ = nullptr;
    StepperControl* stepper_ = nullptr;
    QWidget* noticeDivider_ = nullptr;
    SettingsRow* noticeRow_ = nullptr;
    bool tooHigh_ = false;
};

}  // namespace tarvello
