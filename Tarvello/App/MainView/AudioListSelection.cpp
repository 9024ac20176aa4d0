#include "Tarvello/App/MainView/AudioListSelection.h"

#include "Tarvello/App/State/AppState.h"

namespace tarvello::AudioListSelection {

std::optional<AudioEntryIdentity> primarySelectedAudioEntry(const AppState& state) {
    const auto selected = state.selectedAudioEntries();
    if (const auto& focused = state.focusedAudioEntry(); focused && selected.contains(*focused)) return focused;
    for (const auto& entry : state.visibleAudioEntries())
        if (selected.contains(entry)) return entry;
    return std::nullopt;
}

void click(AppState& state, const std::filesystem::path& url, bool toggle, bool extend,
           const std::function<void(const std::filesystem::path&)>& onPreviewSelect) {
    state.selectAudioEntry(AudioEntryIdentity::main(url), toggle, extend);
    if (state.selectedAudioURLs().contains(url)) {
        state.activateAudioSelection(AudioSelectionContext{url, std::nullopt}, true);
    } else if (const auto primary = primarySelectedAudioEntry(state); primary && primary->isMain()) {
        state.activateAudioSelection(AudioSelectionContext{primary->mainURL(), std::nullopt}, true);
    } else {
        state.activeAudioSelection.set(std::nullopt);
        state.audioSelectionIntent.set(std::nullopt);
    }
    if (onPreviewSelect) onPreviewSelect(url);
}

void contextClick(AppState& state, const std::filesystem::path& url) { contextClick(state, AudioEntryIdentity::main(url)); }

void clickAdditional(AppState& state, const AdditionalTrackRef& ref, bool toggle, bool extend,
                     const std::function<void(const AdditionalTrackRef&)>& onPreviewSelect) {
    state.selectAudioEntry(AudioEntryIdentity::additional(ref), toggle, extend);
    if (onPreviewSelect) onPreviewSelect(ref);
}

void contextClick(AppState& state, const AudioEntryIdentity& entry) {
    if (state.selectedAudioEntries().contains(entry)) {
        state.focusedAudioEntry.set(entry);
        return;
    }
    state.selectAudioEntry(entry, false, false);
}

}  // namespace tarvello::AudioListSelection
