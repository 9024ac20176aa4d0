// The shortening ladder of highlighted file names: the worked example, the
// cut at the extension, hostile names and spans, and a byte-for-byte
// comparison with an independent implementation over random names.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/Text/GraphemeClusters.h"
#include "Tarvello/Matching/MatchNameLayout.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using MatchNameLayout::Layout;
using MatchNameLayout::Segment;
using LayoutKind = MatchHighlightKind;

Segment layoutPlain(std::string text) { return {std::move(text), std::nullopt}; }
Segment layoutMarked(std::string text, LayoutKind kind) { return {std::move(text), kind}; }
// Bounds count characters as a reader sees them, from zero and with the upper one excluded, not
// bytes.
MatchHighlightSpan layoutSpan(LayoutKind kind, std::int64_t lower, std::int64_t upper, double weight) {
    return {kind, lower, upper, weight};
}

// Each segment becomes a pair of text and kind name, with null for plain text. The Python script
// has to write the same shape, because the two outputs are compared as text.
nlohmann::json layoutLadderJSON(const std::vector<Layout>& ladder) {
    // Starting from explicit arrays makes an empty ladder or layout come out as [] and not as
    // null.
    nlohmann::json out = nlohmann::json::array();
    for (const Layout& layout : ladder) {
        nlohmann::json segments = nlohmann::json::array();
        for (const Segment& s : layout)
            segments.push_back({s.text, s.kind ? nlohmann::json(std::string(highlightKindName(*s.kind))) : nullptr});
        out.push_back(std::move(segments));
    }
    return out;
}

TEST(MatchNameLayout, WorkedExampleGivesExactlyItsFiveLayouts) {
    // "Spot_Mix_" takes characters 0 to 8, so V3 is 9 to 11 and the date 12 to 20; the dot of the
    // extension is character 20.
    const std::vector<MatchHighlightSpan> spans{layoutSpan(LayoutKind::version, 9, 11, 0.2),
                                                layoutSpan(LayoutKind::date, 12, 20, 0.16)};
    const auto pieces = MatchNameLayout::pieces("Spot_Mix_V3_20240312.wav", spans);
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0].text, "Spot_Mix_");
    // The extension is a piece of its own with the low weight 0.06, below both spans, and so it is
    // the first piece to be dropped.
    EXPECT_EQ(pieces[4], (MatchNameLayout::Piece{".wav", std::nullopt, 0.06, true, false}));

    const auto ladder = MatchNameLayout::layouts("Spot_Mix_V3_20240312.wav", spans);
    // Plain text is shortened first, then whole pieces go by rising weight. The limit of 8 gives
    // no layout of its own, since "Spot_Mix" with an ellipsis is as long as "Spot_Mix_"; 4 gives
    // "Spot…" and 0 gives "…". Then ".wav" goes at 0.06 and the date at 0.16. The "_" stays while
    // it stands between two shown pieces and disappears with the date. V3, the heaviest, is never
    // dropped.
    const std::vector<Layout> expected{
        {layoutPlain("Spot_Mix_"), layoutMarked("V3", LayoutKind::version), layoutPlain("_"),
         layoutMarked("20240312", LayoutKind::date), layoutPlain(".wav")},
        {layoutPlain("Spot…"), layoutMarked("V3", LayoutKind::version), layoutPlain("_"),
         layoutMarked("20240312", LayoutKind::date), layoutPlain(".wav")},
        {layoutPlain("…"), layoutMarked("V3", LayoutKind::version), layoutPlain("_"),
         layoutMarked("20240312", LayoutKind::date), layoutPlain(".wav")},
        {layoutPlain("…"), layoutMarked("V3", LayoutKind::version), layoutPlain("_"),
         layoutMarked("20240312", LayoutKind::date), layoutPlain("…")},
        {layoutPlain("…"), layoutMarked("V3", LayoutKind::version), layoutPlain("…")},
    };
    EXPECT_EQ(ladder, expected);
}

TEST(MatchNameLayout, CutAtTheExtensionAndWhichSpansAreUsed) {
    struct Case {
        const char* what;
        std::string name;
        std::vector<MatchHighlightSpan> spans;
        std::vector<Segment> full;
    };
    // Only the full layout is compared, so each row shows how a name is split before anything is
    // shortened. In the first row the dot is character 7 and the span 5 to 8 covers it, so "wav"
    // is ordinary text. In the overlap row the date is dropped whole: its rest, "de", is not
    // marked. An extension stays a separate segment even next to plain text, as ".b" and ".mov"
    // show.
    const std::vector<Case> cases{
        {"a span into the dot makes the whole name the stem",
         "take_V2.wav",
         {layoutSpan(LayoutKind::version, 5, 8, 0.2)},
         {layoutPlain("take_"), layoutMarked("V2.", LayoutKind::version), layoutPlain("wav")}},
        {"a leading only dot is no extension", ".wav", {}, {layoutPlain(".wav")}},
        {"a trailing dot is no extension", "name.", {}, {layoutPlain("name.")}},
        {"the extension follows the last dot",
         "a.b.mov",
         {layoutSpan(LayoutKind::sharedTerm, 0, 1, 0.34)},
         {layoutMarked("a", LayoutKind::sharedTerm), layoutPlain(".b"), layoutPlain(".mov")}},
        {"overlap: the smaller lower bound wins",
         "abcdef",
         {layoutSpan(LayoutKind::date, 2, 5, 0.16), layoutSpan(LayoutKind::version, 0, 3, 0.2)},
         {layoutMarked("abc", LayoutKind::version), layoutPlain("def")}},
        {"negative, empty, reversed and far spans are skipped",
         "abcdef",
         {layoutSpan(LayoutKind::date, -2, 2, 0.16), layoutSpan(LayoutKind::date, 3, 3, 0.16),
          layoutSpan(LayoutKind::date, 4, 2, 0.16), layoutSpan(LayoutKind::version, 9, 12, 0.2)},
         {layoutPlain("abcdef")}},
        {"a span past the end is cut at the end",
         "abc",
         {layoutSpan(LayoutKind::technical, 1, 40, 0.12)},
         {layoutPlain("a"), layoutMarked("bc", LayoutKind::technical)}},
    };
    for (const Case& c : cases) {
        const auto ladder = MatchNameLayout::layouts(c.name, c.spans);
        // front() needs at least one layout, so an empty ladder has to stop the test here.
        ASSERT_FALSE(ladder.empty()) << c.what;
        EXPECT_EQ(ladder.front(), c.full) << c.what;
    }
}

TEST(MatchNameLayout, LaddersWithoutSpansAndTheirLimits) {
    // An empty name still gives one layout, though one without segments, so a caller can rely on a
    // first entry.
    EXPECT_EQ(MatchNameLayout::layouts("", {}), std::vector<Layout>{Layout{}});
    // Limits 8, 4 and 0 each change something: four layouts.
    const auto noExtension = MatchNameLayout::layouts("Abcdefghijklmnop", {});
    EXPECT_EQ(noExtension, (std::vector<Layout>{{layoutPlain("Abcdefghijklmnop")},
                                                {layoutPlain("Abcdefgh…")},
                                                {layoutPlain("Abcd…")},
                                                {layoutPlain("…")}}));
    // The extension is the only droppable piece, so it stays.
    const auto withExtension = MatchNameLayout::layouts("Abcdefghijklmnop.wav", {});
    EXPECT_EQ(withExtension.back(), (Layout{layoutPlain("…"), layoutPlain(".wav")}));
    // A step that changes nothing must not add a layout, so neighbours in a ladder always differ.
    for (const auto& ladder : {noExtension, withExtension})
        for (std::size_t i = 1; i < ladder.size(); ++i) EXPECT_NE(ladder[i], ladder[i - 1]);
}

TEST(MatchNameLayout, SegmentsMergeEllipsesAndDropLoneSeparators) {
    using MatchNameLayout::Piece;
    // The fourth field marks the extension and the last one a dropped piece. Term and Date are
    // dropped here, which leaves "-" and "_" with no shown neighbour to separate.
    const std::vector<Piece> pieces{{"-", std::nullopt, 0, false, false},
                                    {"Term", LayoutKind::sharedTerm, 0.34, false, true},
                                    {"_", std::nullopt, 0, false, false},
                                    {"Date", LayoutKind::date, 0.16, false, true},
                                    {"x", std::nullopt, 0, false, false}};
    // Each dropped piece turns into an ellipsis, and so does "x" at limit 0. With the separators
    // gone these ellipses touch and merge into one.
    EXPECT_EQ(MatchNameLayout::segments(pieces, 0, false), (Layout{layoutPlain("…")}));
    // The merging looks at the resulting text, so ellipses that were already in the name merge as
    // well.
    EXPECT_EQ(MatchNameLayout::segments({{"…", std::nullopt, 0, false, false}, {"…", std::nullopt, 0, false, false}}, 0,
                                        true),
              (Layout{layoutPlain("…")}));
}

TEST(MatchNameLayout, HostileNamesAndSpansStayBounded) {
    const std::string longName(10000, 'x');
    // A weight of NaN compares false with every number and could upset a search for the lightest
    // piece. The date must still be dropped and the shared term at 0.34 remain.
    const auto longLadder = MatchNameLayout::layouts(
        longName + ".wav",
        {layoutSpan(LayoutKind::sharedTerm, 5000, 5004, 0.34), layoutSpan(LayoutKind::date, 2, 9, NAN)});
    EXPECT_EQ(longLadder.back(),
              (Layout{layoutPlain("…"), layoutMarked("xxxx", LayoutKind::sharedTerm), layoutPlain("…")}));

    // The other seven dots stay plain text in one segment; they are not split at each dot.
    const auto dots = MatchNameLayout::layouts("..........", {layoutSpan(LayoutKind::version, 0, 3, 0.2)});
    // The last dot ends the name: no extension.
    EXPECT_EQ(dots.front(), (Layout{layoutMarked("...", LayoutKind::version), layoutPlain(".......")}));

    // Bytes that are not UTF-8 show as U+FFFD and count as characters.
    const std::string broken = "Mix\xff\xfe_V1.wav";
    EXPECT_EQ(MatchNameLayout::shownName(broken).find('\xff'), std::string::npos);
    // The two replaced bytes are characters 3 and 4 and "_" is 5, so V1 is 6 to 8. Offsets counted
    // on the repaired name and on the drawn name are therefore the same.
    const auto brokenLadder = MatchNameLayout::layouts(broken, {layoutSpan(LayoutKind::version, 6, 8, 0.2)});
    EXPECT_EQ(brokenLadder.front(),
              (Layout{layoutPlain("Mix\uFFFD\uFFFD_"), layoutMarked("V1", LayoutKind::version), layoutPlain(".wav")}));
}

TEST(MatchNameLayout, UTF16HighlightsCountCharactersAsTheyAreDrawn) {
    // "👍🏽" is one character of four UTF-16 units; "é" written with a mark is one of two.
    const std::string name = "\U0001F44D\U0001F3FD_Cafe\u0301_V2";
    // The results are start and length in UTF-16 units. The term starts after 4 units of thumb and
    // 1 of "_", at 5, and is 5 long because the accent counts as a unit. V2 starts at 5 + 5 + 1 =
    // 11. The other three give nothing: one starts below zero, one overlaps V2 and runs past the
    // ninth character, one is reversed.
    const auto highlights = MatchNameLayout::utf16Highlights(
        name, {layoutSpan(LayoutKind::sharedTerm, 2, 6, 0.34), layoutSpan(LayoutKind::version, 7, 9, 0.2),
               layoutSpan(LayoutKind::date, -1, 2, 0.16), layoutSpan(LayoutKind::date, 8, 10, 0.16),
               layoutSpan(LayoutKind::technical, 1, 0, 0.12)});
    EXPECT_EQ(highlights, (std::vector<MatchNameLayout::UTF16Highlight>{{LayoutKind::sharedTerm, 5, 5},
                                                                        {LayoutKind::version, 11, 2}}));
}

// Fragments of the names a post house sees, and of names that test the rules.
const std::vector<std::string>& layoutFragments() {
    // Some fragments join with their neighbours: a lone accent attaches to the character before
    // it, so the length of a name is not the sum of its parts. Each entry has to be valid UTF-8,
    // since the JSON writer throws on anything else.
    static const std::vector<std::string> pool{"Spot",
                                               "Mix",
                                               "V3",
                                               "20240312",
                                               "_",
                                               "-",
                                               " ",
                                               ".",
                                               "..",
                                               "wav",
                                               ".wav",
                                               ".mov",
                                               "Final",
                                               "e\u0301",
                                               "a\u0308\u0323",
                                               "\u0301",
                                               "日本語",
                                               "予告編",
                                               "עברית",
                                               "العربية",
                                               "\u200F",
                                               "\U0001F468\u200D\U0001F469\u200D\U0001F467",
                                               "\U0001F1E9\U0001F1EA",
                                               "\U0001F44D\U0001F3FD",
                                               "\u2026",
                                               "x",
                                               "LtRt",
                                               "51",
                                               "台詞",
                                               "\r\n",
                                               "ﷺ",
                                               "ๆ"};
    return pool;
}

TEST(MatchNameLayout, RandomNamesEqualAnIndependentImplementationByteForByte) {
    // A fixed seed and plain remainders give the same names on every run and platform, which the
    // standard's distributions would not promise. An additional draw anywhere in the loop changes
    // all names after it.
    std::mt19937 random(20240312);
    const auto& pool = layoutFragments();
    const LayoutKind kinds[] = {LayoutKind::sharedTerm, LayoutKind::version, LayoutKind::date, LayoutKind::technical};
    // 0.2 is listed twice, which makes equal weights more frequent and so tests which of two equal
    // pieces is dropped first.
    const double weights[] = {0.34, 0.2, 0.16, 0.12, 0.06, 0.2};
    nlohmann::json input = nlohmann::json::array();
    nlohmann::json expected = nlohmann::json::array();
    for (int i = 0; i < 5000; ++i) {
        std::string name;
        const int parts = 1 + static_cast<int>(random() % 12);
        for (int p = 0; p < parts; ++p) name += pool[random() % pool.size()];
        // Counted on the finished name, because joining fragments can merge characters. No
        // fragment is empty, so there is at least one.
        const auto n = static_cast<std::int64_t>(unicode::graphemeClusters(name).count());
        std::vector<MatchHighlightSpan> spans;
        nlohmann::json spanJSON = nlohmann::json::array();
        const int count = static_cast<int>(random() % 5);
        for (int s = 0; s < count; ++s) {
            // Runs from -3 to n + 2, so spans also start before the name and behind its end.
            const std::int64_t lower = static_cast<std::int64_t>(random() % (n + 6)) - 3;
            // Runs from lower - 2 to lower + 9, which includes reversed and empty spans.
            const std::int64_t upper = lower + static_cast<std::int64_t>(random() % 12) - 2;
            const LayoutKind kind = kinds[random() % 4];
            const double weight = random() % 4 == 0 ? (random() % 1000) / 1000.0 : weights[random() % 6];
            spans.push_back(layoutSpan(kind, lower, upper, weight));
            spanJSON.push_back({std::string(highlightKindName(kind)), lower, upper, weight});
        }
        // The script gets the raw name and spans, unusable ones included, and so has to apply the
        // same rules for skipping them.
        input.push_back({{"name", name}, {"spans", spanJSON}});
        expected.push_back(layoutLadderJSON(MatchNameLayout::layouts(name, spans)));
    }
    testing::TempDir dir;
    const auto in = dir / "names.json";
    const auto out = dir / "ladders.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the script starts.
    std::ofstream(in) << input.dump();
    // Without the variable the script is looked up from the working directory, which must then be
    // the source root.
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    const auto script = std::filesystem::path(root ? root : ".") / "tests/Matching/tools/match_name_layout.py";
    const auto run =
        testing::runTool({"/usr/bin/python3", script.string(), in.string(), out.string()}, std::chrono::seconds(120));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::ifstream file(out);
    std::stringstream python;
    python << file.rdbuf();
    // Written without spaces and with non-ASCII text unescaped; the script's output has to follow
    // the same form.
    const std::string ours = expected.dump();
    // Compares name by name to report the first one that differs, instead of two very long texts.
    // If the parsed values agree and only the bytes differ, such as in spacing or escapes, the
    // last check still fails.
    if (ours != python.str()) {
        const auto theirs = nlohmann::json::parse(python.str());
        ASSERT_EQ(theirs.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(expected[i], theirs[i]) << "name " << input[i].dump();
    }
    EXPECT_EQ(ours, python.str());
}

}  // namespace
}  // namespace tarvello
