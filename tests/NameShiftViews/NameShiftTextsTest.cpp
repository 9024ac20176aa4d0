/*
 * Checks the English wording that NameShiftTexts gives to preview notes and tokens. Expected texts
 * are either put together from the same localization keys or tested for properties: translated,
 * distinct and containing the detail they carry. The fixture sets the language before each test,
 * so lookups on both sides of a comparison use the same one.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/NameShift/NameShiftTexts.h"
#include "support/LocalTime.h"

namespace tarvello {
namespace {

using Note = NameShiftPreviewRow::Note;

class NameShiftTextsTest : public ::testing::Test {
protected:
    void SetUp() override { setLanguageOverride("en"); }
};

TEST_F(NameShiftTextsTest, TokenNotesNameTheTokenOrItsFact) {
    // An en dash between spaces joins the two halves of a combined note; a different dash or
    // spacing in the texts fails the comparisons below.
    const std::string dash = " \u2013 ";
    EXPECT_EQ(NameShiftTexts::noteText(Note::withToken(Note::Case::missing, NameShiftToken::date)),
              localizedFormat("nameShift.note.missing", {std::string("{date}")}));
    // The note shows the token as it is written in a rule, braces included, so timeDash appears as
    // {time-hh-mm}.
    EXPECT_EQ(NameShiftTexts::noteText(Note::withToken(Note::Case::missing, NameShiftToken::timeDash)),
              localizedFormat("nameShift.note.missing", {std::string("{time-hh-mm}")}));
    EXPECT_EQ(NameShiftTexts::noteText(Note::withToken(Note::Case::sourceMissing, NameShiftToken::channels)),
              localized("nameShift.note.sourceKeptPrefix") + dash + localized("nameShift.missing.channels"));
    // The order of the halves differs by case: a source note opens with the fixed phrase, while a
    // blocked rename opens with the missing fact and ends with the fixed phrase. The timecode form
    // of length shares the plain length's text.
    EXPECT_EQ(NameShiftTexts::noteText(Note::withToken(Note::Case::missingBlocksRename, NameShiftToken::lengthTimecode)),
              localized("nameShift.missing.length") + dash + localized("nameShift.note.notRenamedSuffix"));
    EXPECT_EQ(NameShiftTexts::missingTokenText(NameShiftToken::numbering), localized("nameShift.missing.numbering"));
}

TEST_F(NameShiftTextsTest, EveryNoteAndAdjustmentHasItsOwnText) {
    using A = NameShiftResult::Adjustment;
    // This list is kept by hand, so a new note or adjustment is covered once it is added here.
    // Notes that carry a token are checked in the test above.
    const std::vector<Note> notes{
        Note::withText(Note::Case::unknown, "{x}"),
        Note::withText(Note::Case::sourceRename, "a.wav"),
        Note::withText(Note::Case::sourceTaken, "a.wav"),
        Note::withText(Note::Case::taken, "b.wav"),
        Note::withText(Note::Case::renameFailed, "denied"),
        Note::of(Note::Case::existsInFolder),
        Note::of(Note::Case::sameAsAnother),
        Note::of(Note::Case::sourceVideoNamed),
        Note::of(Note::Case::sourceAdditionalTracksKeep),
        Note::of(Note::Case::sameAsEntry),
        Note::of(Note::Case::inUse),
        Note::of(Note::Case::listed),
        Note::of(Note::Case::workFile),
        Note::of(Note::Case::fileMissing),
        Note::adjusted(A::prefixAlreadyPresent("PRE_")),
        Note::adjusted(A::suffixAlreadyPresent("_SUF")),
        Note::adjusted(A::otherDateAtStart("240101")),
        Note::adjusted(A::of(A::Case::emptyKeptOriginal)),
        Note::adjusted(A::of(A::Case::unsafeCharactersReplaced)),
        Note::adjusted(A::of(A::Case::shortened)),
        Note::adjusted(A::of(A::Case::noVersionFound)),
        Note::adjusted(A::of(A::Case::severalVersions)),
        Note::adjusted(A::of(A::Case::missingKeptOriginal)),
    };
    std::set<std::string> seen;
    for (const auto& note : notes) {
        const auto text = NameShiftTexts::noteText(note);
        EXPECT_EQ(text.find("nameShift."), std::string::npos) << "untranslated: " << text;
        // insert reports false for a text already seen. Two notes here carry the same "a.wav", so
        // their wording alone has to tell them apart.
        EXPECT_TRUE(seen.insert(text).second) << "shared text: " << text;
        // An empty string is found in any text, so the check says something only for notes that
        // carry a detail.
        if (!note.text.empty()) {
            EXPECT_NE(text.find(note.text), std::string::npos) << text;
        }
        if (note.adjustment && !note.adjustment->text.empty()) {
            EXPECT_NE(text.find(note.adjustment->text), std::string::npos) << text;
        }
    }
}

TEST_F(NameShiftTextsTest, TitlesAreTranslatedAndClockTitlesShowTheirRounding) {
    // Runs over the program's own list of tokens, so a token added there is checked for a title
    // without a change here.
    for (const auto& token : NameShiftToken::allCases()) {
        const auto title = NameShiftTexts::tokenTitle(token);
        EXPECT_FALSE(title.empty());
        EXPECT_EQ(title.find("nameShift."), std::string::npos) << title;
    }
    // Two minutes before the hour makes the rounding visible: the plain title must contain 58 and
    // the rounded one 00. A time already on a round minute could give both titles the same digits.
    const auto at = testing::localTime(2026, 6, 3, 10, 58);
    const auto plain = NameShiftTexts::tokenTitle(NameShiftToken::time, at);
    const auto rounded = NameShiftTexts::tokenTitle(NameShiftToken::timeRounded, at);
    EXPECT_NE(plain, rounded);
    EXPECT_NE(plain.find("58"), std::string::npos) << plain;
    EXPECT_NE(rounded.find("00"), std::string::npos) << rounded;
}

}  // namespace
}  // namespace tarvello
