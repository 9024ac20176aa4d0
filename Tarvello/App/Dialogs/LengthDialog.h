#pragma once

#include <functional>
#include <map>

#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtWidgets/QDialog>

#include "Tarvello/App/Dialogs/LengthDialogRules.h"
#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace tarvello {

class AppState;

// The length question on screen: one dialog per question, window-modal on its
// window. Its answers are the state's length decisions; it closes when the state
// clears or replaces the question, never by the user's own close.
class LengthDialog : public QDialog {
    Q_OBJECT
public:
    // What the dialog asks of the windows around it; an empty member takes the real answer.
    struct Surroundings {
        std::function<void()> openSettings;
        // Links other than the dialog's own go to the system.
        std::function<void(const QUrl&)> openExternally;
    };

    LengthDialog(AppState& state, LengthDialogItem item, Surroundings surroundings, QWidget* parent);

    const LengthDialogItem& item() const { return item_; }
    LengthDialogRules::Choice choice() const { return choice_; }
    // The open-URL action of the dialog's texts: true when it copied, false when handed on.
    bool handleCopyLink(const QString& link);
    // Escape answers Cancel.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    void fitHeight();
    // Tints every text and fill for the appearance the dialog shows now.
    void retint();
    QWidget* buildChoices();
    void selectChoice(LengthDialogRules::Choice choice);
    void updateDuckOption();
    void stateItemChanged();
    void answerCancel();
    void answerSkip();
    void answerProceed();
    void answerContinue();

    QPointer<AppState> state_;
    LengthDialogItem item_;
    Surroundings surroundings_;
    LengthDialogRules::Choice choice_ = LengthDialogRules::Choice::freeze;
    bool closingForState_ = false;
    QCheckBox* applyToAll_ = nullptr;
    QCheckBox* duck_ = nullptr;
    QWidget* duckRow_ = nullptr;
    QWidget* fadeRow_ = nullptr;
    QLineEdit* fadeMilliseconds_ = nullptr;
    QLabel* copiedBadge_ = nullptr;
    QPushButton* cancel_ = nullptr;
    std::map<LengthDialogRules::Choice, QAbstractButton*> choiceButtons_;
};

// Opens the dialog on `parent` for the state's current length question; the
// question an answer brings next opens in a dialog of its own. Null without a question.
LengthDialog* openLengthDialog(QWidget* parent, AppState& state, LengthDialog::Surroundings surroundings = {});

}  // namespace tarvello
