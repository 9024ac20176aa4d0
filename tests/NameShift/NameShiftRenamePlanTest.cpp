// Planning renames of existing items: what each candidate becomes, what blocks
// it and how numbering counts, over folders surveyed on disk.
#include <gtest/gtest.h>

#include "Platform/Files/FileOps.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/NameShift/NameShiftRenamePlan.h"
#include "Tarvello/NameShift/NameShiftRenamer.h"
#include "support/NameShiftFixtures.h"
#include "support/TempDir.h"

namespace tarvello {

void PrintTo(const NameShiftRenamePlan::Decision& decision, std::ostream* out) {
    static const char* kinds[] = {"rename", "unchanged", "blocked"};
    *out << kinds[static_cast<int>(decision.kind)] << "(" << decision.newName << ")";
}

namespace {

namespace fs = std::filesystem;
using Kind = NameShiftRenameCandidate::Kind;
using Decision = NameShiftRenamePlan::Decision;
using Note = NameShiftPreviewRow::Note;

NameShiftRules quietRules(const std::function<void(NameShiftRules&)>& change) {
    auto rules = testing::editRules(change);
    rules.correctSpelling = false;
    return rules;
}

NameShiftRenameCandidate candidate(const fs::path& url, Kind kind = Kind::file) {
    return {makeUUIDString(), url, kind, ""};
}

struct Planning {
    std::vector<NameShiftRenameCandidate> candidates;
    std::set<fs::path> inUse;
    std::map<std::string, NameShiftRules> renamedWith;

    std::vector<NameShiftRenamePlan> run(const std::optional<NameShiftRules>& rules) const {
        const auto survey = NameShiftRenamer::surveyFolders(candidates, inUse, false);
        return NameShiftRenamer::plan(candidates, rules, testing::localTime(2024, 3, 11), survey.existing,
                                      survey.caseSensitiveFolders, survey.inUse, {}, renamedWith);
    }
};

// Files in a folder; candidates for those named in `listed`.
Planning folderOf(const testing::TempDir& dir, const std::vector<std::string>& files,
                  const std::vector<std::string>& listed) {
    for (const auto& file : files) testing::writeText(dir / file, file);
    Planning planning;
    for (const auto& name : listed) planning.candidates.push_back(candidate(dir / name));
    return planning;
}

TEST(NameShiftRenamePlan, DecisionsOverARealFolder) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::string> listed;
        NameShiftRules rules;
        std::vector<Decision> decisions;
        std::vector<std::vector<Note>> notes;
    };
    const Case cases[] = {
        {"suffix", {"Mix.wav"}, {"Mix.wav"}, quietRules([](auto& r) { r.suffix = "_v2"; }),
         {Decision::rename("Mix_v2.wav")}, {{}}},
        {"taken by an item that is no candidate", {"Mix.wav", "Mix_v2.wav"}, {"Mix.wav"},
         quietRules([](auto& r) { r.suffix = "_v2"; }), {Decision::blocked()},
         {{Note::withText(Note::Case::taken, "Mix_v2.wav")}}},
        {"two candidates to one name", {"a.wav", "b.wav"}, {"a.wav", "b.wav"},
         quietRules([](auto& r) { r.mode = NameShiftNamingMode::rebuild; r.pattern = "x"; }), {Decision::rename("x.wav"), Decision::blocked()},
         {{}, {Note::of(Note::Case::sameAsEntry)}}},
        {"case only", {"mix.wav"}, {"mix.wav"}, quietRules([](auto& r) { r.find = "mix"; r.replacement = "Mix"; }),
         {Decision::rename("Mix.wav")}, {{}}},
        {"missing token", {"Mix.wav"}, {"Mix.wav"}, quietRules([](auto& r) { r.suffix = "_{video}"; }),
         {Decision::blocked()}, {{Note::withToken(Note::Case::missingBlocksRename, NameShiftToken::video)}}},
        {"result equals the name", {"Mix.wav"}, {"Mix.wav"}, quietRules([](auto& r) { r.find = "zz"; r.replacement = "y"; }),
         {Decision::unchanged()}, {{}}},
        {"in rebuild mode unknown tokens make no notes", {"Mix.wav"}, {"Mix.wav"},
         [] { auto r = testing::rebuildRules("Take_{nothing}"); r.correctSpelling = false; return r; }(),
         {Decision::rename("Take_{nothing}.wav")}, {{}}},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        auto planning = folderOf(dir, c.files, c.listed);
        const auto plans = planning.run(c.rules);
        ASSERT_EQ(plans.size(), c.listed.size()) << c.what;
        for (std::size_t i = 0; i < plans.size(); ++i) {
            EXPECT_EQ(plans[i].id, planning.candidates[i].id) << c.what;
            EXPECT_EQ(plans[i].decision, c.decisions[i]) << c.what << " #" << i;
            EXPECT_EQ(plans[i].row.notes, c.notes[i]) << c.what << " #" << i;
            EXPECT_EQ(plans[i].row.id, static_cast<std::int64_t>(i));
            EXPECT_EQ(plans[i].row.original, c.listed[i]);
        }
    }
}

TEST(NameShiftRenamePlan, SwapsAndNumbersCountOnlyWhatChanges) {
    testing::TempDir dir;
    auto planning = folderOf(dir, {"Take 1.wav", "Take 2.wav", "Keep.wav", "Take 3.wav"},
                             {"Take 1.wav", "Take 2.wav", "Keep.wav", "Take 3.wav"});
    // Take 1 → Take 2 and Take 2 → Take 3 pass names along that other candidates vacate.
    auto bump = quietRules([](auto& r) { r.find = "Take"; r.replacement = "Shot {01}"; });
    auto plans = planning.run(bump);
    EXPECT_EQ(plans[0].decision, Decision::rename("Shot 01 1.wav"));
    EXPECT_EQ(plans[1].decision, Decision::rename("Shot 02 2.wav"));
    EXPECT_EQ(plans[2].decision, Decision::unchanged());
    EXPECT_EQ(plans[3].decision, Decision::rename("Shot 03 3.wav"));
    EXPECT_EQ(plans[0].row.result, "Shot 01 1.wav");
    EXPECT_FALSE(plans[0].row.changed.empty());

    // Two candidates that exchange names.
    testing::TempDir swapDir;
    auto swap = folderOf(swapDir, {"001.wav", "002.wav"}, {"002.wav", "001.wav"});
    const auto numbered = quietRules([](auto& r) {
        r.mode = NameShiftNamingMode::rebuild;
        r.pattern = "{001}";
    });
    const auto swapPlans = swap.run(numbered);
    EXPECT_EQ(swapPlans[0].decision, Decision::rename("001.wav"));
    EXPECT_EQ(swapPlans[1].decision, Decision::rename("002.wav"));

    testing::TempDir chainDir;
    auto chain = folderOf(chainDir, {"001.wav", "x.wav"}, {"001.wav", "x.wav"});
    const auto chainPlans = chain.run(numbered);
    // 001 keeps its name and takes no number, so x would take 001, which it holds.
    EXPECT_EQ(chainPlans[0].decision, Decision::unchanged());
    EXPECT_EQ(chainPlans[1].decision, Decision::blocked());
    EXPECT_EQ(chainPlans[1].row.notes, std::vector<Note>{Note::withText(Note::Case::taken, "001.wav")});

    // Already renamed with these rules: unchanged, no notes, still counted.
    chain.renamedWith[chain.candidates[0].id] = numbered;
    const auto again = chain.run(numbered);
    EXPECT_EQ(again[0].decision, Decision::unchanged());
    EXPECT_EQ(again[1].decision, Decision::rename("002.wav"));
}

TEST(NameShiftRenamePlan, WhatBlocksARenameComesInItsOrder) {
    testing::TempDir dir;
    auto planning = folderOf(dir, {"a.wav", "b.wav", "a_x.wav"}, {"a.wav", "b.wav"});
    const auto rules = quietRules([](auto& r) { r.suffix = "_x"; });
    planning.inUse = {dir / "a.wav"};
    auto plans = planning.run(rules);
    EXPECT_EQ(plans[0].decision, Decision::blocked());
    EXPECT_EQ(plans[0].row.notes, std::vector<Note>{Note::of(Note::Case::inUse)}) << "before taken";
    EXPECT_EQ(plans[0].row.result, "a.wav");
    EXPECT_EQ(plans[1].decision, Decision::rename("b_x.wav"));

    const fs::path work = audioListWorkFolder() / makeUUIDString();
    fs::create_directories(work);
    testing::writeText(work / "stem.wav", "");
    Planning workFile;
    workFile.candidates = {candidate(work / "stem.wav")};
    workFile.inUse = {work / "stem.wav"};
    EXPECT_EQ(workFile.run(rules)[0].row.notes, std::vector<Note>{Note::of(Note::Case::workFile)});
    fs::remove_all(work);
}

TEST(NameShiftRenamePlan, FoldersPackagesAndNoRules) {
    testing::TempDir dir;
    fs::create_directory(dir / "Shots.2024");
    fs::create_directory(dir / "Edit.bundle");
    Planning planning;
    planning.candidates = {candidate(dir / "Shots.2024", Kind::folder), candidate(dir / "Edit.bundle", Kind::package)};
    const auto plans = planning.run(quietRules([](auto& r) { r.suffix = "_v2"; }));
    EXPECT_EQ(plans[0].decision, Decision::rename("Shots.2024_v2"));
    EXPECT_EQ(plans[1].decision, Decision::rename("Edit_v2.bundle"));
    for (const auto& plan : planning.run(std::nullopt)) {
        EXPECT_EQ(plan.decision, Decision::unchanged());
        EXPECT_EQ(plan.row.original, plan.row.result);
        EXPECT_TRUE(plan.row.notes.empty());
    }
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(NameShiftRenamer::plan(planning.candidates, quietRules([](auto& r) { r.suffix = "_v2"; }),
                                       testing::localTime(2024, 3, 11), {}, {}, {}, {}, {}, stop.get_token())
                    .empty());
}

TEST(NameShiftRenamePlan, CaseInsensitiveFoldersTellOnlyByKey) {
    testing::TempDir dir;
    NameShiftRenamer::setCaseSensitivityProbe([](const fs::path&) { return std::optional<bool>(false); });
    auto planning = folderOf(dir, {"one.wav", "two.wav", "Other.wav", "x.wav"}, {"one.wav", "two.wav", "x.wav"});
    const auto rules = quietRules([](auto& r) {
        r.mode = NameShiftNamingMode::rebuild;
        r.pattern = "Take";
    });
    auto insensitive = planning.run(rules);
    auto survey = NameShiftRenamer::surveyFolders(planning.candidates, {}, false);
    NameShiftRenamer::setCaseSensitivityProbe({});
    EXPECT_TRUE(survey.caseSensitiveFolders.empty());
    EXPECT_TRUE(survey.existing.begin()->second.count(NameShiftRenamer::nameKey("OTHER.WAV")));
    EXPECT_EQ(insensitive[0].decision, Decision::rename("Take.wav"));
    EXPECT_EQ(insensitive[1].decision, Decision::blocked());

    // On this volume names are told apart by case.
    auto sensitive = NameShiftRenamer::surveyFolders(planning.candidates, {}, false);
    EXPECT_EQ(sensitive.caseSensitiveFolders.size(), 1u);
    testing::TempDir caseDir;
    auto byCase = folderOf(caseDir, {"mix a.wav", "Mix b.wav"}, {"mix a.wav", "Mix b.wav"});
    const auto plans = byCase.run(quietRules([](auto& r) {
        r.remove = " b";
        r.find = " a";
        r.replacement = "";
    }));
    EXPECT_EQ(plans[0].decision, Decision::rename("mix.wav"));
    EXPECT_EQ(plans[1].decision, Decision::rename("Mix.wav"));
}

TEST(NameShiftPreviewRow, MarkedRangesCoverPrefixWordsSuffixAndExtension) {
    NameShiftResult result;
    result.name = "A_Mix_v2";
    result.addedPrefix = "A_";
    result.addedSuffix = "_v2";
    const auto [removed, changed] = NameShiftPreviewRow::markedRanges("Mix", result, "A_Mix_v2.wav");
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(changed, (NameShiftPreviewRow::Ranges{{0, 2}, {5, 12}}));
}

}  // namespace
}  // namespace tarvello
