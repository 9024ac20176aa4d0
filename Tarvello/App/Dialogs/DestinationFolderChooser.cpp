#include "Tarvello/App/Dialogs/DestinationFolderChooser.h"

#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Primitives/ChosenPath.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/DestinationFolderAccess.h"

namespace tarvello::DestinationFolderChooser {

namespace fs = std::filesystem;

namespace {

fs::path nearestExistingFolder(fs::path folder) {
    std::error_code error;
    while (!folder.empty() && !fs::is_directory(folder, error)) {
        const fs::path parent = folder.parent_path();
        if (parent == folder) break;
        folder = parent;
    }
    return folder;
}

// Choosing a folder grants access to the destination; it never moves the
// destination. A folder that does not hold it is refused here, with where the
// output folder is changed, instead of closing as if it had been taken.
class DestinationFolderDialog : public QFileDialog {
public:
    explicit DestinationFolderDialog(fs::path needed) : needed_(std::move(needed)) {}

    void accept() override {
        const QStringList chosen = selectedFiles();
        if (chosen.size() == 1 && !DestinationFolderAccess::chosenFolderCovers(chosen.front().toStdString(), needed_)) {
            const QString why = QString::fromStdString(
                localizedFormat("error.writeProtected.otherFolder", {chosen.front().toStdString(), needed_.string()}));
            if (auto* message = findChild<QLabel*>(QStringLiteral("destinationFolderChooser.message"))) message->setText(why);
            // The note at the dialog's foot is easily missed (a typed folder, the
            // desktop's own dialog has none): the refusal is said over the dialog.
            auto* box = new QMessageBox(QMessageBox::Warning,
                                        QString::fromStdString(localized("error.writeProtected.otherFolder.title")), why,
                                        QMessageBox::Ok, this);
            box->setObjectName(QStringLiteral("destinationFolderChooser.refusal"));
            box->setTextFormat(Qt::PlainText);
            box->setWindowModality(Qt::WindowModal);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
            return;
        }
        QFileDialog::accept();
    }

private:
    fs::path needed_;
};

}  // namespace

QPointer<QFileDialog> makeDialog(const FolderChooserRequest& request) {
    auto* dialog = new DestinationFolderDialog(request.directory);
    dialog->setObjectName(QStringLiteral("destinationFolderChooser"));
    dialog->setWindowTitle(QString::fromStdString(request.prompt));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    // A read-only model offers no new folder.
    dialog->setOption(QFileDialog::ReadOnly, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(request.prompt));
    dialog->setDirectory(QString::fromStdString(nearestExistingFolder(request.directory).string()));
    // The desktop's own dialog shows only its title; Qt's shows the message too.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
        auto* message = new QLabel(QString::fromStdString(request.message));
        message->setObjectName(QStringLiteral("destinationFolderChooser.message"));
        message->setTextFormat(Qt::PlainText);
        message->setWordWrap(true);
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    return dialog;
}

void install(AppState& state) {
    JobManager& manager = state.jobManager();
    manager.folderChooser = [](FolderChooserRequest request) { return awaitChosenPath(makeDialog(request)); };
    // The state is the context: the refusal never reaches a state that went.
    QObject::connect(&manager, &JobManager::folderAccessRefused, &state, [target = &state](const QString& folder) {
        target->errorTitle.set(QString::fromStdString(localized("error.writeProtected.title")));
        target->errorMessage.set(
            QString::fromStdString(localizedFormat("error.writeProtected.refused", {folder.toStdString()})));
    });
}

}  // namespace tarvello::DestinationFolderChooser
