// Which entries an audio row's context menu shows, and which are enabled,
// for the selections and settings a user meets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tarvello/App/MainView/AudioMenuRules.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

const fs::path fileA = "/media/a.wav";
const fs::path fileB = "/media/b.wav";
const fs::path v = "/media/pic.mov";

// The entries as one line each: "-" for a divider, "[title" … "]" around a
// submenu, "!" before a disabled entry, "#n" after a formatted count.
std::vector<std::string> menuLines(const std::vector<AudioMenuItem>& items) {
    std::vector<std::string> lines;
    for (const auto& item : items) {
        if (item.kind == AudioMenuItem::Kind::separator) {
            lines.push_back("-");
            continue;
        }
        std::string line = (item.enabled ? "" : "!") + item.titleKey;
        if (item.formatCount) line += "#" + std::to_string(*item.formatCount);
        if (item.kind == AudioMenuItem::Kind::submenu) {
            lines.push_back("[" + line);
            for (const auto& child : menuLines(item.children)) lines.push_back(child);
            lines.push_back("]");
        } else {
            lines.push_back(line);
        }
    }
    return lines;
}

AudioMenuFacts one(const fs::path& url = fileA) {
    AudioMenuFacts facts;
    facts.context.audioTargets = {url};
    facts.context.canReveal = true;
    facts.rowChannels = 2;
    return facts;
}

AudioMenuFacts two() {
    AudioMenuFacts facts = one();
    facts.isMember = true;
    facts.context.audioTargets = {fileA, fileB};
    return facts;
}

AudioMenuOperations allOperations() { return {true, true, true, true, true, true}; }

using Lines = std::vector<std::string>;

TEST(AudioMenuRules, VariantTable) {
    struct Case {
        AudioMenuFacts facts;
        Lines expected;
    };
    const Lines tail{"-", "status.showInFinder", "action.selectAllAudio", "-", "action.removeAudioFile"};
    auto with = [](Lines head, const Lines& rest) {
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    };
    AudioMenuFacts formatLoudnessTwo = two();
    formatLoudnessTwo.formatSelected = formatLoudnessTwo.loudnessSelected = true;
    AudioMenuFacts picture = two();
    picture.context.audioTargets = {fileA};
    picture.context.videoTargets = {v};
    picture.context.stemCandidates = {fileA};  // ignored with pictures
    picture.availableStemModes = {DudarEzeduMode::multiStem};
    picture.vadeziEnabled = true;
    AudioMenuFacts inserts = one();
    inserts.insertsActive = true;
    inserts.loudnessSelected = true;
    AudioMenuFacts hidden = one();
    hidden.context.canReveal = false;

    const std::vector<Case> cases{
        {one(), with({"action.saveAudio"}, tail)},
        {two(), {"action.saveAudio.plural", "-", "status.showInFinder", "action.selectAllAudio", "-",
                 "action.removeAudioFiles"}},
        {formatLoudnessTwo,
         {"action.saveAudio.plural", "action.saveAudio.format.plural", "action.saveAudio.formatLoudness.plural", "-",
          "status.showInFinder", "action.selectAllAudio", "-", "action.removeAudioFiles"}},
        {picture, {"action.extractAndSaveAudio.plural", "-", "status.showInFinder", "action.selectAllAudio", "-",
                   "action.removeAudioFile"}},
        {inserts, with({"action.saveAudio", "action.saveAudio.loudness", "action.saveAudio.insertsLoudness"}, tail)},
        {hidden, {"action.saveAudio", "-", "action.selectAllAudio", "-", "action.removeAudioFile"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(menuLines(audioMenuItems(cases[i].facts, allOperations())), cases[i].expected) << "case " << i;
}

TEST(AudioMenuRules, MixedTrackSelectionGivesTheShortForm) {
    AudioMenuFacts facts = two();
    facts.selectionHasAdditionalTracks = true;
    EXPECT_EQ(menuLines(audioMenuItems(facts, allOperations())), Lines{"audioSelection.removeSelectedTracks"});
    facts.canModify = false;
    EXPECT_EQ(menuLines(audioMenuItems(facts, allOperations())), Lines{"!audioSelection.removeSelectedTracks"});
    // An unselected row ignores the selection's tracks.
    facts.isMember = false;
    EXPECT_GT(audioMenuItems(facts, allOperations()).size(), 1u);
}

TEST(AudioMenuRules, StacksAddASecondRunAndTheirRemovalEntries) {
    AudioMenuFacts single = one();
    single.context.stacks = {fileA};
    single.rowHasStack = true;
    single.canModifyRowStack = false;
    EXPECT_EQ(menuLines(audioMenuItems(single, allOperations())),
              (Lines{"action.saveAudio", "-", "action.saveStackSum", "-", "status.showInFinder", "action.selectAllAudio",
                     "-", "stackSum.removeAllAdditionalTracks", "-", "action.removeAudioFile",
                     "!stackSum.removeStack"}));

    AudioMenuFacts several = two();
    several.context.stacks = {fileB};
    several.context.videoTargets = {v};
    several.context.removalTitleKey = "stackSum.removeCategory.selected";
    several.canModifyTargets = false;
    EXPECT_EQ(menuLines(audioMenuItems(several, allOperations())),
              (Lines{"action.extractAndSaveAudio.plural", "-", "action.extractAndSaveStackSum.plural", "-",
                     "status.showInFinder", "action.selectAllAudio", "-",
                     "!stackSum.removeAllAdditionalTracks.selected#2", "-", "stackSum.removeCategory.selected#2",
                     "stackSum.removeStack.selected#1"}));
    const auto items = audioMenuItems(several, allOperations());
    EXPECT_EQ(items[items.size() - 2].helpKey, "stackSum.removeCategory.help");
}

TEST(AudioMenuRules, StemsUpmixPackageAndAAF) {
    AudioMenuFacts facts = one();
    facts.context.stemCandidates = {fileA};
    facts.context.canExportAAF = true;
    facts.availableStemModes = {DudarEzeduMode::vocalsAndInstrumental, DudarEzeduMode::multiStem};
    facts.vadeziEnabled = true;
    facts.hasDCPPicture = true;
    EXPECT_EQ(menuLines(audioMenuItems(facts, allOperations())),
              (Lines{"action.saveAudio", "-", "aaf.export.action", "-", "[dudarEzedu.menu.title",
                     "dudarEzedu.menu.vocalsInstrumental", "dudarEzedu.menu.multiStem", "]", "-",
                     "vadezi.menu.upmix51", "vadezi.menu.upmix71", "-", "vadezi.menu.createDCP", "-",
                     "status.showInFinder", "action.selectAllAudio", "-", "action.removeAudioFile"}));

    // Operations this build lacks are shown disabled, never as silent entries.
    const auto lines = menuLines(audioMenuItems(facts, AudioMenuOperations{}));
    for (const char* key : {"!aaf.export.action", "!dudarEzedu.menu.multiStem", "!vadezi.menu.upmix51",
                            "!vadezi.menu.createDCP"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), key), lines.end()) << key;

    // A queued separation offers its cancel entry instead of the submenu.
    facts.context.runningStems = {fileA};
    const auto running = menuLines(audioMenuItems(facts, allOperations()));
    EXPECT_NE(std::find(running.begin(), running.end(), "dudarEzedu.menu.cancel"), running.end());
    EXPECT_EQ(std::find(running.begin(), running.end(), "[dudarEzedu.menu.title"), running.end());

    // No models: no submenu at all.
    facts.context.runningStems.clear();
    facts.availableStemModes.clear();
    const auto noModels = menuLines(audioMenuItems(facts, allOperations()));
    EXPECT_EQ(std::find(noModels.begin(), noModels.end(), "[dudarEzedu.menu.title"), noModels.end());
}

TEST(AudioMenuRules, UpmixNeedsOneLoadedStereoFile) {
    struct Case {
        const char* name;
        void (*change)(AudioMenuFacts&);
        bool shown;
    };
    const std::vector<Case> cases{
        {"stereo", [](AudioMenuFacts&) {}, true},
        {"mono", [](AudioMenuFacts& f) { f.rowChannels = 1; }, false},
        {"5.1", [](AudioMenuFacts& f) { f.rowChannels = 6; }, false},
        {"loading", [](AudioMenuFacts& f) { f.rowIsLoading = true; }, false},
        {"no facts", [](AudioMenuFacts& f) { f.rowChannels.reset(); }, false},
        {"two files", [](AudioMenuFacts& f) { f.context.audioTargets = {fileA, fileB}; }, false},
        {"picture", [](AudioMenuFacts& f) { f.context.videoTargets = {v}; }, false},
        {"cinema off", [](AudioMenuFacts& f) { f.vadeziEnabled = false; }, false},
    };
    for (const auto& c : cases) {
        AudioMenuFacts facts = one();
        facts.vadeziEnabled = true;
        c.change(facts);
        const auto lines = menuLines(audioMenuItems(facts, allOperations()));
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "vadezi.menu.upmix51") != lines.end(), c.shown) << c.name;
    }
}

// Beside a package picture a stereo mix shows the package entry where a user
// looks for it; it explains that the package takes the upmix. Only where the
// upmix itself is offered, and never in place of a real package entry.
TEST(AudioMenuRules, APackageOfAStereoMixPointsToTheUpmix) {
    struct Case {
        const char* name;
        void (*change)(AudioMenuFacts&);
        AudioMenuCommand command;
    };
    const std::vector<Case> cases{
        {"stereo beside a picture", [](AudioMenuFacts&) {}, AudioMenuCommand::explainDCPNeedsUpmix},
        {"a group's row", [](AudioMenuFacts& f) { f.hasDCPPicture = true; }, AudioMenuCommand::createDCP},
        {"no package picture", [](AudioMenuFacts& f) { f.dcpNeedsUpmixFirst = false; }, AudioMenuCommand::none},
        {"5.1", [](AudioMenuFacts& f) { f.rowChannels = 6; }, AudioMenuCommand::none},
        {"loading", [](AudioMenuFacts& f) { f.rowIsLoading = true; }, AudioMenuCommand::none},
        {"cinema off", [](AudioMenuFacts& f) { f.vadeziEnabled = false; }, AudioMenuCommand::none},
    };
    for (const auto& c : cases) {
        AudioMenuFacts facts = one();
        facts.vadeziEnabled = true;
        facts.dcpNeedsUpmixFirst = true;
        c.change(facts);
        AudioMenuCommand shown = AudioMenuCommand::none;
        for (const auto& item : audioMenuItems(facts, allOperations()))
            if (item.titleKey == "vadezi.menu.createDCP") shown = item.command;
        EXPECT_EQ(shown, c.command) << c.name;
    }
}

TEST(AudioMenuRules, RemovalTitlesFollowPreparedStems) {
    AudioMenuFacts stem = one();
    stem.rowRemoveTitleKey = "stackSum.removeCategory";
    stem.canModify = false;
    const auto items = audioMenuItems(stem, allOperations());
    EXPECT_EQ(items.back().titleKey, "stackSum.removeCategory");
    EXPECT_EQ(items.back().helpKey, "stackSum.removeCategory.help");
    EXPECT_FALSE(items.back().enabled);
    EXPECT_EQ(items.back().command, AudioMenuCommand::removeSelection);

    AudioMenuFacts mixed = two();
    EXPECT_EQ(audioMenuItems(mixed, allOperations()).back().titleKey, "action.removeAudioFiles");
    EXPECT_TRUE(audioMenuItems(mixed, allOperations()).back().helpKey.empty());
}

}  // namespace
}  // namespace tarvello
