// The application's own entry, unchanged, that also says what its windows show.
// It carries no test-host marker: the launch runs as a user's would.
//
// A line "look" on standard input answers one line "@look {json}" on standard
// output: the menu bar's and open menus' entries, and of the renaming window its
// switch, its Start button, the preview's rows with their marks and its drop
// zone, and the job list's rows, each control with its centre on the screen, so
// that a test can point the X pointer at them.
#include <cstdio>
#include <string>

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QPushButton>

#include <nlohmann/json.hpp>

#include "helpers/LookOnStandardInput.h"

#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/MainView/JobListView.h"
#include "Tarvello/App/NameShift/NameShiftWindow.h"

namespace {

using namespace tarvello;
using nlohmann::json;

json centreOf(const QWidget& widget, const QRect& local) {
    const QPoint point = widget.mapToGlobal(local.center());
    return {{"x", point.x()}, {"y", point.y()}};
}

json entries(const QWidget& owner, const QList<QAction*>& actions, const std::function<QRect(QAction*)>& geometry) {
    json list = json::array();
    for (QAction* action : actions) {
        if (action->isSeparator() || !action->isVisible()) continue;
        json entry = centreOf(owner, geometry(action));
        entry["text"] = action->text().remove('&').toStdString();
        entry["enabled"] = action->isEnabled();
        list.push_back(entry);
    }
    return list;
}

json marks(const NameShiftElision::Ranges& ranges) {
    json list = json::array();
    for (const auto& [lower, upper] : ranges) list.push_back({lower, upper});
    return list;
}

json renamingWindow(const NameShiftWindow& window) {
    json shown{{"title", window.window()->windowTitle().toStdString()}};
    if (auto* enable = window.findChild<QCheckBox*>("nameShift.enable"); enable && enable->isVisible()) {
        shown["enable"] = centreOf(*enable, enable->rect());
        shown["enable"]["checked"] = enable->isChecked();
    }
    if (auto* start = window.findChild<QPushButton*>("nameShift.start"); start && start->isVisible()) {
        shown["start"] = centreOf(*start, start->rect());
        shown["start"]["enabled"] = start->isEnabled();
    }
    shown["current"] = window.rowsAreCurrent();
    shown["rows"] = json::array();
    for (const auto& row : window.previewRows())
        shown["rows"].push_back({{"original", row.original}, {"result", row.result}, {"removed", marks(row.removed)},
                                 {"changed", marks(row.changed)}});
    NameShiftExistingFilesView* existing = window.existingFilesView();
    if (existing->isVisible()) {
        shown["drop"] = centreOf(*existing, existing->rect());
        shown["plansCurrent"] = window.plansAreCurrent();
    }
    return shown;
}

std::string look() {
    json answer{{"menubar", json::array()}, {"menu", json::array()}};
    for (QWidget* widget : QApplication::allWidgets()) {
        if (!widget->isVisible()) continue;
        if (auto* bar = qobject_cast<QMenuBar*>(widget))
            answer["menubar"] = entries(*bar, bar->actions(), [bar](QAction* action) { return bar->actionGeometry(action); });
        else if (auto* menu = qobject_cast<QMenu*>(widget))
            for (auto& entry : entries(*menu, menu->actions(), [menu](QAction* action) { return menu->actionGeometry(action); }))
                answer["menu"].push_back(entry);
        else if (auto* renaming = qobject_cast<NameShiftWindow*>(widget))
            answer["renaming"] = renamingWindow(*renaming);
        else if (auto* jobs = dynamic_cast<JobEntryList*>(widget); jobs && jobs->model()) {
            answer["jobs"] = json::array();
            for (int row = 0; row < jobs->model()->rowCount(); ++row) {
                const QModelIndex index = jobs->model()->index(row, 0);
                json entry = centreOf(*jobs->viewport(), jobs->visualRect(index));
                entry["text"] = index.data(Qt::DisplayRole).toString().toStdString();
                answer["jobs"].push_back(entry);
            }
        }
    }
    if (QWidget* active = QApplication::activeWindow()) answer["active"] = active->windowTitle().toStdString();
    return "@look " + answer.dump() + "\n";
}

void listenOnStandardInput() { testing::answerLooksOnStandardInput(look); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(listenOnStandardInput)

int main(int argc, char** argv) { return TarvelloApp::main(argc, argv); }
