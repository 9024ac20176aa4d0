#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvello::unicode {

// The comparison a file browser shows names in: ICU collation in the user's
// locale at primary strength (case and accents ignored), digit runs compared by
// numeric value. Negative, 0 or positive. Usable from any thread.
int localizedStandardCompare(std::string_view a, std::string_view b);

// Whether `text` contains `needle` under the same comparison. An empty needle
// is contained in every text.
bool localizedStandardContains(std::string_view text, std::string_view needle);

// Indices of `texts` in ascending localized standard order; stable, so texts
// that compare equal keep their given order. One collator and one sort key per
// text, for long lists.
std::vector<std::size_t> localizedStandardOrder(const std::vector<std::string>& texts);

}  // namespace tarvello::unicode
