// Rule application: the edit and rebuild modes, their notes, the sanitising
// and the length limit of new names.
#include <gtest/gtest.h>

#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftSpelling.h"
#include "support/NameShiftFixtures.h"

namespace tarvello {
namespace {

using A = NameShiftResult::Adjustment;
using C = A::Case;
using testing::fixedContext;
using testing::localTime;

// The function-local static is built on first use and then shared by the tests, because applyRules
// takes the spelling by reference and the object has to outlive the call. Its table is empty, so
// it proposes nothing. Tests about spelling build their own table and call applyRules directly.
NameShiftSpelling& noSpelling() {
    static auto spelling = testing::tableSpelling({});
    return *spelling;
}

// Shortcut for the tests that do not care about spelling. With the default context there is no
// override of date or extension, so a row that relies on {date}, {format} or an exact byte limit
// has to pass a context of its own.
NameShiftResult applied(const NameShiftRules& rules, std::string_view name, NameShiftContext context = fixedContext()) {
    return NameShiftEngine::applyRules(rules, name, context, noSpelling());
}

TEST(NameShiftRebuild, PatternsAndTheirNotes) {
    // The date makes {date} expand to 240311. Only audio is filled in, so {audio} gives "Mix"
    // while {video} has no value and counts as missing.
    NameShiftContext context = fixedContext(localTime(2024, 3, 11));
    context.audio = "Mix";
    struct Case {
        const char* what;
        std::string pattern;
        std::string given;
        std::string name;
        std::vector<A> adjustments;
        std::vector<NameShiftToken> missing;
        std::vector<std::string> unknown;
    };
    // A given name of 250 bytes lifts the limit above the usual 236 bytes, which the last row
    // needs.
    const std::string longGiven(250, 'g');
    // With a three-byte extension the base may have 240 - 1 - 3 = 236 bytes. The ellipsis takes
    // three bytes in UTF-8, so 233 of the 300 x remain; with the 250-byte given name the limit is
    // 250 and 247 y remain. A missing token returns the given name untouched, colon included, and
    // so does a pattern that spells out the given name. The explicit length 9 keeps the NUL inside
    // the string, which a plain literal would end at.
    const Case cases[] = {
        {"spaces only", "   ", "Take", "Take", {}, {}, {}},
        {"date and audio", " {date}_{audio} ", "Take", "240311_Mix", {}, {}, {}},
        {"missing video", "{video}_{date}", "Ta:ke", "Ta:ke", {A::of(C::missingKeptOriginal)}, {NameShiftToken::video}, {}},
        {"the given name itself", "Ta:ke", "Ta:ke", "Ta:ke", {}, {}, {}},
        {"unknown words stay", "{Mix}{audio}", "Take", "{Mix}Mix", {}, {}, {"{Mix}"}},
        {"unsafe characters", std::string("a/b\\c:d\0e", 9), "Take", "a-b-c-d-e", {A::of(C::unsafeCharactersReplaced)}, {}, {}},
        {"leading dots and breaks", "\n. .x\t\n", "Take", "x", {A::of(C::unsafeCharactersReplaced)}, {}, {}},
        {"tabs inside stay", "a\tb", "Take", "a\tb", {}, {}, {}},
        {"only dots", "...", "Take", "Take", {A::of(C::unsafeCharactersReplaced), A::of(C::emptyKeptOriginal)}, {}, {}},
        {"300 bytes", std::string(300, 'x'), "Take", std::string(233, 'x') + "\u2026", {A::of(C::shortened)}, {}, {}},
        {"as long as the given name", std::string(260, 'y'), longGiven, std::string(247, 'y') + "\u2026",
         {A::of(C::shortened)}, {}, {}},
    };
    // The extension counts towards the limit. Left empty, the base could have 239 bytes and the
    // expected lengths of the two long rows would be wrong.
    context.fileExtension = "wav";
    for (const auto& c : cases) {
        const auto result = applied(testing::rebuildRules(c.pattern), c.given, context);
        EXPECT_EQ(result.name, c.name) << c.what;
        EXPECT_EQ(result.adjustments, c.adjustments) << c.what;
        EXPECT_EQ(result.missingTokens, c.missing) << c.what;
        EXPECT_EQ(result.unknownTokens, c.unknown) << c.what;
        // Added prefix and suffix belong to the edit mode, so a rebuilt name has to leave both
        // empty even when its pattern starts or ends with fixed text.
        EXPECT_TRUE(result.addedPrefix.empty() && result.addedSuffix.empty()) << c.what;
    }
}

TEST(NameShiftRebuild, LengthLimitKeepsNamesCreatable) {
    // Base, dot and extension stay within 240 bytes, a base may always have 32
    // bytes and the given name's length, and never more than the file system takes.
    struct Case {
        std::size_t given, extension, limit;
    };
    // The limit is the largest of 239 less the extension, 32 and the given length, then capped by
    // the 255 bytes of a file name. For {4, 230} the first gives 9, 32 wins, and 255 - 1 - 230 =
    // 24 caps it. For {40, 210} the given 40 beats both 29 and 32 and stays under the cap of 44.
    // Without an extension no dot is deducted from the cap, hence 255 for {300, 0}. At {4, 260}
    // nothing is left, and the three bytes of an ellipsis are the floor.
    const Case cases[] = {
        {4, 3, 236}, {250, 3, 250}, {4, 207, 32}, {4, 230, 24}, {40, 210, 40}, {254, 0, 254},
        {300, 0, 255}, {250, 10, 244}, {4, 0, 239}, {4, 260, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NameShiftEngine::nameByteLimit(c.given, c.extension), c.limit) << c.given << " " << c.extension;
        NameShiftContext context = fixedContext();
        // The extension is set anew in every round because its length is half of what the row
        // tests; 400 n exceed every limit in the table, so shortening always takes place.
        context.fileExtension = std::string(c.extension, 'e');
        const auto result = applied(testing::rebuildRules(std::string(400, 'n')), std::string(c.given, 'g'), context);
        EXPECT_LE(result.name.size(), std::max<std::size_t>(c.limit, 3));
        // Without an extension there is no dot to add, and a 255-byte base would seem to overrun
        // by one. An extension of 260 bytes is over the file system's limit by itself, so no base
        // could satisfy the sum.
        if (c.extension > 0 && c.extension < 251) {
            EXPECT_LE(result.name.size() + 1 + c.extension, 255u);
        }
    }
    // No character is split: a four-byte character that would cross the budget is left out.
    std::string emoji;
    // 80 characters of four bytes make 320 bytes. Of the 236 allowed, 233 remain beside the
    // ellipsis; 58 characters fill 232 and the next would need 236, so the result has 235 bytes
    // and one stays unused.
    for (int i = 0; i < 80; ++i) emoji += "\U0001F3AC";
    NameShiftContext context = fixedContext();
    context.fileExtension = "wav";
    EXPECT_EQ(applied(testing::rebuildRules(emoji), "Take", context).name, emoji.substr(0, 58 * 4) + "\u2026");
    // A budget smaller than the ellipsis still yields the whole ellipsis, so callers can get three
    // bytes back for a limit of two.
    EXPECT_EQ(NameShiftEngine::shorten("abcdef", 2), "\u2026");
}

TEST(NameShiftEdit, RemoveFindAndReplace) {
    struct Case {
        const char* what;
        NameShiftRules rules;
        std::string given;
        std::string name;
    };
    using O = NameShiftReplaceOccurrence;
    // Matches go by whole characters and canonical equivalence: "e" plus a combining accent finds
    // the precomposed letter, but a bare "e" does not match inside it. The last occurrence is
    // searched from the end, so "aa" in "aaa" is found at index 1 and gives "ab"; a search from
    // the left would give "ba". Inserted text is not scanned again, otherwise replacing "a" by
    // "aa" would never end.
    const Case cases[] = {
        {"last", testing::editRules([](auto& r) { r.find = "a"; r.replacement = "b"; r.replaceOccurrence = O::last; }), "banana", "bananb"},
        {"first", testing::editRules([](auto& r) { r.find = "a"; r.replacement = "b"; r.replaceOccurrence = O::first; }), "banana", "bbnana"},
        {"all", testing::editRules([](auto& r) { r.find = "a"; r.replacement = "b"; }), "banana", "bbnbnb"},
        {"not searched again", testing::editRules([](auto& r) { r.find = "a"; r.replacement = "aa"; }), "aXa", "aaXaa"},
        {"last of overlapping", testing::editRules([](auto& r) { r.find = "aa"; r.replacement = "b"; r.replaceOccurrence = O::last; }),
         "aaa", "ab"},
        {"case-sensitive", testing::editRules([](auto& r) { r.find = "MIX"; r.replacement = "m"; }), "Mix_mix", "Mix_mix"},
        {"ignoring case", testing::editRules([](auto& r) { r.find = "MIX"; r.replacement = "m"; r.replaceIgnoresCase = true; }),
         "Mix_mix", "m_m"},
        {"remove every occurrence", testing::editRules([](auto& r) { r.remove = "_TMP"; }), "A_TMP_TMPB", "AB"},
        {"remove ignoring case", testing::editRules([](auto& r) { r.remove = "tmp"; r.removeIgnoresCase = true; }), "xTMPyTmp", "xy"},
        {"canonically equivalent", testing::editRules([](auto& r) { r.remove = "Cafe\u0301"; }), "Caf\u00e9_Mix", "_Mix"},
        {"no match inside a character", testing::editRules([](auto& r) { r.remove = "e"; }), "Cafe\u0301", "Cafe\u0301"},
        {"replacement token", testing::editRules([](auto& r) { r.find = "X"; r.replacement = "{format}"; }), "aXb", "aWAVb"},
        {"remove leaves nothing", testing::editRules([](auto& r) { r.remove = "Take"; }), "Take", "Take"},
    };
    NameShiftContext context = fixedContext();
    // The replacement {format} is the extension in capitals, so "aXb" becomes "aWAVb" only with
    // this line.
    context.fileExtension = "wav";
    for (const auto& c : cases) EXPECT_EQ(applied(c.rules, c.given, context).name, c.name) << c.what;

    // Same rules as the last row, this time for the note: a name emptied by the edit falls back to
    // the given one and says so.
    auto emptied = applied(testing::editRules([](auto& r) { r.remove = "Take"; }), "Take");
    EXPECT_EQ(emptied.adjustments, std::vector<A>{A::of(C::emptyKeptOriginal)});
    // A token of the replacement counts only when there is something to find.
    auto unfound = applied(testing::editRules([](auto& r) { r.replacement = "{video}"; }), "Take");
    EXPECT_TRUE(unfound.missingTokens.empty());
    // A non-empty find is enough for the replacement's token to count, even though "Take" contains
    // no match. Missing tokens come in the order of the fields, the replacement before the suffix.
    auto found = applied(testing::editRules([](auto& r) { r.find = "{video}"; r.replacement = "{video}"; r.suffix = "{loudness}"; }), "Take");
    EXPECT_EQ(found.missingTokens, (std::vector<NameShiftToken>{NameShiftToken::video, NameShiftToken::loudness}));
    EXPECT_EQ(found.name, "Take");
}

TEST(NameShiftEdit, PrefixSuffixAndDates) {
    // One day later than the 240311 in the given names, so that those dates differ from the one
    // {date} inserts.
    NameShiftContext context = fixedContext(localTime(2024, 3, 12));
    struct Case {
        const char* what;
        NameShiftRules rules;
        std::string given;
        std::string name;
        std::vector<A> adjustments;
        std::string addedPrefix, addedSuffix;
    };
    // A prefix or suffix the name already has is not added twice; the note carries its text and
    // the added part stays empty. Another date at the start is only reported, and the new one
    // still goes in front. It takes six or eight digits followed by a separator: "2403_",
    // "240311Spot" and a bare "240311" give no note. In the last row "Mix" and 230 s fill the 233
    // bytes left beside the ellipsis, while addedSuffix still holds the full 300.
    const Case cases[] = {
        {"prefix present", testing::editRules([](auto& r) { r.prefix = "Final_"; }), "Final_Mix", "Final_Mix",
         {A::prefixAlreadyPresent("Final_")}, "", ""},
        {"suffix present", testing::editRules([](auto& r) { r.suffix = "_v1"; r.prefix = "X"; }), "Mix_v1", "XMix_v1",
         {A::suffixAlreadyPresent("_v1")}, "X", ""},
        {"other date", testing::editRules([](auto& r) { r.prefix = "{DATE}_"; }), "240311_Spot", "240312_240311_Spot",
         {A::otherDateAtStart("240311")}, "240312_", ""},
        {"eight digits", testing::editRules([](auto& r) { r.prefix = "{date}-"; }), "20240311 Spot", "240312-20240311 Spot",
         {A::otherDateAtStart("20240311")}, "240312-", ""},
        {"four digits", testing::editRules([](auto& r) { r.prefix = "{date}_"; }), "2403_Spot", "240312_2403_Spot", {}, "240312_", ""},
        {"digits and a letter", testing::editRules([](auto& r) { r.prefix = "{date}_"; }), "240311Spot", "240312_240311Spot", {},
         "240312_", ""},
        {"only digits", testing::editRules([](auto& r) { r.prefix = "{date}_"; }), "240311", "240312_240311", {}, "240312_", ""},
        {"prefix is the whole name", testing::editRules([](auto& r) { r.prefix = " .New "; r.remove = "Old"; }), "Old", "New",
         {A::of(C::unsafeCharactersReplaced)}, "New", ""},
        {"suffix cut off", testing::editRules([](auto& r) { r.suffix = std::string(300, 's'); }), "Mix",
         "Mix" + std::string(230, 's') + "\u2026", {A::of(C::shortened)}, "", std::string(300, 's')},
    };
    context.fileExtension = "wav";
    for (const auto& c : cases) {
        const auto result = applied(c.rules, c.given, context);
        EXPECT_EQ(result.name, c.name) << c.what;
        EXPECT_EQ(result.adjustments, c.adjustments) << c.what;
        EXPECT_EQ(result.addedPrefix, c.addedPrefix) << c.what;
        EXPECT_EQ(result.addedSuffix, c.addedSuffix) << c.what;
    }
    // The dot counts as a separator just like the underscore and the space above. Seven digits are
    // no date, and the first six of them are not taken for one.
    EXPECT_EQ(NameShiftEngine::leadingDate("240311.x"), "240311");
    EXPECT_EQ(NameShiftEngine::leadingDate("2403111_x"), std::nullopt);
    // The combining accent merges with the last digit into one character, which leaves only five
    // plain digits.
    EXPECT_EQ(NameShiftEngine::leadingDate("240311\u0301_x"), std::nullopt);
}

TEST(NameShiftEdit, VersionBumps) {
    struct Case {
        std::string given;
        std::optional<std::string> bumped;
        // Exactly one of bumped and note is set in a row: a bump either yields a name or gives the
        // reason why not.
        std::optional<C> note;
    };
    // The number keeps its zero padding and grows when it has to: V009 becomes V010, v99 becomes
    // v100. The v must not follow a letter, accented ones included, and the digits must not run
    // into a letter or a decimal part, so v2.1 is refused while v2.x counts up. Six digits are
    // accepted, seven are not.
    const Case cases[] = {
        {"Spot_v3", "Spot_v4", std::nullopt},
        {"Spot_V009", "Spot_V010", std::nullopt},
        {"Spot_v99", "Spot_v100", std::nullopt},
        {"Mix v3 final", "Mix v4 final", std::nullopt},
        {"v000999", "v001000", std::nullopt},
        {"Spot v2 and v3", std::nullopt, C::severalVersions},
        {"v1 to v2", std::nullopt, C::severalVersions},
        {"Spot", std::nullopt, C::noVersionFound},
        {"Mix_v2.1", std::nullopt, C::noVersionFound},
        {"rev3", std::nullopt, C::noVersionFound},
        {"v1234567", std::nullopt, C::noVersionFound},
        {"v3a", std::nullopt, C::noVersionFound},
        {"v2.x", "v3.x", std::nullopt},
        {"\u00e9v2", std::nullopt, C::noVersionFound},
        // Digits of another script match but cannot be counted up.
        {"v\u0663", std::nullopt, C::severalVersions},
    };
    for (const auto& c : cases) {
        const auto bump = NameShiftEngine::bumpVersion(c.given);
        EXPECT_EQ(bump.name, c.bumped) << c.given;
        EXPECT_EQ(bump.note, c.note) << c.given;
    }
    const auto rules = testing::editRules([](auto& r) { r.bumpVersion = true; });
    EXPECT_EQ(applied(rules, "Spot_v3").name, "Spot_v4");
    // With several versions it is unclear which to count up, so the name stays as given and only
    // the note tells of it.
    const auto several = applied(rules, "Spot v2 and v3");
    EXPECT_EQ(several.name, "Spot v2 and v3");
    EXPECT_EQ(several.adjustments, std::vector<A>{A::of(C::severalVersions)});
    EXPECT_EQ(applied(rules, "Spot").adjustments, std::vector<A>{A::of(C::noVersionFound)});
}

TEST(NameShiftEdit, CleanUp) {
    // Empty brackets go, with or without a space inside, and runs of spaces, underscores or
    // hyphens shrink to one. Spaces around an underscore are dropped, those around a hyphen stay.
    // Separators at the ends are trimmed, except that a hyphen before a digit is kept as a minus
    // sign, also for digits of other scripts. Runs of en dashes and tabs are left alone.
    const std::pair<const char*, const char*> cases[] = {
        {"Spot  ( ) - final__v2.", "Spot - final_v2"},
        {"a__b", "a_b"},
        {"a _ b", "a_b"},
        {"a  b", "a b"},
        {"a--b", "a-b"},
        {"a - b", "a - b"},
        {"a_-_b", "a_-_b"},
        {"-3dB", "-3dB"},
        {"-_x", "x"},
        {"__x[]()y..", "xy"},
        {"x -.", "x"},
        {"a\u2013\u2013b\t\tc", "a\u2013\u2013b\t\tc"},
        {"-\u0663x", "-\u0663x"},
        {"", ""},
    };
    for (const auto& [text, cleaned] : cases) EXPECT_EQ(NameShiftEngine::cleanUp(text), cleaned) << text;
}

TEST(NameShiftEdit, SpellingRunsOnlyWithCleanup) {
    auto spelling = testing::tableSpelling({{"recieve", "receive"}});
    auto rules = testing::editRules([](auto& r) { r.suffix = "_Finall"; });
    // Without magicCleanup neither step runs, although correctSpelling is on by default: the
    // misspelling and the double underscore both survive.
    EXPECT_EQ(NameShiftEngine::applyRules(rules, "Recieve__Mix", fixedContext(), *spelling).name, "Recieve__Mix_Finall");
    rules.magicCleanup = true;
    EXPECT_EQ(NameShiftEngine::applyRules(rules, "Recieve__Mix", fixedContext(), *spelling).name, "Receive_Mix_Finall");
    // Only the word correction is switched off here; the tidying of separators goes on, so "__"
    // still becomes "_".
    rules.correctSpelling = false;
    EXPECT_EQ(NameShiftEngine::applyRules(rules, "Recieve__Mix", fixedContext(), *spelling).name, "Recieve_Mix_Finall");
}

TEST(NameShiftEdit, UnchangedNamesComeBackAsTheyStood) {
    // Nothing changed: no sanitising, no shortening, whatever the name holds.
    const std::string odd = std::string(".hidden:\n\t") + std::string(300, 'z');
    const auto result = applied(testing::editRules([](auto& r) { r.find = "missing"; r.replacement = "x"; }), odd);
    EXPECT_EQ(result.name, odd);
    EXPECT_TRUE(result.adjustments.empty());
}

}  // namespace
}  // namespace tarvello
