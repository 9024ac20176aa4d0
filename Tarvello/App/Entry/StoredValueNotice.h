#pragma once

#include <string>
#include <vector>

class QWidget;

namespace tarvello {

class AppState;

// Tells the user of stored values that could not be read and went aside, in
// the words of what they hold ("presets", "renaming rules"), never the keys.
namespace StoredValueNotice {

// The names of what the keys hold, each once, in their order.
std::string heldBy(const std::vector<std::string>& keys);

// At launch: an alert over the main window once it shows.
void tellAtLaunch(AppState& state, const std::vector<std::string>& keys);

// Of the renaming settings: an alert over the renaming window, which would
// cover anything the main window says.
void tellInRenamingWindow(QWidget* window, const std::vector<std::string>& keys);

}  // namespace StoredValueNotice
}  // namespace tarvello
