#include "Tarvello/App/Windows/WindowSurroundings.h"

#include <algorithm>

#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QTextEdit>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Inserts/AudioUnitEditorWindow.h"
#include "Tarvello/App/Intake/AddFilesPanel.h"
#include "Tarvello/App/Primitives/FileManagerReveal.h"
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

// Window-modal over its window (else for the application), opened without a
// nested loop. Opening the folder leaves the box up: when nothing on the
// desktop opens it, the box says so and holds the path ready to copy.
void presentModelAdviceBox(const QString& title, const QString& advice, const std::filesystem::path& folder) {
    QWidget* parent = mainOrKeyWindow();
    auto* box = new QDialog(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setObjectName(QStringLiteral("dudarEzedu.modelMissing"));
    box->setWindowTitle(title);

    auto* layout = new QGridLayout(box);
    auto* icon = new QLabel(box);
    const int iconSize = box->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box);
    icon->setPixmap(box->style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, box).pixmap(iconSize, iconSize));
    layout->addWidget(icon, 0, 0, 4, 1, Qt::AlignTop);
    auto* heading = new QLabel(title, box);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setTextFormat(Qt::PlainText);
    layout->addWidget(heading, 0, 1);
    auto* text = new QLabel(advice, box);
    text->setObjectName(QStringLiteral("advice"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setMinimumWidth(440);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(text, 1, 1);
    auto* unanswered = new QLabel(box);
    unanswered->setObjectName(QStringLiteral("unanswered"));
    unanswered->setTextFormat(Qt::PlainText);
    unanswered->setWordWrap(true);
    unanswered->setTextInteractionFlags(Qt::TextSelectableByMouse);
    unanswered->hide();
    layout->addWidget(unanswered, 2, 1);
    auto* path = new QLineEdit(QString::fromStdString(folder.string()), box);
    path->setObjectName(QStringLiteral("folderPath"));
    path->setReadOnly(true);
    path->hide();
    layout->addWidget(path, 3, 1);

    auto* buttons = new QDialogButtonBox(box);
    // An action button: the box stays up while the folder opens, or fails to.
    QPushButton* openFolder = buttons->addButton(QString::fromStdString(localized("dudarEzedu.modelMissing.openFolder")),
                                                 QDialogButtonBox::ActionRole);
    QPushButton* ok = buttons->addButton(QString::fromStdString(localized("action.ok")), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    layout->addWidget(buttons, 4, 0, 1, 2);
    QObject::connect(buttons, &QDialogButtonBox::accepted, box, &QDialog::accept);
    const QPointer<QDialog> shown(box);
    QObject::connect(openFolder, &QPushButton::clicked, box, [shown, unanswered, path, folder] {
        openFolderInFileManager(folder, [shown, unanswered, path, folder] {
            const QString told = fileManagerUnansweredText(folder, true);
            if (!shown) {
                tellFileManagerUnanswered(told);
                return;
            }
            unanswered->setText(told + QLatin1Char(' ') +
                                QString::fromStdString(localized("dudarEzedu.modelMissing.copyFolder")));
            unanswered->show();
            path->show();
            // The box grows to what it holds now: the reason and the path, whole.
            shown->layout()->activate();
            shown->resize(shown->width(), std::max(shown->height(), shown->layout()->totalHeightForWidth(shown->width())));
            path->selectAll();
            path->setFocus();
        });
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
    state.dudarEzeduSeams.presentModelAdvice = [](const std::string& title, const std::string& advice,
                                                  const std::filesystem::path& folder) {
        presentModelAdviceBox(QString::fromStdString(title), QString::fromStdString(advice), folder);
    };
}

}  // namespace tarvello::WindowSurroundings
