#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QtWidgets/QWidget>

#include "Tarvello/App/Menus/ApplicationMenus.h"

class QLabel;
class QTimer;

namespace tarvello {

class AppState;
class HoldToResetButton;
class PresetStore;
class ProcessingSettings;
class StyledButton;

// Whether the start area shows the Start button rather than the quick-drop hint.
bool actionBarShowsStartButton(bool quickDropEnabled, bool canStartProcessing, bool isHoveringStart, bool hasContent);

// Whether the reset control can be held: something to clear, jobs listed, the
// overview shown, or settings away from the standard.
bool actionBarResetEnabled(bool hasAnyFiles, bool hasJobs, bool showsJobOverview, bool settingsMatchStandard);

// The standard the reset control returns to: the user's custom standard when
// one is saved, else the factory values.
bool settingsMatchStandard(const ProcessingSettings& settings, const PresetStore& presets);
void applyStandard(ProcessingSettings& settings, const PresetStore& presets);

// The row that starts processing and resets the workspace. An operation that
// is not provided leaves its control disabled.
class ActionBarView : public QWidget {
    Q_OBJECT
public:
    struct Operations {
        std::function<void(AppState&)> startProcessing;
        // Puts the settings back to the standard, then clears the workspace.
        std::function<void(AppState&)> reset;
        // Whether the settings equal the standard (the custom one when saved).
        std::function<bool()> settingsMatchStandard;
        // True while the window hands a Return to a focused text view.
        std::function<bool()> isForwardingReturnToTextView;

        // The start the menus use; reset and the standard arrive with the processing settings.
        static Operations from(const StateOperations& state) { return {state.startProcessing, {}, {}, {}}; }
    };

    static constexpr const char* quickDropKey = "quickdrop.enabled";
    static constexpr int hoverExitMilliseconds = 280;

    ActionBarView(AppState& state, Operations operations, QWidget* parent = nullptr);
    ~ActionBarView() override;

    StyledButton* startButton() const { return startButton_; }
    QLabel* quickDropHint() const { return hint_; }
    // Why Start is disabled, shown beside it while the state names a reason.
    QLabel* startDisabledReason() const { return reason_; }
    HoldToResetButton* resetButton() const { return reset_; }
    QWidget* startArea() const { return startArea_; }
    bool showsStartButton() const;
    bool isHoveringStart() const { return isHoveringStart_; }

    // The start area's menu entry: flips "quickdrop.enabled".
    void toggleQuickDrop();
    void pressStart();
    void startAreaHovered(bool entered);
    // Reads the state, the jobs and the setting again.
    void refresh();
    // Refreshes whenever the settings or the custom standard change.
    void followStandard(ProcessingSettings& settings, PresetStore& presets);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuildReset();
    bool quickDropEnabled() const { return quickDrop_; }
    std::function<void(AppState&)> startOperation() const;
    void readQuickDrop();

    AppState& state_;
    Operations operations_;
    QWidget* startArea_;
    StyledButton* startButton_;
    QWidget* startHolder_ = nullptr;
    QLabel* hint_;
    QLabel* reason_;
    HoldToResetButton* reset_ = nullptr;
    QTimer* hoverTimer_;
    bool isHoveringStart_ = false;
    bool quickDrop_ = false;  // the setting as last read
    // The reset's tooltip follows a setting; it is read again only after the
    // store says it changed, not at every refresh.
    std::shared_ptr<std::atomic<bool>> resetTooltipStale_ = std::make_shared<std::atomic<bool>>(true);
    const char* resetTooltipKey_ = nullptr;
    bool resetEnabled_ = false;
    std::shared_ptr<void> settingsObservation_;
    std::shared_ptr<void> standardObservation_;
};

}  // namespace tarvello
