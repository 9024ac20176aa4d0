/*
 * Builds a settings page of two pop-ups and one switch, all backed by the defaults store. A pop-up
 * gets its options once, at construction, and a getter and setter that go to the store under its
 * key. Nothing is cached here, so a refresh of the pane is enough to bring the pop-ups back in
 * line with a value changed elsewhere.
 */
#include "Tarvello/App/Preferences/DisplayPane.h"

#include <QtWidgets/QLabel>

#include "Tarvello/App/Preferences/SettingsPopUps.h"
#include "Tarvello/Media/TimeDisplayMode.h"

namespace tarvello {

namespace {

constexpr const char* timeModeKey = "display.timeMode";
constexpr const char* loudnessMeasureKey = "display.loudnessMeasure";

std::vector<ChoiceOption> timeModeOptions() {
    std::vector<ChoiceOption> options;
    for (const auto& mode : TimeDisplayMode::allModes())
        options.push_back({QString::fromStdString(mode.rawValue()), PreferencePane::text(mode.titleKey())});
    return options;
}

std::vector<ChoiceOption> loudnessMeasureOptions() {
    std::vector<ChoiceOption> options;
    for (auto measure : {LoudnessDisplayMeasure::lufs, LoudnessDisplayMeasure::rms, LoudnessDisplayMeasure::none}) {
        // The raw value is what gets stored, and it also ends the title key: "rms" would be titled
        // by "display.loudness.rms". Changing a raw value therefore affects both saved settings
        // and localization.
        const QString raw = QString::fromUtf8(rawValue(measure).data(), static_cast<qsizetype>(rawValue(measure).size()));
        options.push_back({raw, PreferencePane::text("display.loudness." + raw.toStdString())});
    }
    return options;
}

}  // namespace

DisplayPane::DisplayPane(PreferencesEnvironment environment, QWidget* parent)
    : PreferencePane(std::move(environment), parent) {
    // The fallback is given on reading and not written, so an untouched setting stays absent from
    // the store.
    auto binding = [this](const char* key, const char* fallback) {
        return SettingsStringPopUp::Binding{
            [this, key, fallback] { return QString::fromStdString(readString(key, fallback)); },
            [this, key](const QString& value) { defaults().set(key, value.toStdString()); },
        };
    };
    timeMode_ = new SettingsStringPopUp(timeModeOptions(), binding(timeModeKey, "adaptive"));
    timeMode_->setFixedWidth(220);
    timeMode_->setAccessibleName(text("prefs.display.timeMode"));
    loudnessMeasure_ = new SettingsStringPopUp(loudnessMeasureOptions(), binding(loudnessMeasureKey, "lufs"));
    loudnessMeasure_->setFixedWidth(220);
    loudnessMeasure_->setAccessibleName(text("prefs.display.loudnessMeasure"));
    // The step runs at once on registration, so both pop-ups must exist by here.
    onRefresh([this] {
        timeMode_->refresh();
        loudnessMeasure_->refresh();
    });

    addWidget(new SettingsSectionTitle("prefs.section.timeDisplay", false));
    addWidget(group({row(label("prefs.display.timeMode"), {timeMode_})}));
    addWidget(new SettingsSectionTitle("prefs.section.mediaList", true));
    addWidget(group({switchRow("prefs.display.mediaDetails", "display.showMediaDetails", true)}));
    addWidget(new SettingsSectionTitle("prefs.section.loudness", true));
    addWidget(group({row(label("prefs.display.loudnessMeasure"), {loudnessMeasure_})}, "prefs.display.loudnessMeasure.footnote"));
}

}  // namespace tarvello
