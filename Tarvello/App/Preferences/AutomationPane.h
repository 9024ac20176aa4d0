#pragma once

#include "Tarvello/App/Preferences/PreferencePane.h"

namespace tarvello {

class HoldToResetButton;
class SegmentedPicker;

// How far the application acts on its own: quick drop, the automatic parts
// of matching, the learned corrections, and the analysis quality.
class AutomationPane : public PreferencePane {
    Q_OBJECT

public:
    explicit AutomationPane(PreferencesEnvironment environment, QWidget* parent = nullptr);

    QLabel* learnedCount() const { return learnedCount_; }
    HoldToResetButton* forgetButton() const { return forget_; }
    SegmentedPicker* qualityPicker() const { return quality_; }

private:
    std::size_t ruleCount() const;

    QLabel* learnedCount_ = nullptr;
    HoldToResetButton* forget_ = nullptr;
    SegmentedPicker* quality_ = nullptr;
};

}  // namespace tarvello
