/*
 * These tests check when files that the application made for itself may be deleted, and that
 * deletion touches nothing beside them. Resources enter through deferWorkResources or
 * retireWorkResourcesOfURLs and wait in aufgeschobeneArbeitsdateien while something still refers
 * to them; releaseUnreferencedWorkFiles looks again once references are gone. Extracted and
 * interleaved files vanish within that call, whereas prepared projects are awaited with spinUntil
 * because part of their removal runs in the background. Each test has its own TempDir and
 * AppState, but the audio-list folder, the project root and the recovery store are shared, so
 * entries made there carry fresh UUIDs.
 */
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <QtCore/QProcess>

#include "App/AppStateTestFixture.h"
#include "App/WorkFileFixtures.h"
#include "JobSystem/RecoveryFixtures.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Files/FileIdentity.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/Media/Multichannel/MultiMonoStellvertreter.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::audioMedia;
using testing::present;
using testing::writeWav;
using testing::makeState;
using testing::mediaFile;
using testing::spinUntil;
using testing::TempDir;

// Every entry below `root` with its kind and content (links by their target,
// never followed), to show that nothing around the owned folders changed.
std::string treeDigest(const fs::path& root) {
    // Builds one line per entry, such as \"keep dir\" followed by \"keep/other.wav file\" and the
    // hash, so two states of a tree compare as plain strings. The iterator runs with default
    // options and therefore does not descend into linked folders. `root` has to exist, since the
    // iterator throws otherwise.
    std::ostringstream out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // symlink_status describes the link itself. Plain status would report the kind of the
        // target, and a file swapped for a link to equal content would go unnoticed.
        const auto status = it->symlink_status();
        out << fs::relative(it->path(), root).string() << ' ';
        if (fs::is_symlink(status)) {
            out << "link " << fs::read_symlink(it->path()).string();
        } else if (fs::is_regular_file(status)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            out << "file " << sha256Hex(bytes);
        } else {
            out << "dir";
        }
        out << '\n';
    }
    return out.str();
}

// Only fills in the record: no file is written and nothing is registered. Sources take their roles
// by position, so two paths become left and right, and an empty list leaves both the order and the
// sources empty.
MultiMonoAsset multiMonoAsset(const fs::path& folder, const fs::path& interleaved, const std::vector<fs::path>& sources) {
    MultiMonoAsset asset;
    asset.id = makeUUIDString();
    asset.temporaerOrdner = folder;
    asset.interleavedURL = interleaved;
    const AudioKanalrolle roles[] = {AudioKanalrolle::left, AudioKanalrolle::right, AudioKanalrolle::center};
    // The bound of 3 is the length of `roles`; sources beyond it are ignored.
    for (std::size_t i = 0; i < sources.size() && i < 3; ++i) {
        asset.reihenfolge.push_back(roles[i]);
        asset.quellen[roles[i]] = sources[i];
    }
    return asset;
}

// Puts the job straight into the wanted state without running it. It refers to the file through
// its source URL; the caller still has to hand it to the job manager.
JobPtr jobReading(const fs::path& input, JobState state) {
    JobSpec spec;
    spec.displayName = "job";
    spec.sourceAudioURL = input;
    spec.outputURL = input.parent_path() / "out.wav";
    auto job = std::make_shared<Job>(std::move(spec));
    job->setState(std::move(state));
    return job;
}

JobPtr exportJob(const AAFPreparedProjectReference& project, JobState state) {
    JobSpec spec;
    spec.displayName = "export";
    spec.outputURL = project.directory.parent_path() / "out.aaf";
    auto payload = testing::aafPayloadJSON(project.directory, {});
    // The payload's nonce is replaced by that of the real project before decoding, so that the job
    // and the resource under test name the same project.
    payload["project"]["ownershipNonce"] = project.ownershipNonce;
    spec.aafExport = AAFExportJobPayload::decode(payload);
    auto job = std::make_shared<Job>(std::move(spec));
    job->setState(std::move(state));
    return job;
}

struct WorkingFileCustody : ::testing::Test {
    TempDir dir;
    std::unique_ptr<AppState> state = makeState();

    // An interleaved file in a folder of its own, made from two mono sources.
    MultiMonoAsset makeAsset(const std::string& name = "group") {
        const fs::path left = dir / ("sources/" + name + "_L.wav");
        const fs::path right = dir / ("sources/" + name + "_R.wav");
        writeWav(left);
        writeWav(right);
        const fs::path folder = dir / ("work/" + makeUUIDString());
        writeWav(folder / (name + ".wav"));
        // The registration ties the interleaved file to its sources. It has to be undone when the
        // file is deleted, which a test can see from sourceURL returning the path it was given.
        MultiMonoStellvertreter::registrieren(folder / (name + ".wav"), {left, right});
        return multiMonoAsset(folder, folder / (name + ".wav"), {left, right});
    }
    // The file gets a UUID folder of its own below the shared work folder, since that folder is
    // expected to disappear with it.
    fs::path makeAudioListFile() {
        const fs::path file = audioListWorkFolder() / makeUUIDString() / "extracted.wav";
        writeWav(file);
        return file;
    }
    void listAudio(const std::vector<fs::path>& urls) {
        std::vector<MediaFile> files;
        for (const auto& url : urls) files.push_back(audioMedia(url));
        state->audioFiles.set(std::move(files));
    }
};

TEST_F(WorkingFileCustody, RemovedEntriesLeaveDiskOnlyOnceUnreferenced) {
    const MultiMonoAsset asset = makeAsset();
    const fs::path listFile = makeAudioListFile();
    const AAFPreparedProjectReference project = testing::makePreparedProject();
    const fs::path stem = dir / "sources/stem.wav";
    writeWav(stem);
    const fs::path source = dir / "sources/plain.wav";
    writeWav(source);
    // Taken after the last source is written; a file added later would count as a change.
    const std::string sources = treeDigest(dir / "sources");

    // The stem is left out of the audio list and is held by the stack alone, so both kinds of
    // listing have to keep their resources.
    listAudio({asset.interleavedURL, listFile, source});
    state->stackSum.modify([&](auto& store) { store.add(stem, source); });
    state->multiMonoAssets[asset.interleavedURL] = asset;
    state->preparedAAFProjects.set({{stem, AAFPreparedStemBinding{project, "dialogue"}}});
    state->directVideoAdditionalTrackOrigins.set({{listFile, dir / "picture.mov"}});

    // Deferred while still listed: nothing goes.
    state->retireWorkResourcesOfURLs({asset.interleavedURL, listFile, stem, source});
    // Four paths are retired but only three resources wait: the interleaved file, the extracted
    // file and the project behind the stem. The plain source is a user file and yields none.
    EXPECT_EQ(state->aufgeschobeneArbeitsdateien.size(), 3u);
    EXPECT_TRUE(present(asset.interleavedURL) && present(listFile) && present(project.directory));

    state->audioFiles.set({});
    state->stackSum.set({});
    state->releaseUnreferencedWorkFiles();
    EXPECT_TRUE(state->aufgeschobeneArbeitsdateien.empty());
    EXPECT_TRUE(state->preparedAAFProjects().empty());
    EXPECT_TRUE(state->multiMonoAssets.empty());
    EXPECT_TRUE(state->directVideoAdditionalTrackOrigins().empty());
    EXPECT_FALSE(present(asset.interleavedURL));
    EXPECT_FALSE(present(asset.temporaerOrdner));
    EXPECT_FALSE(present(listFile.parent_path()));
    // With the registration gone the path maps to itself again.
    EXPECT_EQ(MultiMonoStellvertreter::sourceURL(asset.interleavedURL), asset.interleavedURL);
    ASSERT_TRUE(spinUntil([&] { return !present(project.directory); }));
    // The claimed folder was moved aside and goes in the background.
    EXPECT_TRUE(spinUntil([&] {
        // The claimed folder's new name still begins with the project's id, so looking for the
        // prefix also finds it where `present(project.directory)` already says no.
        for (const auto& entry : fs::directory_iterator(AAFPreparedProjectStore::defaultRoot())) {
            if (entry.path().filename().string().starts_with(project.id)) return false;
        }
        return true;
    }));
    // Sources, the work folder and the temporary root stay.
    EXPECT_EQ(treeDigest(dir / "sources"), sources);
    EXPECT_TRUE(fs::is_directory(audioListWorkFolder()));
    EXPECT_TRUE(fs::is_directory(TarvelloTemporaryWorkspace::directory()));
}

TEST_F(WorkingFileCustody, EveryKindOfReferenceKeepsADeferredFile) {
    const fs::path file = makeAudioListFile();
    // Deferring the same file again runs a new check, so each call shows whether the reference set
    // just before it is enough. No check is asked for between dropping one reference and setting
    // the next, as the file would go at that point.
    auto deferred = [&] {
        state->deferWorkResources({ManagedWorkResource::audioList(file)});
        return present(file);
    };

    // Counted in the history.
    state->historyURLReferences[file] = 1;
    EXPECT_TRUE(deferred());
    state->historyURLReferences.clear();

    // A waiting job, and an ended one that does not count.
    state->jobManager().setJobs({jobReading(file, JobState::waiting())});
    EXPECT_TRUE(deferred());
    // The ended job stays in the manager to the end of the test, so the deletion in the last step
    // also proves that it holds nothing.
    state->jobManager().setJobs({jobReading(file, JobState::done())});

    // Listed as an additional track of a stack.
    state->stackSum.modify([&](auto& store) { store.add(file, dir / "main.wav"); });
    EXPECT_TRUE(deferred());
    state->stackSum.set({});

    // Read by a worker thread: the reader's end runs the pass that deletes it.
    std::mutex lock;
    // `leased` and `finish` are read and written under `lock` only. The waits have time limits, so
    // a missed signal ends in a failure and not in a hang.
    std::condition_variable changed;
    bool leased = false, finish = false;
    auto readers = state->jobManager().inputReaders();
    std::thread reader([&] {
        // The lease lasts until the thread's function returns. `guard` is declared after it and is
        // therefore destroyed first, so the mutex is already free when the lease ends and its
        // follow-up work starts.
        auto lease = readers->acquireLease({file});
        {
            std::lock_guard guard(lock);
            leased = true;
        }
        changed.notify_all();
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return finish; });
    });
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return leased; }));
    }
    EXPECT_TRUE(deferred());
    {
        std::lock_guard guard(lock);
        finish = true;
    }
    changed.notify_all();
    reader.join();
    // The test itself asks for no release pass here. The end of the lease, on the reader's thread,
    // has to bring one about, which is why the result is awaited.
    EXPECT_TRUE(spinUntil([&] { return !present(file); }));
    EXPECT_TRUE(state->aufgeschobeneArbeitsdateien.empty());
}

TEST_F(WorkingFileCustody, ProtectedRecoveryInputStaysDeferred) {
    const fs::path file = makeAudioListFile();
    auto& store = JobRecoveryStore::shared();
    const auto descriptor = testing::mediaJob(file);
    // Registration takes two steps, and the test checks that the store really protects the file
    // after the commit. Without that check, a file kept for some other reason would pass as well.
    auto registration = store.prepareMediaRegistration({descriptor});
    ASSERT_TRUE(registration);
    ASSERT_TRUE(store.commitMediaRegistration(*registration));
    ASSERT_TRUE(store.protectionContains(file));

    state->deferWorkResources({ManagedWorkResource::audioList(file)});
    EXPECT_TRUE(present(file));
    // Dropping the descriptor lifts the protection; the pass that follows then deletes the file
    // within the call. It also keeps the shared store free of this entry for other tests.
    store.remove(descriptor.id);
    state->releaseUnreferencedWorkFiles();
    EXPECT_FALSE(present(file));
}

TEST_F(WorkingFileCustody, ExportJobKeepsItsProjectAfterItEnded) {
    const AAFPreparedProjectReference project = testing::makePreparedProject();
    // Unlike an ended job that merely reads a file, an ended export still counts for its project
    // as long as the manager lists it.
    state->jobManager().setJobs({exportJob(project, JobState::done())});
    state->deferWorkResources({ManagedWorkResource::preparedAAF(project)});
    EXPECT_TRUE(present(project.directory));
    // Prepared projects wait under the path of their manifest, not under their folder or a stem.
    EXPECT_EQ(state->aufgeschobeneArbeitsdateien.count(project.manifestURL()), 1u);

    state->jobManager().setJobs({});
    state->releaseUnreferencedWorkFiles();
    EXPECT_TRUE(state->aufgeschobeneArbeitsdateien.empty());
    EXPECT_TRUE(spinUntil([&] { return !present(project.directory); }));
}

TEST_F(WorkingFileCustody, CaptureCollectsInsteadOfDeletingAndProjectBoundTwiceIsOneResource) {
    const fs::path file = makeAudioListFile();
    const AAFPreparedProjectReference project = testing::makePreparedProject();
    const fs::path a = dir / "a.wav", b = dir / "b.wav";
    state->stackSum.modify([&](auto& store) {
        store.add(a, dir / "main.wav");
        store.add(b, dir / "main.wav");
    });
    // Two stems are bound to one project, so retiring both must not produce two resources.
    state->preparedAAFProjects.set({{a, {project, "dialogue"}}, {b, {project, "music"}}});

    // A depth above zero together with a collector stands for an undo step being recorded. Retired
    // resources then go to the collector, because undoing the step could still need them.
    state->undoCaptureDepth = 1;
    state->workCleanupCollector.emplace();
    state->retireWorkResourcesOfURLs({file, a, b});
    ASSERT_EQ(state->workCleanupCollector->size(), 2u);  // the file and the project once
    EXPECT_TRUE(state->aufgeschobeneArbeitsdateien.empty());

    // Orphaned bindings are deferred even during a capture, but nothing is deleted.
    state->stackSum.set({});
    // With the stack empty, neither stem is listed any more, so their two bindings are dissolved
    // and the one project they share is deferred. The extracted file is not in the deferral yet;
    // it sits in the collector.
    state->releaseUnreferencedWorkFiles();
    EXPECT_EQ(state->aufgeschobeneArbeitsdateien.size(), 1u);
    EXPECT_TRUE(state->preparedAAFProjects().empty());
    EXPECT_TRUE(present(project.directory) && present(file));

    // The depth goes back to 0 and the collector is emptied before the resources are deferred;
    // with the capture still open nothing would be deleted. The project arrives here a second
    // time, being deferred already, and must still be released just once.
    state->undoCaptureDepth = 0;
    auto collected = std::move(*state->workCleanupCollector);
    state->workCleanupCollector.reset();
    state->deferWorkResources(collected);
    EXPECT_FALSE(present(file));
    EXPECT_TRUE(spinUntil([&] { return !present(project.directory); }));
}

TEST_F(WorkingFileCustody, TerminationDeletesWhatOnlyTheHistoryHeld) {
    const MultiMonoAsset asset = makeAsset();
    // The history is the only thing that refers to the asset. Termination disregards these counts,
    // as no undo can follow it, and removes the folder even though the count is 2.
    state->historyURLReferences[asset.interleavedURL] = 2;
    state->deferWorkResources({ManagedWorkResource::multiMono(asset)});
    EXPECT_TRUE(present(asset.interleavedURL));
    state->prepareForTermination();
    EXPECT_FALSE(present(asset.temporaerOrdner));
}

// What an asset may name and what deleting it must still leave alone.
TEST_F(WorkingFileCustody, MultiMonoDeletionStaysInsideItsOwnFolder) {
    const fs::path outside = dir / "outside";
    writeWav(outside / "group.wav");
    writeWav(outside / "keep/other.wav");
    const fs::path emptyWorkFolder = audioListWorkFolder();
    const fs::path temporaryRoot = TarvelloTemporaryWorkspace::directory();

    // `fileGoes` and `folderGoes` state what must have disappeared after the deletion. `make` runs
    // only when the loop reaches the case, so each layout is built just before it is used.
    struct Case {
        const char* name;
        std::function<MultiMonoAsset()> make;
        bool fileGoes;
        bool folderGoes;
    };
    const std::vector<Case> cases = {
        {"own source", [&] {
             // An asset that lists its interleaved file among its own sources would lose a source,
             // so neither the file nor the folder may go.
             auto asset = makeAsset("own");
             asset.quellen[AudioKanalrolle::left] = asset.interleavedURL;
             return asset;
         }, false, false},
        {"not directly in its folder", [&] {
             // The named folder becomes `work`, while the file lies one level further down. Since
             // the file is not a direct child, the asset does not prove ownership of that folder
             // and nothing is deleted.
             auto asset = makeAsset("deep");
             asset.temporaerOrdner = asset.temporaerOrdner.parent_path();
             return asset;
         }, false, false},
        {"folder holds more", [&] {
             // The interleaved file goes, but the folder is not empty afterwards and stays with
             // `other.wav` in it.
             auto asset = makeAsset("more");
             writeWav(asset.temporaerOrdner / "other.wav");
             return asset;
         }, true, false},
        {"link as the interleaved file", [&] {
             // Only the link is removed. Its target in `outside` stays, and the folder goes
             // because the link was its only entry.
             auto asset = makeAsset("linkfile");
             fs::remove(asset.interleavedURL);
             fs::create_symlink(outside / "group.wav", asset.interleavedURL);
             return asset;
         }, true, true},
        {"link as the folder", [&] {
             // Here the path of the interleaved file leads through the link to
             // `outside/group.wav`. Deleting it would hit a foreign file, so both the link and the
             // target have to stay.
             auto asset = makeAsset("linkfolder");
             fs::remove_all(asset.temporaerOrdner);
             fs::create_symlink(outside, asset.temporaerOrdner);
             asset.interleavedURL = asset.temporaerOrdner / "group.wav";
             return asset;
         }, false, false},
        {"in the temporary root", [&] {
             // The temporary root takes the place of the asset's folder. The file may go, but the
             // root has to stay even if it is empty afterwards; the next case asks the same of the
             // audio-list work folder.
             const fs::path file = temporaryRoot / (makeUUIDString() + ".wav");
             writeWav(file);
             return multiMonoAsset(temporaryRoot, file, {});
         }, true, false},
        {"in the audio-list work folder", [&] {
             const fs::path file = emptyWorkFolder / (makeUUIDString() + ".wav");
             writeWav(file);
             return multiMonoAsset(emptyWorkFolder, file, {});
         }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MultiMonoAsset asset = c.make();
        // Taken after make(), since building the case adds files of its own to `sources`.
        const std::string surroundings = treeDigest(outside) + treeDigest(dir / "sources");
        // Read without following links, so the linked folder counts as no folder here and skips
        // the `folderGoes` check. The check after it still demands that the link remains.
        const bool wasFolder = fs::is_directory(fs::symlink_status(asset.temporaerOrdner));
        // The result is true for every case, including those where nothing is deleted. It
        // therefore says that the resource is settled, not that a file has gone.
        EXPECT_TRUE(state->deleteWorkResource(ManagedWorkResource::multiMono(asset)));
        EXPECT_EQ(!present(asset.interleavedURL), c.fileGoes);
        if (wasFolder) {
            EXPECT_EQ(!present(asset.temporaerOrdner), c.folderGoes);
        }
        EXPECT_TRUE(present(asset.temporaerOrdner) || c.folderGoes);
        EXPECT_EQ(treeDigest(outside) + treeDigest(dir / "sources"), surroundings);
    }
    EXPECT_TRUE(fs::is_directory(emptyWorkFolder));
    EXPECT_TRUE(fs::is_directory(temporaryRoot));
    EXPECT_TRUE(present(fs::path("/")));
}

TEST_F(WorkingFileCustody, LockedProjectStaysDeferredUntilALaterPass) {
    const AAFPreparedProjectReference project = testing::makePreparedProject();
    QProcess holder;
    // The holder keeps the lock until its input closes.
    holder.start("flock", {"--exclusive", QString::fromStdString(project.directory.string()), "sh", "-c",
                           "echo locked; read line"});
    ASSERT_TRUE(holder.waitForStarted(10000));
    // Waiting for the output is what rules out a race: a started process alone does not mean a
    // locked folder.
    ASSERT_TRUE(holder.waitForReadyRead(10000));

    state->deferWorkResources({ManagedWorkResource::preparedAAF(project)});
    // The marker is still at its old path, so the project was not moved aside before the lock was
    // found taken.
    EXPECT_TRUE(present(project.directory / "ownership.json"));
    EXPECT_EQ(state->aufgeschobeneArbeitsdateien.count(project.manifestURL()), 1u);

    // Closing the input ends the shell's `read`, and the lock goes with the process. The next pass
    // runs only after the process has finished, since it could otherwise meet the lock again.
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(10000));
    state->releaseUnreferencedWorkFiles();
    EXPECT_TRUE(state->aufgeschobeneArbeitsdateien.empty());
    EXPECT_TRUE(spinUntil([&] { return !present(project.directory); }));
}

TEST_F(WorkingFileCustody, ProjectFolderReplacedByALinkIsNeverFollowed) {
    const AAFPreparedProjectReference project = testing::makePreparedProject();
    const fs::path outside = dir / "elsewhere";
    // A rename keeps the inode, so behind the link lies the very folder that the reference
    // describes, with its matching marker. Checks that follow the link would all succeed; only
    // noticing the link itself prevents the deletion.
    fs::rename(project.directory, outside);
    fs::create_symlink(outside, project.directory);
    const std::string before = treeDigest(outside);

    state->deferWorkResources({ManagedWorkResource::preparedAAF(project)});
    EXPECT_EQ(state->aufgeschobeneArbeitsdateien.count(project.manifestURL()), 1u);
    EXPECT_TRUE(fs::is_symlink(project.directory));
    EXPECT_EQ(treeDigest(outside), before);
    // Removes the link and leaves its target alone.
    fs::remove(project.directory);
    // Gone for good: the resource leaves the deferral.
    state->releaseUnreferencedWorkFiles();
    EXPECT_TRUE(state->aufgeschobeneArbeitsdateien.empty());
    EXPECT_EQ(treeDigest(outside), before);
}

TEST_F(WorkingFileCustody, ProjectOutsideTheStoreOrWithAnotherMarkerIsRefused) {
    auto store = AAFPreparedProjectStore::shared();
    const fs::path root = AAFPreparedProjectStore::defaultRoot();

    // The folder, its marker and its nonce still agree after the move. The refusal rests on its
    // place outside the root.
    AAFPreparedProjectReference misplaced = testing::makePreparedProject();
    const fs::path elsewhere = dir / misplaced.id;
    fs::rename(misplaced.directory, elsewhere);
    misplaced.directory = elsewhere;
    EXPECT_FALSE(store->release(misplaced, root));
    EXPECT_TRUE(present(elsewhere / "project.json"));

    AAFPreparedProjectReference foreign = testing::makePreparedProject();
    // The opposite case: the folder lies where it should, but the nonce no longer matches the one
    // written in its marker.
    foreign.ownershipNonce = makeUUIDString();
    EXPECT_FALSE(store->release(foreign, root));
    EXPECT_TRUE(present(foreign.directory / "project.json"));
    fs::remove_all(foreign.directory);
    // The same mismatched reference now succeeds, because a folder that does not exist leaves
    // nothing to refuse.
    EXPECT_TRUE(store->release(foreign, root));  // already gone
}

TEST_F(WorkingFileCustody, PruningKeepsWhatIsStillInTheWorkspace) {
    const fs::path a = dir / "a.wav", b = dir / "b.wav", track = dir / "t.wav";
    listAudio({a});
    state->selectedAudioURLs.set({a, b});
    // A pair is kept for its first member. {a, b} stays although `b` is not in the audio list, and
    // {b, track} goes because `b` is its main file.
    state->selectedAdditionalTracks.set({{a, b}, {b, track}});
    state->pruneSelectionToRemainingAudio();
    EXPECT_EQ(state->selectedAudioURLs(), AppState::PathSet{a});
    EXPECT_EQ(state->selectedAdditionalTracks(), (std::set<AdditionalTrackRef>{{a, b}}));

    // A second pass finds nothing to prune and must not announce a change, so observers are not
    // woken for an equal selection.
    testing::ChangeCounter changes(*state);
    state->pruneSelectionToRemainingAudio();
    EXPECT_EQ(changes["selectedAudioURLs"] + changes["selectedAdditionalTracks"], 0);

    const fs::path reference = dir / "ref.mov", extra = dir / "extra.mov", other = dir / "other.mov";
    // The same two paths give an empty result before they are set as reference and extra video, so
    // membership decides, not the path. `other` is never set and stays out.
    EXPECT_TRUE(state->workspaceVideos({reference, extra}).empty());
    state->referenceVideo.set(mediaFile(reference, 25.0));
    state->extraVideos.set({mediaFile(extra, 25.0)});
    EXPECT_EQ(state->workspaceVideos({reference, extra, other}), (AppState::PathSet{reference, extra}));
}

TEST_F(WorkingFileCustody, AHistoryEntryKeepsTheResourceOfItsBeforeSnapshotUnlessItsOwnWorkReplacesIt) {
    const fs::path key = dir / "work/group.wav";
    // All assets share one path and differ only in their id, so the id tells which of them the
    // history kept.
    auto assetWithID = [&](const std::string& id) {
        auto asset = multiMonoAsset(key.parent_path(), key, {});
        asset.id = id;
        return asset;
    };
    BestandSnapshot before, after;
    before.audioFiles = after.audioFiles = {audioMedia(key)};
    before.multiMonoAssets[key] = assetWithID("before");
    after.multiMonoAssets[key] = assetWithID("after");
    // Builds an entry from both snapshots and the given work, and returns the id kept under `key`.
    // An empty string means that no multi-mono resource was found there.
    auto keptID = [&](std::vector<ManagedWorkResource> work) {
        const auto resources = state->historyWorkResources(UndoEntry(UndoEntry::Bestand{before, after, std::move(work), {}}));
        const auto found = resources.find(key);
        return found == resources.end() || !found->second.multiMonoAsset() ? std::string() : found->second.multiMonoAsset()->id;
    };
    // Without work of its own the entry keeps \"before\", the state an undo returns to, and not
    // \"after\". With work for the same path, that resource takes its place.
    EXPECT_EQ(keptID({}), "before");
    EXPECT_EQ(keptID({ManagedWorkResource::multiMono(assetWithID("released"))}), "released");
}

}  // namespace
}  // namespace tarvello
