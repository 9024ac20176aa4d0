// The application's own entry with a catalogue whose primary vocal model is the
// tiny network, its weights fetched from the address in TARVELLO_STEM_WEIGHTS_URL
// and checked against their digest. It carries no test-host marker: the launch
// runs as a user's would.
//
// A line "look" on standard input answers one line "@look {json}" on standard
// output with what the main window shows: the audio list's rows (text, spoken
// description, centre on the screen), the entries of open menus, the notice and
// the selected rows, so that a test can point the X pointer at them.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>

#include <nlohmann/json.hpp>

#include "helpers/LookOnStandardInput.h"

#include "App/TinyStemSeams.h"
#include "Tarvello/App/Entry/LaunchHooks.h"
#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/Entry/TarvelloAppDelegate.h"

namespace {

using namespace tarvello;
using nlohmann::json;

json centre(const QWidget& widget, const QRect& local) {
    const QPoint point = widget.mapToGlobal(local.center());
    return {{"x", point.x()}, {"y", point.y()}};
}

std::string look() {
    json answer{{"rows", json::array()}, {"menu", json::array()}, {"selected", json::array()}};
    for (QWidget* widget : QApplication::allWidgets()) {
        if (!widget->isVisible()) continue;
        if (auto* menu = qobject_cast<QMenu*>(widget)) {
            for (const json& entry : testing::lookMenuEntries(*menu)) answer["menu"].push_back(entry);
        } else if (auto* list = qobject_cast<QAbstractItemView*>(widget);
                   list && list->model() &&
                   QString::fromLatin1(list->model()->metaObject()->className()).endsWith("AudioListModel")) {
            for (int row = 0; row < list->model()->rowCount(); ++row) {
                const QModelIndex index = list->model()->index(row, 0);
                json entry = centre(*list->viewport(), list->visualRect(index));
                entry["text"] = index.data(Qt::DisplayRole).toString().toStdString();
                entry["description"] = index.data(Qt::AccessibleDescriptionRole).toString().toStdString();
                answer["rows"].push_back(entry);
            }
        }
    }
    if (AppState* state = TarvelloAppDelegate::sharedAppState()) {
        if (state->notice()) answer["notice"] = state->notice()->toStdString();
        for (const auto& url : state->selectedAudioURLsInListOrder()) answer["selected"].push_back(url.filename().string());
        answer["separating"] = state->dudarEzeduTiles().size();
    }
    return "@look " + answer.dump() + "\n";
}

void listenOnStandardInput() { testing::answerLooksOnStandardInput(look); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(listenOnStandardInput)

int main(int argc, char** argv) {
    const char* address = std::getenv("TARVELLO_STEM_WEIGHTS_URL");
    if (!address || !*address) {
        std::fprintf(stderr, "tarvello-stem-program: TARVELLO_STEM_WEIGHTS_URL is not set\n");
        return 64;
    }
    DudarEzeduModelManifest model = testing::tinyStemModel();
    model.downloadURL = address;
    auto& catalogue = DudarEzeduLaunchCatalogue::catalogue();
    catalogue.primaryFor = [model](DudarEzeduMode mode) -> std::optional<DudarEzeduModelManifest> {
        if (mode == DudarEzeduMode::vocalsAndInstrumental) return model;
        return std::nullopt;
    };
    catalogue.backends = [](const DudarEzeduModelManifest& m, const std::optional<std::filesystem::path>& file)
        -> std::shared_ptr<DudarEzeduBackend> {
        return std::make_shared<DudarEzeduMLXRoFormerBackend>(m, testing::tinyRoFormerConfiguration(), file,
                                                              std::vector<DudarEzeduStemKind>{{"vocals"}});
    };
    return TarvelloApp::main(argc, argv);
}
