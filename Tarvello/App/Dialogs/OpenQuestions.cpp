#include "Tarvello/App/Dialogs/OpenQuestions.h"

#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMessageBox>

namespace tarvello::OpenQuestions {

namespace {

bool isOpen(const QDialog* dialog) { return dialog && dialog->isWindow() && dialog->isVisible(); }

// A box's own cancel button where it has one; else closed unanswered, as a
// notice's escape that confirms it was read is no answer the user gave.
void answerAsCancel(QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        if (QAbstractButton* cancel = box->escapeButton(); cancel && box->buttonRole(cancel) == QMessageBox::RejectRole) {
            cancel->click();
            return;
        }
    }
    dialog.reject();
}

}  // namespace

void answerAllAsCancel() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    std::vector<QPointer<QDialog>> open;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(window); isOpen(dialog)) open.emplace_back(dialog);
    // An answer may close or delete another (a refusal over its chooser).
    for (const QPointer<QDialog>& dialog : open)
        if (isOpen(dialog)) answerAsCancel(*dialog);
}

}  // namespace tarvello::OpenQuestions
