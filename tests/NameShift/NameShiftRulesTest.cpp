// The vocabulary of renaming: rules and their JSON form, tokens, numberings,
// and how patterns are cut into pieces and expanded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftRules.h"
#include "support/NameShiftFixtures.h"

namespace tarvello {
namespace {

using Piece = NameShiftEngine::Piece;
using testing::fixedContext;
using testing::editRules;
using testing::localTime;
using testing::rebuildRules;

TEST(NameShiftRules, JSONReadsTheRequiredKeysAndFillsTheRest) {
    // Holds the six required keys and one unknown key, which has to be ignored. The remaining
    // settings are absent and take their defaults.
    const auto minimal = nlohmann::json::parse(
        R"({"remove":"","find":"","replacement":"","prefix":"","suffix":"","magicCleanup":false,"extra":1})");
    const auto read = NameShiftRules::fromJSON(minimal);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, NameShiftRules());
    // Spelled out because this flag defaults to true, unlike a value-initialised bool; a reader
    // that filled absent keys with false would switch it off.
    EXPECT_TRUE(read->correctSpelling);

    // Null in an optional key counts as absent. The same null in a required key rejects the rules,
    // as the "null suffix" row shows.
    auto withNulls = minimal;
    withNulls["correctSpelling"] = nullptr;
    withNulls["mode"] = nullptr;
    EXPECT_EQ(NameShiftRules::fromJSON(withNulls), NameShiftRules());

    struct Broken {
        const char* why;
        std::function<void(nlohmann::json&)> change;
    };
    // One fault rejects the rules as a whole. An optional key with a wrong type or an unknown word
    // does not fall back to its default, and the words are compared with their case, so "Rebuild"
    // is not "rebuild".
    const Broken broken[] = {
        {"no prefix", [](nlohmann::json& j) { j.erase("prefix"); }},
        {"null suffix", [](nlohmann::json& j) { j["suffix"] = nullptr; }},
        {"cleanup as text", [](nlohmann::json& j) { j["magicCleanup"] = "false"; }},
        {"mode in capitals", [](nlohmann::json& j) { j["mode"] = "Rebuild"; }},
        {"unknown occurrence", [](nlohmann::json& j) { j["replaceOccurrence"] = "second"; }},
        {"pattern as number", [](nlohmann::json& j) { j["pattern"] = 3; }},
        {"no object", [](nlohmann::json& j) { j = nlohmann::json::array(); }},
    };
    for (const auto& b : broken) {
        // A fresh copy for each row, so that a fault is tested alone and does not carry over into
        // the next.
        auto json = minimal;
        b.change(json);
        EXPECT_FALSE(NameShiftRules::fromJSON(json)) << b.why;
    }
}

TEST(NameShiftRules, JSONRoundTripWritesAllThirteenKeys) {
    NameShiftRules rules;
    rules.find = "a";
    rules.replaceOccurrence = NameShiftReplaceOccurrence::last;
    rules.mode = NameShiftNamingMode::rebuild;
    rules.pattern = "{date}_{01}";
    const nlohmann::json written = rules.toJSON();
    // Keys with default values are written too: only four fields were changed, yet the object has
    // all thirteen. A new field changes this count.
    EXPECT_EQ(written.size(), 13u);
    EXPECT_EQ(written["replaceOccurrence"], "last");
    EXPECT_EQ(written["mode"], "rebuild");
    // Goes through text and back, so the values have to survive serialising and not just the
    // in-memory object.
    EXPECT_EQ(NameShiftRules::fromJSON(nlohmann::json::parse(written.dump())), rules);
    EXPECT_EQ(NameShiftRules::fromJSON(NameShiftRules().toJSON()), NameShiftRules());
}

TEST(NameShiftRules, EqualityAndHashAreCanonical) {
    const auto precomposed = editRules([](NameShiftRules& r) { r.prefix = "Caf\u00e9_"; });
    const auto decomposed = editRules([](NameShiftRules& r) { r.prefix = "Cafe\u0301_"; });
    EXPECT_EQ(precomposed, decomposed);
    // Equal rules must have equal hashes, or a hashed container would keep both spellings of the
    // accent as separate entries. The hash therefore cannot be taken from the raw bytes, which
    // differ here.
    EXPECT_EQ(std::hash<NameShiftRules>()(precomposed), std::hash<NameShiftRules>()(decomposed));
    EXPECT_NE(precomposed, editRules([](NameShiftRules& r) { r.prefix = "Cafe_"; }));
}

TEST(NameShiftRules, NoEffectAndMediaFactTokens) {
    struct Case {
        const char* what;
        NameShiftRules rules;
        bool noEffect;
        bool mediaFacts;
    };
    // A replacement without find and a spelling flag without cleanup change nothing, but a single
    // space as prefix does. A pattern of spaces, tabs or the ideographic space is blank, while a
    // line break is not. Token words match in any case and need their closing brace. The two
    // answers are independent: "{Channels}" as a lone replacement has no effect and still counts
    // as a media fact token.
    const Case cases[] = {
        {"fresh", NameShiftRules(), true, false},
        {"replacement only", editRules([](auto& r) { r.replacement = "x"; }), true, false},
        {"spelling only", editRules([](auto& r) { r.correctSpelling = true; }), true, false},
        {"bump", editRules([](auto& r) { r.bumpVersion = true; }), false, false},
        {"cleanup", editRules([](auto& r) { r.magicCleanup = true; }), false, false},
        {"space prefix", editRules([](auto& r) { r.prefix = " "; }), false, false},
        {"suffix length-tc in capitals", editRules([](auto& r) { r.suffix = "_{LENGTH-TC}"; }), false, true},
        {"unclosed brace", editRules([](auto& r) { r.suffix = "_{channels"; }), false, false},
        {"replacement channels", editRules([](auto& r) { r.replacement = "{Channels}"; }), true, true},
        {"spaces and tabs", rebuildRules(" \t \u3000"), true, false},
        {"a line break", rebuildRules("\n"), false, false},
        {"rebuild ignores the prefix", [] {
             // The prefix asks for a media fact, but in rebuild mode only the pattern is looked
             // at, so the file need not be read.
             auto r = rebuildRules("{date}");
             r.prefix = "{channels}";
             return r;
         }(), false, false},
        {"rebuild length-s", rebuildRules("{length-s}"), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rules.hasNoEffect(), c.noEffect) << c.what;
        EXPECT_EQ(c.rules.usesMediaFactTokens(), c.mediaFacts) << c.what;
    }
    // The texts searched for tokens depend on the mode: the pattern alone for rebuild, five texts
    // for edit, with find in second place. Empty ones are kept, so positions are stable.
    EXPECT_EQ(rebuildRules("p").tokenTexts(), std::vector<std::string>{"p"});
    EXPECT_EQ(editRules([](auto& r) { r.find = "f"; }).tokenTexts(), (std::vector<std::string>{"", "f", "", "", ""}));
}

TEST(NameShiftRules, EnumerationsByRawText) {
    // Raw texts are compared exactly; another case gives no value rather than a near match.
    EXPECT_EQ(nameShiftScope("outputsAndSources"), NameShiftScope::outputsAndSources);
    EXPECT_EQ(nameShiftScope("OutputsAndSources"), std::nullopt);
    EXPECT_EQ(allNameShiftScopes().size(), 3u);
    EXPECT_EQ(rawValue(NameShiftScope::existingFiles), "existingFiles");
    EXPECT_EQ(nameShiftNamingMode("rebuild"), NameShiftNamingMode::rebuild);
    EXPECT_EQ(nameShiftReplaceOccurrence("first"), NameShiftReplaceOccurrence::first);
}

TEST(NameShiftToken, RawTextsGroupsAndRounding) {
    EXPECT_EQ(NameShiftToken::allCases().size(), 21u);
    // Raw texts are case-sensitive here, although patterns accept {DATE}; folding the case is the
    // pattern parser's part, not this lookup's.
    EXPECT_EQ(NameShiftToken::fromRawValue("Date"), std::nullopt);
    EXPECT_EQ(NameShiftToken::fromRawValue("date-iso"), NameShiftToken::dateISO);
    // The numbering token stands for a whole family of words such as {001}; "01" is merely its raw
    // text.
    EXPECT_EQ(NameShiftToken::fromRawValue("01"), NameShiftToken::numbering);
    for (NameShiftToken token : NameShiftToken::allCases())
        EXPECT_EQ(NameShiftToken::fromRawValue(token.rawValue()), token) << token;

    // Adding the bools counts the members of each group, so a new token that lands in the wrong
    // group, or in none, shows up as a changed sum.
    int lengths = 0, clocks = 0, rounded = 0, facts = 0;
    for (NameShiftToken token : NameShiftToken::allCases()) {
        lengths += token.isLength();
        clocks += token.isTimeOfDay();
        rounded += token.isRoundedTime();
        facts += token.isMediaFact();
    }
    EXPECT_EQ(lengths, 3);
    EXPECT_EQ(clocks, 9);
    EXPECT_EQ(rounded, 4);
    EXPECT_EQ(facts, 4);

    // A time without a separate rounded form returns itself, whereas a token that is no time of
    // day returns nothing. Callers can thus tell "no difference" from "does not apply".
    EXPECT_EQ(NameShiftToken(NameShiftToken::timeSeconds).withRounding(true), NameShiftToken::timeSeconds);
    EXPECT_EQ(NameShiftToken(NameShiftToken::date).withRounding(true), std::nullopt);
    EXPECT_EQ(NameShiftToken(NameShiftToken::timeDotsRounded).withRounding(false), NameShiftToken::timeDots);
    EXPECT_EQ(NameShiftToken(NameShiftToken::timeDash).withRounding(true), NameShiftToken::timeDashRounded);
}

TEST(NameShiftNumbering, WordsAndTexts) {
    // The first number is the start, the second the width, taken from how many digits were typed:
    // "001" starts at 1 with three digits, "0" starts at 0 with one.
    EXPECT_EQ(NameShiftNumbering::fromWord("001"), (NameShiftNumbering{1, 3}));
    EXPECT_EQ(NameShiftNumbering::fromWord("0"), (NameShiftNumbering{0, 1}));
    EXPECT_EQ(NameShiftNumbering::fromWord("12"), (NameShiftNumbering{12, 2}));
    EXPECT_EQ(NameShiftNumbering::fromWord("999999999"), (NameShiftNumbering{999999999, 9}));
    // Only one to nine ASCII digits make a numbering. Signs, blanks, a trailing line break and
    // digits of other scripts are refused, as is a tenth digit.
    for (const char* word : {"", "0123456789", "-1", "+1", " 1", "1\n", "\u0661", "1a"})
        EXPECT_FALSE(NameShiftNumbering::fromWord(word)) << word;
    const NameShiftNumbering three{1, 3};
    EXPECT_EQ(three.exampleText(), "001, 002, 003 \u2026");
    EXPECT_EQ((NameShiftNumbering{9, 1}).exampleText(), "9, 10, 11 \u2026");
    // The argument counts from zero and is added to the start: 1 + 4 = 5, padded to "005". The
    // width is a minimum, so 1 + 1000 gives "1001" in full.
    EXPECT_EQ(three.value(4), "005");
    EXPECT_EQ(three.value(1000), "1001");
    EXPECT_EQ(three.patternText(), "{001}");
    EXPECT_EQ(NameShiftNumbering::fromWord("001")->patternText(), "{001}");
    // The sum would overflow a signed 64-bit integer, so it stops at the largest value instead of
    // wrapping to a negative number.
    EXPECT_EQ((NameShiftNumbering{999999999, 9}).value(INT64_MAX), std::to_string(INT64_MAX));
}

TEST(NameShiftPattern, ParsesIntoPieces) {
    struct Case {
        const char* text;
        std::vector<Piece> pieces;
    };
    // An unknown piece runs from the first opening brace to the next closing one, so "{a{date}" is
    // a single unknown word and the date inside it is not found. Unclosed braces and stray closing
    // ones stay literal text and do not split it. Unknown pieces keep their braces, so they can be
    // written back unchanged.
    const Case cases[] = {
        {"", {}},
        {"abc", {Piece::literal("abc")}},
        {"{date}", {Piece::ofToken(NameShiftToken::date)}},
        {"Spot_{DATE}_{video}",
         {Piece::literal("Spot_"), Piece::ofToken(NameShiftToken::date), Piece::literal("_"),
          Piece::ofToken(NameShiftToken::video)}},
        {"a{b", {Piece::literal("a{b")}},
        {"a}b{date}", {Piece::literal("a}b"), Piece::ofToken(NameShiftToken::date)}},
        {"{}", {Piece::unknown("{}")}},
        {"{Foo}x", {Piece::unknown("{Foo}"), Piece::literal("x")}},
        {"{a{date}", {Piece::unknown("{a{date}")}},
        {"{01}", {Piece::ofNumbering({1, 2})}},
        {"{0123456789}", {Piece::unknown("{0123456789}")}},
        {"{-1}", {Piece::unknown("{-1}")}},
        // A brace that a combining mark joins is no brace.
        {"{\u0301date}", {Piece::literal("{\u0301date}")}},
        {"{date}{\u0301", {Piece::ofToken(NameShiftToken::date), Piece::literal("{\u0301")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NameShiftEngine::parsePattern(c.text), c.pieces) << c.text;
        std::string written;
        for (const auto& piece : c.pieces) written += piece.patternText();
        // Pieces are written back with the token's own lower-case word, so {DATE} returns as
        // {date} and this one row cannot match its input. The std::string makes the comparison go
        // by content and not by pointer.
        if (std::string(c.text) != "Spot_{DATE}_{video}") {
            EXPECT_EQ(written, c.text);
        }
    }
}

TEST(NameShiftPattern, ExpandsTokensAndCollectsWhatIsMissing) {
    auto context = fixedContext(localTime(2024, 3, 5));
    struct Case {
        const char* text;
        std::optional<std::int64_t> sequence;
        std::string expanded;
        std::vector<NameShiftToken> missing;
        std::vector<std::string> unknown;
    };
    // A missing token is listed once however often it occurs, an unknown word once per occurrence.
    // Only the first numbering is expanded: with sequence 4 the first {001} becomes 1 + 4 = "005",
    // while the second stays in the text and is listed as unknown, even though it reads the same.
    const Case cases[] = {
        {"x{date}y", std::nullopt, "x240305y", {}, {}},
        {"{video}", std::nullopt, "", {NameShiftToken::video}, {}},
        {"{video}{video}{audio}", std::nullopt, "", {NameShiftToken::video, NameShiftToken::audio}, {}},
        {"{001}-{001}", 4, "005-{001}", {}, {"{001}"}},
        {"{001}-{001}", std::nullopt, "-{001}", {NameShiftToken::numbering}, {"{001}"}},
        {"{x}{x}", std::nullopt, "{x}{x}", {}, {"{x}", "{x}"}},
        {"no braces", std::nullopt, "no braces", {}, {}},
    };
    for (const auto& c : cases) {
        // The context is shared by the rows, so the sequence is assigned every time, including to
        // nothing; otherwise the 4 would leak into the following rows.
        context.sequence = c.sequence;
        const auto expansion = NameShiftEngine::expandTokens(c.text, context);
        EXPECT_EQ(expansion.text, c.expanded) << c.text;
        EXPECT_EQ(expansion.missing, c.missing) << c.text;
        EXPECT_EQ(expansion.unknown, c.unknown) << c.text;
    }
}

TEST(NameShiftPattern, Problems) {
    using P = NameShiftPatternProblem;
    // The second numbering is reported as severalNumberings and not again as an unknown word,
    // although expanding the pattern lists it among the unknown ones.
    EXPECT_EQ(rebuildRules("{001}{002}{x}").patternProblems(),
              (std::vector<P>{P::severalNumberings(), P::unknown("{x}")}));
    EXPECT_EQ(rebuildRules("  ").patternProblems(), std::vector<P>{P::empty()});
    EXPECT_EQ(rebuildRules("{date}").patternProblems(), std::vector<P>{});
    // Pattern problems concern the rebuild mode alone. In edit mode neither the unknown word in
    // the prefix nor the one in the unused pattern is reported.
    auto edit = editRules([](auto& r) { r.prefix = "{x}"; });
    edit.pattern = "{y}";
    EXPECT_EQ(edit.patternProblems(), std::vector<P>{});
}

}  // namespace
}  // namespace tarvello
