// Putting back the jobs a killed application left queued.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mount.h>

#include <QCoro/QCoroTimer>

#include "JobManager/ManagerFixtures.h"
#include "JobSystem/RecoveryFixtures.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Jobs/Manager/MediaRecoveryResolution.h"
#include "Tarvello/NameShift/NameShiftActivation.h"
#include "support/MediaFixtures.h"
#include "support/NameShiftFixtures.h"
#include "support/ScratchMount.h"
#include "support/TestRoles.h"

namespace tarvello::testing {
namespace {
namespace fs = std::filesystem;
using Case = RecoveredEnqueueResult::Case;
using Family = JobRecoveryDescriptor::Family;

// The sources every family reads, and the folder their outputs go to.
void makeSources(const fs::path& folder) {
    // Creating Out also creates the folder around it. Each file's text contains its own name, so
    // no two sources have the same content.
    fs::create_directories(folder / "Out");
    for (const char* name : {"picture.mov", "film.mov", "mix.wav", "copy.wav", "stem 1.wav", "stem 2.wav"})
        writeText(folder / name, std::string("media ") + name);
}

// One job of each media family, with plans and options set.
std::vector<JobSpec> everyFamily(const fs::path& folder) {
    // The order is part of the contract: tests compare results with these entries by index, and
    // expect the fade note on job 0 and the upmix note on job 5. The family follows from the
    // fields set, for example video and audio together for replaceAudio, video alone for
    // videoConvert.
    const fs::path out = folder / "Out";
    AudioConversionPlan aac;
    aac.codec = AudioConversionPlan::Codec::aac(256);
    aac.sampleRate = 48000;
    aac.fileExtension = "m4a";
    AudioConversionPlan pcm;
    pcm.pcmBitDepth = 24;
    pcm.fileExtension = "wav";
    const VideoConversionPlan proRes{VideoConversionPlan::Codec::proRes422, VideoConversionPlan::Size{1920, 1080},
                                     std::nullopt, 25.0, "PRORES-422-HD25"};

    std::vector<JobSpec> specs(6);
    specs[0].sourceVideoURL = folder / "picture.mov";
    specs[0].sourceAudioURL = folder / "mix.wav";
    specs[0].outputURL = out / "picture.mov";
    specs[0].audioPlan = pcm;
    specs[0].videoPlan = proRes;
    specs[0].lengthResolution = LengthResolution::fadeOutAudio(250);

    specs[1].sourceVideoURL = folder / "film.mov";
    specs[1].outputURL = out / "film.wav";
    specs[1].isAudioExtraction = true;
    specs[1].extractVariant = ExtractAudioVariant::insertsAndLoudness;
    specs[1].audioPlan = pcm;

    specs[2].sourceAudioURL = folder / "copy.wav";
    specs[2].outputURL = out / "copy.wav";
    specs[2].isAudioCopy = true;

    specs[3].sourceAudioURL = folder / "mix.wav";
    specs[3].outputURL = out / "mix.m4a";
    specs[3].audioPlan = aac;
    specs[3].additionalTrackURLs = {folder / "stem 1.wav", folder / "stem 2.wav"};
    // The speech track has to be one of the additional tracks, because a descriptor stores it as
    // an index into them, here 1 for stem 2.wav.
    specs[3].duckSpeechTrackURLs = {folder / "stem 2.wav"};
    specs[3].isStackSum = true;
    specs[3].stackSumInsertsConfig = InsertsConfig{true, InsertsConfig::defaultSlots()};
    specs[3].stackSumRouting = StackSumRouting{true, false};

    specs[4].sourceVideoURL = folder / "film.mov";
    specs[4].outputURL = out / "film.mov";
    specs[4].videoPlan = proRes;

    specs[5].sourceAudioURL = folder / "mix.wav";
    // Only .wav is the extension here; the dot in 7.1 belongs to the stem.
    specs[5].outputURL = out / "mix 7.1.wav";
    specs[5].vadeziUpmix = VadeziUpmixConfiguration{VadeziLayout::sevenOne, VadeziUpmixStyle::cinematic, true};
    specs[5].zizurOrerQuality = ZizurOrerQuality::precise;
    for (auto& spec : specs) spec.displayName = spec.outputURL.filename().string();
    return specs;
}

// Throws when the variable is not set, so a role started without its environment fails at once
// instead of working on an empty path.
std::string requiredPath(const char* name) {
    const char* value = std::getenv(name);
    if (!value) throw std::runtime_error(std::string("missing ") + name);
    return value;
}

// Hands the child the harness's settings suite, recovery folder and media folder, so both
// processes work on the same stored descriptors and files.
std::map<std::string, std::string> roleEnvironment(const ManagerHarness& h) {
    return {{"TARVELLO_REQUEUE_SUITE", h.suite},
            {"TARVELLO_REQUEUE_ROOT", (h.dir / "JobRecovery").string()},
            {"TARVELLO_REQUEUE_FOLDER", h.dir.path().string()}};
}

// Opens the store named by the parent, so that what one process writes is what the other
// reconciles.
std::shared_ptr<JobRecoveryStore> roleStore() {
    return std::make_shared<JobRecoveryStore>(Defaults::suite(requiredPath("TARVELLO_REQUEUE_SUITE")),
                                              fs::path(requiredPath("TARVELLO_REQUEUE_ROOT")), false);
}

// An application that queues one job of each media family and waits to be killed.
TARVELLO_TEST_ROLE(QueueEveryMediaFamily) {
    application();
    auto store = roleStore();
    JobManager manager(JobManager::Dependencies{JobResourceBudget{}, store, nullptr, nullptr, nullptr});
    const fs::path folder = requiredPath("TARVELLO_REQUEUE_FOLDER");
    std::vector<JobPtr> jobs;
    JobManager::PathSet inputs;
    std::map<std::string, fs::path> byPath;
    for (auto spec : everyFamily(folder)) {
        // The store has to be in the spec before the job is built, since the spec is moved into it
        // on the next line.
        spec.recoveryStore = store;
        auto job = std::make_shared<Job>(std::move(spec));
        job->setAudioStartOffset(0.25);
        for (const auto& url : job->inputURLs()) {
            // Several jobs read mix.wav and film.mov; the set and emplace() both keep one entry
            // for each, so the lease names every input once.
            inputs.insert(url);
            byPath.emplace(url.string(), url);
        }
        jobs.push_back(job);
    }
    // The lease and the admission box cover the inputs of all six jobs, as they are committed in
    // one call.
    auto lease = manager.inputReaders()->acquireLease(inputs);
    auto box = std::make_shared<AdmissionBox>(inputs);
    const auto committed = await(manager.commitPreparedJobs(jobs, byPath, lease, box, std::nullopt, {}, false,
                                                            JobManager::PathSet{}, {}));
    std::string ids;
    for (const auto& job : manager.jobs()) ids += job->id() + " ";
    // Sent only after the commit has returned, so a parent that has read this line may kill the
    // process and still find the descriptors. The form is "queued 6" followed by the ids, which
    // queuedIDs() takes apart.
    report("queued " + std::to_string(manager.queue().size()) + " " + ids);
    // The kill arrives here. No destructor runs, so the jobs are neither cancelled nor cleaned up
    // and their descriptors stay behind.
    waitForParent();
    return committed.empty() ? 1 : 0;
}

// A second application: what would it offer for requeueing?
TARVELLO_TEST_ROLE(OfferRecovered) {
    auto store = roleStore();
    // Reports a count only; descriptors that belong to a process still alive are not part of it.
    report("offered " + std::to_string(store->reconcile().recoverableDescriptors().size()));
    return 0;
}

// The ids a killed application left: its report line after "queued N".
std::vector<std::string> queuedIDs(RoleProcess& role, std::size_t expected) {
    const auto line = role.readReport();
    // A child that ended without a report gives no ids, which the callers catch by asserting the
    // number.
    if (!line) return {};
    std::istringstream words(*line);
    std::string word;
    std::size_t count = 0;
    // For "queued 6 a b" this reads the word and 6, and the loop below collects a and b.
    words >> word >> count;
    EXPECT_EQ(word, "queued");
    EXPECT_EQ(count, expected);
    std::vector<std::string> ids;
    while (words >> word) ids.push_back(word);
    return ids;
}

// The stored descriptors as an outside reader sees them: the settings file read
// with the sqlite3 tool, the stored bytes decoded with Python's json.
std::vector<std::pair<std::string, std::string>> storedIDsAndFamilies(const std::string& suite) {
    // Goes past the store's own code on purpose: a fault shared by its writing and reading would
    // not show in a round trip.
    const fs::path file = Defaults::storageDirectory() / (suite + ".sqlite");
    const auto value = runTool({"/usr/bin/sqlite3", file.string(), "SELECT value FROM kv WHERE key = 'jobs.recoveryDescriptors'"});
    EXPECT_EQ(value.exitCode, 0) << value.output;
    // The row holds JSON whose "d" is hex text, and the bytes behind it are a JSON list of
    // descriptors. Python prints one "id family" pair per line; the pairs are split at white space
    // below, so neither part may contain any.
    const auto decoded = runTool({"/usr/bin/python3", "-c",
                                  "import json, sys\n"
                                  "stored = json.loads(sys.argv[1])\n"
                                  "for d in json.loads(bytes.fromhex(stored['d'])):\n"
                                  "    print(d['id'], d['family'])\n",
                                  value.output});
    EXPECT_EQ(decoded.exitCode, 0) << decoded.output;
    std::vector<std::pair<std::string, std::string>> found;
    std::istringstream lines(decoded.output);
    std::string id, family;
    while (lines >> id >> family) found.emplace_back(id, family);
    return found;
}

// What a descriptor says about the work, apart from who it was and how its
// sources were found.
JobRecoveryDescriptor work(JobRecoveryDescriptor descriptor) {
    // A requeued job gets a new id, and bookmarks may be made anew, so both are cleared before two
    // descriptors are compared. The argument is a copy; the caller's descriptor keeps its values.
    descriptor.id.clear();
    // The loop runs over pointers to the optionals, so that the bookmark is cleared in the
    // descriptor and not in a copy; an absent source is left alone.
    for (auto* source : {&descriptor.sourceVideo, &descriptor.sourceAudio})
        if (*source) (*source)->bookmark.reset();
    for (auto& track : descriptor.additionalTracks) track.bookmark.reset();
    return descriptor;
}

// The harness plays the application started after the kill: its manager and store use the same
// suite and folder as the child that queued the jobs.
class Requeue : public ::testing::Test {
protected:
    Requeue() {
        makeSources(h.dir.path());
        h.manager->setFolderBookmarkDefaults(h.defaults);
        // Requeued jobs stay queued here: nothing profiles them.
        h.manager->profileWork = [](const Job&) { return JobManager::ProfileWork{}; };
    }

    // Queues every family in a child that is then killed; answers its job ids.
    std::vector<std::string> queueAndKill() {
        RoleProcess queuing("QueueEveryMediaFamily", roleEnvironment(h));
        // The ids must be read before the kill, as the report is the sign that everything is
        // committed.
        auto ids = queuedIDs(queuing, 6);
        // The child has to be gone before the store is reconciled, since jobs of a live process
        // are not offered for requeueing.
        EXPECT_TRUE(queuing.killAndReap());
        return ids;
    }
    // The default token belongs to no stop source and so never asks for a stop.
    std::vector<RecoveredEnqueueEntry> requeue(std::vector<JobRecoveryDescriptor> descriptors, std::stop_token stop = {}) {
        return await(h.manager->requeueRecoveredJobs(std::move(descriptors), stop));
    }
    // A requeue may end in success, refusal or cancellation; in each case no admission may stay
    // open and no input may still be leased for reading.
    void expectNothingHeld(const std::vector<fs::path>& inputs) {
        EXPECT_TRUE(h.manager->aafAdmissions().empty());
        EXPECT_TRUE(h.manager->mediaAdmissions().empty());
        for (const auto& input : inputs) EXPECT_FALSE(h.manager->inputReaders()->isReading(input)) << input;
    }

    ManagerHarness h;
};

TEST_F(Requeue, AfterAKillEveryMediaFamilyComesBackOnceWithItsPlans) {
    const auto ids = queueAndKill();
    ASSERT_EQ(ids.size(), 6u);

    // Read before this process reconciles the store, so the file is seen just as the killed
    // process left it.
    const auto stored = storedIDsAndFamilies(h.suite);
    std::set<std::string> families;
    for (const auto& [id, family] : stored) families.insert(family);
    // A set hides repeats, but six families for the six ids compared next leave room for exactly
    // one job each.
    EXPECT_EQ(families, (std::set<std::string>{"replaceAudio", "audioExtraction", "audioCopy", "audioExport", "videoConvert",
                                               "vadeziUpmix"}));
    std::vector<std::string> storedIDs;
    for (const auto& entry : stored) storedIDs.push_back(entry.first);
    // Vectors are compared, so the order of queueing has to survive too, not only the ids.
    EXPECT_EQ(storedIDs, ids);

    // The next process offers each once.
    const auto offered = h.store->reconcile().recoverableDescriptors();
    std::vector<std::string> offeredIDs;
    for (const auto& descriptor : offered) offeredIDs.push_back(descriptor.id);
    EXPECT_EQ(offeredIDs, ids);

    const auto results = requeue(offered);
    ASSERT_EQ(results.size(), 6u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // There is one answer per descriptor, in the order in which they were passed.
        EXPECT_EQ(results[i].displayName, offered[i].displayName);
        EXPECT_EQ(results[i].result, (RecoveredEnqueueResult{Case::enqueued, {}})) << i;
    }

    // Rebuilt with equal plans and options, each in the queue once.
    ASSERT_EQ(h.manager->jobs().size(), 6u);
    ASSERT_EQ(h.manager->queue().size(), 6u);
    std::set<std::string> queued;
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& job = h.manager->jobs()[i];
        // insert() reports false for an id it already has, so this fails if two jobs share one.
        EXPECT_TRUE(queued.insert(job->id()).second);
        // The rebuilt job is a new job: none of the killed process's ids may come back.
        EXPECT_FALSE(std::count(ids.begin(), ids.end(), job->id()));
        EXPECT_EQ(h.manager->queue()[i], job);
        EXPECT_EQ(job->state(), JobState::waiting());
        EXPECT_EQ(job->displayName(), offered[i].displayName);
        EXPECT_NE(job->recoveryScopeOwner(), nullptr);
        // Turns the rebuilt job back into a descriptor. Comparing that with the stored one covers
        // the plans and options in one step, without listing them here.
        const auto rebuilt = h.manager->makeRecoveryDescriptor(*job, false);
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(work(*rebuilt), work(offered[i])) << offered[i].displayName;
    }
    // A picture job carries its length-resolution line again.
    ASSERT_FALSE(h.manager->jobs()[0]->notes().empty());
    EXPECT_EQ(h.manager->jobs()[0]->notes().front(), localized("hint.job.fade"));
    EXPECT_EQ(h.manager->jobs()[5]->notes(),
              std::vector<std::string>{localizedFormat("vadezi.job.note.source", {std::string("mix.wav")})});
    expectNothingHeld({h.dir / "mix.wav", h.dir / "stem 2.wav"});

    // The old descriptors are gone and the new ones belong to this live process:
    // neither this process nor a second one started now offers anything.
    EXPECT_TRUE(h.store->reconcile().recoverableDescriptors().empty());
    // Six descriptors are stored, yet none was offered above: they are owned by a running process,
    // not missing.
    EXPECT_EQ(h.store->reconcile().descriptors.size(), 6u);
    // Started while this process still lives; the answer of 0 shows that ownership is recognised
    // across processes.
    RoleProcess second("OfferRecovered", roleEnvironment(h));
    EXPECT_EQ(second.readReport(), "offered 0");
    EXPECT_EQ(second.finish(), 0);
}

TEST_F(Requeue, AStopHalfwayWithdrawsTheRestAndCancelsWhatWasRequeued) {
    const auto ids = queueAndKill();
    ASSERT_EQ(ids.size(), 6u);
    const auto offered = h.store->reconcile().recoverableDescriptors();
    ASSERT_EQ(offered.size(), 6u);

    std::stop_source stop;
    // The connection is direct, so the stop is requested inside the very signal that announces the
    // second job. The requeue therefore meets it between the second and the third descriptor.
    QObject::connect(h.manager.get(), &JobManager::jobsChanged, [&] {
        if (h.manager->jobs().size() == 2) stop.request_stop();
    });
    const auto results = requeue(offered, stop.get_token());
    // Lets events that are still queued run before the final state is checked.
    settle();
    // The four withdrawn descriptors get no entry at all. The first two keep their answer of
    // enqueued, although their jobs are cancelled afterwards.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].result.kind, Case::enqueued);
    EXPECT_EQ(results[1].result.kind, Case::enqueued);
    ASSERT_EQ(h.manager->jobs().size(), 2u);
    // Cancelled jobs stay in the job list but leave the queue and give up their reserved outputs.
    for (const auto& job : h.manager->jobs()) EXPECT_EQ(job->state(), JobState::cancelled());
    EXPECT_TRUE(h.manager->queue().empty());
    EXPECT_TRUE(h.manager->reservedOutputPaths().empty());
    // The rest was withdrawn and the cancelled jobs took their own descriptors along.
    EXPECT_TRUE(h.store->reconcile().descriptors.empty());
    EXPECT_TRUE(storedIDsAndFamilies(h.suite).empty());
    expectNothingHeld({h.dir / "mix.wav", h.dir / "film.mov"});
}

TEST_F(Requeue, AMissingTrackAndAnUnwritableDestinationAreAnswered) {
    // The missing track stands between two that exist, so stem 1.wav is found before the failure
    // and has to be let go again, as the last check shows.
    auto withMissingTrack = mediaJob(h.dir / "mix.wav", {h.dir / "stem 1.wav", h.dir / "Gone/stem 9.wav", h.dir / "stem 2.wav"});
    withMissingTrack.outputPath = (h.dir / "Out/mix.wav").string();
    const fs::path locked = h.dir / "Locked";
    auto mount = ScratchMount::make(locked);
    if (mount && !mount->remountReadOnly()) mount.reset();
    auto unwritable = mediaJob(h.dir / "copy.wav");
    // Where no read-only volume can be had, a folder that is not there stands in.
    unwritable.outputPath = ((mount ? locked : h.dir / "Missing") / "copy.wav").string();
    // Asks for the same output as the job with the missing track. It gets exactly that name, so
    // the failed job has left no reservation behind.
    auto fine = mediaJob(h.dir / "mix.wav");
    fine.outputPath = (h.dir / "Out/mix.wav").string();

    const auto results = requeue({withMissingTrack, unwritable, fine});
    ASSERT_EQ(results.size(), 3u);
    // The answer names only the last part of the path, without the folder Gone.
    EXPECT_EQ(results[0].result, (RecoveredEnqueueResult{Case::sourceMissing, "stem 9.wav"}));
    EXPECT_EQ(results[1].result.kind, Case::outputUnavailable);
    EXPECT_EQ(results[2].result.kind, Case::enqueued);
    ASSERT_EQ(h.manager->jobs().size(), 1u);
    EXPECT_EQ(h.manager->jobs()[0]->outputURL(), h.dir / "Out/mix.wav");
    // The refused job must not have left a file or folder on the volume.
    if (mount) {
        EXPECT_TRUE(fs::is_empty(locked));
    }
    expectNothingHeld({h.dir / "stem 1.wav", h.dir / "copy.wav"});
}

TEST_F(Requeue, RebuiltJobsTakeTheReservedNameAndOnlyTheSpeechTracksThatExist) {
    // Outputs already on disk: a reserved job moves to a free name, a cinema upmix keeps its own.
    writeText(h.dir / "Out/mix.wav", "earlier");
    // The outputs of both jobs are taken on disk, so the different results below come from the
    // family alone.
    writeText(h.dir / "Out/mix 7.1.wav", "earlier");
    auto stems = mediaJob(h.dir / "mix.wav", {h.dir / "stem 1.wav", h.dir / "stem 2.wav", h.dir / "copy.wav"});
    stems.outputPath = (h.dir / "Out/mix.wav").string();
    // There are three tracks, so valid indices run from 0 to 2. Index 0 gives stem 1.wav; 5 and -1
    // point at nothing and are dropped without failing the job.
    stems.duckSpeechTrackIndices = std::vector<std::int64_t>{0, 5, -1};
    auto upmix = mediaJob(h.dir / "mix.wav");
    upmix.family = Family::vadeziUpmix;
    upmix.vadeziUpmix = VadeziUpmixConfiguration{VadeziLayout::sevenOne, VadeziUpmixStyle::cinematic, true};
    upmix.outputPath = (h.dir / "Out/mix 7.1.wav").string();

    const auto results = requeue({stems, upmix});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].result.kind, Case::enqueued);
    EXPECT_EQ(results[1].result.kind, Case::enqueued);
    ASSERT_EQ(h.manager->jobs().size(), 2u);
    const auto& renamed = h.manager->jobs()[0];
    // The new name itself is left open; what counts is that it differs, stays in the same folder
    // and is also the displayed name.
    EXPECT_NE(renamed->outputURL(), h.dir / "Out/mix.wav");
    EXPECT_EQ(renamed->outputURL().parent_path(), h.dir / "Out");
    EXPECT_EQ(renamed->displayName(), renamed->outputURL().filename().string());
    EXPECT_EQ(renamed->duckSpeechTrackURLs(), std::vector<fs::path>{h.dir / "stem 1.wav"});
    // The key is the location after renaming, which keeps a later job from being given the same
    // free name.
    EXPECT_TRUE(h.manager->reservedOutputKeys().contains(renamed->outputURL()));
    EXPECT_EQ(h.manager->jobs()[1]->outputURL(), h.dir / "Out/mix 7.1.wav");
    // The upmix keeps its existing output path and holds no reservation for it.
    EXPECT_FALSE(h.manager->reservedOutputKeys().contains(h.dir / "Out/mix 7.1.wav"));
}

TEST_F(Requeue, RenamingOfSourcesReachesOnlyRequeuedAudioExports) {
    NameShiftRules rules;
    rules.suffix = "_v2";
    // With the spelling correction off, the suffix is the only change, so mix.wav must become
    // mix_v2.wav.
    rules.correctSpelling = false;
    // Renaming is switched on through shared state; the scoped object limits it to this test.
    ScopedActivation activation(NameShiftActivation::Snapshot{rules, true});
    auto exported = mediaJob(h.dir / "mix.wav");
    exported.outputPath = (h.dir / "Out/mix.m4a").string();
    auto copied = mediaJob(h.dir / "copy.wav");
    // Copy and upmix have the renaming switched on as well, so its absence on those jobs depends
    // on their family.
    copied.family = Family::audioCopy;
    copied.outputPath = (h.dir / "Out/copy.wav").string();
    auto upmix = mediaJob(h.dir / "mix.wav");
    upmix.family = Family::vadeziUpmix;
    upmix.vadeziUpmix = VadeziUpmixConfiguration{VadeziLayout::fiveOne, VadeziUpmixStyle::natural, false};
    upmix.outputPath = (h.dir / "Out/mix 5.1.wav").string();

    const auto results = requeue({exported, copied, upmix});
    ASSERT_EQ(results.size(), 3u);
    for (const auto& entry : results) EXPECT_EQ(entry.result.kind, Case::enqueued);
    ASSERT_EQ(h.manager->jobs().size(), 3u);
    const auto& job = h.manager->jobs()[0];
    const std::string note = localizedFormat("nameShift.job.sourceWillRename", {std::string("mix_v2.wav")});
    ASSERT_TRUE(job->sourceRename());
    // The job carries the rules themselves, so they can be compared whole; no sequence is given to
    // a requeued job.
    EXPECT_EQ(job->sourceRename()->rules, rules);
    EXPECT_EQ(job->sourceRename()->sequence, std::nullopt);
    EXPECT_EQ(job->pendingSourceRenameNote(), note);
    ASSERT_FALSE(job->notes().empty());
    // The rename note comes first in the list, where the other families have none of it.
    EXPECT_EQ(job->notes().front(), note);
    for (std::size_t i : {1u, 2u}) {
        EXPECT_FALSE(h.manager->jobs()[i]->sourceRename()) << i;
        EXPECT_FALSE(h.manager->jobs()[i]->pendingSourceRenameNote()) << i;
    }
    EXPECT_EQ(h.manager->jobs()[2]->notes(),
              std::vector<std::string>{localizedFormat("vadezi.job.note.source", {std::string("mix.wav")})});
}

TEST_F(Requeue, AnAdmissionCancelledWhileSourcesAreFoundTakesNoLeaseAndNoName) {
    auto job = mediaJob(h.dir / "mix.wav", {h.dir / "stem 1.wav"});
    job.outputPath = (h.dir / "Out/mix.wav").string();
    // The box starts with no paths; the test keeps a pointer to it so that it can cancel from
    // within the resolver.
    auto box = std::make_shared<AdmissionBox>(JobManager::PathSet{});
    // Cancels during the first lookup but still returns the source. The job can therefore not fail
    // for a missing file, and the cancellation has to be noticed after resolving and before a
    // lease or a name is taken.
    RecoverySourceResolver cancelling = [box](const JobRecoverySource& source) {
        box->cancel();
        return source.resolve();
    };
    const auto result = await(h.manager->requeueRecoveredMediaJob(job, box, cancelling));
    EXPECT_EQ(result.kind, Case::cancelled);
    EXPECT_TRUE(h.manager->jobs().empty());
    EXPECT_TRUE(h.manager->reservedOutputPaths().empty());
    // Access to the output folder must not be left open either.
    EXPECT_TRUE(h.manager->accessedFolders().empty());
    expectNothingHeld({h.dir / "mix.wav", h.dir / "stem 1.wav"});
}

TEST_F(Requeue, AnAAFExportStaysStoredAndProtected) {
    auto exported = exportOfNewProject(h.dir / "projects", {(h.dir / "mix.wav").string()});
    // The export is stored through the archive call and never queued, so that only the requeue
    // could change it.
    h.store->archiveAAFExport(exported);
    auto media = mediaJob(h.dir / "copy.wav");
    media.outputPath = (h.dir / "Out/copy.wav").string();

    const auto results = requeue({exported, media});
    ASSERT_EQ(results.size(), 2u);
    // Its folder is not there to be granted: the export is not requeued and stays as it was.
    EXPECT_EQ(results[0].result.kind, Case::outputUnavailable);
    EXPECT_EQ(results[1].result.kind, Case::enqueued);
    const auto snapshot = h.store->reconcile();
    // The media job has stored a descriptor of its own by now, so the export is looked up by id
    // instead of counting entries.
    EXPECT_TRUE(std::any_of(snapshot.descriptors.begin(), snapshot.descriptors.end(),
                            [&](const JobRecoveryDescriptor& d) { return d.id == exported.id; }));
    // As long as the export stays stored, its source remains protected, although no job for it
    // exists.
    EXPECT_TRUE(h.store->protectionContains(h.dir / "mix.wav"));
    // A media family that carries an export payload is refused before anything else.
    auto disguised = exported;
    // Only the family changes; the export payload copied along is what makes the descriptor
    // contradictory.
    disguised.family = Family::audioExport;
    auto box = std::make_shared<AdmissionBox>(JobManager::PathSet{});
    // The box is cancelled beforehand to show the order of the checks: the answer is unsupported,
    // not cancelled, so the payload is looked at first.
    box->cancel();
    EXPECT_EQ(await(h.manager->requeueRecoveredMediaJob(disguised, box, {})).kind, Case::unsupported);
    EXPECT_TRUE(h.manager->aafAdmissions().empty());
}

TEST_F(Requeue, TerminationOrAnEarlyStopWithdrawsEverythingWithoutEntries) {
    const auto ids = queueAndKill();
    const auto offered = h.store->reconcile().recoverableDescriptors();
    // The six descriptors are used up in pairs: two for termination, two for the early stop and
    // two for the discard at the end.
    ASSERT_EQ(offered.size(), 6u);
    h.manager->setAAFTerminationRequested(true);
    // No entries come back, but the two descriptors are withdrawn from the store all the same.
    EXPECT_TRUE(requeue({offered[0], offered[1]}).empty());
    h.manager->setAAFTerminationRequested(false);
    std::stop_source stopped;
    // Stopped before the call begins, unlike the halfway case, so not even the first descriptor
    // becomes a job.
    stopped.request_stop();
    EXPECT_TRUE(requeue({offered[2], offered[3]}, stopped.get_token()).empty());
    // Six minus the two pairs withdrawn so far leaves 2.
    EXPECT_EQ(h.store->reconcile().descriptors.size(), 2u);
    EXPECT_TRUE(h.manager->jobs().empty());
    EXPECT_TRUE(requeue({}).empty());

    // Discarding the rest leaves nothing to offer and makes no job.
    int readsFinished = 0;
    h.manager->onInputReadFinished = [&] { ++readsFinished; };
    EXPECT_TRUE(await(h.manager->discardRecoveredJobs({offered[4], offered[5]})));
    // At least one notice is required; how many arrive for two jobs is left open.
    EXPECT_GE(readsFinished, 1);
    EXPECT_TRUE(h.store->reconcile().descriptors.empty());
    EXPECT_TRUE(h.manager->jobs().empty());
    expectNothingHeld({h.dir / "mix.wav"});
}

// Resolution of stored sources, with a resolver that counts what it opened.
struct CountingResolver {
    std::set<std::string> missing;
    std::vector<std::string> asked;
    // The count sits behind a shared pointer because each access that is handed out decrements it
    // on closing, which may happen after the resolver has been replaced by a fresh one.
    std::shared_ptr<int> open = std::make_shared<int>(0);
    std::function<void(const std::string&)> onAsk;

    // The path is recorded and onAsk called before the missing check, so a test can cancel in the
    // same step in which a source turns out to be missing. The function holds a pointer to this
    // object and must not outlive it.
    RecoverySourceResolver resolver() {
        return [this](const JobRecoverySource& source) -> std::optional<ResolvedJobRecoverySource> {
            asked.push_back(source.path);
            if (onAsk) onAsk(source.path);
            if (missing.contains(source.path)) return std::nullopt;
            ++*open;
            // Copies the shared pointer into the closing function, so the number in open is that
            // of accesses still held: up by one here, down by one when the access ends.
            auto access = std::make_shared<SecurityScopedAccess>([open = open] { --*open; });
            return ResolvedJobRecoverySource{source.path, access};
        };
    }
};

TEST(MediaRecoveryResolution, TheFirstMissingSourceEndsItAndClosesWhatWasOpened) {
    auto descriptor = mediaJob("/in/mix.wav", {"/in/t1.wav", "/in/Show/t2.wav", "/in/t3.wav"});
    descriptor.sourceVideo = JobRecoverySource{"/in/picture.mov", std::nullopt};
    CountingResolver counting;
    counting.missing = {"/in/Show/t2.wav"};
    try {
        // Sources are asked in a fixed order: video, audio, then the tracks as listed. The second
        // track is missing, so t3.wav is never asked for.
        resolveMediaRecovery(descriptor, {}, counting.resolver());
        ADD_FAILURE() << "resolved";
    } catch (const MediaRecoveryResolutionFailure& failure) {
        EXPECT_EQ(failure.name(), "t2.wav");
    }
    EXPECT_EQ(counting.asked, (std::vector<std::string>{"/in/picture.mov", "/in/mix.wav", "/in/t1.wav", "/in/Show/t2.wav"}));
    // The picture, the mix and the first track had been opened before the failure, and all three
    // must be closed by the time the exception is caught.
    EXPECT_EQ(*counting.open, 0);

    // Starts over with no missing paths and a new counter, so nothing from the failed run is
    // counted.
    counting = CountingResolver{};
    // The tracks are now t1, t2, t3 and t1 again. With video and audio that makes 6 opened
    // accesses and 4 tracks, but only 5 different inputs.
    descriptor.additionalTracks.push_back(descriptor.additionalTracks[0]);
    auto resolved = resolveMediaRecovery(descriptor, {}, counting.resolver());
    EXPECT_EQ(*counting.open, 6);
    EXPECT_EQ(resolved.tracks.size(), 4u);
    EXPECT_EQ(resolved.inputURLs().size(), 5u);  // the repeated track once
    EXPECT_EQ(resolved.scopes->accesses().size(), 6u);
    // The result owns the accesses; replacing it with an empty one is what closes them.
    resolved = {};
    EXPECT_EQ(*counting.open, 0);
}

TEST(MediaRecoveryResolution, CancellationWinsAndClosesEverything) {
    auto descriptor = mediaJob("/in/mix.wav", {"/in/t1.wav"});
    descriptor.sourceVideo = JobRecoverySource{"/in/picture.mov", std::nullopt};
    CountingResolver counting;
    bool cancelled = false;
    // The mix is missing and the cancellation is raised while it is asked for, so both reasons to
    // end hold at once. Cancellation must win, or a cancelled job would be reported as having a
    // missing source.
    counting.missing = {"/in/mix.wav"};
    counting.onAsk = [&](const std::string& path) { cancelled = path == "/in/mix.wav"; };
    EXPECT_THROW(resolveMediaRecovery(descriptor, [&] { return cancelled; }, counting.resolver()), CancellationError);
    // The picture and the mix were asked for; the track after them was not.
    EXPECT_EQ(counting.asked.size(), 2u);
    EXPECT_EQ(*counting.open, 0);

    // Nothing to resolve: nothing asked, an empty owner.
    JobRecoveryDescriptor empty;
    // With no sources the owner of the accesses still exists, only empty, so callers need not test
    // it for null.
    const auto resolved = resolveMediaRecovery(empty, {}, counting.resolver());
    EXPECT_FALSE(resolved.video || resolved.audio);
    EXPECT_TRUE(resolved.inputURLs().empty());
    EXPECT_TRUE(resolved.scopes->accesses().empty());
}

TEST(MediaRecoveryResolution, TheNameIsTheStoredPathsLastComponent) {
    EXPECT_EQ(lastPathComponent("/Volumes/Media/Show/Reel 1.final.wav"), "Reel 1.final.wav");
    // A trailing slash is ignored and the root answers with itself;
    // std::filesystem::path::filename() would give an empty name for both.
    EXPECT_EQ(lastPathComponent("/Volumes/Media/Show/"), "Show");
    EXPECT_EQ(lastPathComponent("mix.wav"), "mix.wav");
    EXPECT_EQ(lastPathComponent("/"), "/");
}

}  // namespace
}  // namespace tarvello::testing
