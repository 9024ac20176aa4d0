#include "Tarvello/App/MainView/AudioListSelection.h"

#include <algorithm>

#include "Tarvello/App/State/AppState.h"

namespace tarvello::AudioListSelection {

std::optional<AudioEntryIdentity> primarySelectedAudioEntry(const AppState& state) {
    return state.primarySelectedAudioEntry();
}

void click(AppState& state, const std::filesystem::path& url, bool toggle, bool extend,
           const std::function<void(const std::filesystem::path&)>& onPreviewSelect) {
    state.selectAudioEntry(AudioEntryIdentity::main(url), toggle, extend);
    activateClicked(state, url, std::nullopt, true);
    if (onPreviewSelect) onPreviewSelect(url);
}

void activateClicked(AppState& state, const std::filesystem::path& audio, std::optional<std::filesystem::path> video,
                     bool publishIntent) {
    if (state.selectedAudioURLs().contains(audio)) {
        state.activateAudioSelection(AudioSelectionContext{audio, std::move(video)}, publishIntent);
    } else if (const auto primary = primarySelectedAudioEntry(state); primary && primary->isMain()) {
        state.activateAudioSelection(AudioSelectionContext{primary->mainURL(), std::nullopt}, publishIntent);
    } else {
        state.activeAudioSelection.set(std::nullopt);
        state.audioSelectionIntent.set(std::nullopt);
    }
}

std::optional<AudioEntryIdentity> audioEntry(const AppState& state, const AudioEntryIdentity& entry, int step) {
    const auto entries = state.visibleAudioEntries();
    const auto it = std::find(entries.begin(), entries.end(), entry);
    if (it == entries.end()) return std::nullopt;
    const auto index = std::clamp<std::ptrdiff_t>((it - entries.begin()) + step, 0,
                                                  static_cast<std::ptrdiff_t>(entries.size()) - 1);
    return entries[static_cast<std::size_t>(index)];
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
