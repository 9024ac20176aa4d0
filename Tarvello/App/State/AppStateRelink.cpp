#include <QtCore/QPointer>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

void AppState::chooseRelinkFolder() {
    if (!aafRelinkAnfrage() || relinkDialogOffen) return;
    const AAFRelinkAnfrage anfrage = *aafRelinkAnfrage();
    relinkDialogOffen = true;
    observedPropertyChanged("relinkDialogOffen");
    const QString prompt = QString::fromStdString(localized("aaf.relink.choose"));
    const QString message =
        QString::fromStdString(localizedFormat("aaf.relink.panelMessage", {anfrage.quelle.filename().string()}));
    QPointer<AppState> self(this);
    RelinkSeams::FolderChosen done = [self, anfrage](std::optional<Path> folder) {
        if (!self) return;
        self->relinkDialogOffen = false;
        self->observedPropertyChanged("relinkDialogOffen");
        self->dismissAAFRelinkAnfrage(anfrage.id);
        if (!folder) return;
        if (self->relinkSeams.reimport)
            self->relinkSeams.reimport(*self, anfrage.quelle, *folder);
        else
            self->startAAFImport(anfrage.quelle, *folder);
    };
    if (relinkSeams.chooseFolder)
        relinkSeams.chooseFolder(prompt, message, std::move(done));
    else
        done(std::nullopt);
}

}  // namespace tarvello
