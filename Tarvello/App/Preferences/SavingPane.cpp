/*
 * Connects the output settings to the output location store and offers switches for file naming
 * and extra formats. The store holds the destination; the pop-up gets a fresh configuration from
 * destinationConfig at construction, on each refresh and when the store reports a new folder or
 * mode. Picks travel the other way, through the callbacks in that configuration. These hold
 * guarded pointers, because a folder choice can still be running when the store goes away.
 */
#include "Tarvello/App/Preferences/SavingPane.h"

#include <QtCore/QPointer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>

#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/OutputLocation/OutputLocationStore.h"
#include "Tarvello/App/Preferences/SettingsPopUps.h"

namespace tarvello {

namespace {

// The mode that holds once the user chose a folder or cancelled.
QCoro::Task<OutputLocationMode> chooseFolder(QPointer<OutputLocationStore> store) {
    // The guarded pointer is passed by value, so the coroutine keeps its own copy while it is
    // suspended.
    if (!store) co_return OutputLocationMode::original;
    auto choosing = store->chooseCustomFolder();
    co_await std::move(choosing);
    // The store may have been deleted during the wait, so it is checked again before its mode is
    // read.
    if (!store) co_return OutputLocationMode::original;
    co_return store->mode();
}

OutputDestinationPopUp::Config destinationConfig(OutputLocationStore* store) {
    OutputDestinationPopUp::Config config;
    config.originalTitle = PreferencePane::text("prefs.outputLocation.original");
    config.chooseTitle = PreferencePane::text("prefs.outputLocation.choose");
    // Without a store the pop-up gets its two titles and empty callbacks, which it tests before
    // calling.
    if (!store) return config;
    config.mode = store->mode();
    // The name is what makes the pop-up add an item for the remembered folder; without it there is
    // no such item.
    if (store->customFolderURL()) config.customFolderName = OutputLocationStore::displayName(*store->customFolderURL());
    QPointer<OutputLocationStore> guarded(store);
    config.onSelectOriginal = [guarded] {
        if (guarded) guarded->setMode(OutputLocationMode::original);
    };
    config.onSelectCustom = [guarded] {
        // The folder is checked again at the pick, since it may have gone since the menu was
        // built.
        if (guarded && guarded->customFolderURL()) guarded->setMode(OutputLocationMode::custom);
    };
    // This lambda only starts the coroutine and is not one itself, so the running task does not
    // depend on the lambda's captures.
    config.onChooseFolder = [guarded]() -> QCoro::Task<OutputLocationMode> { return chooseFolder(guarded); };
    return config;
}

}  // namespace

SavingPane::SavingPane(PreferencesEnvironment environment, QWidget* parent) : PreferencePane(std::move(environment), parent) {
    // The parameter of the same name has been moved from, so the environment is read through this.
    OutputLocationStore* store = this->environment().outputLocation;
    destination_ = new OutputDestinationPopUp(destinationConfig(store));
    destination_->setAccessibleName(text("prefs.outputLocation.label"));
    if (store) {
        connect(store, &OutputLocationStore::customFolderURLChanged, this, [this] { updateDestination(); });
        connect(store, &OutputLocationStore::modeChanged, this, [this] { updateDestination(); });
    }
    onRefresh([this] { updateDestination(); });

    // Hiding a format family moves a hidden current format back to the original.
    auto enforce = [this](bool) {
        // The switch's new value is ignored, so the check runs on switching on as well as off.
        if (this->environment().settings) this->environment().settings->enforceFormatVisibility();
    };

    addWidget(new SettingsSectionTitle("prefs.section.saveLocation", false));
    addWidget(group({row(label("prefs.outputLocation.label"), {destination_}),
                     switchRow("prefs.saving.revealInFinder", "output.revealInFinder", false)}));
    addWidget(group({switchRow("prefs.saving.technicalDetails", "output.name.technicalDetails", true),
                     switchRow("prefs.saving.webSafe", "output.name.webSafe", false)}));
    addWidget(new SettingsSectionTitle("prefs.section.additionalFormats", true));
    addWidget(group({switchRow("prefs.telephony", "audio.telephonyFormats.enabled", false, enforce)}));
    addWidget(new SettingsFootnote("prefs.telephony.footnote"));
    addWidget(group({switchRow("prefs.openAudioFormats", "audio.openAudioFormats.visible", false, enforce)}));
    addWidget(new SettingsFootnote("prefs.openAudioFormats.footnote"));
}

void SavingPane::updateDestination() {
    destination_->update(destinationConfig(environment().outputLocation));
}

}  // namespace tarvello
