/*
 * Formats levels as text, taking the digits from the absolute value and putting the sign in front
 * afterwards.
 */
#include "Tarvello/Media/Loudness/LevelText.h"

#include <cmath>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/PlainNumbers.h"

namespace tarvello {

std::string levelNumber(double value, int digits) {
    char buffer[64];
    plainSnprintf(buffer, sizeof buffer, "%.*f", digits, std::fabs(value));
    std::string number = buffer;
    // With 0 digits there is no point to replace, so the number stays as printed.
    if (const auto dot = number.find('.'); dot != std::string::npos)
        number.replace(dot, 1, localized("loudness.decimalSeparator"));
    return (value < 0 ? "\u2013" : "") + number;
}

std::string levelWithUnit(double value, int digits, std::string_view unit) {
    return levelNumber(value, digits) + "\u00A0" + std::string(unit);
}

}  // namespace tarvello
