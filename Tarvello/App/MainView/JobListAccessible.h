#pragma once

#include <string>
#include <unordered_map>

#include <QtCore/QPointer>
#include <QtWidgets/QAccessibleWidget>

namespace tarvello {

class JobEntryList;

// The job list as a screen reader reads it: one child per entry (the section
// headers with their buttons, each job by its name and its detail, offering
// its row menu's items as actions and its trailing control, Cancel or Retry,
// as a button), and the row menu while it is open.
class JobListAccessible : public QAccessibleWidget {
public:
    explicit JobListAccessible(JobEntryList* list);
    ~JobListAccessible() override;

    // Makes every job list answer with this interface (once per process).
    static void installFactory();

    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* focusChild() const override;

    // The interface of an entry by its identity, and of a row's trailing
    // control by its title key; made once and kept while the entry is listed.
    QAccessibleInterface* entryInterface(const std::string& entryID) const;
    QAccessibleInterface* buttonInterface(const std::string& jobID, const std::string& key) const;
    // Lets go of the interfaces of entries that are no longer listed.
    void forgetUnlisted();

private:
    JobEntryList* list() const;

    // Keyed by the entry's identity, or "identity\ntitle key" for a trailing control.
    mutable std::unordered_map<std::string, QAccessible::Id> made_;
};

}  // namespace tarvello
