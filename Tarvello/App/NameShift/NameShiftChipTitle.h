#pragma once

#include <chrono>
#include <string>

#include "Tarvello/NameShift/NameShiftEngine.h"

namespace tarvello {

// The text a chip of the pattern field shows for a piece, dates and clock
// tokens as of `date`.
std::string nameShiftChipTitle(const NameShiftEngine::Piece& piece, std::chrono::system_clock::time_point date);

}  // namespace tarvello
