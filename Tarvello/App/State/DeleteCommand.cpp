#include "Tarvello/App/State/AppState.h"

namespace tarvello {

void AppState::deleteSelection() {
    if (selectedAdditionalTracks().empty() && selectedVideoURLs().empty() && selectedAudioURLs().empty()) return;
    const auto entries = selectedAudioEntries();
    // A busy audio row stops the whole command, the pictures included.
    if (!entries.empty() && !canModifyAudioEntries(entries)) return;
    performUndoable([this] { removeSelectedVideos(); });
    performUndoable([this] { removeSelectedAudioEntries(); });
}

void AppState::deleteCommand() {
    if (completedTaskDeleteHandler && completedTaskDeleteHandler()) return;
    performUndoable([this] { deleteSelection(); });
}

}  // namespace tarvello
