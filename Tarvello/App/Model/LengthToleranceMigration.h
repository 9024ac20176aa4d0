#pragma once

#include "Platform/Defaults/Defaults.h"

namespace tarvello {

// Moves the length tolerance from its former key "check.lengthTrim.quarterFrames"
// to "check.lengthDifferenceTolerance.quarterFrames" (clamped to 0...999) unless
// the store already holds the new key; the former key is removed either way.
void migrateLengthToleranceSetting(Defaults& defaults);

}  // namespace tarvello
