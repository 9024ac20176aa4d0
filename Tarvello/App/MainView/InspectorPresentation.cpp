#include "Tarvello/App/MainView/InspectorPresentation.h"

#include <QtCore/QPointer>

namespace tarvello {

void InspectorPresentation::setDismissedQuestion(std::optional<MatchDecisionQuestion> question) {
    if (dismissedQuestion_ == question) return;
    dismissedQuestion_ = std::move(question);
    Q_EMIT changed(Property::dismissedQuestion);
}

void InspectorPresentation::setAssignmentsExpanded(bool expanded) {
    if (assignmentsExpanded_ == expanded) return;
    assignmentsExpanded_ = expanded;
    Q_EMIT changed(Property::assignmentsExpanded);
}

void InspectorPresentation::setSupersededExpanded(bool expanded) {
    if (supersededExpanded_ == expanded) return;
    supersededExpanded_ = expanded;
    Q_EMIT changed(Property::supersededExpanded);
}

void InspectorPresentation::setExpandedEvidence(std::set<MatchPair> pairs) {
    if (expandedEvidence_ == pairs) return;
    expandedEvidence_ = std::move(pairs);
    Q_EMIT changed(Property::expandedEvidence);
}

InspectorPresentation::Binding InspectorPresentation::evidenceExpandedBinding(const MatchPair& pair) {
    QPointer<InspectorPresentation> self(this);
    return {[self, pair] { return self && self->expandedEvidence_.contains(pair); },
            [self, pair](bool expanded) {
                if (!self) return;
                std::set<MatchPair> pairs = self->expandedEvidence_;
                if (expanded)
                    pairs.insert(pair);
                else
                    pairs.erase(pair);
                self->setExpandedEvidence(std::move(pairs));
            }};
}

}  // namespace tarvello
