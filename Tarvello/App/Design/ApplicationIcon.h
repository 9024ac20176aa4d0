#pragma once

#include <QtGui/QIcon>

namespace tarvello {

// The application's icon, drawn from its scalable picture in the bundle (the
// one the desktop file names); a null icon where the bundle holds none. Every
// window carries it once the application is given it.
QIcon applicationIcon();

}  // namespace tarvello
