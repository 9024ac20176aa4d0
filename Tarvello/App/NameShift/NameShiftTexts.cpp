/*
 * Chooses the sentence for a preview note and the menu title for a token, each looked up by key in
 * the current language. A note's kind decides the key, and its text, token or adjustment fills the
 * gaps; adjustments and missing tokens have their own helpers, which the note text draws on.
 * Nothing is stored between calls apart from a constant table of keys.
 */
#include "Tarvello/App/NameShift/NameShiftTexts.h"

#include "Platform/Localization/Localization.h"
#include "Tarvello/NameShift/NameShiftContext.h"

namespace tarvello::NameShiftTexts {

namespace {

// An en dash between spaces, joining a reason and its consequence in the two notes built from
// halves.
constexpr std::string_view separator = " \u2013 ";

std::string with(std::string_view key, const std::string& argument) { return localizedFormat(key, {argument}); }

// Only the first three kinds carry a text worth quoting. The switch has no default, so a compiler
// can warn when a new kind is left without a sentence; the empty string after it serves values
// outside the enumeration.
std::string adjustmentText(const NameShiftResult::Adjustment& adjustment) {
    using Case = NameShiftResult::Adjustment::Case;
    switch (adjustment.kind) {
    case Case::prefixAlreadyPresent: return with("nameShift.note.prefixPresent", adjustment.text);
    case Case::suffixAlreadyPresent: return with("nameShift.note.suffixPresent", adjustment.text);
    case Case::otherDateAtStart: return with("nameShift.note.otherDate", adjustment.text);
    case Case::emptyKeptOriginal: return localized("nameShift.note.empty");
    case Case::unsafeCharactersReplaced: return localized("nameShift.note.unsafe");
    case Case::shortened: return localized("nameShift.note.shortened");
    case Case::noVersionFound: return localized("nameShift.note.noVersion");
    case Case::severalVersions: return localized("nameShift.note.severalVersions");
    case Case::missingKeptOriginal: return localized("nameShift.note.missingKeptOriginal");
    }
    return {};
}

}  // namespace

// The three forms of length share one sentence, as the same value is absent for all of them. A
// token without a sentence of its own is named in braces, the way it is written in a pattern.
std::string missingTokenText(NameShiftToken token) {
    switch (token.kind()) {
    case NameShiftToken::length:
    case NameShiftToken::lengthSeconds:
    case NameShiftToken::lengthTimecode: return localized("nameShift.missing.length");
    case NameShiftToken::channels: return localized("nameShift.missing.channels");
    case NameShiftToken::numbering: return localized("nameShift.missing.numbering");
    default: return with("nameShift.note.missing", "{" + std::string(token.rawValue()) + "}");
    }
}

// The kind decides which payload is read: the token for the three missing cases, the adjustment
// for adjusted, the text for those with a gap to fill.
std::string noteText(const NameShiftPreviewRow::Note& note) {
    using Case = NameShiftPreviewRow::Note::Case;
    // A note that lost its payload still says something rather than crashing.
    const NameShiftToken token = note.token.value_or(NameShiftToken::date);
    switch (note.kind) {
    case Case::missing: return missingTokenText(token);
    case Case::unknown: return with("nameShift.note.unknown", note.text);
    case Case::adjusted:
        return note.adjustment ? adjustmentText(*note.adjustment) : localized("nameShift.note.empty");
    case Case::sourceRename: return with("nameShift.note.sourceRename", note.text);
    case Case::sourceTaken: return with("nameShift.note.sourceTaken", note.text);
    // Here the consequence comes first and the reason after the dash; missingBlocksRename below
    // has them the other way round.
    case Case::sourceMissing:
        return localized("nameShift.note.sourceKeptPrefix") + std::string(separator) + missingTokenText(token);
    case Case::taken: return with("nameShift.note.taken", note.text);
    case Case::missingBlocksRename:
        return missingTokenText(token) + std::string(separator) + localized("nameShift.note.notRenamedSuffix");
    case Case::renameFailed: return with("nameShift.note.renameFailed", note.text);
    case Case::restoreFailed: return with("nameShift.note.restoreFailed", note.text);
    case Case::existsInFolder: return localized("nameShift.note.exists");
    case Case::sameAsAnother: return localized("nameShift.note.duplicate");
    case Case::sourceVideoNamed: return localized("nameShift.note.sourceVideoNamed");
    case Case::sourceAdditionalTracksKeep: return localized("nameShift.note.sourceAdditionalTracks");
    case Case::sameAsEntry: return localized("nameShift.note.sameAsEntry");
    case Case::inUse: return localized("nameShift.note.inUse");
    case Case::listed: return localized("nameShift.note.listed");
    case Case::workFile: return localized("nameShift.note.workFile");
    case Case::fileMissing: return localized("nameShift.note.fileMissing");
    }
    return {};
}

// Clock tokens show an example, the rest a fixed title. The default for `now` is taken anew at
// each call.
std::string tokenTitle(NameShiftToken token, std::chrono::system_clock::time_point now) {
    if (token.isTimeOfDay()) {
        // Only the date of the sample matters here, so it is replaced by the given time. The
        // example follows the locale's 12 or 24 hour clock; a token without a time text leaves it
        // empty.
        NameShiftContext context = NameShiftContext::sample();
        context.date = now;
        const auto example =
            NameShiftToken::timeText(context, token, NameShiftContext::localeUses12HourClock()).value_or("");
        return with(token.isRoundedTime() ? "nameShift.token.timeRoundedExample" : "nameShift.token.timeExample",
                    example);
    }
    // Keys for the other tokens, in declaration order up to `lengthTimecode`.
    static constexpr std::string_view keys[] = {"date",   "video",    "audio",  "loudness",      "format",
                                                "dateISO", "dateDots", "length", "lengthSeconds", "lengthTimecode"};
    // These two must return before the table is read, as it has no entry for them.
    if (token.kind() == NameShiftToken::channels) return localized("nameShift.token.channels");
    if (token.kind() == NameShiftToken::numbering) return localized("nameShift.token.numbering");
    // The kind is used as an index without a range check: 0 gives "nameShift.token.date" and 9
    // "nameShift.token.lengthTimecode". A new kind needs a key at its own position or a return
    // further up, and reordering the enumeration means reordering the table.
    return localized("nameShift.token." + std::string(keys[token.kind()]));
}

}  // namespace tarvello::NameShiftTexts
