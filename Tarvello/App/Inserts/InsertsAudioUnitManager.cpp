#include "Tarvello/App/Inserts/InsertsAudioUnitManager.h"
#include "Tarvello/App/Primitives/UiText.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Entry/AudioUnitScanner.h"
#include "Tarvello/App/Inserts/InsertsAudioUnitPicker.h"

namespace tarvello {

namespace {


}  // namespace

const char* audioUnitManagerStatusKey(const DiscoveredAudioUnit& unit) {
    switch (unit.validationStatus) {
    case AudioUnitValidationStatus::notChecked: return "inserts.validation.notChecked";
    case AudioUnitValidationStatus::validated: return "inserts.validation.passed";
    case AudioUnitValidationStatus::manuallyEnabled: return "inserts.validation.manual";
    case AudioUnitValidationStatus::manuallyDisabled: return "inserts.validation.manuallyDisabled";
    default: return "";
    }
}

InsertsAudioUnitManager::InsertsAudioUnitManager(AudioUnitScanner& scanner, QWidget* parent)
    : QDialog(parent), scanner_(scanner) {
    setObjectName("inserts.manager");
    setWindowModality(Qt::WindowModal);
    setFixedSize(496, 528);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    search_ = new QLineEdit;
    search_->setPlaceholderText(uiText("inserts.picker.search"));
    search_->setClearButtonEnabled(true);
    auto* searchBox = new QHBoxLayout;
    searchBox->setContentsMargins(16, 16, 16, 20);
    searchBox->addWidget(search_);
    root->addLayout(searchBox);
    connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    list_ = new QWidget;
    rows_ = new QVBoxLayout(list_);
    rows_->setContentsMargins(16, 0, 16, 16);
    scroll->setWidget(list_);
    root->addWidget(scroll, 1);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 12, 16, 17);
    footer->setSpacing(8);
    HoldToResetButton::Options hold;
    hold.titleKey = "inserts.validation.checkAll";
    hold.tooltipKey = "hint.holdToCheckAll";
    hold.windowSecondaryStyle = true;
    hold.cornerRadiusOverride = 8;
    hold.controlHeightOverride = 28;
    checkAll_ = new HoldToResetButton(hold, [this] { scanner_.startBulkValidation(); });
    footer->addWidget(checkAll_);
    status_ = new QLabel;
    status_->setObjectName("inserts.manager.status");
    footer->addWidget(status_);
    footer->addStretch();
    auto* done = new QPushButton(uiText("action.done"));
    done->setObjectName("action.done");
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(done);
    root->addLayout(footer);

    connect(&scanner_, &AudioUnitScanner::changed, this, [this] { refresh(); });
    refresh();
}

void InsertsAudioUnitManager::setSearchText(const QString& value) { search_->setText(value); }

QStringList InsertsAudioUnitManager::shownLines() const { return shown_; }

void InsertsAudioUnitManager::refresh() {
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    shown_.clear();
    const std::string searchText = search_->text().toStdString();
    const auto usable = filterAudioUnits(scanner_.availableUnits(), searchText);
    const auto disabled = filterAudioUnits(scanner_.disabledUnits(), searchText);
    auto addGroup = [&](const char* titleKey, const std::vector<DiscoveredAudioUnit>& units) {
        if (units.empty()) return;
        auto* title = new QLabel(uiText(titleKey));
        rows_->addWidget(title);
        shown_ << title->text();
        for (const auto& unit : units) {
            auto* row = new QWidget;
            row->setMinimumHeight(52);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(12, 8, 12, 8);
            QString info = QString::fromStdString(unit.name) + "\n" + QString::fromStdString(unit.manufacturerName);
            const bool unusable = unit.validationStatus == AudioUnitValidationStatus::failed ||
                                  unit.validationStatus == AudioUnitValidationStatus::manuallyDisabled ||
                                  unit.validationStatus == AudioUnitValidationStatus::incompatibleArchitecture;
            if (unusable && unit.validationMessage && !unit.validationMessage->empty())
                info += "\n" + QString::fromStdString(*unit.validationMessage);
            line->addWidget(new QLabel(info), 1);
            shown_ << QString::fromStdString(unit.name);
            const AudioUnitID id = unit.id();
            auto button = [&](const char* key, auto action) {
                auto* pressed = new QPushButton(uiText(key));
                pressed->setObjectName(key);
                connect(pressed, &QPushButton::clicked, this, action);
                line->addWidget(pressed);
            };
            if (scanner_.validatingUnitID() == id) {
                line->addWidget(new QLabel("…"));
            } else if (unit.validationStatus == AudioUnitValidationStatus::failed) {
                button("inserts.validation.recheck", [this, id] { scanner_.startValidation(id); });
                button("inserts.validation.useAnyway", [this, unit] { scanner_.enableManually(unit); });
            } else if (unit.validationStatus == AudioUnitValidationStatus::manuallyDisabled) {
                line->addWidget(new QLabel(uiText(audioUnitManagerStatusKey(unit))));
                button("inserts.validation.useAnyway", [this, unit] { scanner_.enableManually(unit); });
            } else if (unit.validationStatus == AudioUnitValidationStatus::incompatibleArchitecture) {
                line->addWidget(new QLabel(uiText("inserts.validation.incompatible")));
            } else {
                line->addWidget(new QLabel(uiText(audioUnitManagerStatusKey(unit))));
                button("inserts.validation.disable", [this, id] { scanner_.disableManually(id); });
            }
            rows_->addWidget(row);
        }
    };
    if (usable.empty() && disabled.empty()) {
        auto* empty = new QLabel(uiText("inserts.picker.empty"));
        empty->setAlignment(Qt::AlignCenter);
        rows_->addWidget(empty);
    }
    addGroup("inserts.validation.enabled", usable);
    addGroup("inserts.validation.disabled", disabled);
    rows_->addStretch();
    checkAll_->setEnabled(scanner_.phase() == AudioUnitScanner::Phase::ready && !scanner_.bulkValidationProgress());
    if (const auto& progress = scanner_.bulkValidationProgress())
        status_->setText(QString("%1 / %2").arg(progress->done).arg(progress->total));
    else
        status_->setText(QString::fromStdString(
            localizedFormat("inserts.scan.count", {static_cast<std::int64_t>(scanner_.units().size())})));
}

}  // namespace tarvello
