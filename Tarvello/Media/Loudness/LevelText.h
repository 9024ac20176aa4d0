#pragma once

#include <string>
#include <string_view>

namespace tarvello {

// A level or a gain in dB as every note, row and report of a job writes it:
// `digits` decimals with the language's decimal separator, a negative value
// led by U+2013 (a value that rounds to zero keeps its sign; negative zero has
// none).
std::string levelNumber(double value, int digits);
// The same with its unit after a no-break space, so the two never part.
std::string levelWithUnit(double value, int digits, std::string_view unit);

}  // namespace tarvello
