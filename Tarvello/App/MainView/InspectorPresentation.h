#pragma once

#include <functional>
#include <optional>
#include <set>

#include <QtCore/QObject>

#include "Tarvello/App/State/DeduzEzuruCandidateNavigation.h"
#include "Tarvello/Matching/MatchDataModel.h"

namespace tarvello {

// What the inspector shows open or left aside, kept apart from its widgets
// so that it survives every rebuild of them. One per panel; a new session
// gets a new one.
class InspectorPresentation : public QObject {
    Q_OBJECT
public:
    enum class Property { dismissedQuestion, assignmentsExpanded, supersededExpanded, expandedEvidence };

    struct Binding {
        std::function<bool()> get;
        std::function<void(bool)> set;
    };

    explicit InspectorPresentation(QObject* parent = nullptr) : QObject(parent) {}

    // Made with the presentation and never replaced.
    DeduzEzuruCandidateNavigation& candidateNavigation() { return candidateNavigation_; }

    const std::optional<MatchDecisionQuestion>& dismissedQuestion() const { return dismissedQuestion_; }
    bool assignmentsExpanded() const { return assignmentsExpanded_; }
    bool supersededExpanded() const { return supersededExpanded_; }
    const std::set<MatchPair>& expandedEvidence() const { return expandedEvidence_; }

    // Each writes and notifies only when the value changes.
    void setDismissedQuestion(std::optional<MatchDecisionQuestion> question);
    void setAssignmentsExpanded(bool expanded);
    void setSupersededExpanded(bool expanded);
    void setExpandedEvidence(std::set<MatchPair> pairs);

    // Whether the pair's evidence is unfolded, read and written.
    Binding evidenceExpandedBinding(const MatchPair& pair);

Q_SIGNALS:
    void changed(InspectorPresentation::Property property);

private:
    DeduzEzuruCandidateNavigation candidateNavigation_;
    std::optional<MatchDecisionQuestion> dismissedQuestion_;
    bool assignmentsExpanded_ = false;
    bool supersededExpanded_ = false;
    std::set<MatchPair> expandedEvidence_;
};

}  // namespace tarvello
