/*
 * Builds a settings page with two check switches, a stepper and a typed number field. The field
 * needs the most care: each edit passes through applyTypedTolerance, which corrects the text,
 * shows or hides a notice and stores the number if there is one to store. showStoredTolerance goes
 * the other way and replaces whatever was typed with the setting.
 */
#include "Tarvello/App/Preferences/ChecksPane.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Preferences/PreferenceControls.h"
#include "Tarvello/App/Preferences/PreferencesRules.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {

namespace {
constexpr const char* blackLeadInKey = "check.blackLeadIn.enabled";
constexpr const char* thresholdKey = "check.blackLeadIn.threshold";
constexpr const char* toleranceKey = "check.lengthDifferenceTolerance.quarterFrames";
}  // namespace

ChecksPane::ChecksPane(PreferencesEnvironment environment, QWidget* parent)
    : PreferencePane(std::move(environment), parent), toleranceField_(new QLineEdit) {
    addWidget(new SettingsSectionTitle("prefs.section.videoStart", false));
    SettingsRow* enable = switchRow("prefs.blackLeadIn.enable", blackLeadInKey, true);
    thresholdText_ = plainLabel(QString());
    stepper_ = new StepperControl(
        1, 100, 1, [this] { return static_cast<double>(readInt(thresholdKey, 3)); },
        [this](double value) { defaults().set(thresholdKey, static_cast<std::int64_t>(value)); }, QString());
    // The number is part of the sentence in the label, so the whole text is rebuilt at each
    // refresh. The stepper was made with an empty name and gets the same sentence here, so that
    // assistive tools read the current value.
    onRefresh([this] {
        const QString shown = QString::fromStdString(
            localizedFormat("prefs.blackLeadIn.threshold", {std::to_string(readInt(thresholdKey, 3))}));
        thresholdText_->setText(shown);
        stepper_->setAccessibleName(shown);
        stepper_->refresh();
    });
    dependsOn(thresholdText_, {stepper_}, [this] { return readBool(blackLeadInKey, true); });
    addWidget(group({enable, row(thresholdText_, {stepper_})}));

    addWidget(new SettingsSectionTitle("prefs.section.lengthDifference", true));
    toleranceField_->setAccessibleName(text("prefs.lengthDifferenceTolerance.label"));
    toleranceField_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    toleranceField_->setFixedWidth(72);
    QFont digits = toleranceField_->font();
    digits.setStyleHint(QFont::Monospace);
    toleranceField_->setFont(digits);
    connect(toleranceField_, &QLineEdit::textEdited, this, [this](const QString& typed) { applyTypedTolerance(typed); });
    // Return drops text that was not stored, such as a number that is too high, and brings back
    // the last stored one.
    connect(toleranceField_, &QLineEdit::returnPressed, this, [this] { showStoredTolerance(); });
    SettingsRow* tolerance = row(label("prefs.lengthDifferenceTolerance.label"),
                                 {toleranceField_, label("unit.quarterFrames.label", TextTone::secondary)});

    auto* notice = new QWidget;
    auto* noticeStack = new QVBoxLayout(notice);
    noticeStack->setContentsMargins(0, 0, 0, 0);
    noticeStack->setSpacing(2);
    // The limit of 999 quarter frames equals 249.75 frames.
    const QString quarters = QString::fromStdString(formatQuarterFrames(999));
    for (const QString& shown : {QString::fromStdString(localizedFormat("prefs.lengthDifferenceTolerance.maximum",
                                                                        {quarters.toStdString()})),
                                 text("prefs.lengthDifferenceTolerance.maximumReason")}) {
        QLabel* line = plainLabel(shown, TextTone::copper);
        line->setWordWrap(true);
        QFont caption = line->font();
        caption.setPixelSize(11);
        line->setFont(caption);
        noticeStack->addWidget(line);
    }
    noticeRow_ = row(notice, {});
    SettingsGroup* lengthGroup = group({tolerance, noticeRow_}, "prefs.lengthDifferenceTolerance.reference");
    // The divider before the notice row is the group's last divider.
    const auto dividers = lengthGroup->findChildren<SettingsRowDivider*>();
    noticeDivider_ = dividers.isEmpty() ? nullptr : dividers.last();
    // This needs noticeRow_ to exist, as setTooHigh uses it without a check; the divider may be
    // null.
    setTooHigh(false);
    addWidget(lengthGroup);
    addWidget(new SettingsFootnote("prefs.lengthDifferenceTolerance.footnote"));

    addWidget(new SettingsSectionTitle("prefs.section.channels", true));
    addWidget(group({switchRow("prefs.monoCheck.enable", "check.mono.enabled", true)}, "prefs.monoCheck.footnote"));

    showStoredTolerance();
}

void ChecksPane::showStoredTolerance() {
    const QString stored = QString::number(readInt(toleranceKey, 0));
    // Text set by the program doesn't emit textEdited, so the processing is called by hand to
    // update the notice as well. At construction the field is empty and therefore differs even
    // from "0".
    if (toleranceField_->text() != stored) {
        toleranceField_->setText(stored);
        applyTypedTolerance(stored);
    }
}

void ChecksPane::applyTypedTolerance(const QString& typed) {
    const ToleranceInput input = lengthToleranceInput(typed);
    if (input.cleaned != typed) {
        // Moves the cursor back by the number of characters removed, so typing continues in the
        // same place: with the cursor at 3 and one character dropped, it goes to 2. It is read
        // before setText, which moves it to the end, and is kept from going below 0.
        const int cursor = toleranceField_->cursorPosition() - static_cast<int>(typed.size() - input.cleaned.size());
        toleranceField_->setText(input.cleaned);
        toleranceField_->setCursorPosition(std::max(0, cursor));
    }
    setTooHigh(input.tooHigh);
    // Without a value to store, the previous setting stays. An equal value is not written again,
    // which also keeps showStoredTolerance from writing back what it has just read.
    if (input.stored && readInt(toleranceKey, 0) != *input.stored)
        defaults().set(toleranceKey, static_cast<std::int64_t>(*input.stored));
}

void ChecksPane::setTooHigh(bool tooHigh) {
    tooHigh_ = tooHigh;
    noticeRow_->setVisible(tooHigh);
    if (noticeDivider_) noticeDivider_->setVisible(tooHigh);
}

}  // namespace tarvello
