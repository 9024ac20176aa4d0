#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {
namespace {

// The main window, else the key window; without either the panel is modal to
// the application. Never the relink box itself: it closes while the panel is open.
QWidget* relinkPanelParent() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == QStringLiteral("main") && top->isVisible()) return top;
    return QApplication::activeWindow();
}

void openRelinkFolderPanel(const QString& prompt, const QString& message, AppState::RelinkSeams::FolderChosen done) {
    auto* dialog = new QFileDialog(relinkPanelParent());
    dialog->setObjectName(QStringLiteral("relinkFolderPanel"));
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, prompt);
    dialog->setWindowTitle(message);
    dialog->setWindowModality(dialog->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        std::optional<std::filesystem::path> folder;
        const QStringList chosen = dialog->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty() && !chosen.first().isEmpty())
            folder = std::filesystem::path(chosen.first().toStdString());
        dialog->deleteLater();
        done(std::move(folder));
    });
    dialog->open();
}

}  // namespace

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
        openRelinkFolderPanel(prompt, message, std::move(done));
}

}  // namespace tarvello
