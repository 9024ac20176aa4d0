/*
 * Works out which character ranges the preview marks as removed and as new, and prints notes as
 * text. markedRanges strips the added prefix and suffix, compares the remaining core with the
 * former name, then shifts the found ranges back into the full name.
 */
#include "Tarvello/NameShift/NameShiftPreviewRow.h"

#include <algorithm>
#include <ostream>

#include "Tarvello/NameShift/NameShiftText.h"

namespace tarvello {

std::pair<NameShiftPreviewRow::Ranges, NameShiftPreviewRow::Ranges> NameShiftPreviewRow::markedRanges(
    std::string_view formerBase, const NameShiftResult& result, std::string_view shown) {
    std::string_view core = result.name;
    std::size_t prefixCount = 0;
    Ranges changed;
    if (!result.addedPrefix.empty() && core.starts_with(result.addedPrefix)) {
        // Views are cut in bytes but ranges count characters, so both measures are needed wherever
        // the two differ, as with accented letters.
        prefixCount = NameShiftText::characterCount(result.addedPrefix);
        changed.emplace_back(0, prefixCount);
        core.remove_prefix(result.addedPrefix.size());
    }
    // Tested on what is left after the prefix, so prefix and suffix cannot claim the same
    // characters.
    const bool hasSuffix = !result.addedSuffix.empty() && core.ends_with(result.addedSuffix);
    if (hasSuffix) core.remove_suffix(result.addedSuffix.size());
    const auto words = NameShiftEngine::changedRanges(formerBase, core);
    for (const auto& [from, to] : words.changed) changed.emplace_back(from + prefixCount, to + prefixCount);
    const std::size_t nameCount = NameShiftText::characterCount(result.name);
    if (hasSuffix) changed.emplace_back(nameCount - NameShiftText::characterCount(result.addedSuffix), nameCount);
    // For the name "A_clip" with the prefix "A_", shown as "A_clip.mov", this adds 6 to 10 beside
    // the prefix's 0 to 2.
    if (shown.size() > result.name.size() && shown.starts_with(result.name))
        changed.emplace_back(nameCount, NameShiftText::characterCount(shown));

    // Sorting by start lets the loop compare each range with the last merged one alone. Touching
    // ranges join as well: 0-2 and 2-5 become 0-5.
    std::sort(changed.begin(), changed.end());
    Ranges merged;
    for (const auto& range : changed) {
        if (range.first >= range.second) continue;
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    return {words.removed, merged};
}

std::ostream& operator<<(std::ostream& stream, const NameShiftPreviewRow::Note& note) {
    // Indexed by the value of Note::Case, so the order and number of entries must follow that
    // enum; a case added there needs its name at the same place here.
    static const char* names[] = {"missing",      "unknown",       "adjusted",         "sourceRename",
                                  "sourceTaken",  "sourceMissing", "taken",            "missingBlocksRename",
                                  "renameFailed", "existsInFolder", "sameAsAnother",   "sourceVideoNamed",
                                  "sourceAdditionalTracksKeep", "sameAsEntry", "inUse", "workFile",
                                  "fileMissing", "listed", "restoreFailed"};
    stream << names[static_cast<int>(note.kind)];
    if (note.token) stream << "(" << *note.token << ")";
    if (!note.text.empty()) stream << "(" << note.text << ")";
    if (note.adjustment) stream << "(" << *note.adjustment << ")";
    return stream;
}

}  // namespace tarvello
