/*
 * Drives adoptAAFImport twice on one state: first with three stems written as real WAV files and a
 * prepared project, then with an empty result. The first call has to leave one file in the audio
 * list, with the other two stacked on it and all three bound to the project. The second call has
 * to raise an error and nothing more, which shows only because the entry of the first is still in
 * the list.
 */
#include <gtest/gtest.h>

#include "AAFExport/PreparedProjectFixture.h"
#include "App/AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::makeState;

TEST(AAFAdoption, StemsBecomeOneEntryWithItsStackBoundToTheProject) {
    auto state = makeState();
    // The notice is compared as localized text, so the language is pinned before the adoption
    // words it.
    setLanguageOverride("en");
    testing::TempDir dir;
    AAFPreparedProjectStore store(dir.path() / "PreparedAAFProjects");
    const auto reference = testing::makePreparedProject(store, dir.path() / "import", "Reel 1");
    AAFImportResult result;
    for (const auto& [role, name] : {std::pair{AAFStemRole::music, "Reel 1 Music"}, std::pair{AAFStemRole::voice, "Reel 1 Voice"},
                                     std::pair{AAFStemRole::unclassified, "Reel 1 Other"}}) {
        const fs::path stem = dir.path() / "work" / (std::string(name) + ".wav");
        fs::create_directories(stem.parent_path());
        testing::writePCMWav(stem, 48000, 2, 16, testing::exportTone(9600, 1));
        result.stems.emplace_back(role, stem);
    }
    result.diagnostics.compositionName = "Trailer";
    // The result keeps a shared pointer to the pending project, so the test can still ask after
    // the adoption whether it was transferred.
    result.preparedProject = std::make_shared<AAFPreparedProjectPending>(reference, store);
    state->adoptAAFImport(result, QUuid::createUuid());

    ASSERT_EQ(state->audioFiles().size(), 1u);
    const fs::path main = state->audioFiles().front().url();
    EXPECT_TRUE(isInAudioListWorkFolder(main));
    EXPECT_EQ(main.stem(), "Reel 1 Music");
    const auto stacks = state->stackSum().allStacks();
    ASSERT_EQ(stacks.size(), 1u);
    EXPECT_EQ(stacks.front().first, main);
    const auto& stacked = stacks.front().second;
    ASSERT_EQ(stacked.size(), 2u);
    EXPECT_EQ(stacked[0].stem(), "Reel 1 Voice");
    EXPECT_EQ(stacked[1].stem(), "Reel 1 Other");
    // Stacked stems are bound as well as the listed one: one entry in the list, but three
    // bindings.
    EXPECT_EQ(state->preparedAAFProjects().size(), 3u);
    EXPECT_EQ(state->preparedAAFProjects().at(main).role, "music");
    EXPECT_TRUE(result.preparedProject->transferred());
    EXPECT_EQ(state->notice(), QString::fromStdString(localizedFormat(
                                   "aaf.notice.stemsAdded", {"AAF", "Trailer", AppState::aafStemListText(result.stems).toStdString()})));
    EXPECT_FALSE(state->errorMessage());

    // Nothing to adopt: the alert names no file and the workspace stays as it was.
    AAFImportResult empty;
    state->adoptAAFImport(empty, QUuid::createUuid());
    EXPECT_TRUE(state->errorMessage());
    EXPECT_EQ(state->audioFiles().size(), 1u);
    setLanguageOverride("");
}

}  // namespace
}  // namespace tarvello
