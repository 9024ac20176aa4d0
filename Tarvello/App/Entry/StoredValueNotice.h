#pragma once

#include <string>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"

class QWidget;

namespace tarvello {

class AppState;

// Tells the user of stored values that could not be read and went aside, in
// the words of what they hold ("presets", "renaming rules"), never the keys.
namespace StoredValueNotice {

// The names of what the keys hold, each once, in their order.
std::string heldBy(const std::vector<std::string>& keys);

// At launch: an alert over the main window once it shows, of the settings
// stores that could not be opened as usual (where nothing is saved, where a
// damaged one went), of the values set aside and of a data folder that cannot
// keep jobs for recovery. Told later (a store that fails once open), it joins
// an alert that waits to be read.
void tellAtLaunch(AppState& state, const std::vector<std::string>& keys,
                  const std::vector<Defaults::OpeningNotice>& openings = {},
                  const std::optional<JobRecoveryStore::DataFolderProblem>& dataFolder = std::nullopt);

// Of the renaming settings: an alert over the renaming window, which would
// cover anything the main window says.
void tellInRenamingWindow(QWidget* window, const std::vector<std::string>& keys);

}  // namespace StoredValueNotice
}  // namespace tarvello
