#include "Tarvello/App/Windows/WindowSurroundings.h"

#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTextEdit>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Inserts/AudioUnitEditorWindow.h"
#include "Tarvello/App/Intake/AddFilesPanel.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello::WindowSurroundings {

namespace {

const QWidget* asWidget(const QObject* object) { return qobject_cast<const QWidget*>(object); }
QWidget* asWidget(QObject* object) { return qobject_cast<QWidget*>(object); }

// The key window, else the main window, else none.
QWidget* addFilesPanelParent() {
    if (QWidget* key = QApplication::activeWindow()) return key;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && qobject_cast<QMainWindow*>(window)) return window;
    return nullptr;
}

void openAddFilesPanel(AppState::AddFilesSeams::FilesChosen done) {
    // Window-modal on its window; without one, modal for the application.
    // Either way it opens without a nested event loop.
    QWidget* parent = addFilesPanelParent();
    auto* panel = new AddFilesPanel(parent);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(panel, &QDialog::finished, panel, [panel, done = std::move(done)](int result) {
        done(result == QDialog::Accepted, panel->chosen());
    });
    if (parent) {
        panel->open();
    } else {
        panel->setWindowModality(Qt::ApplicationModal);
        panel->show();
    }
}

// The main window, else the key window. The relink panel never takes the
// relink box itself: it closes while the panel is open.
QWidget* mainOrKeyWindow() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == QStringLiteral("main") && top->isVisible()) return top;
    return QApplication::activeWindow();
}

void openRelinkFolderPanel(const QString& prompt, const QString& message, AppState::RelinkSeams::FolderChosen done) {
    auto* dialog = new QFileDialog(mainOrKeyWindow());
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

// Window-modal over its window (else for the application), opened without a nested loop.
void presentMissingModelBox(const QString& advice, const std::filesystem::path& folder) {
    QWidget* parent = mainOrKeyWindow();
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setObjectName(QStringLiteral("dudarEzedu.modelMissing"));
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QString::fromStdString(localized("dudarEzedu.modelMissing.title")));
    box->setText(box->windowTitle());
    box->setInformativeText(advice);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* openFolder = box->addButton(QString::fromStdString(localized("dudarEzedu.modelMissing.openFolder")),
                                             QMessageBox::ActionRole);
    box->setDefaultButton(box->addButton(QString::fromStdString(localized("action.ok")), QMessageBox::AcceptRole));
    QObject::connect(openFolder, &QPushButton::clicked, box, [folder] {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
    });
    box->open();
}

}  // namespace

bool isTextView(const QWidget* widget) {
    return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
           qobject_cast<const QPlainTextEdit*>(widget);
}

bool textViewHasUndoManager(const QWidget* widget) {
    if (qobject_cast<const QLineEdit*>(widget)) return true;
    if (auto* edit = qobject_cast<const QTextEdit*>(widget)) return edit->isUndoRedoEnabled();
    if (auto* edit = qobject_cast<const QPlainTextEdit*>(widget)) return edit->isUndoRedoEnabled();
    return false;
}

bool textViewCanPerform(const QWidget* widget, bool redo) {
    if (!textViewHasUndoManager(widget)) return false;
    if (auto* line = qobject_cast<const QLineEdit*>(widget)) return redo ? line->isRedoAvailable() : line->isUndoAvailable();
    const QTextDocument* document = nullptr;
    if (auto* edit = qobject_cast<const QTextEdit*>(widget)) document = edit->document();
    if (auto* edit = qobject_cast<const QPlainTextEdit*>(widget)) document = edit->document();
    if (!document) return false;
    return redo ? document->isRedoAvailable() : document->isUndoAvailable();
}

void textViewPerform(QWidget* widget, bool redo) {
    if (!textViewCanPerform(widget, redo)) return;
    if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        redo ? line->redo() : line->undo();
    } else if (auto* edit = qobject_cast<QTextEdit*>(widget)) {
        redo ? edit->redo() : edit->undo();
    } else if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) {
        redo ? edit->redo() : edit->undo();
    }
}

KeyFocus applicationKeyFocus() {
    KeyFocus focus;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return focus;
    QWidget* window = QApplication::activeWindow();
    focus.window = window;
    if (window) focus.firstResponder = window->focusWidget();
    return focus;
}

void install(AppState& state) {
    auto& undo = state.undoSurroundings;
    undo.keyFocus = [] { return applicationKeyFocus(); };
    undo.isEditorWindow = [](const QObject* window) { return qobject_cast<const AudioUnitEditorWindow*>(window) != nullptr; };
    undo.textViews = {
        [](const QObject* widget) { return isTextView(asWidget(widget)); },
        [](const QObject* widget, bool redo) { return textViewCanPerform(asWidget(widget), redo); },
        [](QObject* widget, bool redo) { textViewPerform(asWidget(widget), redo); },
    };
    state.addFilesSeams.openPanel = [](AppState::AddFilesSeams::FilesChosen done) { openAddFilesPanel(std::move(done)); };
    state.relinkSeams.chooseFolder = [](const QString& prompt, const QString& message,
                                        AppState::RelinkSeams::FolderChosen done) {
        openRelinkFolderPanel(prompt, message, std::move(done));
    };
    state.dudarEzeduSeams.presentMissingModel = [](const std::string& advice, const std::filesystem::path& folder) {
        presentMissingModelBox(QString::fromStdString(advice), folder);
    };
}

}  // namespace tarvello::WindowSurroundings
