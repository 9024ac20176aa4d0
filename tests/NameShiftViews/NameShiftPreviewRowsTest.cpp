/*
 * Builds preview plans in memory and checks the rows computed from them: result names, marked
 * ranges, notes and source renames. Plans start in planOf, go through NameShiftPreviewRows::rows
 * with optional rules, one fixed time and a flag for sources, and the returned rows are compared
 * by index with the planned outputs. No disk is touched, since names already in a folder are put
 * into the plan by hand. Ranges are half-open character positions, with the end one past the last
 * marked character.
 */
#include <gtest/gtest.h>

#include "Tarvello/App/State/NameShiftPreviewRows.h"

namespace tarvello {
namespace {

using Note = NameShiftPreviewRow::Note;
using Case = NameShiftPreviewRow::Note::Case;
const std::filesystem::path folder = "/work/out";

// Outputs are given without extension and get "wav", while existing names are given in full, as
// they would stand in the folder. Everything lands in the one folder, so equal names must compete
// for numbers.
NameShiftPreviewPlan planOf(std::vector<std::string> names, std::set<std::string> existing = {}) {
    NameShiftPreviewPlan plan;
    for (auto& name : names) {
        OutputPlanner::PlannedOutput output;
        output.folder = folder;
        output.name = std::move(name);
        output.fileExtension = "wav";
        plan.outputs.push_back(std::move(output));
    }
    // Existing names go in as the plan's own keys, not as plain text. That is how "MIX.WAV" can
    // block "Mix.wav" in the first test.
    for (const auto& name : existing) plan.existing[folder].insert(plan.nameKey(name, folder));
    return plan;
}

std::vector<std::string> results(const std::vector<NameShiftPreviewRow>& rows) {
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row.result);
    return names;
}

std::vector<Case> kinds(const std::vector<Note>& notes) {
    std::vector<Case> out;
    for (const auto& note : notes) out.push_back(note.kind);
    return out;
}

const auto day = std::chrono::system_clock::now();

TEST(NameShiftPreviewRows, WithoutRulesNamesAreNumberedPastTheFolderAndEachOther) {
    EXPECT_TRUE(NameShiftPreviewRows::rows({}, std::nullopt, day, false).empty());
    const auto plan = planOf({"Mix", "Mix", "Other", "mix"}, {"MIX.WAV"});
    const auto rows = NameShiftPreviewRows::rows(plan, std::nullopt, day, false);
    // "MIX.WAV" holds the plain name, so the first "Mix" becomes 2 and the second 3. The
    // lower-case "mix" continues the same count with 4 but keeps its own spelling.
    EXPECT_EQ(results(rows), (std::vector<std::string>{"Mix 2.wav", "Mix 3.wav", "Other.wav", "mix 4.wav"}))
        << "the folder does not tell case apart";
    EXPECT_EQ(kinds(rows[0].notes), std::vector<Case>{Case::existsInFolder});
    // The second "Mix" clashes with the folder and with the row before it, yet carries just the
    // folder's note.
    EXPECT_EQ(kinds(rows[1].notes), std::vector<Case>{Case::existsInFolder});
    EXPECT_TRUE(rows[2].notes.empty());
    EXPECT_EQ(rows[0].original, "Mix.wav");
    // In "Mix 2.wav" the range 3 to 5 covers the space and the digit; the extension stays
    // unmarked.
    EXPECT_EQ(rows[0].changed, (NameShiftPreviewRow::Ranges{{3, 5}})) << "only the number is new";
    EXPECT_TRUE(rows[2].changed.empty());

    const auto twice = NameShiftPreviewRows::rows(planOf({"A", "A"}), std::nullopt, day, false);
    EXPECT_EQ(results(twice), (std::vector<std::string>{"A.wav", "A 2.wav"}));
    EXPECT_EQ(kinds(twice[1].notes), std::vector<Case>{Case::sameAsAnother});
}

// Thousands of outputs are named side by side; the numbering and marks must
// come out as they do one by one.
TEST(NameShiftPreviewRows, ManyOutputsAreNumberedAndMarkedInOrder) {
    constexpr int count = 2500;
    std::vector<std::string> names;
    // One name in ten is the same take, at i = 1, 11, 21 and so on, which gives 250 clashing names
    // spread among unique ones.
    for (int i = 0; i < count; ++i) names.push_back(i % 10 == 1 ? "Take_v01" : "Spot " + std::to_string(i) + "_v01");
    NameShiftRules rules;
    rules.remove = "_v01";
    rules.prefix = "DE_";
    const auto rows = NameShiftPreviewRows::rows(planOf(names, {"DE_Take.wav"}), rules, day, false);
    ASSERT_EQ(rows.size(), std::size_t(count));
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const auto& row = rows[std::size_t(i)];
        EXPECT_EQ(row.id, i);
        if (i % 10 != 1) {
            EXPECT_EQ(row.result, "DE_Spot " + std::to_string(i) + ".wav");
            EXPECT_EQ(row.changed, (NameShiftPreviewRow::Ranges{{0, 3}}));
            EXPECT_TRUE(row.notes.empty());
        } else {
            // The folder holds "DE_Take"; the takes count on from 2 in order.
            const std::string number = std::to_string(i / 10 + 2);
            EXPECT_EQ(row.result, "DE_Take " + number + ".wav");
            // In "DE_Take 2.wav" the prefix is 0 to 3 and the number with its space is 7 to 9. The
            // two marks stay separate because the unchanged "Take" lies between them.
            EXPECT_EQ(row.changed, (NameShiftPreviewRow::Ranges{{0, 3}, {7, 8 + number.size()}}));
        }
        // Counted from the end, so it holds for any length of name: "Take_v01.wav" has 12
        // characters, which puts "_v01" at 4 to 8, just before the four of ".wav".
        EXPECT_EQ(row.removed, (NameShiftPreviewRow::Ranges{{row.original.size() - 8, row.original.size() - 4}}));
    }
}

TEST(NameShiftPreviewRows, RulesMarkWhatTheyChangeAndAStopGivesNothing) {
    NameShiftRules rules;
    rules.remove = "_v01";
    rules.prefix = "DE_";
    const auto plan = planOf({"Spot_v01", "Spot_v01"});
    const auto rows = NameShiftPreviewRows::rows(plan, rules, day, false);
    EXPECT_EQ(results(rows), (std::vector<std::string>{"DE_Spot.wav", "DE_Spot 2.wav"}));
    ASSERT_FALSE(rows[0].changed.empty());
    EXPECT_EQ(rows[0].changed.front(), (std::pair<std::size_t, std::size_t>{0, 3}));
    EXPECT_FALSE(rows[0].removed.empty());

    // Clearing the rules first keeps the earlier prefix and removal out of the next check.
    rules = {};
    // planOf sets no length on its outputs, so this token has nothing to fill it.
    rules.suffix = "_{length}";
    const auto missing = NameShiftPreviewRows::rows(planOf({"A"}), rules, day, false);
    ASSERT_FALSE(missing[0].notes.empty());
    EXPECT_EQ(missing[0].notes[0], Note::withToken(Case::missing, NameShiftToken::length));
    for (const auto& note : missing[0].notes)
        EXPECT_FALSE(note.kind == Case::adjusted && note.adjustment &&
                     note.adjustment->kind == NameShiftResult::Adjustment::Case::missingKeptOriginal)
            << "the missing note says it already";

    std::stop_source stop;
    // The stop is requested before the call, so the outcome does not depend on timing: an empty
    // list, not a partial one.
    stop.request_stop();
    EXPECT_TRUE(NameShiftPreviewRows::rows(planOf({"A", "B"}), rules, day, false, stop.get_token()).empty());
}

TEST(NameShiftPreviewRows, SourcesAreRenamedOnlyToFreeNames) {
    NameShiftRules rules;
    rules.prefix = "DE_";
    auto plan = planOf({"one", "two", "three", "four"});
    const std::filesystem::path sources = "/work/in";
    // Sources pair with outputs by index, and the last output has none. The second and third share
    // one file, so both want the same new name.
    plan.sources = {NameShiftPreviewPlan::Source{sources / "a.wav", std::nullopt, true},
                    NameShiftPreviewPlan::Source{sources / "b.wav", std::nullopt, false},
                    NameShiftPreviewPlan::Source{sources / "b.wav", std::nullopt, false}, std::nullopt};
    plan.existingInSourceFolders[sources].insert(plan.nameKey("DE_a.wav", sources));
    const auto rows = NameShiftPreviewRows::rows(plan, rules, day, true);
    // Both notes are expected, in this order: the one about additional tracks comes before the
    // taken name.
    EXPECT_EQ(rows[0].notes, (std::vector<Note>{Note::of(Case::sourceAdditionalTracksKeep),
                                                Note::withText(Case::sourceTaken, "DE_a.wav")}));
    EXPECT_EQ(rows[1].notes, std::vector<Note>{Note::withText(Case::sourceRename, "DE_b.wav")});
    EXPECT_EQ(rows[2].notes, std::vector<Note>{Note::withText(Case::sourceTaken, "DE_b.wav")})
        << "an earlier source of this preview takes the name";
    EXPECT_TRUE(rows[3].notes.empty());
    EXPECT_TRUE(NameShiftPreviewRows::rows(plan, rules, day, false)[1].notes.empty()) << "outputs only";
}

}  // namespace
}  // namespace tarvello
