#include "Tarvello/App/Dialogs/TextReportPanel.h"

#include <QtWidgets/QFileDialog>
#include <QtWidgets/QMessageBox>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Primitives/ChosenPath.h"
#include "Tarvello/App/Primitives/FileManagerReveal.h"
#include "Tarvello/App/Primitives/PlainText.h"

namespace tarvello::TextReportPanel {

QPointer<QFileDialog> makeDialog(const JobManager::TextReportSavePanel& panel) {
    auto* dialog = new QFileDialog;
    dialog->setObjectName(QStringLiteral("textReportSavePanel"));
    dialog->setWindowTitle(QString::fromStdString(panel.title));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QStringLiteral("*.txt"));
    dialog->setDefaultSuffix(QStringLiteral("txt"));
    if (!panel.prompt.empty()) dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(panel.prompt));
    if (panel.startingFolder) dialog->setDirectory(QString::fromStdString(panel.startingFolder->string()));
    dialog->selectFile(QString::fromStdString(panel.suggestedName));
    return dialog;
}

QPointer<QMessageBox> makeAlert(const std::string& message, const std::string& informative) {
    auto* box = new QMessageBox(QMessageBox::Warning, QString(), QString::fromStdString(message), QMessageBox::Ok);
    box->setObjectName(QStringLiteral("textReportAlert"));
    box->setInformativeText(QString::fromStdString(informative));
    showAlertTextsPlain(*box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

void install(JobManager& manager) {
    manager.textReportSavePanel = [](JobManager::TextReportSavePanel panel) {
        return awaitChosenPath(makeDialog(panel));
    };
    // xdg-open exits with a failure where no program is set for text: the
    // user is then told where the saved list is, instead of nothing.
    manager.openTextReport = [](const std::filesystem::path& file) {
        openWithDesktop(QString::fromStdString(file.string()), [file] {
            if (QPointer<QMessageBox> box = makeAlert(localized("export.jobs.error.open.title"),
                                                      localizedFormat("export.jobs.error.open.where", {file.string()})))
                box->open();
        });
        return true;
    };
    manager.showTextReportAlert = [](const std::string& message, const std::string& informative) {
        if (QPointer<QMessageBox> box = makeAlert(message, informative)) box->open();
    };
}

}  // namespace tarvello::TextReportPanel
