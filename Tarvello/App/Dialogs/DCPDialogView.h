#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QDialog>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/AppStateRecords.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace tarvello {

class AppState;
class Defaults;

// The sheet that names a cinema package and picks its kind, sound language and
// territory. Shown while the state holds its item; it closes when the state
// clears or replaces the item, and Cancel or any dismissal clears it.
class DCPDialogView : public QDialog {
    Q_OBJECT
public:
    // `defaults` holds the remembered language and territory; `regionCode` is
    // the user's region (nothing when the locale names none).
    DCPDialogView(AppState& state, DCPDialogItem item, std::shared_ptr<Defaults> defaults,
                  std::optional<std::string> regionCode, QWidget* parent);

    const DCPDialogItem& item() const { return item_; }
    // The state's item when it is still this sheet's, else the sheet's own copy.
    DCPDialogItem liveItem() const;
    const std::optional<DCPPreflightResult>& currentPreflight() const;
    // Warning findings in order, then the late warnings of the state's item.
    std::vector<std::string> warningMessages() const;
    // Note findings in order, shown after the warnings in the quiet colour.
    std::vector<std::string> noteMessages() const;
    std::string previewName(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

    QString titleText() const;
    std::string languageCode() const;
    std::string territoryCode() const;
    DCPContentKind contentKind() const;
    QPushButton* createButton() const { return create_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLineEdit* titleField() const { return title_; }
    QComboBox* languagePicker() const { return language_; }
    QComboBox* territoryPicker() const { return territory_; }
    QWidget* checkingRow() const { return checkingRow_; }
    QLabel* resolutionLabel() const { return resolution_; }
    QLabel* spaceLabel() const { return space_; }
    QLabel* previewLabel() const { return preview_; }

    // Clears the state's item (when it is still this sheet's) and closes.
    void cancel();
    // Closes the sheet and starts the package job from its choices.
    void create();
    // The edit rate and the sound's conform flag of a decision; none when no package can be made.
    static std::optional<std::pair<VadeziEditRate, bool>> editRateFor(const DCPFrameRateDecision& decision);
    void reject() override;

    // The free space the package build needs in the folder chosen after Create;
    // none until the preflight allows a package.
    std::optional<std::int64_t> requiredSpace() const;

    // "2K · 1998 × 1080" for a placement.
    static std::string resolutionText(const DCPContainerPlacement& placement);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The state's item while it is this sheet's, else none.
    const DCPDialogItem* ownStateItem() const;
    // The choices a job would start with; none while the preflight allows no package.
    std::optional<AppState::DCPSheetChoices> choicesFor(const DCPDialogItem& live) const;
    void build();
    void refresh();
    void stateItemChanged();

    QPointer<AppState> state_;
    DCPDialogItem item_;
    std::shared_ptr<Defaults> defaults_;
    bool closingForState_ = false;
    QLineEdit* title_ = nullptr;
    QComboBox* kind_ = nullptr;
    QComboBox* language_ = nullptr;
    QComboBox* territory_ = nullptr;
    QWidget* checkingRow_ = nullptr;
    QWidget* resolutionRow_ = nullptr;
    QLabel* resolution_ = nullptr;
    QLabel* space_ = nullptr;
    QVBoxLayout* findings_ = nullptr;
    QLabel* preview_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* create_ = nullptr;
    // The finding rows on show: whether each is a warning, and its text.
    std::vector<std::pair<bool, std::string>> shownFindings_;
};

// Opens the sheet on `parent` for the state's current item, with the
// application's settings store and the user's region. Null without an item.
DCPDialogView* openDCPDialog(QWidget* parent, AppState& state);

}  // namespace tarvello
