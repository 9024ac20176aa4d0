#include "Tarvello/App/MainView/CompletedTaskSelection.h"

namespace tarvello {

void CompletedTaskSelection::setJobIDs(std::set<Id> ids) {
    if (ids == jobIDs_) return;
    jobIDs_ = std::move(ids);
    Q_EMIT jobIDsChanged();
}

void CompletedTaskSelection::setAnchorID(std::optional<Id> id) {
    if (id == anchorID_) return;
    anchorID_ = std::move(id);
    Q_EMIT anchorIDChanged();
}

void CompletedTaskSelection::setLeadID(std::optional<Id> id) {
    if (id == leadID_) return;
    leadID_ = std::move(id);
    Q_EMIT leadIDChanged();
}

void CompletedTaskSelection::setHasKeyboardFocus(bool focus) {
    if (focus == hasKeyboardFocus_) return;
    hasKeyboardFocus_ = focus;
    Q_EMIT hasKeyboardFocusChanged();
}

std::optional<CompletedTaskSelection::Id> CompletedTaskSelection::selectedAnchorID() const {
    if (anchorID_ && jobIDs_.contains(*anchorID_)) return anchorID_;
    return std::nullopt;
}

void CompletedTaskSelection::selectOnly(const std::optional<Id>& id) {
    setJobIDs(id ? std::set<Id>{*id} : std::set<Id>{});
    setAnchorID(id);
    setLeadID(id);
}

void CompletedTaskSelection::apply(const Outcome& outcome) {
    setJobIDs(outcome.selection);
    setAnchorID(outcome.anchor);
    setLeadID(outcome.lead);
}

}  // namespace tarvello
