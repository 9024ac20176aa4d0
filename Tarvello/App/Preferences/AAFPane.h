#pragma once

#include "Tarvello/App/Preferences/PreferencePane.h"

class QLineEdit;

namespace tarvello {

class SegmentedPicker;
class SettingsStringPopUp;
class StepperControl;

// The clean-up of imported AAF and OMF projects (duplicates, silent clips,
// mixdowns) and the options of AAF export. The pane only stores the keys;
// imports and exports read them when they begin.
class AAFPane : public PreferencePane {
    Q_OBJECT

public:
    explicit AAFPane(PreferencesEnvironment environment, QWidget* parent = nullptr);

    bool anyCleanupActive() const;
    SegmentedPicker* picker(std::string_view key) const;
    StepperControl* lsbStepper() const { return lsb_; }
    StepperControl* rmsStepper() const { return rms_; }
    StepperControl* silenceStepper() const { return silence_; }
    QLineEdit* patternsField() const { return patterns_; }
    SettingsStringPopUp* sampleRatePopUp() const { return sampleRate_; }
    QCheckBox* applyToStemsSwitch() const { return applyToStems_; }
    QLabel* thresholdValue() const { return thresholdValue_; }

private:
    SegmentedPicker* segmented(const char* key, const char* fallback, const char* labelKey,
                               std::initializer_list<std::pair<const char*, const char*>> choices);
    SettingsRow* stepperRow(QLabel* label, QLabel* value, std::initializer_list<QWidget*> steppers);

    std::vector<std::pair<std::string, SegmentedPicker*>> pickers_;
    StepperControl* lsb_ = nullptr;
    StepperControl* rms_ = nullptr;
    StepperControl* silence_ = nullptr;
    QLineEdit* patterns_ = nullptr;
    SettingsStringPopUp* sampleRate_ = nullptr;
    QCheckBox* applyToStems_ = nullptr;
    QLabel* thresholdValue_ = nullptr;
};

}  // namespace tarvello
