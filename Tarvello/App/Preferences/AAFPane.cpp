/*
 * Builds a settings page whose controls read and write string keys in the defaults store and keep
 * no copy of the values. The constructor does nearly all the work: it makes each control with a
 * getter and a setter, registers a refresh callback that brings the widget up to date, and ties
 * dependent rows to a condition read from the same keys. A default is given at each place that
 * reads a key, so the places reading one key have to agree on it.
 */
#include "Tarvello/App/Preferences/AAFPane.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionFrame>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Preferences/PreferenceControls.h"
#include "Tarvello/App/Preferences/PreferencesRules.h"
#include "Tarvello/App/Preferences/SettingsPopUps.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {

namespace {

// Each of these keys is used by more than one closure or method below, so a shared constant keeps
// the reader and the writer of a setting on the same name.
constexpr const char* duplicatesKey = "aafCleanup.duplicates";
constexpr const char* silenceKey = "aafCleanup.silence";
constexpr const char* mixdownsKey = "aafCleanup.mixdowns";
constexpr const char* metricKey = "aafCleanup.metric";
constexpr const char* lsbKey = "aafCleanup.lsbMaximumCounts";
constexpr const char* rmsKey = "aafCleanup.rmsThresholdDBFS";
constexpr const char* silencePeakKey = "aafCleanup.silencePeakDBFS";
constexpr const char* patternsKey = "aafCleanup.mixdownPatterns";
constexpr const char* sampleRateKey = "aafExport.sampleRate";

// Rounds to whole decibels, which loses nothing for values set with the steppers here, as they
// move in steps of 1.
QString decibels(double value) { return QString::fromStdString(formatLocalized("%.0f dBFS", {value})); }

// Digits of equal width keep the stepper next to the label from shifting as the figure changes, as
// long as the number of characters stays the same.
QLabel* valueLabel() {
    auto* shown = new QLabel;
    shown->setTextFormat(Qt::PlainText);
    QFont digits = shown->font();
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("DejaVu Sans Mono"));
    shown->setFont(digits);
    return shown;
}

}  // namespace

// The closures keep key and fallback as bare pointers and run long after this call returns, so
// pass string literals or other static strings. The fallback is handed to each read and is written
// to the store only if the user picks it. The picker is also recorded under its key, which is how
// picker() finds it later.
SegmentedPicker* AAFPane::segmented(const char* key, const char* fallback, const char* labelKey,
                                    std::initializer_list<std::pair<const char*, const char*>> choices) {
    std::vector<ChoiceOption> options;
    for (const auto& [value, titleKey] : choices) options.push_back({QString::fromLatin1(value), text(titleKey)});
    auto* made = new SegmentedPicker(
        std::move(options), [this, key, fallback] { return QString::fromStdString(readString(key, fallback)); },
        [this, key](const QString& value) { defaults().set(key, value.toStdString()); }, text(labelKey));
    onRefresh([made] { made->refresh(); });
    pickers_.emplace_back(key, made);
    return made;
}

// Puts the value and its steppers into one container, so that the row sees a single control.
// Several steppers may share the row: a hidden widget takes no space in a box layout, so just the
// visible one shows beside the value.
SettingsRow* AAFPane::stepperRow(QLabel* shownLabel, QLabel* value, std::initializer_list<QWidget*> steppers) {
    auto* control = new QWidget;
    auto* layout = new QHBoxLayout(control);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(value);
    for (QWidget* stepper : steppers) layout->addWidget(stepper);
    return row(shownLabel, {control});
}

AAFPane::AAFPane(PreferencesEnvironment environment, QWidget* parent) : PreferencePane(std::move(environment), parent) {
    const auto disposition = [this](const char* key, const char* labelKey) {
        return segmented(key, "off", labelKey,
                         {{"off", "aafCleanup.disposition.off"}, {"mute", "aafCleanup.disposition.mute"},
                          {"remove", "aafCleanup.disposition.remove"}});
    };
    // Returns a new closure that holds the key by value, since it is evaluated after the
    // constructor has ended. Its fallback "off" matches the one in disposition, so a key that was
    // never stored counts as off and leaves its dependent rows inactive.
    const auto notOff = [this](const char* key) { return [this, key] { return readString(key, "off") != "off"; }; };

    // Duplicates.
    addWidget(new SettingsSectionTitle("aafCleanup.section.duplicates", false));
    SegmentedPicker* duplicates = disposition(duplicatesKey, "aafCleanup.duplicates");
    SegmentedPicker* channelMode = segmented("aafCleanup.channelMode", "stereo", "aafCleanup.channelMode",
                                             {{"stereo", "aafCleanup.channelMode.stereo"}, {"mono", "aafCleanup.channelMode.mono"}});
    QLabel* channelLabel = label("aafCleanup.channelMode");
    dependsOn(channelLabel, {channelMode}, notOff(duplicatesKey));
    SegmentedPicker* metric = segmented(metricKey, "rms", "aafCleanup.metric",
                                        {{"rms", "aafCleanup.metric.rms"}, {"lsb", "aafCleanup.metric.lsb"}});
    QLabel* metricLabel = label("aafCleanup.metric");
    dependsOn(metricLabel, {metric}, notOff(duplicatesKey));

    // One row shows the threshold of the chosen metric; the other keeps its value.
    lsb_ = new StepperControl(
        1, 4096, 1, [this] { return static_cast<double>(readInt(lsbKey, 4)); },
        [this](double value) { defaults().set(lsbKey, static_cast<std::int64_t>(value)); }, text("aafCleanup.lsbThreshold"));
    rms_ = new StepperControl(
        -160, -20, 1, [this] { return readDouble(rmsKey, -80.0); }, [this](double value) { defaults().set(rmsKey, value); },
        text("aafCleanup.rmsThreshold"));
    QLabel* thresholdLabel = plainLabel(QString());
    thresholdValue_ = valueLabel();
    // With "lsb" chosen and no threshold stored, the row shows 4 and the count stepper; with "rms"
    // it shows -80 dBFS and the level stepper. Switching the metric changes only what is visible,
    // as neither threshold key is written here.
    onRefresh([this, thresholdLabel] {
        const bool lsb = readString(metricKey, "rms") == "lsb";
        lsb_->setVisible(lsb);
        rms_->setVisible(!lsb);
        thresholdLabel->setText(text(lsb ? "aafCleanup.lsbThreshold" : "aafCleanup.rmsThreshold"));
        // The value text has to be set before the accessible description, which is copied from it.
        thresholdValue_->setText(lsb ? QString::number(readInt(lsbKey, 4)) : decibels(readDouble(rmsKey, -80.0)));
        (lsb ? lsb_ : rms_)->setAccessibleDescription(thresholdValue_->text());
        lsb_->refresh();
        rms_->refresh();
    });
    dependsOn(thresholdLabel, {lsb_, rms_, thresholdValue_}, notOff(duplicatesKey));

    QLabel* gainLabel = nullptr;
    QCheckBox* gainSwitch = nullptr;
    // The row hands back its label and switch through the two pointers, so it has to be built
    // before dependsOn can use them.
    SettingsRow* gain = switchRow("aafCleanup.gainMatching", "aafCleanup.gainMatching", true, {}, &gainLabel, &gainSwitch);
    dependsOn(gainLabel, {gainSwitch}, notOff(duplicatesKey));
    addWidget(group({row(label("aafCleanup.duplicates"), {duplicates}), row(channelLabel, {channelMode}),
                     row(metricLabel, {metric}), stepperRow(thresholdLabel, thresholdValue_, {lsb_, rms_}), gain}));
    addWidget(new SettingsFootnote("aafCleanup.footnote.duplicates"));

    // Silence and mixdowns.
    addWidget(new SettingsSectionTitle("aafCleanup.section.silenceAndMix", true));
    SegmentedPicker* silence = disposition(silenceKey, "aafCleanup.silence");
    // This level has its own key and its own fallback of -100, so changing the RMS threshold above
    // leaves it alone, although both share the range from -160 to -20.
    silence_ = new StepperControl(
        -160, -20, 1, [this] { return readDouble(silencePeakKey, -100.0); },
        [this](double value) { defaults().set(silencePeakKey, value); }, text("aafCleanup.silenceThreshold"));
    QLabel* silenceLabel = label("aafCleanup.silenceThreshold");
    QLabel* silenceValue = valueLabel();
    onRefresh([this, silenceValue] {
        silenceValue->setText(decibels(readDouble(silencePeakKey, -100.0)));
        silence_->setAccessibleDescription(silenceValue->text());
        silence_->refresh();
    });
    dependsOn(silenceLabel, {silence_, silenceValue}, notOff(silenceKey));
    SegmentedPicker* mixdowns = disposition(mixdownsKey, "aafCleanup.mixdowns");
    patterns_ = new QLineEdit;
    patterns_->setAccessibleName(text("aafCleanup.patterns"));
    // Stored exactly as typed; the import's reader splits and trims it.
    connect(patterns_, &QLineEdit::textEdited, this, [this](const QString& typed) { defaults().set(patternsKey, typed.toStdString()); });
    // Setting the text from here doesn't emit textEdited, so showing the default patterns doesn't
    // store them. The comparison matters while the user types: the stored text then equals the
    // field, and skipping setText keeps the cursor where it is.
    onRefresh([this] {
        const QString stored = QString::fromStdString(readString(patternsKey, defaultMixdownPatternsText()));
        if (patterns_->text() != stored) {
            patterns_->setText(stored);
            // A list longer than the field shows its start.
            patterns_->setCursorPosition(0);
        }
    });
    QLabel* patternsLabel = label("aafCleanup.patterns");
    dependsOn(patternsLabel, {patterns_}, notOff(mixdownsKey));
    addWidget(group({row(label("aafCleanup.silence"), {silence}), stepperRow(silenceLabel, silenceValue, {silence_}),
                     row(label("aafCleanup.mixdowns"), {mixdowns}), row(patternsLabel, {patterns_})}));
    // In its row, with the pane's font: wide enough to show the standard
    // patterns whole, with the field's frame and margins.
    QStyleOptionFrame frame;
    frame.initFrom(patterns_);
    // The style adds its frame and margins to the text width plus 12 pixels of room. A text of 300
    // pixels asks for 312 plus the frame; one of 100 pixels ends up at the minimum of 240.
    const QSize fits = patterns_->style()->sizeFromContents(
        QStyle::CT_LineEdit, &frame,
        QSize(patterns_->fontMetrics().horizontalAdvance(QString::fromStdString(defaultMixdownPatternsText())) + 12,
              patterns_->fontMetrics().height()),
        patterns_);
    patterns_->setFixedWidth(std::max(240, fits.width()));

    // Export.
    addWidget(new SettingsSectionTitle("aafExport.section.media", true));
    SegmentedPicker* media = segmented("aafExport.mediaMode", "copy", "aafExport.mediaMode",
                                       {{"embed", "aafExport.mediaMode.embed"}, {"copy", "aafExport.mediaMode.copy"}});
    addWidget(group({row(label("aafExport.mediaMode"), {media})}));
    addWidget(new SettingsFootnote("aafExport.footnote.media"));
    // The pop-up deals in strings and the setting is an integer, so the values here are spelled as
    // QString::number writes them: a stored 48000 becomes "48000". The value 0 stands for keeping
    // the original rate, and is also what toLongLong yields for text that is no number.
    std::vector<ChoiceOption> rates{{QStringLiteral("0"), text("aafExport.sampleRate.original")}};
    for (int rate : {44100, 48000, 96000})
        rates.push_back({QString::number(rate), QString::fromStdString(formatSampleRateKilohertz(rate))});
    sampleRate_ = new SettingsStringPopUp(
        std::move(rates), {[this] { return QString::number(readInt(sampleRateKey, 0)); },
                           [this](const QString& value) { defaults().set(sampleRateKey, static_cast<std::int64_t>(value.toLongLong())); }});
    sampleRate_->setAccessibleName(text("aafExport.sampleRate"));
    sampleRate_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    onRefresh([this] { sampleRate_->refresh(); });
    addWidget(group({switchRow("aafExport.splitChannels", "aafExport.splitChannels", false),
                     row(label("aafExport.sampleRate"), {sampleRate_})}));
    addWidget(new SettingsFootnote("aafExport.footnote.conversion"));

    addWidget(new SettingsSectionTitle("aafExport.section.stereoPairs", true));
    // Made directly and not through segmented(), so it needs its own refresh callback and can't be
    // found with picker().
    auto* pairs = new SettingsStringPopUp(
        {{QStringLiteral("stereo"), text("aafExport.stereoPairs.stereo")},
         {QStringLiteral("monoPairs"), text("aafExport.stereoPairs.monoPairs")}},
        {[this] { return QString::fromStdString(readString("aafExport.stereoPairs", "stereo")); },
         [this](const QString& value) { defaults().set("aafExport.stereoPairs", value.toStdString()); }});
    pairs->setAccessibleName(text("aafExport.stereoPairs"));
    pairs->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    onRefresh([pairs] { pairs->refresh(); });
    addWidget(group({row(label("aafExport.stereoPairs"), {pairs})}, "aafExport.footnote.stereoPairs"));

    addWidget(new SettingsSectionTitle("aafCleanup.section.scope", true));
    QLabel* stemsLabel = nullptr;
    SettingsRow* stems = switchRow("aafCleanup.applyToStems", "aafCleanup.applyToStems", false, {}, &stemsLabel, &applyToStems_);
    // The switch matters only while duplicates, silence or mixdowns are acted on, so its condition
    // looks at all three settings and not at one key.
    dependsOn(stemsLabel, {applyToStems_}, [this] { return anyCleanupActive(); });
    addWidget(group({stems}));
}

bool AAFPane::anyCleanupActive() const {
    const auto stored = [this](const char* key) { return defaults().string(key); };
    // The qualifier is needed: inside the class the plain name finds this member, which takes no
    // arguments, and hides the free function that holds the rule.
    return tarvello::anyCleanupActive(stored(duplicatesKey), stored(silenceKey), stored(mixdownsKey));
}

// Compares the text of the keys, not their addresses, and returns null for a key that no segmented
// picker was made for.
SegmentedPicker* AAFPane::picker(std::string_view key) const {
    for (const auto& [each, made] : pickers_)
        if (each == key) return made;
    return nullptr;
}

}  // namespace tarvello
