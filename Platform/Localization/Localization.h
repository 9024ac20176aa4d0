#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// The language of user-visible texts: "de" or "en". Taken from
// TARVELLO_LANGUAGE, else LANGUAGE, LC_ALL, LC_MESSAGES, LANG; English by default.
std::string currentLanguage();
// Tests switch the language for the whole process.
void setLanguageOverride(std::string language);

// The text of a key in the current language (English when the language lacks
// it, the key itself when no table has it).
std::string localized(std::string_view key);
std::string localized(std::string_view key, std::string_view language);

// Fills printf-style placeholders (%@, %s, %d, %ld, %lld, %u, %lu, %f, %.2f, %1$@,
// %%) in one pass: the text of an argument is never scanned for placeholders.
std::string formatLocalized(std::string_view format, const std::vector<FormatArgument>& arguments);

// localized(key) formatted; for a count of 1 (the first integer argument) "<key>.one" when a table has it.
std::string localizedFormat(std::string_view key, const std::vector<FormatArgument>& arguments);

}  // namespace tarvello
