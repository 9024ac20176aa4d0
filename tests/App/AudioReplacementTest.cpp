/*
 * Swaps one row of the audio list for another file with replaceAudioFile and checks what follows
 * it: place, selection, focus, anchor, matching records and stacks. The fixture lists a, main and
 * c but leaves stem unlisted, so most cases turn main into stem. The call rewrites the state
 * before it returns, while duration and loudness come later from session tasks; tests that check
 * those values spin with a timeout. Two tests that do not wait for this work end by resetting the
 * session.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::audioMedia;
using testing::makeState;
using testing::spinUntil;
namespace fs = std::filesystem;

class AudioReplacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        state = makeState();
        // Clears a stored measure, so the loudness checked later comes from the default one and
        // not from a setting left behind by another test.
        TarvelloTestEnvironment::defaults()->remove("display.loudnessMeasure");
        // 96,000 frames at 48 kHz make two seconds of a mono 1 kHz tone at -20 dB. The first test
        // expects exactly this length and the loudness that follows from this level.
        testing::writeSineWav(stem, 48000, 1, 48000 * 2, -20.0, 1000.0);
        state->audioFiles.set({audioMedia(a), audioMedia(main), audioMedia(c)});
    }

    std::vector<fs::path> listedURLs() const {
        std::vector<fs::path> urls;
        for (const auto& file : state->audioFiles()) urls.push_back(file.url());
        return urls;
    }

    testing::TempDir dir;
    fs::path a = dir / "A.wav", main = dir / "Main mix.wav", c = dir / "C.wav";
    fs::path stem = dir / "Dialog stem #2.wav";
    std::unique_ptr<AppState> state;
};

TEST_F(AudioReplacementTest, TheRowKeepsItsPlaceAndLoadsTheNewFile) {
    // Copied before the call, because afterwards index 1 holds a different entry with an id of its
    // own.
    const std::string oldID = state->audioFiles()[1].id();
    ASSERT_TRUE(state->replaceAudioFile(main, stem));
    EXPECT_EQ(listedURLs(), (std::vector<fs::path>{a, stem, c}));
    // This reference is read only before the wait. Once the inspection may have changed the list,
    // the row is looked up again by its URL.
    const MediaFile& placeholder = state->audioFiles()[1];
    EXPECT_NE(placeholder.id(), oldID);
    EXPECT_TRUE(placeholder.isLoading);
    EXPECT_FALSE(placeholder.duration);
    EXPECT_EQ(placeholder.kind(), MediaKind::audio);
    EXPECT_EQ(state->sessionTaskFiles().size(), 1u);
    EXPECT_EQ(state->sessionTaskFiles().begin()->second, AppState::PathSet{stem});

    // The inspection lands, then its display loudness.
    ASSERT_TRUE(spinUntil(
        [&] {
            // Loading ends before the loudness is there, so the wait asks for both; stopping at
            // isLoading alone could leave lufs empty for the check below.
            auto row = state->audioFile(stem);
            return row && !row->isLoading && row->audio && row->audio->lufs;
        },
        60s));
    const auto row = state->audioFile(stem);
    EXPECT_NEAR(*row->duration, 2.0, 0.01);
    // A full-scale 1 kHz sine in a single channel reads about -3 LUFS, so a tone at -20 dB reads
    // about -23.
    EXPECT_NEAR(*row->audio->lufs, -23.0, 0.2);
    EXPECT_EQ(listedURLs(), (std::vector<fs::path>{a, stem, c}));
}

TEST_F(AudioReplacementTest, RefusedReplacementsChangeNothing) {
    state->selectedAudioURLs.set({main});
    struct Case {
        const char* name;
        fs::path from, to;
    };
    // The second case would put c into the list twice. Each case breaks one precondition only: the
    // old file must be listed, the new one must not be.
    for (const Case& k : {Case{"old file not listed", dir / "gone.wav", stem}, Case{"new file already listed", main, c}}) {
        SCOPED_TRACE(k.name);
        // Made anew for each case and after the selection is set, so it counts only what the
        // refused call itself sets off.
        testing::ChangeCounter changes(*state);
        EXPECT_FALSE(state->replaceAudioFile(k.from, k.to));
        EXPECT_EQ(changes.total(), 0);
        EXPECT_EQ(listedURLs(), (std::vector<fs::path>{a, main, c}));
        EXPECT_TRUE(state->sessionTasks().empty());
    }
}

TEST_F(AudioReplacementTest, SelectionFocusAndAnchorFollowTheRow) {
    // Two tracks belong to main's stack and one to c's. Only promoted names the file that becomes
    // the new row, so its selection can pass to that row; sibling has no such successor.
    const AdditionalTrackRef promoted{main, stem};
    const AdditionalTrackRef otherStack{c, dir / "C stem.wav"};
    const AdditionalTrackRef sibling{main, dir / "Music stem.wav"};
    struct Case {
        const char* name;
        AppState::PathSet selected;
        std::set<AdditionalTrackRef> tracks;
        std::optional<AudioEntryIdentity> focus;
        AppState::PathSet expectSelected;
        std::optional<AudioEntryIdentity> expectFocus;
    };
    // In the second case no row is selected, yet stem ends up selected because its track was. In
    // the third the focus sits on a sibling track of main and is cleared, while the selection of c
    // stays as it was.
    const std::vector<Case> cases{
        {"selected row", {a, main}, {}, AudioEntryIdentity::main(main), {a, stem}, AudioEntryIdentity::main(stem)},
        {"promoted track selected", {}, {promoted, otherStack}, AudioEntryIdentity::additional(promoted), {stem},
         AudioEntryIdentity::main(stem)},
        {"unselected row with focus", {c}, {sibling, otherStack}, AudioEntryIdentity::additional(sibling), {c},
         std::nullopt},
        {"focus elsewhere", {main}, {}, AudioEntryIdentity::main(a), {stem}, AudioEntryIdentity::main(a)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new state for each case keeps the selection, the focus and the running inspection of
        // one case out of the next.
        auto fresh = makeState();
        fresh->audioFiles.set({audioMedia(a), audioMedia(main), audioMedia(c)});
        fresh->selectedAudioURLs.set(k.selected);
        fresh->selectedAdditionalTracks.set(k.tracks);
        fresh->focusedAudioEntry.set(k.focus);
        fresh->audioEntryAnchor.set(k.focus);
        ASSERT_TRUE(fresh->replaceAudioFile(main, stem));
        EXPECT_EQ(fresh->selectedAudioURLs(), k.expectSelected);
        EXPECT_EQ(fresh->focusedAudioEntry(), k.expectFocus);
        // The anchor moves with the row even where focus is cleared.
        const bool anchorOnOld = k.focus && k.focus->mainURL() == main;
        // With the focus on sibling, mainURL() is main, so the anchor goes to the stem's row
        // although the focus becomes empty. With the focus on a, the anchor stays on a.
        EXPECT_EQ(fresh->audioEntryAnchor(), anchorOnOld ? AudioEntryIdentity::main(stem) : k.focus);
        // Only tracks of other stacks stay selected.
        std::set<AdditionalTrackRef> kept;
        for (const auto& ref : k.tracks)
            if (ref.mainTrack != main) kept.insert(ref);
        EXPECT_EQ(fresh->selectedAdditionalTracks(), kept);
        fresh->resetSessionState();
    }
}

TEST_F(AudioReplacementTest, MatchingRecordsNameTheNewFile) {
    const fs::path video = dir / "Spot.mov", otherVideo = dir / "Teaser.mov";
    state->processedAudioURLs.set({main, a});
    // The pair of main comes second and must still be second afterwards: the list is rewritten in
    // place, not removed from and appended to.
    state->deduzEzuruSettledPairs.set({{a, otherVideo}, {main, video}});
    // Two pairs that become one collapse.
    state->deduzEzuruRejectedPairs.set({{main, video}, {stem, video}});
    state->deduzEzuruManuallyUnassignedAudio.set({c});
    MatchResult result;
    result.pairs = {{main, video}};
    // The note belongs to the row and survives. The name evidence was gathered for the old file
    // name, so it must be empty after the change.
    result.unmatchedAudio = {UnmatchedAudio{main, UnmatchedReason{}, {"note"}, {}, {{video, MatchNameEvidence{}}}}};
    result.ignoredAudioSiblings = {{a, main}};
    state->deduzEzuruResult.set(result);
    // Gives stem a stack of its own before it takes main's place. The rewritten record below lists
    // this Music stem as its track, no longer the stem itself.
    state->stackSum.modify([&](StackSumStore& store) { store.add(dir / "Music stem.wav", stem); });
    const DudarEzeduStemKind instrumental{"instrumental"}, vocals{"vocals"};
    state->dudarEzeduStacks[main] = DudarEzeduStackRecord{main, {stem}, instrumental, {{main, instrumental}, {stem, vocals}}};

    ASSERT_TRUE(state->replaceAudioFile(main, stem));
    EXPECT_EQ(state->processedAudioURLs(), (AppState::PathSet{a, stem}));
    EXPECT_EQ(state->deduzEzuruSettledPairs(), (std::vector<MatchPair>{{a, otherVideo}, {stem, video}}));
    EXPECT_EQ(state->deduzEzuruRejectedPairs(), (AppState::PairSet{{stem, video}}));
    EXPECT_EQ(state->deduzEzuruManuallyUnassignedAudio(), (AppState::PathSet{c}));
    const auto& rewritten = *state->deduzEzuruResult();
    EXPECT_EQ(rewritten.pairs, (std::vector<MatchPair>{{stem, video}}));
    EXPECT_EQ(rewritten.unmatchedAudio[0].audioURL, stem);
    EXPECT_EQ(rewritten.unmatchedAudio[0].notes, std::vector<std::string>{"note"});
    EXPECT_TRUE(rewritten.unmatchedAudio[0].candidateNameEvidence.empty());
    EXPECT_EQ(rewritten.ignoredAudioSiblings[0].keptAudioURL, stem);
    ASSERT_FALSE(state->dudarEzeduStacks.contains(main));
    // The stem that became the main track brings its kind.
    EXPECT_EQ(state->dudarEzeduStacks[stem], (DudarEzeduStackRecord{stem, {dir / "Music stem.wav"}, vocals,
                                                                    {{main, instrumental}, {stem, vocals}}}));
    state->resetSessionState();
}

TEST_F(AudioReplacementTest, AnInspectionForARowReplacedAgainIsDropped) {
    const fs::path second = dir / "Second.wav";
    // One second long, where stem lasts two, so the duration checked at the end tells which file's
    // inspection reached the row.
    testing::writeSineWav(second, 48000, 1, 48000, -30.0, 1000.0);
    ASSERT_TRUE(state->replaceAudioFile(main, stem));
    ASSERT_TRUE(state->replaceAudioFile(stem, second));
    EXPECT_EQ(listedURLs(), (std::vector<fs::path>{a, second, c}));
    // Waits until all inspections and loudness measurements are through, so a late result for stem
    // has had its chance to do harm before the row is checked.
    ASSERT_TRUE(spinUntil([&] { return state->sessionTasks().empty() && state->displayLoudnessInFlight.empty(); }, 60s));
    const auto row = state->audioFile(second);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->isLoading);
    EXPECT_NEAR(*row->duration, 1.0, 0.01);
    EXPECT_FALSE(state->audioFile(stem));
}

}  // namespace
}  // namespace tarvello
