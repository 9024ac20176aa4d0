#pragma once

#include <chrono>
#include <string>

#include "Tarvello/NameShift/NameShiftPreviewRow.h"
#include "Tarvello/NameShift/NameShiftToken.h"

// The wording of the renaming views: the texts of preview notes and the menu
// titles of tokens, looked up in the string tables of the current language.
namespace tarvello::NameShiftTexts {

std::string noteText(const NameShiftPreviewRow::Note& note);
// What a note says when a token has no value for a file.
std::string missingTokenText(NameShiftToken token);
// A clock token's title shows its text for `now`, rounded as its value is.
std::string tokenTitle(NameShiftToken token,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tarvello::NameShiftTexts
