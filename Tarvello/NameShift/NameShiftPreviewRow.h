#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftToken.h"

namespace tarvello {

// One line of the renaming preview: the current name, the new one, what changed
// and the notes that explain it. Positions count characters.
struct NameShiftPreviewRow {
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;  // half-open

    struct Note {
        enum class Case {
            missing,
            unknown,
            adjusted,
            sourceRename,
            sourceTaken,
            sourceMissing,
            taken,
            missingBlocksRename,
            renameFailed,
            existsInFolder,
            sameAsAnother,
            sourceVideoNamed,
            sourceAdditionalTracksKeep,
            sameAsEntry,
            inUse,
            workFile,
            fileMissing,
            // Kept because the main window lists it (no job reads it).
            listed,
            // An undo could not give the item its former name back.
            restoreFailed,
        };
        Case kind = Case::inUse;
        std::optional<NameShiftToken> token;
        std::string text;
        std::optional<NameShiftResult::Adjustment> adjustment;

        static Note of(Case kind) { return {kind, std::nullopt, {}, std::nullopt}; }
        static Note withToken(Case kind, NameShiftToken token) { return {kind, token, {}, std::nullopt}; }
        static Note withText(Case kind, std::string text) { return {kind, std::nullopt, std::move(text), std::nullopt}; }
        static Note adjusted(NameShiftResult::Adjustment adjustment) {
            return {Case::adjusted, std::nullopt, {}, std::move(adjustment)};
        }
        friend bool operator==(const Note&, const Note&) = default;
    };

    std::int64_t id = 0;
    std::string original;
    std::string result;
    Ranges changed;
    Ranges removed;
    std::vector<Note> notes;

    friend bool operator==(const NameShiftPreviewRow&, const NameShiftPreviewRow&) = default;

    // The ranges of `formerBase` that are gone, and the ranges of `shown` that are
    // new: the added prefix, the word changes behind it, the added suffix and what
    // `shown` adds to the result's name (its extension).
    static std::pair<Ranges, Ranges> markedRanges(std::string_view formerBase, const NameShiftResult& result,
                                                  std::string_view shown);
};

std::ostream& operator<<(std::ostream& stream, const NameShiftPreviewRow::Note& note);

}  // namespace tarvello
