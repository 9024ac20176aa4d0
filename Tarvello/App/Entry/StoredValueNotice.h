#pragma once

#include <string>
#include <vector>

#include "Platform/Defaults/Defaults.h"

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
// damaged one went) and of the values set aside. Told later (a store that
// fails once open), it joins an alert that waits to be read.
void tellAtLaunch(AppState& state, const std::vector<std::string>& keys,
                  const std::vector<Defaults::OpeningNotice>& openings = {});

// Of the renaming settings: an alert over the renaming window, which would
// cover anything the main window says.
void tellInRenamingWindow(QWidget* window, const std::vector<std::string>& keys);

}  // namespace StoredValueNotice
}  // namespace tarvello
