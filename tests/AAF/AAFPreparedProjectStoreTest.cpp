/*
 * Creates real projects in a temporary folder and checks what the store accepts, refuses and
 * removes. ImportFixture writes media and a timeline, the engine turns them into a plan, and
 * create stores media copies, a manifest and an ownership marker; the project vanishes again
 * unless the pending object is adopted. Later calls present a reference, whose folder and digest
 * have to match what is on disk, and the tests alter files directly to break that match. Whether a
 * project is in use follows from leases and from the processes named in the marker and custodian
 * records, so some tests fake an ended creator or start a second process.
 */
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Crypto/Digest.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/AAF/AAFPreparedProject.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/AAF/Preparation/AAFPreparationEngine.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "support/TestRoles.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using StoreFailure = AAFPreparedProjectStore::Failure;
using StoreCustody = AAFPreparedProjectStore::Custody;

// Repeatable samples from -10000 to 9999: frame 0 with seed 1 gives 11 - 10000 = -9989. The same
// seed gives the same content, which is how the fixture makes its duplicate.
std::vector<std::int32_t> storeSamples(std::int64_t frames, int seed) {
    std::vector<std::int32_t> samples;
    for (std::int64_t i = 0; i < frames; ++i) samples.push_back(static_cast<std::int32_t>((i * 37 + seed * 11) % 20000 - 10000));
    return samples;
}

// An import as the store sees it: embedded essences in "essences", one
// external file, one essence no event plays; "dup" duplicates "orig" exactly.
struct ImportFixture {
    fs::path folder;
    // The reader's folder. Files of embedded essences have to lie directly in it, or create
    // refuses them.
    fs::path essences;
    AAFTimeline timeline;
    // The state of each file at import. create compares an external file with its entry here and
    // refuses one that no longer agrees.
    std::map<fs::path, AAFMediaVersion> versions;

    // Writes three WAV files and a timeline that plays them. With duplicateDiffers, one sample of
    // b.wav is changed, so a claim that it duplicates a.WAV is false.
    explicit ImportFixture(const fs::path& base, bool duplicateDiffers = false) : folder(base), essences(base / "essences") {
        fs::create_directories(essences);
        // The upper-case extension is deliberate input: the store's copy is expected under a name
        // ending in .wav.
        testing::writePCMWav(essences / "a.WAV", 48000, 1, 16, storeSamples(4800, 1));
        auto copy = storeSamples(4800, 1);
        // One step in one of 4800 samples: index 2000 changes from 4011 to 4012.
        if (duplicateDiffers) copy[2000] += 1;
        testing::writePCMWav(essences / "b.wav", 48000, 1, 16, copy);
        testing::writePCMWav(base / "external.wav", 48000, 1, 16, storeSamples(4800, 2));
        timeline.sourceAAF = "/projects/Reel 1.aaf";
    timeline.clock.editRate = AAFRational(25);
        timeline.clock.timecodeRate = AAFTimecodeRate::fps25();
        timeline.clock.timelineZero = AAFTimecodeAddress(1, 0, 0, 0, AAFTimecodeRate::fps25());
        timeline.compositionName = "Reel 1";
        auto essence = [&](const std::string& id, std::optional<fs::path> file, bool embedded) {
            AAFSourceEssence e;
            e.id = id;
            e.fileURL = std::move(file);
            e.embedded = embedded;
            e.sampleRate = AAFRational(48000);
            timeline.essences.push_back(e);
        };
        essence("orig", essences / "a.WAV", true);
        // Shares its file with orig, so the store has to make do with one copy for two essences.
        essence("same", essences / "a.WAV", true);
        essence("dup", essences / "b.wav", true);
        essence("ext", base / "external.wav", false);
        // Has no file and no event that plays it, so its media entry holds a reason in place of
        // audio.
        essence("unused", std::nullopt, false);
        int track = 0;
        for (const char* id : {"orig", "same", "dup", "ext"}) {
            AAFTrackState t;
            t.id = "t" + std::to_string(track++);
            timeline.tracks.push_back(t);
            AAFClipEvent event;
            event.id = std::string("ev-") + id;
            event.trackID = t.id;
            event.essenceID = id;
            // 0.1 s at 48 kHz is 4800 frames, the full length of each file.
            event.duration = AAFRational(1, 10);
            event.semanticDecision = AAFSemanticDecision{AAFStemRole::voice, 0.9, "fixture"};
            timeline.events.push_back(event);
        }
        // Runs after the files are written, as it records their present state. orig and same share
        // one entry, and unused gets none.
        for (const auto& e : timeline.essences)
            if (e.fileURL && !versions.contains(*e.fileURL)) versions.emplace(*e.fileURL, AAFMediaVersion::capture(*e.fileURL));
    }

    AAFPreparedRenderPlan plan(bool withDuplicate = false) const {
        // With withDuplicate, ev-dup is declared a duplicate of ev-orig, compared over the full
        // 1/10 s of the clip. The pair mute and false keeps the event in the plan, so its media is
        // still needed.
        AAFCleanupDecisions cleanup;
        if (withDuplicate)
            cleanup["ev-dup"] = AAFCleanupDecision{AAFCleanupDuplicate{"ev-orig", -INFINITY, 0.1},
                                                   AAFCleanupPolicy::Disposition::mute, false, AAFRational(1, 10)};
        return AAFPreparationEngine::prepare(timeline, {}, {}, cleanup);
    }
};

// Members are built in this order and destroyed in reverse. dir has to stand first, since store
// and import take their paths from it and the folder has to outlive both.
struct StoreFixture {
    testing::TempDir dir;
    AAFPreparedProjectStore store{dir.path() / "PreparedAAFProjects"};
    ImportFixture import{dir.path() / "import"};

    // Adopts at once. Without adopt, the project would be removed when the pending object goes at
    // the end of this method.
    AAFPreparedProjectReference create(bool withDuplicate = false) {
        auto pending = store.create(import.plan(withDuplicate), AAFImportDiagnostics{}, import.versions, import.essences);
        return pending->adopt();
    }
};

// Returns the case of the store failure that the call throws; exceptions of other types pass
// through. If nothing is thrown, the value returned is a mere filler that may equal the expected
// one, so it is the recorded failure that makes the test fail.
StoreFailure::Case storeFailureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const StoreFailure& failure) {
        return failure.failureCase();
    }
    ADD_FAILURE() << "no store failure";
    return StoreFailure::Case::invalidManifest;
}

// A file that cannot be read gives the same empty text as an empty file.
std::string fileText(const fs::path& path) { return readFile(path).value_or(""); }

// Removes the old entry first, so a link of that name is replaced and not written through. The
// stream is a temporary, so the file is closed before the method returns.
void replaceFile(const fs::path& path, const std::string& text) {
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << text;
}

// A process id that is certainly no process now: a child that has been reaped.
pid_t endedProcess() {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and the buffered output that the child inherited from the test
    // process.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Makes the project look as if its creator had ended.
void markCreatorEnded(const AAFPreparedProjectReference& reference) {
    // The marker has to be present and readable at this point.
    auto marker = *AAFPreparedProjectStore::readMarker(reference.directory);
    marker.creatingProcess = endedProcess();
    // The identity has to go along with the process id. An identity that names a different process
    // id makes the holder foreign, and the project would then not count as left behind.
    marker.processIdentity.reset();
    // The digest in the reference covers the manifest, not this file, so the reference stays
    // valid.
    replaceFile(reference.directory / "ownership.json", encodeAAFPreparedProjectMarker(marker).dump());
}

TEST(AAFPreparedProjectStoreCreate, CreateLeaseAndLoadRoundTrip) {
    StoreFixture f;
    const auto plan = f.import.plan();
    auto pending = f.store.create(plan, AAFImportDiagnostics{}, f.import.versions, f.import.essences);
    const AAFPreparedProjectReference reference = pending->reference();
    EXPECT_EQ(reference.directory, f.store.root() / reference.id);
    EXPECT_EQ(reference.displayName, "Reel 1");
    EXPECT_TRUE(f.store.isOwned(reference));
    EXPECT_EQ(aafManifestDigest(fileText(reference.manifestURL())), reference.manifestSHA256);
    struct stat st {};
    ASSERT_EQ(::stat(reference.directory.c_str(), &st), 0);
    // Folder and files are open to their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((reference.directory / "project.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const AAFPreparedProject project = f.store.loadProject(reference);
    EXPECT_EQ(project.id, reference.id);
    EXPECT_EQ(project.preparation, plan.relocatingEssences({}));
    ASSERT_EQ(project.media.size(), 5u);
    // Two essences of one version share one copy; names count every essence.
    EXPECT_EQ(project.media[0].relativeFileName, std::optional<std::string>("essence-0.wav"));
    EXPECT_EQ(project.media[1].relativeFileName, std::optional<std::string>("essence-0.wav"));
    // The number is the index of the first essence that uses the copy, so there is no essence-1.
    // dup has the same samples as orig but comes from another file, and it gets a copy of its own.
    EXPECT_EQ(project.media[2].relativeFileName, std::optional<std::string>("essence-2.wav"));
    // An external file is recorded by its path and not copied.
    ASSERT_TRUE(project.media[3].externalSource);
    EXPECT_EQ(project.media[3].externalSource->path, (f.import.folder / "external.wav").string());
    EXPECT_EQ(project.media[4].unavailableReason, std::optional<std::string>("unused-essence"));
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(reference.directory / "media")) copies.push_back(entry.path().filename());
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{"essence-0.wav", "essence-2.wav"}));
    EXPECT_EQ(fileText(reference.directory / "media" / "essence-0.wav"), fileText(f.import.essences / "a.WAV"));

    // A pending project that ends unadopted takes its folder with it.
    auto second = f.store.create(plan, AAFImportDiagnostics{}, f.import.versions, f.import.essences);
    const fs::path secondFolder = second->reference().directory;
    second.reset();
    // The removal may still be running after reset returns, so this polls every millisecond for
    // about two seconds before judging.
    for (int i = 0; i < 2000 && fs::exists(secondFolder); ++i) ::usleep(1000);
    EXPECT_FALSE(fs::exists(secondFolder));
    // Adopted only now: the checks above show that a pending project can already be loaded.
    pending->adopt();
}

TEST(AAFPreparedProjectStoreCreate, ManifestsThatChangedAfterWriting) {
    StoreFixture f;
    const auto reference = f.create();
    const fs::path manifest = reference.manifestURL();
    const std::string original = fileText(manifest);

    std::string edited = original;  // one byte inside a text: still decodes
    const auto at = edited.find("Reel 1");
    ASSERT_NE(at, std::string::npos);
    // Swapping one letter keeps the JSON valid and its length the same, so the digest is what
    // reveals the change.
    edited[at] = 'F';
    replaceFile(manifest, edited);
    EXPECT_EQ(storeFailureOf([&] { f.store.loadProject(reference); }), StoreFailure::Case::invalidManifest);

    // The digest is taken over the bytes of the file, so a different layout of equal values is
    // refused as well.
    replaceFile(manifest, nlohmann::json::parse(original).dump(2));  // same content, other white space
    EXPECT_EQ(storeFailureOf([&] { f.store.loadProject(reference); }), StoreFailure::Case::invalidManifest);

    auto versionTwo = nlohmann::json::parse(original);  // decodes, and still refused
    versionTwo["schemaVersion"] = 2;
    replaceFile(manifest, versionTwo.dump());
    // The digest is brought into line with the edited file, which leaves the schema version as the
    // one ground for refusal.
    AAFPreparedProjectReference rehashed = reference;
    rehashed.manifestSHA256 = aafManifestDigest(versionTwo.dump());
    EXPECT_EQ(storeFailureOf([&] { f.store.loadProject(rehashed); }), StoreFailure::Case::invalidManifest);
    // This reference still holds the old digest, so the load would fail with invalidManifest. The
    // cancellation has to come before that verdict.
    EXPECT_THROW(f.store.loadProject(reference, [] { return true; }), CancellationError);
}

TEST(AAFPreparedProjectStoreCreate, RefusalsLeaveNoPendingFolder) {
    StoreFixture f;
    const auto plan = f.import.plan();
    // Tells whether a folder with the .pending suffix is left in the root. A root that does not
    // exist counts as none; iterating over it would throw.
    auto pendingLeft = [&] {
        if (!fs::exists(f.store.root())) return false;
        for (const auto& entry : fs::directory_iterator(f.store.root()))
            if (entry.path().extension() == ".pending") return true;
        return false;
    };
    auto createWith = [&](const AAFPreparedRenderPlan& p, const std::map<fs::path, AAFMediaVersion>& versions) {
        // The callable holds copies of the plan and the versions, while the fixture is captured by
        // reference.
        return [&, p, versions] { f.store.create(p, AAFImportDiagnostics{}, versions, f.import.essences); };
    };

    AAFPreparedRenderPlan nested = plan;  // an embedded essence below the reader's folder
    fs::create_directories(f.import.essences / "sub");
    fs::copy_file(f.import.essences / "b.wav", f.import.essences / "sub" / "b.wav");
    nested.timeline.essences[2].fileURL = f.import.essences / "sub" / "b.wav";
    auto versions = f.import.versions;
    // With its version on record the file fits in every respect but its place, one level too deep.
    versions.emplace(f.import.essences / "sub" / "b.wav", AAFMediaVersion::capture(f.import.essences / "sub" / "b.wav"));
    EXPECT_EQ(storeFailureOf(createWith(nested, versions)), StoreFailure::Case::ownershipChanged);
    EXPECT_FALSE(pendingLeft());

    // A link planted in the reader's folder is refused, not followed, even to a file of the same content.
    const fs::path outside = f.dir / "outside.wav";
    fs::copy_file(f.import.essences / "b.wav", outside);
    fs::create_symlink(outside, f.import.essences / "linked.wav");
    AAFPreparedRenderPlan linked = plan;
    linked.timeline.essences[2].fileURL = f.import.essences / "linked.wav";
    auto linkedVersions = f.import.versions;
    // A version is supplied for the link too, so the refusal cannot come from a missing one.
    linkedVersions.emplace(f.import.essences / "linked.wav", AAFMediaVersion::capture(f.import.essences / "linked.wav"));
    EXPECT_EQ(storeFailureOf(createWith(linked, linkedVersions)), StoreFailure::Case::ownershipChanged);
    EXPECT_FALSE(pendingLeft());

    auto missing = f.import.versions;
    // ev-dup plays b.wav, so its version is required.
    missing.erase(f.import.essences / "b.wav");
    EXPECT_EQ(storeFailureOf(createWith(plan, missing)), StoreFailure::Case::missingAudibleVersion);
    auto external = f.import.versions;  // an external file touched since its version
    // The file itself is untouched. Moving the recorded time back by ten seconds is enough to make
    // the two states disagree.
    external[f.import.folder / "external.wav"].fileState.modifiedSeconds -= 10;
    EXPECT_EQ(storeFailureOf(createWith(plan, external)), StoreFailure::Case::changedMedia);
    EXPECT_FALSE(pendingLeft());

    // What no prepared event plays does not fail: its entry says why there is no audio.
    AAFPreparedRenderPlan mutedDup = plan;
    // With ev-dup muted, no event plays b.wav, so the same gap in the versions that was refused
    // above is now accepted.
    mutedDup.timeline.events[2].clipMuted = true;
    // Muting changes which events are planned, so the plan is prepared again from the altered
    // timeline.
    mutedDup = AAFPreparationEngine::prepare(mutedDup.timeline, {}, {}, {});
    auto pending = f.store.create(mutedDup, AAFImportDiagnostics{}, missing, f.import.essences);
    EXPECT_EQ(f.store.loadProject(pending->reference()).media[2].unavailableReason,
              std::optional<std::string>("source-unavailable"));

    // The first two questions are answered with no and the third with yes, so the cancellation
    // comes after creation has passed two checks.
    int asked = 0;
    EXPECT_THROW(f.store.create(plan, AAFImportDiagnostics{}, f.import.versions, f.import.essences,
                                [&] { return ++asked > 2; }),
                 CancellationError);
    EXPECT_FALSE(pendingLeft());
}

TEST(AAFPreparedProjectStoreReferences, FoldersAndRecordsThatAreNotTheReferencedOnes) {
    StoreFixture f;
    const auto reference = f.create();

    AAFPreparedProjectReference nested = reference;  // a subfolder of the root, or another name
    // The id is right but the folder is one level too deep; the next reference has the right root
    // but a name that is not the id. The store accepts root / id and nothing else.
    nested.directory = f.store.root() / "sub" / reference.id;
    AAFPreparedProjectReference renamed = reference;
    renamed.directory = f.store.root() / makeUUIDString();
    for (const auto& bad : {nested, renamed}) {
        EXPECT_EQ(storeFailureOf([&] { f.store.leaseDirectory(bad); }), StoreFailure::Case::ownershipChanged);
        EXPECT_FALSE(f.store.isOwned(bad));
    }

    const fs::path ownership = reference.directory / "ownership.json";
    const std::string marker = fileText(ownership);
    // Empty, and one byte above the limit of 4096.
    for (const std::string& size : {std::string(), std::string(4097, ' ')}) {
        replaceFile(ownership, size);
        EXPECT_FALSE(f.store.isOwned(reference)) << size.size();
    }
    // JSON allows white space at the end, so the padding changes the size and not the content.
    std::string padded = marker + std::string(4096 - marker.size(), ' ');  // exactly the limit is read
    replaceFile(ownership, padded);
    EXPECT_TRUE(f.store.isOwned(reference));
    replaceFile(ownership, marker);

    // The folder swapped for another of the same name.
    const fs::path aside = f.dir / "aside";
    fs::rename(reference.directory, aside);
    fs::create_directory(reference.directory);
    // The marker records a device and an inode. The new folder cannot have the inode of the old
    // one, which still exists under another name, so a true copy of the marker does not help it.
    fs::copy_file(aside / "ownership.json", reference.directory / "ownership.json");
    EXPECT_EQ(storeFailureOf([&] { f.store.leaseDirectory(reference); }), StoreFailure::Case::projectInUse);
    EXPECT_FALSE(f.store.isOwned(reference));
    EXPECT_FALSE(f.store.discard(reference));
    fs::remove_all(reference.directory);
    // Renaming keeps the inode, so the reference is good again once the first folder is back in
    // its place.
    fs::rename(aside, reference.directory);
    EXPECT_NO_THROW(f.store.loadProject(reference));
}

TEST(AAFPreparedProjectStoreReferences, SymbolicLinksAreRefusedAndNothingOutsideIsTouched) {
    StoreFixture f;
    const auto reference = f.create();
    const fs::path ownership = reference.directory / "ownership.json";
    const std::string marker = fileText(ownership);
    const fs::path outside = f.dir / "outside";
    fs::create_directory(outside);
    testing::writeText(outside / "ownership.json", marker);

    fs::remove(ownership);  // the marker a link to a copy of itself
    // The text behind the link is identical to the marker, so the link itself is the ground for
    // refusal.
    fs::create_symlink(outside / "ownership.json", ownership);
    EXPECT_FALSE(f.store.isOwned(reference));
    EXPECT_EQ(storeFailureOf([&] { f.store.takeCustody(reference); }), StoreFailure::Case::ownershipChanged);
    EXPECT_FALSE(f.store.isInUse(reference));
    EXPECT_FALSE(f.store.discard(reference));
    // An empty set says that no project is on record, which lets the sweep remove whatever it can
    // show to be left behind. A marker it will not read shows nothing, so the folder stays.
    f.store.sweep(std::set<fs::path>{});
    EXPECT_TRUE(fs::exists(reference.directory));
    fs::remove(ownership);
    testing::writeText(ownership, marker);

    // A custodian record that is a link makes every custody check fail.
    markCreatorEnded(reference);
    fs::create_symlink(outside / "ownership.json", reference.directory / ("custodian-" + makeUUIDString() + ".json"));
    // The creator counts as ended, so without the link this project could be adopted, released or
    // swept, as the custody test below does with others.
    EXPECT_EQ(storeFailureOf([&] { f.store.takeCustody(reference); }), StoreFailure::Case::ownershipChanged);
    EXPECT_FALSE(f.store.release(reference));
    f.store.sweep(std::set<fs::path>{});
    EXPECT_TRUE(fs::exists(reference.directory / "project.json"));

    // The project folder itself a link to a folder outside the store.
    const fs::path moved = f.dir / "moved";
    // The rename keeps the inode, so the link made next leads to the very folder that the marker
    // describes, and still it is not accepted.
    fs::rename(reference.directory, moved);
    fs::create_directory_symlink(moved, reference.directory);
    EXPECT_FALSE(f.store.isOwned(reference));
    EXPECT_EQ(storeFailureOf([&] { f.store.loadProject(reference); }), StoreFailure::Case::ownershipChanged);
    EXPECT_FALSE(f.store.discard(reference));
    f.store.sweep(std::set<fs::path>{});
    // Neither the link nor the folder behind it may be removed.
    EXPECT_TRUE(fs::is_symlink(reference.directory));
    EXPECT_TRUE(fs::exists(moved / "project.json"));
    EXPECT_EQ(fileText(outside / "ownership.json"), marker);
}

TEST(AAFPreparedProjectStoreLegacy, OlderDuplicateDecisionsAreProvenAgainInMemory) {
    for (const bool differs : {false, true}) {
        testing::TempDir dir;
        AAFPreparedProjectStore store(dir / "PreparedAAFProjects");
        ImportFixture import(dir / "import", differs);
        // Preparing and storing take the duplicate decision as given, so even the false one, with
        // its changed sample, ends up in a stored project.
        auto pending = store.create(import.plan(true), AAFImportDiagnostics{}, import.versions, import.essences);
        AAFPreparedProjectReference reference = pending->adopt();
        // Written as an older version wrote it: the duplicate without its compared duration.
        auto manifest = nlohmann::json::parse(fileText(reference.manifestURL()));
        manifest["preparation"]["cleanupDecisions"]["ev-dup"].erase("comparedDuration");
        replaceFile(reference.manifestURL(), manifest.dump());
        // Without the new digest the load would stop at the altered manifest and never reach the
        // duplicate decision.
        reference.manifestSHA256 = aafManifestDigest(manifest.dump());
        const auto digestBefore = sha256HexOfFile(reference.manifestURL());

        if (!differs) {
            const AAFPreparedProject project = store.loadProject(reference);
            // Loading compares the two sources afresh and fills in the missing duration in memory.
            EXPECT_EQ(project.preparation.cleanupDecisions->at("ev-dup").comparedDuration,
                      std::optional<AAFRational>(AAFRational(1, 10)));
        } else {
            try {
                store.loadProject(reference);
                ADD_FAILURE() << "a duplicate with one changed sample loaded";
            } catch (const AAFStemRenderError& error) {
                EXPECT_EQ(error.detail(), "legacy cleanup requires renewed import: exact full-source proof unavailable");
            }
        }
        // Neither outcome may write to the manifest, or the digest in the reference would no
        // longer match.
        EXPECT_EQ(sha256HexOfFile(reference.manifestURL()), digestBefore);
        store.discard(reference);
    }
}

TEST(AAFPreparedProjectRecords, MediaTableForms) {
    AAFMediaVersion version;
    // 64 characters, the length of a SHA-256 in hexadecimal.
    version.sha256 = std::string(64, 'a');
    using Media = AAFPreparedProject::Media;
    // A valid entry has just one of three things: a file name, an external source or a reason. The
    // first two carry a version as well; the third has none.
    const Media copy{"a", "essence-0.wav", std::nullopt, version, std::nullopt};
    const Media external{"b", std::nullopt, AAFPreparedProject::ExternalSource{"/m/b.wav", std::nullopt}, version, std::nullopt};
    const Media unavailable{"c", std::nullopt, std::nullopt, std::nullopt, "unused-essence"};
    const std::vector<std::string> ids{"a", "b", "c"};
    // Returns false on a store failure and also checks that its case is invalidManifest, so a
    // refusal on other grounds fails the test.
    auto valid = [&](const std::vector<Media>& media, std::int64_t schema = 1) {
        try {
            AAFPreparedProject::validateMedia(schema, media, ids);
            return true;
        } catch (const AAFPreparedProjectStore::Failure& failure) {
            EXPECT_EQ(failure.failureCase(), StoreFailure::Case::invalidManifest);
            return false;
        }
    };
    EXPECT_TRUE(valid({copy, external, unavailable}));
    EXPECT_FALSE(valid({copy, external, unavailable}, 2));
    EXPECT_FALSE(valid({copy, external}));               // an essence missing
    EXPECT_FALSE(valid({copy, external, unavailable, copy}));  // one twice
    Media stranger = unavailable;
    stranger.essenceID = "z";
    EXPECT_FALSE(valid({copy, external, stranger}));
    Media both = copy;
    both.externalSource = external.externalSource;
    EXPECT_FALSE(valid({both, external, unavailable}));
    Media versionAndReason = unavailable;
    versionAndReason.version = version;
    EXPECT_FALSE(valid({copy, external, versionAndReason}));
    // The name has to be a plain file name in the media folder: not empty, no leading dot, no
    // slash or backslash, no zero byte. The explicit length of 3 keeps the zero byte, which would
    // otherwise end the text after one character.
    for (const std::string& name : {std::string(), std::string(".hidden"), std::string("a/b"), std::string("a\\b"),
                                    std::string("a\0b", 3)}) {
        Media named = copy;
        named.relativeFileName = name;
        EXPECT_FALSE(valid({named, external, unavailable})) << name;
    }
    // The JSON form leaves absent fields out and reads them back.
    for (const Media& entry : {copy, external, unavailable})
        EXPECT_EQ(decodeAAFPreparedProjectMedia(encodeAAFPreparedProjectMedia(entry), "media[0]"), entry);
    EXPECT_FALSE(encodeAAFPreparedProjectMedia(unavailable).contains("version"));
}

TEST(AAFPreparedProjectCustody, HoldersAreJudgedByProcessAndIdentity) {
    const auto self = static_cast<std::int32_t>(::getpid());
    const std::string own = *currentProcessIdentity();
    const pid_t ended = endedProcess();
    struct Case {
        std::int32_t pid;
        std::optional<std::string> identity;
        StoreCustody expected;
    };
    // An identity has the form process id, dot, number, dot, number. Without one the process id
    // alone decides: this process is current, an ended one absent, and any other running one, such
    // as 1, foreign. An identity that is malformed or names another process id is foreign too, so
    // a doubtful record does not free a project. A well-formed one with another start is absent,
    // because its process has ended and the id was given out again.
    for (const Case& c : {Case{0, std::nullopt, StoreCustody::foreign}, Case{-4, own, StoreCustody::foreign},
                          Case{self, std::nullopt, StoreCustody::current}, Case{self, own, StoreCustody::current},
                          Case{self, std::to_string(self + 1) + ".1.2", StoreCustody::foreign},
                          Case{self, std::to_string(self) + ".x.2", StoreCustody::foreign},
                          Case{self, std::to_string(self) + ".1.2.3", StoreCustody::foreign},
                          Case{self, std::to_string(self) + ".1.2", StoreCustody::absent},  // the id now names another start
                          Case{ended, std::nullopt, StoreCustody::absent}, Case{1, std::nullopt, StoreCustody::foreign}})
        EXPECT_EQ(AAFPreparedProjectStore::processCustody(c.pid, c.identity), c.expected)
            << c.pid << " " << c.identity.value_or("-");
}

TEST(AAFPreparedProjectCustody, AdoptionReleaseDiscardAndSweep) {
    StoreFixture f;
    const auto mine = f.create();
    auto custodians = [](const AAFPreparedProjectReference& r) {
        int count = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const auto& entry : fs::directory_iterator(r.directory))
            count += entry.path().filename().string().starts_with("custodian-");
        return count;
    };
    EXPECT_NE(f.store.takeCustody(mine), nullptr);  // the creator holds it: nothing written
    EXPECT_EQ(custodians(mine), 0);
    EXPECT_TRUE(f.store.isInUse(mine));

    const auto orphan = f.create();
    markCreatorEnded(orphan);
    EXPECT_FALSE(f.store.isInUse(orphan));
    f.store.takeCustody(orphan);
    // The second call finds the record of this process and writes no other. Custody lives in that
    // file and not in the returned object, which is dropped here.
    f.store.takeCustody(orphan);
    EXPECT_EQ(custodians(orphan), 1);
    EXPECT_TRUE(f.store.isInUse(orphan));

    // A custodian that names another nonce: neither released nor swept.
    const auto forged = f.create();
    markCreatorEnded(forged);
    auto marker = *AAFPreparedProjectStore::readMarker(forged.directory);
    // Project, device and inode agree with the marker, so the nonce is what gives this record
    // away.
    AAFPreparedProjectCustodian custodian{marker.project, makeUUIDString(), marker.device, marker.inode, 1, std::nullopt};
    testing::writeText(forged.directory / ("custodian-" + makeUUIDString() + ".json"),
                       encodeAAFPreparedProjectCustodian(custodian).dump());
    EXPECT_EQ(storeFailureOf([&] { AAFPreparedProjectStore::projectCustody(forged.directory, marker); }),
              StoreFailure::Case::ownershipChanged);
    EXPECT_FALSE(f.store.release(forged));

    // Released folders of ended creators, and ended creators' projects no record keeps, go with the sweep.
    const auto released = f.create();
    markCreatorEnded(released);
    // release does not delete the project. It returns the path where the folder now lies, and a
    // later sweep clears it away.
    const auto moved = f.store.release(released);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(fs::exists(*moved));
    const auto kept = f.create();
    markCreatorEnded(kept);
    const auto swept = f.create();
    markCreatorEnded(swept);
    fs::create_directory(f.store.root() / ".hidden");

    // No set means that it is unknown which projects are on record, unlike an empty set, which
    // says that there are none.
    f.store.sweep(std::nullopt);  // no set: nothing at all
    EXPECT_TRUE(fs::exists(*moved));
    // Projects to keep are named by the path of their manifest, not by their folder.
    f.store.sweep(std::set<fs::path>{kept.manifestURL()});
    EXPECT_FALSE(fs::exists(*moved));
    EXPECT_FALSE(fs::exists(swept.directory));
    EXPECT_TRUE(fs::exists(kept.directory));
    EXPECT_TRUE(fs::exists(mine.directory));    // its creator lives
    EXPECT_TRUE(fs::exists(orphan.directory));  // adopted by this process
    EXPECT_TRUE(fs::exists(forged.directory));
    EXPECT_TRUE(fs::exists(f.store.root() / ".hidden"));

    EXPECT_TRUE(f.store.discard(mine));
    for (int i = 0; i < 2000 && fs::exists(mine.directory); ++i) ::usleep(1000);
    EXPECT_FALSE(fs::exists(mine.directory));
    // Discarding a project that is gone counts as success, while release has nothing to move and
    // returns no path.
    EXPECT_TRUE(f.store.discard(mine));  // gone already
    EXPECT_FALSE(f.store.release(mine));
}

// A second process: leases the project named in the environment until told to go on.
TARVELLO_TEST_ROLE(preparedProjectLeaseHolder) {
    // The parent test sets both environment variables when it starts this role.
    const auto reference = decodeAAFPreparedProjectReference(nlohmann::json::parse(std::getenv("TARVELLO_TEST_REFERENCE")));
    AAFPreparedProjectStore store(fs::path(std::getenv("TARVELLO_TEST_ROOT")));
    // The lease has to stay in a variable that lives until the end of the role; dropped earlier,
    // it would no longer hold the project while the parent checks.
    auto lease = store.leaseDirectory(reference);
    // Reported after the lease is taken, because the parent starts its checks on this word.
    testing::report("leased");
    testing::waitForProceed();
    return 0;
}

// A second process: creates a project and stops for good once its marker is written.
TARVELLO_TEST_ROLE(preparedProjectStalledCreator) {
    const fs::path base(std::getenv("TARVELLO_TEST_ROOT"));
    ImportFixture import(base / "import");
    AAFPreparedProjectStore store(base / "PreparedAAFProjects");
    // The cancellation check serves as a hook into the middle of create. Its first call tells the
    // parent how far the work has come and then waits there to be killed. The true that follows
    // would cancel the creation should the wait ever end.
    store.create(import.plan(), AAFImportDiagnostics{}, import.versions, import.essences, [] {
        testing::report("marked");
        testing::waitForParent();
        return true;
    });
    return 0;
}

// A second process: discards a project of many files and ends at once.
TARVELLO_TEST_ROLE(preparedProjectDiscarder) {
    const fs::path base(std::getenv("TARVELLO_TEST_ROOT"));
    ImportFixture import(base / "import");
    AAFPreparedProjectStore store(base / "PreparedAAFProjects");
    const auto reference = store.create(import.plan(), AAFImportDiagnostics{}, import.versions, import.essences)->adopt();
    // Thousands of extra files make the removal long enough to be still at work when discard
    // returns.
    fs::create_directory(reference.directory / "many");
    for (int i = 0; i < 4000; ++i) std::ofstream(reference.directory / "many" / std::to_string(i));
    // The exit code tells the parent whether the discard was accepted.
    return store.discard(reference) ? 0 : 1;
}

// The removal a discard leaves running ends before the process does: cut off
// at the end, it left the released folder behind, and it ran on while the
// process's static data went.
TEST(AAFPreparedProjectAcrossProcesses, AProcessEndingRightAfterADiscardEndsWithTheProjectRemoved) {
    testing::TempDir dir;
    testing::RoleProcess discarder("preparedProjectDiscarder", {{"TARVELLO_TEST_ROOT", dir.path().string()}});
    ASSERT_EQ(discarder.finish(std::chrono::seconds(120)), 0);
    std::vector<std::string> left;
    // The root has to be empty: neither the project nor a folder released for removal may remain.
    for (const auto& entry : fs::directory_iterator(dir / "PreparedAAFProjects")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{});
}

TEST(AAFPreparedProjectAcrossProcesses, ALeaseElsewhereKeepsTheProject) {
    StoreFixture f;
    const auto reference = f.create();
    // With the creator counted as ended, the lease in the other process is all that protects the
    // project.
    markCreatorEnded(reference);
    testing::RoleProcess holder("preparedProjectLeaseHolder",
                                {{"TARVELLO_TEST_REFERENCE", encodeAAFPreparedProjectReference(reference).dump()},
                                 {"TARVELLO_TEST_ROOT", f.store.root().string()}});
    // Waits until the other process holds its lease; a discard before that could succeed.
    ASSERT_EQ(holder.readReport(), std::optional<std::string>("leased"));
    EXPECT_FALSE(f.store.discard(reference));
    f.store.sweep(std::set<fs::path>{});
    EXPECT_TRUE(fs::exists(reference.manifestURL()));
    holder.proceed();
    // The lease ends with its process, so the same sweep that left the project alone before
    // removes it now.
    EXPECT_EQ(holder.finish(), 0);
    f.store.sweep(std::set<fs::path>{});
    EXPECT_FALSE(fs::exists(reference.directory));
}

TEST(AAFPreparedProjectAcrossProcesses, ACreatorKilledAfterItsMarkerIsSwept) {
    testing::TempDir dir;
    std::optional<std::string> marked;
    {
        testing::RoleProcess creator("preparedProjectStalledCreator", {{"TARVELLO_TEST_ROOT", dir.path().string()}});
        marked = creator.readReport();
        ASSERT_EQ(marked, std::optional<std::string>("marked"));
        // Killed in the middle of create, the process has no chance to clean up. It also has to be
        // reaped, since its id would otherwise still name a process.
        ASSERT_TRUE(creator.killAndReap());
    }
    AAFPreparedProjectStore store(dir / "PreparedAAFProjects");
    std::vector<fs::path> pending;
    for (const auto& entry : fs::directory_iterator(store.root())) pending.push_back(entry.path());
    ASSERT_EQ(pending.size(), 1u);
    // Until it is complete, a project is built in a folder with this suffix.
    EXPECT_EQ(pending[0].extension(), ".pending");
    // The marker was written before the first cancellation check, so the sweep can tell from it
    // that the creator has ended.
    store.sweep(std::set<fs::path>{});
    EXPECT_FALSE(fs::exists(pending[0]));
}

}  // namespace
}  // namespace tarvello
