/*
 * Drops split mono files into an app state and follows each group until it is one interleaved
 * file. A complete group becomes a row in multiMonoVorbereitungen at once, with its target folder;
 * the build then runs in the background, and when it ends the row goes and the file enters
 * audioFiles and multiMonoAssets. A flawed group or a failed build sets errorMessage and lists the
 * sources one by one. Rows can be checked straight after the drop, but results need the event
 * loop, so the tests spin for them. Cleanup is judged by comparing the batch folders on disk
 * before and after.
 */
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>
#include <unistd.h>

#include "AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/Multichannel/MultiMonoStellvertreter.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Together these make a complete 5.1 group; the tests leave one out or add a second name for one
// to spoil it.
const std::vector<std::string> fiveOneSuffixes = {"L", "R", "C", "LFE", "Ls", "Rs"};

// Split mono files "<base>_<suffix>.wav", each a tone of its own pitch.
std::vector<fs::path> writeChannels(const fs::path& folder, const std::vector<std::string>& suffixes,
                                    std::int64_t frames = 4800, const std::string& base = "Mix") {
    fs::create_directories(folder);
    std::vector<fs::path> files;
    double hz = 220;
    for (const std::string& suffix : suffixes) {
        files.push_back(folder / (base + "_" + suffix + ".wav"));
        testing::writeSineWav(files.back(), 48000, 1, frames, -20, hz);
        // Each pitch is 1.25 times the one before: 220, 275, 343.75 Hz and so on. Two swapped
        // channels would therefore change the samples and show in the comparison with sox.
        hz *= 1.25;
    }
    return files;
}

// Builds the entries that classifyDroppedEntries takes; handleDroppedURLs accepts the plain paths
// instead.
std::vector<DroppedMediaEntry> dropped(const std::vector<fs::path>& files) {
    std::vector<DroppedURL> urls;
    for (const fs::path& file : files) urls.push_back({file, false});
    return DroppedMedia::makeDroppedMediaEntries(urls);
}

std::string fileBytes(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string soxRaw(const fs::path& file, const fs::path& raw) {
    // Raw output has no header, so two files compare equal when their samples do, whatever else
    // their containers hold.
    const auto run = testing::runTool({"/usr/bin/sox", file.string(), "-t", "raw", raw.string()});
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return fileBytes(raw);
}

// What `find` lists of batch folders in the temporary folder.
std::set<std::string> batchFolders() {
    // Looks only at the top level of the temporary folder. That folder is shared, so callers
    // compare a set taken before with one taken after and do not expect it to be empty.
    const auto run = testing::runTool({"/usr/bin/find", TarvelloTemporaryWorkspace::directory().string(), "-maxdepth",
                                       "1", "-name", "tarvello-multimono-*"});
    std::set<std::string> lines;
    std::string line;
    // A name counts once its newline has been read; empty lines are passed over.
    for (char c : run.output) {
        if (c != '\n') {
            line += c;
        } else if (!line.empty()) {
            lines.insert(line);
            line.clear();
        }
    }
    return lines;
}

std::vector<fs::path> listedURLs(const AppState& state) {
    std::vector<fs::path> urls;
    for (const MediaFile& file : state.audioFiles()) urls.push_back(file.url());
    return urls;
}

bool allLoaded(const AppState& state) {
    // Also true for an empty list, so a caller that needs files to have arrived must check that as
    // well.
    return std::none_of(state.audioFiles().begin(), state.audioFiles().end(),
                        [](const MediaFile& file) { return file.isLoading; });
}

TEST(MultiMonoBatches, SixChannelFilesBecomeOneRowAndThenOneFileEqualToSoxMerge) {
    TempDir dir;
    const auto files = writeChannels(dir / "in", fiveOneSuffixes);
    auto state = testing::makeState();
    state->handleDroppedURLs(files);

    ASSERT_EQ(state->multiMonoVorbereitungen().size(), 1u);
    // A copy, because the row disappears from the state when the build ends, while its sources and
    // target are needed until the end of the test.
    const MultiMonoVorbereitung row = state->multiMonoVorbereitungen().front();
    EXPECT_EQ(row.formatName, "5.1");
    EXPECT_EQ(row.kanalzahl, 6);
    EXPECT_EQ(row.basisname, "Mix");
    EXPECT_EQ(std::set<fs::path>(row.quellen.begin(), row.quellen.end()), std::set<fs::path>(files.begin(), files.end()));
    // During the build the sources are not listed as files, yet the workspace already counts as
    // having content, and the target folder exists.
    EXPECT_TRUE(state->audioFiles().empty());
    EXPECT_TRUE(state->hasContent());
    EXPECT_TRUE(fs::is_directory(row.ziel.ordner));

    ASSERT_TRUE(testing::spinUntil([&] { return state->multiMonoVorbereitungen().empty() && allLoaded(*state); },
                                   std::chrono::seconds(60)));
    ASSERT_EQ(listedURLs(*state), std::vector<fs::path>{row.ziel.datei});
    EXPECT_EQ(row.ziel.datei.filename(), "Mix.wav");
    ASSERT_TRUE(state->multiMonoAssets.contains(row.ziel.datei));
    // The interleaved file still leads back to a file of the user's: the first source of the row.
    EXPECT_EQ(MultiMonoStellvertreter::sourceURL(row.ziel.datei), row.quellen.front());
    EXPECT_FALSE(state->errorMessage().has_value());

    std::vector<std::string> merge{"/usr/bin/sox", "-M"};
    // sox -M turns its inputs into channels in the order given. Taking the row's own order makes
    // this a check that the build puts the channels in that order too.
    for (const fs::path& source : row.quellen) merge.push_back(source.string());
    merge.push_back((dir / "sox.wav").string());
    ASSERT_EQ(testing::runTool(merge).exitCode, 0);
    EXPECT_EQ(soxRaw(row.ziel.datei, dir / "ours.raw"), soxRaw(dir / "sox.wav", dir / "theirs.raw"));

    state.reset();
}

TEST(MultiMonoBatches, FlawedGroupsWarnOnceAndAddTheirFilesOneByOne) {
    struct Case {
        const char* name;
        std::vector<std::string> suffixes;
        std::string expected;
    };
    // The first group lacks the LFE. In the second, "L" and "Left" both claim the left channel. An
    // empty expected text, as for the single channel, means only that some message must be there.
    const std::vector<Case> cases = {
        {"five of six", {"L", "R", "C", "Ls", "Rs"},
         localizedFormat("multimono.warn.incomplete", {std::string("Mix"), label(AudioKanalrolle::lfe)})},
        {"two claim left", {"L", "Left", "R", "C", "LFE", "Ls", "Rs"},
         localizedFormat("multimono.warn.duplicate", {label(AudioKanalrolle::left), std::string("Mix_L.wav, Mix_Left.wav")})},
        {"one channel dropped alone", {"L"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto files = writeChannels(dir / "in", c.suffixes);
        const auto before = batchFolders();
        auto state = testing::makeState();
        state->classifyDroppedEntries(dropped(files), false);
        // No spinning is needed up to here: the group is judged during the drop itself and no row
        // is made.
        EXPECT_TRUE(state->multiMonoVorbereitungen().empty());
        ASSERT_TRUE(state->errorMessage().has_value());
        if (!c.expected.empty()) { EXPECT_EQ(state->errorMessage()->toStdString(), c.expected); }
        // The files were added: the title says so, not that they could not be.
        EXPECT_EQ(state->errorTitle().value_or(QString()).toStdString(), localized("multimono.warn.title"));
        const auto listed = listedURLs(*state);
        EXPECT_EQ(std::set<fs::path>(listed.begin(), listed.end()), std::set<fs::path>(files.begin(), files.end()));
        // The sets match and so does the count, hence each file is listed exactly once.
        EXPECT_EQ(listed.size(), files.size());
        // A group that is turned away must not leave a target folder behind.
        EXPECT_EQ(batchFolders(), before);
        // The new rows still load from the folder, so they are allowed to finish before it is
        // deleted.
        ASSERT_TRUE(testing::spinUntil([&] { return allLoaded(*state); }, std::chrono::seconds(30)));
    }
}

TEST(MultiMonoBatches, CancelOrResetDuringTheBuildLeavesNoBatchFolderAndAddsNothing) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "cancel");
        TempDir dir;
        // Long enough that the build reports progress before it ends.
        const auto files = writeChannels(dir / "in", fiveOneSuffixes, 48000 * 60);
        const auto before = batchFolders();
        auto state = testing::makeState();
        state->classifyDroppedEntries(dropped(files), false);
        ASSERT_EQ(state->multiMonoVorbereitungen().size(), 1u);
        const MultiMonoVorbereitung row = state->multiMonoVorbereitungen().front();
        auto box = state->preparationProgressBox(row.id);
        // Moves the cancel or reset into the middle of the build, when a target folder exists and
        // work is under way.
        testing::spinUntil([&] { return box->fraction().value_or(0) > 0; }, std::chrono::seconds(30));
        if (reset)
            state->resetSessionState();
        else
            state->cancelMultiMonoBatch(row.id);
        // The row goes at once; the folder goes only when the build has let go of it, so the next
        // line waits.
        EXPECT_TRUE(state->multiMonoVorbereitungen().empty());
        ASSERT_TRUE(testing::spinUntil([&] { return batchFolders() == before; }, std::chrono::seconds(30)));
        EXPECT_FALSE(fs::exists(row.ziel.ordner));
        // Whatever the event loop still delivers adds nothing.
        testing::spinUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_TRUE(state->audioFiles().empty());
        EXPECT_TRUE(state->multiMonoAssets.empty());
        EXPECT_FALSE(state->hasContent());
    }
}

// Split mono files dropped for the next quick-drop cycle may still interleave
// when the last cycle's workspace is cleared: their row stays, and their file
// arrives in the new workspace.
TEST(MultiMonoBatches, AQuickDropClearKeepsARowInPreparationAndItsFileArrives) {
    TempDir dir;
    // 20 seconds per channel, so that the clear below meets a build that is still running.
    const auto files = writeChannels(dir / "in", fiveOneSuffixes, 48000 * 20);
    auto state = testing::makeState();
    state->classifyDroppedEntries(dropped(files), false);
    ASSERT_EQ(state->multiMonoVorbereitungen().size(), 1u);
    const MultiMonoVorbereitung row = state->multiMonoVorbereitungen().front();
    const QUuid before = state->sessionID();
    state->clearWorkspaceForQuickDrop(true);
    // The clear starts a new session, and the row made under the old one must survive that.
    // Dropping every result with an older session id would lose the user's file here.
    EXPECT_NE(state->sessionID(), before);
    ASSERT_EQ(state->multiMonoVorbereitungen().size(), 1u);
    EXPECT_EQ(state->multiMonoVorbereitungen().front().id, row.id);
    EXPECT_TRUE(state->hasContent());
    ASSERT_TRUE(testing::spinUntil([&] { return state->multiMonoVorbereitungen().empty() && allLoaded(*state); },
                                   std::chrono::seconds(60)));
    EXPECT_EQ(listedURLs(*state), std::vector<fs::path>{row.ziel.datei});
    EXPECT_TRUE(state->multiMonoAssets.contains(row.ziel.datei));

    // A later full session reset still ends a batch it finds running.
    const auto more = writeChannels(dir / "more", fiveOneSuffixes, 48000 * 60, "Next");
    state->classifyDroppedEntries(dropped(more), false);
    ASSERT_EQ(state->multiMonoVorbereitungen().size(), 1u);
    const MultiMonoVorbereitung next = state->multiMonoVorbereitungen().front();
    // The clear comes first so that the reset meets a row carried over from an earlier session,
    // which it must end all the same.
    state->clearWorkspaceForQuickDrop(true);
    state->resetSessionState();
    EXPECT_TRUE(state->multiMonoVorbereitungen().empty());
    // The build stops in its own time, so the removal of its folder is waited for.
    ASSERT_TRUE(testing::spinUntil([&] { return !fs::exists(next.ziel.ordner); }, std::chrono::seconds(30)));
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(state->multiMonoAssets.contains(next.ziel.datei));
}

TEST(MultiMonoBatches, ADroppedChannelCompletesAGroupWithListedFilesEachRemovalUndoable) {
    TempDir dir;
    const auto files = writeChannels(dir / "in", fiveOneSuffixes);
    auto state = testing::makeState();
    // Lists the first five channels and leaves out the last, Rs, which is dropped afterwards.
    for (std::size_t i = 0; i + 1 < files.size(); ++i)
        state->audioFiles.modify([&](auto& list) { list.push_back(testing::audioMedia(files[i])); });
    const auto undoBefore = state->undoStack().size();

    state->classifyDroppedEntries(dropped({files.back()}), false);
    ASSERT_EQ(state->multiMonoVorbereitungen().size(), 1u);
    EXPECT_EQ(state->multiMonoVorbereitungen().front().quellen.size(), 6u);
    EXPECT_TRUE(state->audioFiles().empty());
    // One undo step for each of the five files taken off the list, so each can be brought back on
    // its own.
    EXPECT_EQ(state->undoStack().size(), undoBefore + 5);

    // The list is empty while the row exists, so the wait also asks for a file; a missing row
    // alone would not show that the build delivered one.
    ASSERT_TRUE(testing::spinUntil([&] { return state->multiMonoVorbereitungen().empty() && !state->audioFiles().empty(); },
                                   std::chrono::seconds(60)));
    // The key in the asset map is the path of the interleaved file.
    EXPECT_EQ(listedURLs(*state), std::vector<fs::path>{state->multiMonoAssets.begin()->first});
    state.reset();
}

TEST(MultiMonoBatches, ListedFilesThatAreTakenNeverJoinALaterGroup) {
    struct Case {
        const char* name;
        std::function<void(AppState&, const fs::path& listed, const fs::path& video)> take;
    };
    // Each case marks the listed file as in use in one way: as the key of a stack, as an entry in
    // another file's stack, in a settled or processed pair with a picture, or as an interleaved
    // file. The state is written directly, so the other paths need not exist.
    const std::vector<Case> cases = {
        {"main track of a stack",
         [](AppState& s, const fs::path& listed, const fs::path&) {
             s.stackSum.modify([&](auto& store) { store.stacks[listed] = {"/elsewhere/extra.wav"}; });
         }},
        {"additional track of a stack",
         [](AppState& s, const fs::path& listed, const fs::path&) {
             s.stackSum.modify([&](auto& store) { store.stacks["/elsewhere/main.wav"] = {listed}; });
         }},
        {"settled pair",
         [](AppState& s, const fs::path& listed, const fs::path& video) {
             s.deduzEzuruSettledPairs.modify([&](auto& pairs) { pairs.push_back({listed, video}); });
         }},
        {"processed pair",
         [](AppState& s, const fs::path& listed, const fs::path& video) {
             s.deduzEzuruProcessedPairs.modify([&](auto& pairs) { pairs.insert({listed, video}); });
         }},
        {"interleaved file",
         [](AppState& s, const fs::path& listed, const fs::path&) { s.multiMonoAssets[listed] = MultiMonoAsset{}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto files = writeChannels(dir / "in", {"L", "R"});
        auto state = testing::makeState();
        state->audioFiles.modify([&](auto& list) { list.push_back(testing::audioMedia(files[0])); });
        c.take(*state, files[0], dir / "picture.mov");
        // Checked before the drop: a file in use is no candidate at all.
        EXPECT_TRUE(state->multiMonoCandidatesInWorkspace().empty());

        state->classifyDroppedEntries(dropped({files[1]}), false);
        EXPECT_TRUE(state->multiMonoVorbereitungen().empty());
        // The dropped channel is simply added after the listed one, which stays where it was.
        EXPECT_EQ(listedURLs(*state), (std::vector<fs::path>{files[0], files[1]}));
        ASSERT_TRUE(testing::spinUntil([&] { return allLoaded(*state); }, std::chrono::seconds(30)));
    }
}

TEST(MultiMonoBatches, AFailedBuildShowsItsMessageAndAddsTheSourcesOneByOne) {
    TempDir dir;
    auto files = writeChannels(dir / "in", fiveOneSuffixes);
    // Overwritten with 2400 frames against 4800 in the others. The names still form a complete
    // group, so a row appears and the difference comes out only during the build.
    testing::writeSineWav(files[2], 48000, 1, 2400, -20, 440);  // the centre is shorter
    auto state = testing::makeState();
    state->classifyDroppedEntries(dropped(files), false);
    ASSERT_EQ(state->multiMonoVorbereitungen().size(), 1u);
    // Copied now, because the row is gone by the time the list is compared with it.
    const auto order = state->multiMonoVorbereitungen().front().quellen;
    ASSERT_TRUE(testing::spinUntil([&] { return state->multiMonoVorbereitungen().empty() && !state->audioFiles().empty(); },
                                   std::chrono::seconds(60)));
    // The sources come back in the row's channel order.
    EXPECT_EQ(listedURLs(*state), order);
    ASSERT_TRUE(state->errorMessage().has_value());
    // The message names each length once, 2400 and 4800, although five files share the longer one.
    EXPECT_EQ(state->errorMessage()->toStdString(),
              MultiMonoAufbau::Fehler::unterschiedlicheLaengen({2400, 4800}).localizedDescription());
    EXPECT_TRUE(state->multiMonoAssets.empty());
    ASSERT_TRUE(testing::spinUntil([&] { return allLoaded(*state); }, std::chrono::seconds(30)));
}

TEST(MultiMonoBatches, CancellingOneRowEndsItsWholeBatchAndItsTileRequests) {
    TempDir dir;
    auto files = writeChannels(dir / "a", fiveOneSuffixes, 48000 * 20, "Alpha");
    const auto second = writeChannels(dir / "a", fiveOneSuffixes, 48000 * 20, "Beta");
    // Both groups arrive in one drop and so form one batch with two rows; the base names keep them
    // apart within the same folder.
    files.insert(files.end(), second.begin(), second.end());
    auto state = testing::makeState();
    // One request waits for the Beta files, the other for a file that belongs to neither group.
    // Only the first may go with the batch.
    state->pendingTileAssignments.push_back({{second.begin(), second.end()}, dir / "picture.mov"});
    state->pendingTileAssignments.push_back({{dir / "other.wav"}, dir / "picture.mov"});
    state->classifyDroppedEntries(dropped(files), false);
    ASSERT_EQ(state->multiMonoVorbereitungen().size(), 2u);
    const QUuid last = state->multiMonoVorbereitungen().back().id;

    state->cancelMultiMonoBatch(QUuid::createUuid());  // no such row
    EXPECT_EQ(state->multiMonoVorbereitungen().size(), 2u);

    // The id of one row is enough to end both.
    state->cancelMultiMonoBatch(last);
    EXPECT_TRUE(state->multiMonoVorbereitungen().empty());
    ASSERT_EQ(state->pendingTileAssignments.size(), 1u);
    EXPECT_EQ(state->pendingTileAssignments.front().quellen, (AppState::PathSet{dir / "other.wav"}));
    ASSERT_TRUE(testing::spinUntil([&] { return state->sessionTasks().empty(); }, std::chrono::seconds(30)));
    // The tasks have ended, but calls they queued may still be waiting; a little more spinning
    // lets those run before the list is checked.
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(state->audioFiles().empty());
}

TEST(MultiMonoBatches, AGroupWaitedForByAPictureTileEndsOnThatPicture) {
    TempDir dir;
    const auto files = writeChannels(dir / "in", fiveOneSuffixes);
    auto state = testing::makeState();
    const fs::path picture = dir / "one.mov";
    // With two pictures on offer, ending on the first one has to come from the waiting request.
    state->deduzEzuruVideos.modify([&](auto& list) {
        list.push_back(testing::mediaFile(picture, 25.0));
        list.push_back(testing::mediaFile(dir / "two.mov", 25.0));
    });
    // The request names the six sources, since the interleaved file does not exist yet when the
    // user chooses the picture.
    state->pendingTileAssignments.push_back({{files.begin(), files.end()}, picture});
    state->classifyDroppedEntries(dropped(files), false);
    ASSERT_EQ(state->multiMonoVorbereitungen().size(), 1u);
    const fs::path interleaved = state->multiMonoVorbereitungen().front().ziel.datei;
    ASSERT_TRUE(testing::spinUntil([&] { return state->multiMonoVorbereitungen().empty() && !state->audioFiles().empty(); },
                                   std::chrono::seconds(60)));
    // The request is used up when the file arrives.
    EXPECT_TRUE(state->pendingTileAssignments.empty());
    EXPECT_EQ(listedURLs(*state), std::vector<fs::path>{interleaved});
    const auto& settled = state->deduzEzuruSettledPairs();
    // The pair holds the interleaved file, not the sources that were asked for.
    EXPECT_NE(std::find(settled.begin(), settled.end(), MatchPair{interleaved, picture}), settled.end());
    ASSERT_TRUE(testing::spinUntil([&] { return allLoaded(*state); }, std::chrono::seconds(30)));
}

TEST(MultiMonoBatches, AProgressReportForARemovedRowOrAnEndedSessionChangesNothing) {
    auto state = testing::makeState();
    QObject context;
    const QPointer<AppState> weak(state.get());
    const QUuid unknown = QUuid::createUuid();
    // The session is right but no row has this id, so no progress entry may be created for it.
    AppState::reportMultiMonoProgress(weak, state->sessionID(), unknown, 0.5, &context);
    // The report is delivered through the event loop; without spinning, the check below would pass
    // before anything could have happened.
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(state->vorbereitungsFortschritt.contains(unknown));

    // A row of an earlier session is not written either.
    state->multiMonoVorbereitungen.modify([&](auto& rows) { rows.push_back({unknown, QUuid::createUuid(), "Mix", "5.1", 6, {}, {}, 0}); });
    AppState::reportMultiMonoProgress(weak, QUuid::createUuid(), unknown, 0.5, &context);
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(state->vorbereitungsFortschritt.contains(unknown));
    // The same row and value with the current session's id does get through, which shows that the
    // silence before was not for want of a working report.
    AppState::reportMultiMonoProgress(weak, state->sessionID(), unknown, 0.5, &context);
    ASSERT_TRUE(testing::spinUntil([&] { return state->vorbereitungsFortschritt.contains(unknown); }));
    EXPECT_EQ(state->vorbereitungsFortschritt.at(unknown)->fraction(), 0.5);
}

TEST(MultiMonoBatches, ABatchFolderIsRemovedOnlyWhenItIsARealBatchFolderInTheTemporaryRoot) {
    TempDir dir;
    // root stands in for the temporary folder. Files marked "user" must survive all the cases; the
    // one marked "work" may go.
    const fs::path root = dir / "root";
    const fs::path outside = dir / "outside";
    fs::create_directories(root);
    fs::create_directories(outside / "tarvello-multimono-1");
    testing::writeText(outside / "tarvello-multimono-1" / "keep.wav", "user");
    fs::create_directories(root / "tarvello-multimono-2");
    testing::writeText(root / "tarvello-multimono-2" / "Mix.wav", "work");
    fs::create_directories(root / "user-folder");
    testing::writeText(root / "user-folder" / "keep.wav", "user");
    // A valid batch name inside the root, but the folder behind it lies outside: following the
    // link would delete the user's file.
    fs::create_directory_symlink(outside / "tarvello-multimono-1", root / "tarvello-multimono-3");
    fs::create_directory_symlink(root, dir / "root-link");

    struct Case {
        fs::path folder;
        bool removed;
    };
    const std::vector<Case> cases = {
        {outside / "tarvello-multimono-1", false},        // not in the root
        {root / "user-folder", false},                     // not a batch folder's name
        {root / "tarvello-multimono-3", false},            // a link to a folder elsewhere
        {root / "tarvello-multimono-", false},             // the bare prefix
        {root / "tarvello-multimono-2" / "..", false},     // names the root itself
        {dir / "root-link" / "tarvello-multimono-2", true},  // the root reached through a link
    };
    // The order counts: the case with ".." needs tarvello-multimono-2 to exist, and the last case
    // removes it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
        EXPECT_EQ(MultiMonoBatches::removeBatchFolder(c.folder, root), c.removed);
    }
    EXPECT_FALSE(fs::exists(root / "tarvello-multimono-2"));
    EXPECT_EQ(fileBytes(outside / "tarvello-multimono-1" / "keep.wav"), "user");
    EXPECT_EQ(fileBytes(root / "user-folder" / "keep.wav"), "user");
    // The refused link is itself left in place, and so is the folder it points to.
    EXPECT_TRUE(fs::is_symlink(root / "tarvello-multimono-3"));
}

}  // namespace
}  // namespace tarvello
