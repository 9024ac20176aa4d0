#pragma once

#include <optional>
#include <set>
#include <string>

#include <QtCore/QObject>

#include "Tarvello/App/MainView/CompletedTaskSelectionLogic.h"

namespace tarvello {

// The selection of finished jobs in the job list: the selected jobs with an
// anchor (the fixed end of a range) and a lead (the moving end and the current
// job). Main thread only. Each field notifies only when its value changes.
class CompletedTaskSelection : public QObject {
    Q_OBJECT
public:
    using Id = std::string;
    using Outcome = CompletedTaskSelectionLogic::Outcome<Id>;

    explicit CompletedTaskSelection(QObject* parent = nullptr) : QObject(parent) {}

    const std::set<Id>& jobIDs() const { return jobIDs_; }
    const std::optional<Id>& anchorID() const { return anchorID_; }
    const std::optional<Id>& leadID() const { return leadID_; }
    bool hasKeyboardFocus() const { return hasKeyboardFocus_; }

    void setJobIDs(std::set<Id> ids);
    void setAnchorID(std::optional<Id> id);
    void setLeadID(std::optional<Id> id);
    void setHasKeyboardFocus(bool focus);

    // The anchor while it is itself selected.
    std::optional<Id> selectedAnchorID() const;
    // None empties the selection; an ID becomes the whole selection, anchor and lead.
    void selectOnly(const std::optional<Id>& id);
    // Writes the selection, then the anchor, then the lead.
    void apply(const Outcome& outcome);

Q_SIGNALS:
    void jobIDsChanged();
    void anchorIDChanged();
    void leadIDChanged();
    void hasKeyboardFocusChanged();

private:
    std::set<Id> jobIDs_;
    std::optional<Id> anchorID_;
    std::optional<Id> leadID_;
    bool hasKeyboardFocus_ = false;
};

}  // namespace tarvello
