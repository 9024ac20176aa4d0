#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "Tarvello/App/State/AppStateRecords.h"

namespace tarvello {

class AppState;

// What clicks on the audio list's rows do to the application's selection.
namespace AudioListSelection {

// The focused entry when it is selected, else the first selected entry in
// display order, else none.
std::optional<AudioEntryIdentity> primarySelectedAudioEntry(const AppState& state);

// After a click selected or deselected `audio`: the inspector follows it (on
// `video` when the click was on its assignment), or the selection's primary
// main entry when the click took it out, or nothing.
void activateClicked(AppState& state, const std::filesystem::path& audio, std::optional<std::filesystem::path> video,
                     bool publishIntent);

// The entry `step` rows from `entry` in the list, clamped to its ends; none
// when the entry is not listed.
std::optional<AudioEntryIdentity> audioEntry(const AppState& state, const AudioEntryIdentity& entry, int step);

// A click on a media row: toggle is Command (Control here), extend is Shift.
// `onPreviewSelect` is told of the row last, whatever the click did.
void click(AppState& state, const std::filesystem::path& url, bool toggle, bool extend,
           const std::function<void(const std::filesystem::path&)>& onPreviewSelect);

// A context click before the menu opens: a row of the selection only takes
// the focus; any other row is selected alone.
void contextClick(AppState& state, const std::filesystem::path& url);
void contextClick(AppState& state, const AudioEntryIdentity& entry);

// A click on an additional track's row; `onPreviewSelect` is told of it last.
void clickAdditional(AppState& state, const AdditionalTrackRef& ref, bool toggle, bool extend,
                     const std::function<void(const AdditionalTrackRef&)>& onPreviewSelect);

}  // namespace AudioListSelection

}  // namespace tarvello
