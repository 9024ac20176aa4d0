/*
 * Checks how AppState keeps its video selection and its audio row selection consistent under
 * clicks, searches, Select All and running work. The tests build a fresh state with the helpers at
 * the top, drive it through calls such as selectVideo, selectAudioEntry and
 * activateAudioSelection, then read the properties back. The two selections are linked: a plain
 * click in one list empties the other. Activation rests on the audio selection and falls away when
 * its file is deselected.
 */
#include <gtest/gtest.h>

#include "App/AppStateTestFixture.h"

namespace tarvello {
namespace {

using testing::audioMedia;
using testing::ChangeCounter;
using testing::makeState;
using testing::mediaFile;
using Path = std::filesystem::path;
using Entry = AudioEntryIdentity;

Entry mainRow(const char* url) { return Entry::main(url); }
// The stack's main file comes first and the extra track second. The order is part of the identity,
// so swapping them names a different row.
Entry extraRow(const char* main, const char* track) { return Entry::additional({main, track}); }

std::unique_ptr<AppState> stateWithVideos(int count) {
    auto state = makeState();
    std::vector<MediaFile> videos;
    for (int i = 0; i < count; ++i) videos.push_back(mediaFile("/v" + std::to_string(i) + ".mov", 25.0));
    state->deduzEzuruVideos.set(videos);
    return state;
}

// Audio list: a.wav with stack [s1, s2], "MIX Müx.wav", b.wav.
std::unique_ptr<AppState> stateWithAudio() {
    auto state = makeState();
    state->audioFiles.set({audioMedia("/a.wav"), audioMedia("/MIX Müx.wav"), audioMedia("/b.wav")});
    // The key is the main file's path, and the tracks show as rows directly beneath it. The five
    // visible rows are therefore /a.wav, /s1.wav, /s2.wav, the MIX file and /b.wav.
    state->stackSum.modify([](StackSumStore& s) { s.stacks["/a.wav"] = {"/s1.wav", "/s2.wav"}; });
    return state;
}

TEST(AppStateSelectionTest, VideoClicksAndRanges) {
    struct Case {
        const char* name;
        std::optional<Path> anchor;
        Path clicked;
        bool toggle, extend;
        AppState::PathSet before, expected;
        std::optional<Path> anchorAfter;
    };
    // A Shift range runs between the anchor and the clicked row, both included: anchor /v3.mov and
    // a click on /v0.mov select all four videos, and the anchor stays put. If the anchor is absent
    // or no longer listed, the Shift click acts as a plain click and sets the anchor. With both
    // modifiers Command wins, so /v1.mov between the two ends stays unselected.
    const Case cases[] = {
        {"plain click", std::nullopt, "/v1.mov", false, false, {"/v0.mov"}, {"/v1.mov"}, Path("/v1.mov")},
        {"shift without anchor", std::nullopt, "/v2.mov", false, true, {}, {"/v2.mov"}, Path("/v2.mov")},
        {"shift with a vanished anchor", Path("/gone.mov"), "/v2.mov", false, true, {}, {"/v2.mov"}, Path("/v2.mov")},
        {"shift range from the last", Path("/v3.mov"), "/v0.mov", false, true, {},
         {"/v0.mov", "/v1.mov", "/v2.mov", "/v3.mov"}, Path("/v3.mov")},
        {"command-shift toggles", Path("/v0.mov"), "/v2.mov", true, true, {"/v0.mov"}, {"/v0.mov", "/v2.mov"}, Path("/v2.mov")},
        {"command on the only one", std::nullopt, "/v1.mov", true, false, {"/v1.mov"}, {}, Path("/v1.mov")},
    };
    for (const auto& c : cases) {
        auto state = stateWithVideos(4);
        state->selectedVideoURLs.set(c.before);
        state->selectionAnchorURL.set(c.anchor);
        state->audioFiles.set({audioMedia("/a.wav")});
        // Without this entry the last check would fail for Command clicks, which would have
        // nothing to keep, and would pass for the others whatever the click did.
        state->selectedAudioURLs.set({"/a.wav"});
        state->selectVideo(c.clicked, c.toggle, c.extend);
        EXPECT_EQ(state->selectedVideoURLs(), c.expected) << c.name;
        EXPECT_EQ(state->selectionAnchorURL(), c.anchorAfter) << c.name;
        // Only Command-clicks keep the audio selection.
        EXPECT_EQ(state->selectedAudioURLs().empty(), !c.toggle) << c.name;
    }
}

TEST(AppStateSelectionTest, PlainVideoClickClearsTheWholeAudioSelection) {
    auto state = stateWithAudio();
    state->deduzEzuruVideos.set({mediaFile("/v.mov", 25.0)});
    state->selectAudioEntry(extraRow("/a.wav", "/s1.wav"), false, false);
    // Command keeps the extra track selected while the main row is added, so both audio sets hold
    // something before the video click.
    state->selectAudioEntry(mainRow("/a.wav"), true, false);
    state->activateAudioSelection(AudioSelectionContext{"/a.wav", std::nullopt}, true);
    // Activation can be refused. The intent would then be absent beforehand and the last check
    // would prove nothing.
    ASSERT_TRUE(state->audioSelectionIntent());
    state->selectVideo("/v.mov", false, false);
    EXPECT_TRUE(state->selectedAudioURLs().empty());
    EXPECT_TRUE(state->selectedAdditionalTracks().empty());
    EXPECT_FALSE(state->focusedAudioEntry());
    EXPECT_FALSE(state->audioEntryAnchor());
    EXPECT_FALSE(state->activeAudioSelection());
    EXPECT_FALSE(state->audioSelectionIntent());
}

// Reference and extra videos are displayed while there are no matching videos, yet Select All
// leaves them unselected. Once deduzEzuruVideos holds a file, that list alone is displayed.
TEST(AppStateSelectionTest, SelectAllVideosNeedsMatchingVideos) {
    auto state = makeState();
    state->referenceVideo.set(mediaFile("/ref.mov", 25.0));
    state->extraVideos.set({mediaFile("/x.mov", 25.0)});
    EXPECT_EQ(state->displayedVideoURLs(), (std::vector<Path>{"/ref.mov", "/x.mov"}));
    state->selectAllVideos();
    EXPECT_TRUE(state->selectedVideoURLs().empty());
    state->deduzEzuruVideos.set({mediaFile("/m.mov", 25.0)});
    EXPECT_EQ(state->displayedVideoURLs(), std::vector<Path>{"/m.mov"});
    // The selection may name files that are not displayed; /ref.mov is dropped from the ordered
    // result because /m.mov is the one video on display.
    state->selectedVideoURLs.set({"/ref.mov", "/m.mov"});
    EXPECT_EQ(state->selectedVideoURLsInDisplayOrder(), std::vector<Path>{"/m.mov"});
}

TEST(AppStateSelectionTest, AudioRowClicksRangesAndFocus) {
    auto state = stateWithAudio();
    const auto rows = state->visibleAudioEntries();
    // The lines below index into rows, so a wrong count has to end the test here.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1], extraRow("/a.wav", "/s1.wav"));

    state->selectedVideoURLs.set({"/v.mov"});
    state->selectAudioEntry(rows[1], false, false);
    EXPECT_TRUE(state->selectedVideoURLs().empty());
    EXPECT_EQ(state->selectedAudioEntries(), std::set<Entry>{rows[1]});
    EXPECT_EQ(state->audioEntryAnchor(), rows[1]);
    EXPECT_EQ(state->focusedAudioEntry(), rows[1]);

    // Shift: the range from the anchor, either direction; the anchor stays.
    state->selectAudioEntry(rows[3], false, true);
    EXPECT_EQ(state->selectedAudioEntries(), (std::set<Entry>{rows[1], rows[2], rows[3]}));
    // Rows 1 and 2 are extra tracks and row 3 is a main file, so three selected entries show up as
    // a single path here.
    EXPECT_EQ(state->selectedAudioURLs(), AppState::PathSet{"/MIX Müx.wav"});
    EXPECT_EQ(state->audioEntryAnchor(), rows[1]);
    EXPECT_EQ(state->focusedAudioEntry(), rows[3]);

    // Command-shift adds the range to the selection and keeps the video selection.
    state->selectedVideoURLs.set({"/v.mov"});
    state->selectAudioEntry(mainRow("/a.wav"), true, false);  // anchor moves to row 0
    // Anchor and clicked row are both row 0, so the range is that one row and the selection stays
    // at rows 0 to 3.
    state->selectAudioEntry(rows[0], true, true);
    EXPECT_FALSE(state->selectedVideoURLs().empty());

    // Command-click on the focused row removes it; focus moves to the first selected row.
    ASSERT_EQ(state->focusedAudioEntry(), rows[0]);
    state->selectAudioEntry(rows[0], true, false);
    EXPECT_EQ(state->selectedAudioEntries(), (std::set<Entry>{rows[1], rows[2], rows[3]}));
    EXPECT_EQ(state->focusedAudioEntry(), rows[1]);

    // A row the list does not show is ignored.
    const auto before = state->selectedAudioEntries();
    state->selectAudioEntry(mainRow("/hidden.wav"), false, false);
    EXPECT_EQ(state->selectedAudioEntries(), before);
}

TEST(AppStateSelectionTest, SearchHidesRowsAndSelectAllFollowsIt) {
    struct Case {
        const char* query;
        std::size_t visible;
    };
    // Blank queries count as no query. Matching trims the ends and ignores case and accents, so
    // MUX finds Müx, while wav keeps the extra tracks /s1.wav and /s2.wav as well.
    const Case cases[] = {{"", 5}, {" \t ", 5}, {"mix", 1}, {"MUX", 1}, {" mIx\t", 1}, {"wav", 5}, {"zzz", 0}};
    for (const auto& c : cases) {
        auto state = stateWithAudio();
        state->dropZoneSearchQuery.set(QString::fromUtf8(c.query));
        EXPECT_EQ(state->visibleAudioEntries().size(), c.visible) << c.query;
    }
    auto state = stateWithAudio();
    state->deduzEzuruVideos.set({mediaFile("/Müx v1.mov", 25.0), mediaFile("/other.mov", 25.0)});
    state->selectedAudioURLs.set({"/a.wav"});
    // The query mux hides /a.wav. Select All then replaces the audio selection with the visible
    // row, and the context has to go along with its file.
    state->activeAudioSelection.set(AudioSelectionContext{"/a.wav", std::nullopt});
    state->dropZoneSearchQuery.set(QStringLiteral("mux"));
    state->selectAll();
    EXPECT_EQ(state->selectedVideoURLs(), AppState::PathSet{"/Müx v1.mov"});
    EXPECT_EQ(state->selectedAudioURLs(), AppState::PathSet{"/MIX Müx.wav"});
    EXPECT_FALSE(state->activeAudioSelection());

    // A text view with focus takes Select All itself.
    state->hooks.textViewTakesSelectAll = [] { return true; };
    // With the query emptied both videos are on display again, so a selection that still holds one
    // of them shows that selectAll changed nothing.
    state->dropZoneSearchQuery.set({});
    state->selectAll();
    EXPECT_EQ(state->selectedVideoURLs(), AppState::PathSet{"/Müx v1.mov"});
}

TEST(AppStateSelectionTest, ActivationAndIntents) {
    auto state = stateWithAudio();
    // Activation is refused for a file that is not selected, so the selection has to come first.
    state->selectedAudioURLs.set({"/a.wav"});
    const AudioSelectionContext context{"/a.wav", std::nullopt};
    state->activateAudioSelection(context, true);
    const auto first = *state->audioSelectionIntent();
    state->activateAudioSelection(context, true);
    const auto second = *state->audioSelectionIntent();
    // Asking for the same context again still makes a new intent. The higher revision is what lets
    // an observer tell the two requests apart.
    EXPECT_EQ(second.revision, first.revision + 1);
    EXPECT_NE(first, second);
    EXPECT_EQ(second.sessionID, state->sessionID());

    // Passing false activates the context without an intent and also drops the one left by the
    // call before.
    state->activateAudioSelection(context, false);
    EXPECT_EQ(state->activeAudioSelection(), context);
    EXPECT_FALSE(state->audioSelectionIntent());

    // A picture whose pair is not in the result, or an unselected file, is refused.
    state->activateAudioSelection(AudioSelectionContext{"/a.wav", Path("/v.mov")}, true);
    // A refusal also clears the context that was active until then.
    EXPECT_FALSE(state->activeAudioSelection());
    state->activateAudioSelection(AudioSelectionContext{"/b.wav", std::nullopt}, true);
    EXPECT_FALSE(state->activeAudioSelection());

    // The change hook runs on silent assignments too, and on in-place removal.
    state->activateAudioSelection(context, true);
    ChangeCounter changes(*state);
    // The set already has this value, so no notification goes out, but the hook still finds /a.wav
    // selected and keeps the activation.
    state->selectedAudioURLs.set({"/a.wav"});
    EXPECT_EQ(changes["selectedAudioURLs"], 0);
    EXPECT_TRUE(state->activeAudioSelection());
    state->selectedAudioURLs.modify([](auto& set) { set.erase("/a.wav"); });
    EXPECT_FALSE(state->activeAudioSelection());
    EXPECT_FALSE(state->audioSelectionIntent());
}

TEST(AppStateSelectionTest, RowsUnderSeparationOrReservationCannotBeModified) {
    auto state = stateWithAudio();
    EXPECT_FALSE(state->canModifyAudioEntries({}));
    EXPECT_TRUE(state->canModifyAudioEntries({mainRow("/a.wav")}));
    for (auto phase : {DudarEzeduJobState::Case::queued, DudarEzeduJobState::Case::running,
                       DudarEzeduJobState::Case::finished}) {
        DudarEzeduTileState tile;
        tile.sourceURL = "/a.wav";
        tile.state.state = phase;
        // The tile belongs to the main file while the row asked about is one of its extra tracks:
        // queued or running work blocks the stack's rows too, and a finished tile frees them.
        state->dudarEzeduTiles.set({{"/a.wav", tile}});
        const bool busy = phase != DudarEzeduJobState::Case::finished;
        EXPECT_EQ(state->canModifyAudioEntries({extraRow("/a.wav", "/s1.wav")}), !busy);
    }
    state->dudarEzeduTiles.set({});
    state->startreservierungen.set({"/b.wav"});
    // One reserved row is enough to refuse the whole set, although /a.wav is free.
    EXPECT_FALSE(state->canModifyAudioEntries({mainRow("/a.wav"), mainRow("/b.wav")}));
}

TEST(AppStateSelectionTest, EntryIdentityHashesCaseThenURLs) {
    // The same path as main row and as extra row has to hash apart, so the kind of entry must feed
    // the hash.
    EXPECT_NE(mainRow("/a").hash(), extraRow("/a", "/a").hash());
    EXPECT_EQ(extraRow("/a", "/b").hash(), extraRow("/a", "/b").hash());
    EXPECT_NE(extraRow("/a", "/b"), extraRow("/b", "/a"));
    EXPECT_EQ(extraRow("/a", "/b").mainURL(), "/a");
}

}  // namespace
}  // namespace tarvello
