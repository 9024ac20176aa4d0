#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "Tarvello/App/NameShift/NameShiftExistingFilesView.h"
#include "Tarvello/App/NameShift/NameShiftPatternSection.h"
#include "Tarvello/App/NameShift/NameShiftPreviewList.h"
#include "Tarvello/App/NameShift/NameShiftWindowKeys.h"
#include "Tarvello/NameShift/NameShiftStore.h"
#include "Tarvello/NameShift/NameShiftSuggestion.h"

class QButtonGroup;
class QFileSystemWatcher;
class QTimer;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QMenu;
class QToolButton;

namespace tarvello {

class AppState;
class HoldToResetButton;
class SegmentedPicker;
template <typename Value>
class NativePopUpButton;

// Where the user sets the renaming rules, sees every new name before a job
// runs, and renames dropped files in place.
class NameShiftWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int leftColumnWidth = 488;
    static constexpr int tokenMenuWidth = 22;

    // `appState` gives the outputs to preview; without one the outputs scopes show none.
    NameShiftWindow(NameShiftStore& store, AppState* appState, QWidget* parent = nullptr);
    ~NameShiftWindow() override;

    // The tokens that can give a value for the current items.
    NameShiftTokenSet availableTokens() const;
    // Recomputes what the keys say is out of date.
    void refresh();
    // Renames with the plans shown and the rules they were planned with.
    void start();
    bool canStart() const;

    const std::vector<NameShiftPreviewRow>& previewRows() const { return rows_; }
    bool rowsAreCurrent() const;
    bool plansAreCurrent() const;
    const std::vector<NameShiftRenamePlan>& renamePlans() const { return renamePlans_; }
    NameShiftExistingFilesView* existingFilesView() const { return existing_; }
    QListView* previewList() const { return previewList_; }
    NameShiftPreviewRowDelegate* previewDelegate() const { return previewDelegate_; }
    NameShiftPatternSection* patternSection() const { return patternSection_; }
    QString previewStatus() const;
    // The suggestion on show: current, in effect and not dismissed.
    std::optional<NameShiftSuggestion> shownSuggestion() const;
    void applySuggestion(const NameShiftSuggestion& suggestion);
    void dismissSuggestion(const NameShiftSuggestion& suggestion);
    // The kind and its text; the file count plays no part.
    static std::string suggestionKey(const NameShiftSuggestion::Kind& kind);
    static std::string suggestionMessage(const NameShiftSuggestion& suggestion);

    // The content size the window's screen leaves: the window is never higher
    // than that nor than 627, and may be narrower than 960 only where the screen is.
    void setAvailableContentSize(std::optional<QSizeF> available);

    // The profile name alert, for a new profile or to rename one.
    void askProfileName(std::optional<std::string> renaming);

    // The plan the preview rows are made from; none while it is being built.
    const NameShiftPreviewPlan* plan() const { return plan_.get(); }
    // Notes every row holds, shown once under the header instead of on each row.
    std::vector<NameShiftPreviewRow::Note> sharedPreviewNotes() const;
    // The context menu of a preview row, or of the list where no row is given.
    QMenu* previewMenu(std::optional<int> row);
    // Shows one source file in the preview panel.
    void previewSource(const std::filesystem::path& url);
    CompletedTasksQuickLookController& sourceQuickLook() { return sourceQuickLook_; }

    // Replaces the outputs the window previews (tests and hosts without application state).
    void setPreviewSources(std::optional<NameShiftPreviewSources> sources);

private:
    void buildLeftColumn(QWidget* column);
    QWidget* buildRulesEditor(QWidget* parent);
    void buildRightPane(QWidget* pane);
    void syncControls();
    void editRules(const std::function<void(NameShiftRules&)>& change);
    void rebuildProfileMenu();
    NameShiftPreviewKey previewKey() const;
    NameShiftRenameKey renameKey() const;
    void probeSources();
    void probeInUse();

    NameShiftStore& store_;
    AppState* appState_;
    std::optional<NameShiftPreviewSources> sourcesOverride_;

    // Shared with the computations that read it, so that a keystroke copies none of it.
    std::shared_ptr<const NameShiftPreviewPlan> plan_;
    std::optional<NameShiftSourcesInputs> plannedInputs_;
    // The output folders of the plan shown: a file appearing there after the plan
    // was made takes the name a job would write, so the plan is made again.
    QFileSystemWatcher* outputFolders_ = nullptr;
    QTimer* outputFoldersChanged_ = nullptr;
    void watchOutputFolders();
    std::optional<QSizeF> availableSize_;
    // The tokens the plan can give values for, worked out once per plan.
    mutable std::optional<std::pair<std::string, NameShiftTokenSet>> planTokens_;
    std::optional<NameShiftTokenSet> menuTokens_;
    struct Preview {
        std::vector<NameShiftPreviewRow> rows;
        std::optional<NameShiftSuggestion> suggestion;
        std::vector<NameShiftPreviewRow::Note> shared;
        std::vector<NameShiftExistingRows::Row> shown;
    };
    void showPreviewRows(bool current, std::optional<std::vector<NameShiftExistingRows::Row>> shown);
    std::vector<NameShiftPreviewRow> rows_;
    std::vector<NameShiftPreviewRow::Note> rowsShared_;
    std::optional<NameShiftSuggestion> suggestion_;
    std::optional<NameShiftPreviewKey> rowsKey_;
    std::set<std::string> dismissedSuggestions_;
    // What the lists show, so that only a real change rebuilds them.
    std::uint64_t rowsVersion_ = 0;
    std::uint64_t plansVersion_ = 0;
    std::optional<std::tuple<bool, std::uint64_t>> shownPreview_;
    std::optional<std::tuple<bool, std::uint64_t, bool>> shownPlans_;
    std::vector<NameShiftRenamePlan> renamePlans_;
    std::optional<NameShiftRenameKey> renamePlansKey_;
    std::set<std::filesystem::path> inUse_;
    std::set<std::filesystem::path> listed_;
    NameShiftPatternFieldController patternController_;
    bool syncing_ = false;

    NameShiftKeyedTask<NameShiftSourcesRequest, std::optional<NameShiftPreviewPlan>> sourcesTask_;
    NameShiftKeyedTask<NameShiftPreviewKey, Preview> previewTask_;
    NameShiftKeyedTask<NameShiftRenameKey, NameShiftExistingFiles::Planned> renameTask_;

    NativePopUpButton<NameShiftScope>* scope_ = nullptr;
    QToolButton* profile_ = nullptr;
    QStackedWidget* options_ = nullptr;
    QCheckBox* enable_ = nullptr;
    std::vector<QCheckBox*> walkOptions_;
    QLabel* footnote_ = nullptr;
    QWidget* editor_ = nullptr;
    SegmentedPicker* mode_ = nullptr;
    QStackedWidget* modePages_ = nullptr;
    std::map<std::string, QLineEdit*> texts_;
    std::map<std::string, QCheckBox*> checks_;
    SegmentedPicker* occurrence_ = nullptr;
    NameShiftPatternSection* patternSection_ = nullptr;
    std::vector<QToolButton*> tokenButtons_;
    QPushButton* start_ = nullptr;
    HoldToResetButton* reset_ = nullptr;
    QStackedWidget* right_ = nullptr;
    QScrollArea* settingsScroll_ = nullptr;
    QWidget* previewPanel_ = nullptr;
    QLabel* previewStatus_ = nullptr;
    QLabel* previewConflicts_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    QPushButton* bannerApply_ = nullptr;
    QWidget* sharedNotesPanel_ = nullptr;
    QLabel* previewLegend_ = nullptr;
    QStackedWidget* previewContent_ = nullptr;
    QListView* previewList_ = nullptr;
    NameShiftPreviewRowDelegate* previewDelegate_ = nullptr;
    NameShiftPreviewRowsModel previewModel_;
    CompletedTasksQuickLookController sourceQuickLook_;
    CompletedTasksQuickLookResponderView* previewResponder_ = nullptr;
    NameShiftExistingFilesView* existing_ = nullptr;
};

}  // namespace tarvello
