#pragma once

#include <QtCore/QString>

#include "Platform/Localization/Localization.h"

namespace tarvello {

// The text behind a localization key, for a widget.
inline QString uiText(const char* key) { return QString::fromStdString(localized(key)); }

}  // namespace tarvello
