/*
 * Builds a settings page from switches, a picker and a hold-to-reset button. Switches and picker
 * work on stored keys, while the count of learned rules comes from an object in the environment
 * that may be absent. Refreshing recomputes the count and from it whether the button can be used,
 * so the button's action ends with a refresh.
 */
#include "Tarvello/App/Preferences/AutomationPane.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Preferences/PreferenceControls.h"
#include "Tarvello/Matching/DeduzEzuruLernspeicher.h"

namespace tarvello {

namespace {
constexpr const char* quickDropKey = "quickdrop.enabled";
constexpr const char* qualityKey = "zizurOrer.quality";
}  // namespace

AutomationPane::AutomationPane(PreferencesEnvironment environment, QWidget* parent)
    : PreferencePane(std::move(environment), parent) {
    addWidget(new SettingsSectionTitle("prefs.section.quickDrop", false));
    QLabel* decisiveLabel = nullptr;
    QCheckBox* decisiveSwitch = nullptr;
    SettingsRow* quickDrop = switchRow("prefs.quickDrop", quickDropKey, false);
    SettingsRow* decisive =
        switchRow("prefs.quickDrop.onlyDecisive", "quickdrop.onlyDecisivePairs", false, {}, &decisiveLabel, &decisiveSwitch);
    // The fallback false is the same as the default given to the main switch, so with nothing
    // stored the dependent switch starts out inactive.
    dependsOn(decisiveLabel, {decisiveSwitch}, [this] { return readBool(quickDropKey, false); });
    addWidget(group({quickDrop, decisive}));

    addWidget(new SettingsSectionTitle("prefs.section.deduzEzuru", true));
    addWidget(group({switchRow("prefs.match.trustMetaDate", "match.trustMetadataCreationDate", false)},
                    "prefs.match.trustMetaDate.footnote"));
    addWidget(group({switchRow("prefs.match.automaticallyAssignVersions", "match.automaticallyAssignVersions", false)}));

    learnedCount_ = plainLabel(QString());
    HoldToResetButton::Options options;
    options.titleKey = "prefs.match.learned.forget";
    options.tooltipKey = "prefs.match.learned.forget.tooltip";
    options.windowSecondaryStyle = true;
    forget_ = new HoldToResetButton(options, [this] {
        // The explicit this-> is required: the constructor's parameter has the same name as the
        // method and hides it, and it has already been moved into the base class. After the
        // removal, the refresh brings the count to its new value and disables the button if no
        // rules are left.
        if (this->environment().lernspeicher) this->environment().lernspeicher->removeAllRules();
        refresh();
    });
    // The rules change with matching, not with a setting: read afresh on every refresh.
    onRefresh([this] {
        const auto count = static_cast<std::int64_t>(ruleCount());
        learnedCount_->setText(QString::fromStdString(localizedFormat("prefs.match.learned.count", {count})));
        forget_->setEnabled(count > 0);
    });
    addWidget(group({row(learnedCount_, {forget_})}, "prefs.match.learned.footnote"));

    addWidget(new SettingsSectionTitle("prefs.section.zizurOrer", true));
    // The strings "fast" and "precise" are what gets stored, so renaming one would orphan settings
    // already saved. With nothing stored, "fast" is shown.
    quality_ = new SegmentedPicker({{QStringLiteral("fast"), text("zizurOrer.quality.fast")},
                                    {QStringLiteral("precise"), text("zizurOrer.quality.precise")}},
                                   [this] { return QString::fromStdString(readString(qualityKey, "fast")); },
                                   [this](const QString& value) { defaults().set(qualityKey, value.toStdString()); },
                                   text("prefs.zizurOrer.quality.label"));
    onRefresh([this] { quality_->refresh(); });
    addWidget(group({row(label("prefs.zizurOrer.quality.label"), {quality_})}, "prefs.zizurOrer.footnote", true));
}

// Without a rule store the count is 0, so the page still works, and shows no rules and a disabled
// button.
std::size_t AutomationPane::ruleCount() const {
    return environment().lernspeicher ? environment().lernspeicher->rules().size() : 0;
}

}  // namespace tarvello
