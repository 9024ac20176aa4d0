// The application's own entry, unchanged, that also says what its inserts and
// player windows show. It carries no test-host marker: the launch runs as a
// user's would.
//
// A line "look" on standard input answers one line "@look {json}" on standard
// output: for each shown window its title and the controls shown in it (name,
// text, spoken name, checked, enabled, focused, centre on the screen), the entries of
// open menus, and the main window's notice, so that a test can read what the
// user sees and point the X pointer at it.
#include <cstdio>
#include <optional>
#include <string>

#include <QtCore/QCoreApplication>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>

#include <nlohmann/json.hpp>

#include "helpers/LookOnStandardInput.h"

#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/Entry/TarvelloAppDelegate.h"
#include "Tarvello/App/State/AppState.h"

namespace {

using namespace tarvello;
using nlohmann::json;

// What one shown control says; none for a plain container.
std::optional<json> control(const QWidget& widget) {
    QString text;
    if (auto* label = qobject_cast<const QLabel*>(&widget)) text = label->text();
    else if (auto* button = qobject_cast<const QAbstractButton*>(&widget)) text = button->text();
    const QString name = widget.objectName();
    if (text.isEmpty() && name.isEmpty() && widget.accessibleName().isEmpty()) return std::nullopt;
    json shown = testing::lookCentre(widget, widget.rect());
    shown["name"] = name.toStdString();
    shown["text"] = text.remove('&').toStdString();
    shown["spoken"] = widget.accessibleName().toStdString();
    shown["enabled"] = widget.isEnabled();
    shown["focused"] = widget.hasFocus();
    if (auto* button = qobject_cast<const QAbstractButton*>(&widget); button && button->isCheckable())
        shown["checked"] = button->isChecked();
    return shown;
}

std::string look() {
    json answer{{"windows", json::array()}, {"menu", json::array()}};
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        if (auto* menu = qobject_cast<QMenu*>(top)) {
            for (const json& entry : testing::lookMenuEntries(*menu)) answer["menu"].push_back(entry);
            continue;
        }
        json window{{"title", top->windowTitle().toStdString()}, {"controls", json::array()}};
        for (QWidget* widget : top->findChildren<QWidget*>())
            if (widget->isVisible())
                if (auto shown = control(*widget)) window["controls"].push_back(*shown);
        answer["windows"].push_back(window);
    }
    if (AppState* state = TarvelloAppDelegate::sharedAppState(); state && state->notice())
        answer["notice"] = state->notice()->toStdString();
    return "@look " + answer.dump() + "\n";
}

void listenOnStandardInput() { testing::answerLooksOnStandardInput(look); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(listenOnStandardInput)

int main(int argc, char** argv) { return TarvelloApp::main(argc, argv); }
