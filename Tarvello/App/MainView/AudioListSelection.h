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
