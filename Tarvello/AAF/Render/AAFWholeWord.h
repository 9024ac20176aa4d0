#pragma once

#include <string_view>

namespace tarvello {

// Whether `word` occurs in `text` with no letter or number directly before or
// after it (of any script): "DX_01" holds "dx", "vocals" does not hold "vo".
// Exact scalar comparison; callers lowercase both sides.
bool containsWholeWord(std::string_view text, std::string_view word);
// The same with only letters as word scalars: digits are boundaries too.
bool containsLetterBoundedWord(std::string_view text, std::string_view word);

}  // namespace tarvello
