#pragma once

#include <QtCore/QPointer>

#include "Tarvello/Jobs/Manager/JobManager.h"

class QFileDialog;

namespace tarvello {

class AppState;

namespace DestinationFolderChooser {

// The desktop's folder dialog for one request: starts in the needed folder (or
// the nearest one that exists), picks one existing folder and offers no new
// folder. Unparented, so no closing window can take it along.
QPointer<QFileDialog> makeDialog(const FolderChooserRequest& request);

// Gives the state's job manager the dialog as its folder chooser, and says in
// the state's error when a destination stays refused, so Start never ends in
// silence.
void install(AppState& state);

}  // namespace DestinationFolderChooser

}  // namespace tarvello
