#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "Tarvello/App/MainView/AudioMenuRules.h"

class QMenu;

namespace tarvello {

class AppState;
class MediaFile;

// The context of `audioTargets` and `videoTargets` as the application state has them now.
AudioMenuContext makeAudioMenuContext(const AppState& state, std::vector<std::filesystem::path> audioTargets,
                                      std::vector<std::filesystem::path> videoTargets);

// The context of an audio row: the selection's when the row is selected, else the row's own.
AudioMenuContext audioMenuContextForRow(const AppState& state, const std::filesystem::path& url);

AudioMenuFacts audioMenuFacts(const AppState& state, const AudioMenuContext& context, const MediaFile& row,
                              const std::optional<std::filesystem::path>& dcpPictureURL);

// The operations of the menu that this build has.
AudioMenuOperations availableAudioMenuOperations();

// Fills `menu` with the entries of the row of `url` and wires them to `state`.
void buildAudioContextMenu(QMenu& menu, AppState& state, const std::filesystem::path& url);

}  // namespace tarvello
