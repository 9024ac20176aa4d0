#include "Tarvello/App/Inserts/InsertsBuiltInOnlyNotice.h"

#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/Inserts/InsertsTextStyle.h"
#include "Tarvello/App/Primitives/UiText.h"
#include "Tarvello/Inserts/AudioUnitScan.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"

namespace tarvello {
namespace {

std::function<void()>& builtInOnlySettingsOpener() {
    static std::function<void()> opener;
    return opener;
}

}  // namespace

void InsertsBuiltInOnlyNotice::setSettingsOpener(std::function<void()> opener) {
    builtInOnlySettingsOpener() = std::move(opener);
}

bool InsertsBuiltInOnlyNotice::hasSettingsOpener() { return bool(builtInOnlySettingsOpener()); }

InsertsBuiltInOnlyNotice::InsertsBuiltInOnlyNotice(std::shared_ptr<Defaults> defaults, QWidget* parent)
    : QWidget(parent), defaults_(defaults ? std::move(defaults) : Defaults::standard()) {
    setObjectName("inserts.builtInOnly");
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    // The setting's own label and tab name, so the words match what the user will look for.
    text_ = new InsertsInkLabel(QString::fromStdString(localizedFormat(
                                    "inserts.builtInOnly.notice",
                                    {localized("routing.appleAudioUnitsOnly"), localized("prefs.tab.routing")})),
                                InsertsTextStyle::caption, DesignSystem::secondaryInk());
    text_->setObjectName("inserts.builtInOnly.text");
    text_->setWordWrap(true);
    line->addWidget(text_, 1);
    open_ = new QPushButton(uiText("inserts.builtInOnly.open"));
    open_->setObjectName("inserts.builtInOnly.open");
    open_->setAutoDefault(false);
    open_->setFont(insertsTextFont(font(), InsertsTextStyle::caption, QFont::Medium));
    open_->setVisible(hasSettingsOpener());
    connect(open_, &QPushButton::clicked, this, [] {
        if (const auto& opener = builtInOnlySettingsOpener()) opener();
    });
    line->addWidget(open_, 0, Qt::AlignVCenter);

    QPointer<InsertsBuiltInOnlyNotice> self(this);
    observation_ = defaults_->observe([self](const std::string& key) {
        if (key != AudioUnitScan::appleOnlyKey) return;
        AsyncBridge::whileStanding(self, [](InsertsBuiltInOnlyNotice& notice) { notice.refresh(); }, true);
    });
    // Not yet in a layout: showing it now would make it a window of its own.
    restricting_ = AudioUnitScan::builtInOnly(*defaults_);
    if (!restricting_) hide();
}

void InsertsBuiltInOnlyNotice::refresh() {
    const bool restricting = AudioUnitScan::builtInOnly(*defaults_);
    if (restricting == restricting_) return;
    restricting_ = restricting;
    setVisible(restricting_);
    Q_EMIT restrictionChanged();
}

}  // namespace tarvello
