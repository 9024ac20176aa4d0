#include "Tarvello/App/MainView/JobListAccessible.h"

#include <algorithm>
#include <array>
#include <vector>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QMenu>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/JobListView.h"

namespace tarvello {

namespace {

QString titleOf(const std::string& key) { return QString::fromStdString(localized(key)); }

// The row's trailing control, by its title key: Cancel while the job waits or
// runs, else Retry (or Recreate Output) where its menu offers one.
std::string trailingKey(const std::vector<JobListView::RowAction>& actions) {
    for (const char* key : {"action.cancel", "task.retry", "task.recreateOutput"})
        if (std::any_of(actions.begin(), actions.end(), [&](const auto& action) { return action.key == key; }))
            return key;
    return {};
}

// Runs the row menu's item with this key; false when the menu has none.
bool runRowAction(JobListView& view, const JobPtr& job, const std::string& key) {
    for (const auto& action : view.rowActions(job))
        if (action.key == key && action.run) {
            action.run();
            return true;
        }
    return false;
}

// The row has the keyboard while the list does, whether its ring shows or not.
bool hasKeyboard(const JobListView& view, const Job& job) {
    return view.listHasKeyboardFocus() && view.delegate().isKeyboardRow(job);
}

JobListAccessible* listAccessible(JobEntryList* list) {
    return list ? dynamic_cast<JobListAccessible*>(QAccessible::queryAccessibleInterface(list)) : nullptr;
}

// What the list shows of one entry, looked up by its identity at each read.
class EntryReading {
public:
    EntryReading(JobEntryList* list, std::string id) : list_(list), id_(std::move(id)) {}

    JobEntryList* list() const { return list_; }
    const std::string& id() const { return id_; }
    int row() const { return list_ ? list_->owner().model().rowOfEntry(id_) : -1; }
    const JobListModel::Entry* entry() const { return list_ ? list_->owner().model().entry(row()) : nullptr; }
    JobPtr job() const {
        const auto* found = entry();
        return found ? found->job : nullptr;
    }
    JobRowGeometry geometry() const {
        const auto* found = entry();
        if (!found) return {};
        return list_->owner().delegate().geometry(*found, list_->visualRect(list_->model()->index(row(), 0)));
    }
    QRect onScreen(const QRect& inViewport) const {
        if (!list_ || inViewport.isEmpty()) return {};
        return QRect(list_->viewport()->mapToGlobal(inViewport.topLeft()), inViewport.size());
    }
    bool shown(const QRect& inViewport) const {
        return list_ && list_->isVisible() && inViewport.intersects(list_->viewport()->rect());
    }
    QWindow* window() const { return list_ && list_->window() ? list_->window()->windowHandle() : nullptr; }

private:
    QPointer<JobEntryList> list_;
    std::string id_;
};

// A job's Cancel or Retry: a button of its row, pressed as the row's menu item.
class JobRowButtonAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    JobRowButtonAccessible(JobEntryList* list, std::string jobID, std::string key)
        : reading_(list, std::move(jobID)), key_(std::move(key)) {}

    const std::string& key() const { return key_; }

    bool isValid() const override {
        const JobPtr job = reading_.job();
        return job && trailingKey(reading_.list()->owner().rowActions(job)) == key_;
    }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return reading_.window(); }
    QAccessibleInterface* parent() const override {
        auto* list = listAccessible(reading_.list());
        return list ? list->entryInterface(reading_.id()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override {
        return kind == QAccessible::Name ? titleOf(key_) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override { return reading_.onScreen(area()); }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override {
        QAccessible::State state;
        if (!reading_.shown(area())) state.invisible = state.offscreen = true;
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType kind) override {
        return kind == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name != pressAction()) return;
        if (const JobPtr job = reading_.job()) runRowAction(reading_.list()->owner(), job, key_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    // Where it is drawn; Retry is drawn nowhere and stands for the whole row.
    QRect area() const {
        const JobRowGeometry g = reading_.geometry();
        return key_ == "action.cancel" && !g.cancel.isEmpty() ? g.cancel : g.card;
    }

    EntryReading reading_;
    std::string key_;
};

// One entry of the list: a section header with its buttons, or a job's row.
class JobEntryAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    JobEntryAccessible(JobEntryList* list, std::string id) : reading_(list, std::move(id)) {}

    bool isValid() const override { return reading_.entry() != nullptr; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return reading_.window(); }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(reading_.list()); }

    int childCount() const override { return static_cast<int>(children().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto all = children();
        return index >= 0 && index < static_cast<int>(all.size()) ? all[static_cast<std::size_t>(index)] : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto all = children();
        const auto it = std::find(all.begin(), all.end(), child);
        return it == all.end() ? -1 : static_cast<int>(it - all.begin());
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (QAccessibleInterface* each : children())
            if (each->rect().contains(x, y)) return each;
        return nullptr;
    }

    // As the list's model tells them to every reader.
    QString text(QAccessible::Text kind) const override {
        JobEntryList* list = reading_.list();
        const int row = reading_.row();
        if (!list || row < 0) return {};
        const QModelIndex index = list->model()->index(row, 0);
        if (kind == QAccessible::Name) return index.data(Qt::AccessibleTextRole).toString();
        if (kind == QAccessible::Description) return index.data(Qt::AccessibleDescriptionRole).toString();
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override { return reading_.onScreen(reading_.geometry().card); }
    QAccessible::Role role() const override {
        const auto* entry = reading_.entry();
        return entry && entry->kind != JobListModel::Entry::Kind::job ? QAccessible::Heading : QAccessible::ListItem;
    }
    QAccessible::State state() const override {
        QAccessible::State state;
        if (!reading_.shown(reading_.geometry().card)) state.invisible = state.offscreen = true;
        const JobPtr job = reading_.job();
        if (!job) return state;
        const JobListView& view = reading_.list()->owner();
        // Every row takes the keyboard; only finished ones are selected.
        state.focusable = true;
        state.focused = hasKeyboard(view, *job);
        if (job->listPhase() != JobListPhase::done) return state;
        state.selectable = true;
        state.selected = view.delegate().isMarkedSelected(*job);
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType kind) override {
        return kind == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    // The row menu's items by their titles, and the menu itself.
    QStringList actionNames() const override {
        const JobPtr job = reading_.job();
        if (!job) return {};
        QStringList names{showMenuAction()};
        for (const auto& action : reading_.list()->owner().rowActions(job))
            if (!action.key.empty()) names << titleOf(action.key);
        return names;
    }
    void doAction(const QString& name) override {
        const JobPtr job = reading_.job();
        if (!job) return;
        JobEntryList* list = reading_.list();
        if (name == showMenuAction()) {
            const QRect card = reading_.geometry().card;
            list->showRowMenu(job, list->viewport()->mapToGlobal(QPoint(card.left() + 12, card.center().y())));
            return;
        }
        for (const auto& action : list->owner().rowActions(job))
            if (!action.key.empty() && titleOf(action.key) == name) return action.run();
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        return name == showMenuAction() ? QStringList{QStringLiteral("Menu"), QStringLiteral("Shift+F10")} : QStringList{};
    }

private:
    std::vector<QAccessibleInterface*> children() const {
        std::vector<QAccessibleInterface*> all;
        const auto* entry = reading_.entry();
        JobEntryList* list = reading_.list();
        if (!entry) return all;
        if (entry->kind == JobListModel::Entry::Kind::completedHeader) {
            for (QAbstractButton* button : {list->exportButton(), list->clearButton()})
                if (button && button->isVisible())
                    if (auto* face = QAccessible::queryAccessibleInterface(button)) all.push_back(face);
            return all;
        }
        if (!entry->job) return all;
        const std::string key = trailingKey(list->owner().rowActions(entry->job));
        if (auto* owner = listAccessible(list); owner && !key.empty())
            if (auto* button = owner->buttonInterface(entry->job->id(), key)) all.push_back(button);
        return all;
    }

    EntryReading reading_;
};

QAccessibleInterface* jobListFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("tarvello::JobEntryList"))
        if (auto* list = qobject_cast<JobEntryList*>(object)) return new JobListAccessible(list);
    return nullptr;
}

}  // namespace

JobListAccessible::JobListAccessible(JobEntryList* list) : QAccessibleWidget(list, QAccessible::List) {}

JobListAccessible::~JobListAccessible() {
    for (const auto& [key, id] : made_) QAccessible::deleteAccessibleInterface(id);
}

void JobListAccessible::installFactory() {
    static const bool installed = (QAccessible::installFactory(jobListFactory), true);
    (void)installed;
}

JobEntryList* JobListAccessible::list() const { return qobject_cast<JobEntryList*>(object()); }

int JobListAccessible::childCount() const {
    JobEntryList* entries = list();
    if (!entries) return 0;
    return static_cast<int>(entries->owner().model().entries().size()) + (entries->openMenu() ? 1 : 0);
}

QAccessibleInterface* JobListAccessible::child(int index) const {
    JobEntryList* entries = list();
    if (!entries || index < 0) return nullptr;
    const auto& all = entries->owner().model().entries();
    if (index < static_cast<int>(all.size())) return entryInterface(all[static_cast<std::size_t>(index)].id());
    if (index == static_cast<int>(all.size()) && entries->openMenu())
        return QAccessible::queryAccessibleInterface(entries->openMenu());
    return nullptr;
}

int JobListAccessible::indexOfChild(const QAccessibleInterface* child) const {
    JobEntryList* entries = list();
    if (!entries || !child) return -1;
    const int listed = static_cast<int>(entries->owner().model().entries().size());
    if (QMenu* menu = entries->openMenu(); menu && child->object() == menu) return listed;
    for (const auto& [key, id] : made_)
        if (key.find('\n') == std::string::npos && QAccessible::accessibleInterface(id) == child)
            return entries->owner().model().rowOfEntry(key);
    return -1;
}

QAccessibleInterface* JobListAccessible::childAt(int x, int y) const {
    JobEntryList* entries = list();
    if (!entries) return nullptr;
    if (QMenu* menu = entries->openMenu(); menu && menu->geometry().contains(x, y))
        return QAccessible::queryAccessibleInterface(menu);
    const QPoint at = entries->viewport()->mapFromGlobal(QPoint(x, y));
    const JobListModel::Entry* entry = entries->owner().model().entry(entries->indexAt(at).row());
    return entry ? entryInterface(entry->id()) : nullptr;
}

QAccessibleInterface* JobListAccessible::focusChild() const {
    JobEntryList* entries = list();
    if (!entries) return nullptr;
    if (QMenu* menu = entries->openMenu()) return QAccessible::queryAccessibleInterface(menu);
    for (const auto& entry : entries->owner().model().entries())
        if (entry.job && hasKeyboard(entries->owner(), *entry.job)) return entryInterface(entry.id());
    return nullptr;
}

QAccessibleInterface* JobListAccessible::entryInterface(const std::string& entryID) const {
    JobEntryList* entries = list();
    if (!entries || entries->owner().model().rowOfEntry(entryID) < 0) return nullptr;
    if (const auto it = made_.find(entryID); it != made_.end()) return QAccessible::accessibleInterface(it->second);
    auto* face = new JobEntryAccessible(entries, entryID);
    made_.emplace(entryID, QAccessible::registerAccessibleInterface(face));
    return face;
}

QAccessibleInterface* JobListAccessible::buttonInterface(const std::string& jobID, const std::string& key) const {
    JobEntryList* entries = list();
    if (!entries || entries->owner().model().rowOf(jobID) < 0) return nullptr;
    const std::string made = jobID + '\n' + key;
    if (const auto it = made_.find(made); it != made_.end()) return QAccessible::accessibleInterface(it->second);
    auto* face = new JobRowButtonAccessible(entries, jobID, key);
    made_.emplace(made, QAccessible::registerAccessibleInterface(face));
    return face;
}

void JobListAccessible::forgetUnlisted() {
    JobEntryList* entries = list();
    for (auto it = made_.begin(); it != made_.end();) {
        QAccessibleInterface* face = QAccessible::accessibleInterface(it->second);
        const std::string entryID = it->first.substr(0, it->first.find('\n'));
        const bool listed = entries && entries->owner().model().rowOfEntry(entryID) >= 0;
        // A trailing control that its row no longer offers goes too.
        if (listed && face && face->isValid()) {
            ++it;
            continue;
        }
        QAccessible::deleteAccessibleInterface(it->second);
        it = made_.erase(it);
    }
}

}  // namespace tarvello
