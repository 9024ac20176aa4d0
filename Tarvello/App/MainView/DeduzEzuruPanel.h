#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "Tarvello/App/MainView/CandidateKeyboardResponder.h"
#include "Tarvello/App/MainView/InspectorValues.h"
#include "Tarvello/App/State/DeduzEzuruCandidateNavigation.h"
#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"
#include "Tarvello/Matching/MatchDataModel.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tarvello {

class AppState;
class InspectorAssignmentNavigation;
class InspectorDisclosureButton;
class InspectorPresentation;
class LazyKeyedColumn;
class StyledButton;

// The inspector's view of the last matching run: header with export and
// clearing, counts and tiers, the open question, the assignments with their
// evidence, unmatched audio, pictures without audio, superseded versions and
// retry. It also hosts the keyboard bridge of the candidate list. Rebuilds
// are coalesced into one per turn of the event loop.
class DeduzEzuruPanel : public QWidget {
    Q_OBJECT
public:
    using Key = DeduzEzuruCandidateNavigation::Key;

    // `content` is the scroll content the evidence heads are measured in;
    // `isRevealActive` is asked anew at each report.
    DeduzEzuruPanel(AppState& state, InspectorAssignmentNavigation& assignmentNavigation, QPointer<QWidget> content,
                    std::function<bool()> isRevealActive, QWidget* parent);
    ~DeduzEzuruPanel() override;

    void setPresentation(InspectorPresentation* presentation);
    void setResult(std::optional<MatchResult> result);
    const std::optional<MatchResult>& result() const { return result_; }
    // Whether the panel is part of the inspector now; only then it answers notifications.
    void setPresent(bool present);
    bool isPresent() const { return present_; }

    void scheduleRebuild();
    void rebuildNow();
    bool rebuildPending() const { return rebuildPending_; }
    // The navigation moved its target or generation: blocks and the list report again.
    void refreshMeasurements();
    // The row's frame in the scroll content, an estimate where it was never made.
    std::optional<QRectF> frameOf(const InspectorScrollTarget& target, QWidget* content) const;

    // The undoable assignment; on success the keyboard moves on.
    void assignCandidate(const Key& key);

    // Keyboard bridge actions, as the responder view runs them.
    void bridgeMove(int step);
    void bridgeConfirm();
    bool bridgeMoveColumn(int direction);
    void bridgeEscape();

    LazyKeyedColumn* assignmentsColumn() const { return assignmentsColumn_; }
    LazyKeyedColumn* unmatchedColumn() const { return unmatchedColumn_; }
    QPushButton* exportButton() const { return exportButton_; }
    StyledButton* clearOpenButton() const { return clearOpenButton_; }
    StyledButton* retryButton() const { return retryButton_; }
    QLabel* countsLabel() const { return countsLabel_; }
    QLabel* tiersLabel() const { return tiersLabel_; }
    QWidget* questionBlock() const { return questionBlock_; }
    InspectorDisclosureButton* assignmentsToggle() const { return assignmentsToggle_; }
    InspectorDisclosureButton* supersededToggle() const { return supersededToggle_; }
    CandidateKeyboardResponderView* responderView() const { return responder_; }
    // The sections by their place in the panel: question, assignments,
    // unmatched, pictures without audio, superseded, retry.
    QWidget* sectionWrapper(int index) const;
    const std::optional<AssignmentSectionLayout>& lastLayoutReport() const { return lastLayout_; }

private:
    struct EntryState {
        std::optional<SuggestionTaskKey> key;
        std::optional<NearestCandidateSuggestion> suggestion;
        bool resolved = false;
        std::uint64_t token = 0;
    };

    void buildSkeleton();
    void rebuildQuestion();
    void rebuildAssignments();
    void rebuildUnmatched();
    void rebuildFileSections();
    void updateBridge();
    void reportLayout(double height);
    void startSuggestionTask(const std::filesystem::path& audioURL);
    void observeNavigation();
    DeduzEzuruCandidateNavigation* navigation() const;

    AppState& state_;
    InspectorAssignmentNavigation& assignmentNavigation_;
    QPointer<QWidget> content_;
    std::function<bool()> isRevealActive_;
    QPointer<InspectorPresentation> presentation_;
    std::optional<MatchResult> result_;
    bool present_ = false;
    bool rebuildPending_ = false;

    QVBoxLayout* column_ = nullptr;
    QPushButton* exportButton_ = nullptr;
    StyledButton* clearOpenButton_ = nullptr;
    StyledButton* retryButton_ = nullptr;
    QLabel* countsLabel_ = nullptr;
    QLabel* tiersLabel_ = nullptr;
    QWidget* questionWrapper_ = nullptr;
    QWidget* questionBlock_ = nullptr;
    QWidget* assignmentsWrapper_ = nullptr;
    InspectorDisclosureButton* assignmentsToggle_ = nullptr;
    LazyKeyedColumn* assignmentsColumn_ = nullptr;
    QWidget* unmatchedWrapper_ = nullptr;
    LazyKeyedColumn* unmatchedColumn_ = nullptr;
    QWidget* videosWrapper_ = nullptr;
    QWidget* videosRows_ = nullptr;
    QWidget* supersededWrapper_ = nullptr;
    InspectorDisclosureButton* supersededToggle_ = nullptr;
    QWidget* supersededRows_ = nullptr;
    QWidget* retryWrapper_ = nullptr;
    CandidateKeyboardResponderView* responder_ = nullptr;
    QPointer<CandidateKeyboardResponderView> responderLink_;

    std::vector<std::filesystem::path> audioOrder_;
    bool audioOrderSent_ = false;
    std::map<std::filesystem::path, EntryState> entries_;
    std::uint64_t nextToken_ = 0;
    std::optional<AssignmentSectionLayout> lastLayout_;
};

}  // namespace tarvello
