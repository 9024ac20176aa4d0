#include "Tarvello/App/MainView/StackTrackMenu.h"

#include <algorithm>

#include <QtCore/QPointer>
#include <QtWidgets/QMenu>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/AudioListSelection.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello::StackTrackMenu {

namespace {

const char* const removeKeys[] = {"stackSum.removeCategory", "stackSum.removeAdditionalTrack",
                                  "audioSelection.removeSelectedTracks"};

bool isRemove(const std::string& key) {
    return std::find(std::begin(removeKeys), std::end(removeKeys), key) != std::end(removeKeys);
}

// The selection when the row belongs to it, else the row alone.
std::set<AudioEntryIdentity> targets(const AppState& state, const AdditionalTrackRef& ref) {
    const auto entry = AudioEntryIdentity::additional(ref);
    auto selected = state.selectedAudioEntries();
    if (selected.contains(entry)) return selected;
    return {entry};
}

}  // namespace

std::vector<Item> items(const AppState& state, const AdditionalTrackRef& ref) {
    const auto chosen = targets(state, ref);
    // The stack actions take one row, of a stack not yet processed.
    const bool allowed = chosen.size() == 1 && !state.processedAudioURLs().contains(ref.mainTrack);
    std::vector<Item> result{{"stackSum.makeMainTrack", allowed}, {"stackSum.useAsOwnAudioFile", allowed}, {"", false}};
    // Offered also for files of a project that must be imported again: the export says so.
    if (chosen.size() == 1 &&
        state.aafExportProject({ref.additionalTrack}).kind != AppState::AAFExportProjectLookup::Case::notProjectStems) {
        result.push_back({"aaf.export.action", true});
        result.push_back({"", false});
    }
    const std::string removeKey = chosen.size() >= 2 ? "audioSelection.removeSelectedTracks"
                                  : state.preparedAAFProjects().contains(ref.additionalTrack)
                                      ? "stackSum.removeCategory"
                                      : "stackSum.removeAdditionalTrack";
    result.push_back({removeKey, state.canModifyAudioEntries(chosen)});
    return result;
}

void build(QMenu& menu, AppState& state, const AdditionalTrackRef& ref) {
    for (const Item& item : items(state, ref)) {
        if (item.titleKey.empty()) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(QString::fromStdString(localized(item.titleKey)));
        action->setData(QString::fromStdString(item.titleKey));
        action->setEnabled(item.enabled);
        QPointer<AppState> guard(&state);
        if (item.titleKey == "stackSum.makeMainTrack" || item.titleKey == "stackSum.useAsOwnAudioFile") {
            const bool promote = item.titleKey == "stackSum.makeMainTrack";
            QObject::connect(action, &QAction::triggered, &menu, [guard, ref, promote] {
                if (!guard) return;
                if (promote)
                    guard->promoteAdditionalTrack(ref);
                else
                    guard->useAdditionalTrackAsOwnAudioFile(ref);
            });
            continue;
        }
        if (item.titleKey == "aaf.export.action") {
            QObject::connect(action, &QAction::triggered, &menu, [guard, url = ref.additionalTrack] {
                if (guard) guard->startAAFExport({url});
            });
            continue;
        }
        if (!isRemove(item.titleKey)) continue;
        QObject::connect(action, &QAction::triggered, &menu, [guard, ref] {
            if (!guard) return;
            // The row joins the selection first, as its context click does.
            AudioListSelection::contextClick(*guard, AudioEntryIdentity::additional(ref));
            guard->performUndoable([&] { guard->removeSelectedAudioEntries(); });
        });
    }
}

}  // namespace tarvello::StackTrackMenu
