/*
 * Builds a settings page whose controls read and write the defaults store, and carries out the
 * reset of all preferences. Steps registered with the base class load the stored values into the
 * controls with signals blocked, while user changes travel through signal handlers into the store.
 * The services in the environment are optional, so each is tested before use. The reset clears
 * them one after another and then refreshes the controls from what is stored.
 */
#include "Tarvello/App/Preferences/GeneralPane.h"

#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QVBoxLayout>

#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Entry/TarvelloUpdateManager.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/Presets/PresetStore.h"
#include "Tarvello/App/Settings/UpdateSettingsSection.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Matching/DeduzEzuruLernspeicher.h"
#include "Tarvello/Media/Export/MetadataTags.h"

namespace tarvello {

namespace {
constexpr const char* restoreKey = "startup.restore";
}

GeneralPane::GeneralPane(PreferencesEnvironment environment, QWidget* parent)
    : PreferencePane(std::move(environment), parent), restore_(new QRadioButton), reset_(new QRadioButton) {
    addWidget(new SettingsSectionTitle("prefs.section.startup", false));

    // The picker's own title serves assistive tools only.
    auto* choices = new QWidget;
    choices->setAccessibleName(text("prefs.section.startup"));
    auto* stack = new QVBoxLayout(choices);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    restore_->setText(text("prefs.startup.restore"));
    reset_->setText(text("prefs.startup.reset"));
    stack->addWidget(restore_);
    stack->addWidget(reset_);
    // The group makes the two buttons exclusive: checking one unchecks the other.
    auto* exclusive = new QButtonGroup(choices);
    exclusive->addButton(restore_);
    exclusive->addButton(reset_);
    onRefresh([this] {
        const bool restore = readBool(restoreKey, true);
        // Both buttons are silenced because checking one also toggles the other, and either signal
        // could write to the store. An exclusive group ignores unchecking its checked button, so
        // for a stored false it is the second call that moves the mark.
        const QSignalBlocker quietRestore(restore_);
        const QSignalBlocker quietReset(reset_);
        restore_->setChecked(restore);
        reset_->setChecked(!restore);
    });
    // One choice toggles both buttons; only the one switched on writes, so a choice gives a single
    // write.
    connect(restore_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) defaults().set(restoreKey, true);
    });
    connect(reset_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) defaults().set(restoreKey, false);
    });
    auto* startupRow = new SettingsRow;
    startupRow->content()->addWidget(choices);
    startupRow->content()->addStretch(1);

    QLabel* loudnessLabel = nullptr;
    QCheckBox* loudnessSwitch = nullptr;
    SettingsRow* loudnessRow = switchRow("prefs.loudnessReset", "loudness.resetOnLaunch", true, {}, &loudnessLabel, &loudnessSwitch);
    // The loudness switch can be used only while restoring is chosen. The condition is read again
    // at each refresh, so a changed start-up choice reaches it through the store.
    dependsOn(loudnessLabel, {loudnessSwitch}, [this] { return readBool(restoreKey, true); });
    addWidget(group({startupRow, loudnessRow}));

    addWidget(new SettingsSectionTitle("prefs.section.notifications", true));
    // Only a change asks: showing the pane never does.
    SettingsRow* batchRow = switchRow("prefs.notify.batch", "notify.batchFinished", true, [this](bool on) {
        // Inside the constructor the bare name "environment" means the parameter, already moved
        // from; "this->" reaches the accessor.
        if (on && this->environment().requestNotificationPermission) this->environment().requestNotificationPermission();
    });
    SettingsRow* badgeRow = switchRow("prefs.notify.dockBadge", "notify.dockBadge", true, [this](bool) {
        const auto& env = this->environment();
        if (!env.updateDockBadge) return;
        // The callback gets the number of active jobs whether the switch went on or off, and 0
        // without an app state.
        env.updateDockBadge(env.appState ? env.appState->jobManager().activeJobCount() : 0);
    });
    addWidget(group({batchRow, badgeRow}));
    addWidget(new SettingsFootnote("prefs.notify.footnote"));

    addWidget(new SettingsSectionTitle("prefs.section.softwareUpdates", true));
    if (this->environment().updater) addWidget(new TarvelloUpdateSettingsSection(*this->environment().updater));

    HoldToResetButton::Options options;
    options.titleKey = "prefs.resetAll.button";
    options.tooltipKey = "prefs.resetAll.tooltip";
    options.windowSecondaryStyle = true;
    resetButton_ = new HoldToResetButton(options, [this] { resetAll(); });
    auto* resetRow = new QWidget;
    auto* centred = new QHBoxLayout(resetRow);
    centred->setContentsMargins(24, 8, 24, 8);
    centred->addStretch(1);
    centred->addWidget(resetButton_);
    centred->addStretch(1);
    addWidget(resetRow);
    addWidget(new SettingsFootnote("prefs.resetAll.message"));
}

// Each part is skipped when its service is absent, so a partial environment resets what it has.
void GeneralPane::resetAll() {
    const auto& env = environment();
    if (env.settings) env.settings->resetToDefaults();
    // Clearing the standard also renews its save identity, so a standard
    // still being made when the reset runs writes nothing afterwards.
    if (env.presetStore) env.presetStore->clearCustomStandard();
    if (env.appState && env.appState->trimNudgeCount() != 0) env.appState->trimNudgeCount.set(0);
    if (env.tags) env.tags->reset();
    if (env.lernspeicher) env.lernspeicher->removeAllRules();
    // Shows the new values without waiting for a store notification; the registered steps block
    // signals, so loading them writes nothing back.
    refresh();
}

}  // namespace tarvello
