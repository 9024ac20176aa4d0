/*
 * Runs AAF exports through the job manager and checks how each job ends, what lies in the delivery
 * folder, and whether the manager still holds records, reservations or admissions. A test builds
 * its own harness, queues a job through startExport and waits for its end before looking at the
 * disk. Tests that need a job's stored form put an empty function in queuedProfilePreparer so the
 * job stays queued, copy its payload or descriptor, cancel it, and wait until aafRecordOwners() is
 * empty before they use the copy.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "ExportJobFixtures.h"
#include "Media/WavTestFixtures.h"
#include "support/AAFPeers.h"
#include "support/NoteKeys.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/AAF/Export/AAFExportComparison.h"
#include "Tarvello/AAF/ExportPlan/AAFExportErrorKey.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ExportHarness;

// A file that cannot be hashed gives an empty text, not an exception.
std::string digestOf(const fs::path& file) { return sha256HexOfFile(file).value_or(""); }

// Matches by prefix, so a work folder is found whatever follows in its name.
bool hasWorkFolder(const std::set<std::string>& names) {
    for (const auto& name : names)
        if (name.starts_with(".tarvello-aaf-export-")) return true;
    return false;
}

TEST(AAFExportJob, StemsOfTwoProjectsExportIntoOneFolderAsTwoVerifiedJobs) {
    ExportHarness h;
    const auto first = h.project("Reel 1", 0);
    const auto second = h.project("Reel 2", 7);
    // Both exports are queued before either is awaited, so they share the manager and the
    // destination folder.
    const JobPtr one = h.queued(h.startExport(first, h.out / "Reel 1 - AAF.aaf"));
    const JobPtr two = h.queued(h.startExport(second, h.out / "Reel 2 - AAF.aaf"));
    ASSERT_TRUE(one && two);
    EXPECT_EQ(h.manager->jobs().size(), 2u);
    ASSERT_TRUE(h.ended(one) && h.ended(two));

    for (const auto& [job, reference] : {std::pair{one, first}, std::pair{two, second}}) {
        SCOPED_TRACE(job->displayName());
        // Equality with done() covers the whole state; the reason is streamed so that a failed job
        // says why in the test log.
        ASSERT_EQ(job->state(), JobState::done()) << job->state().reason;
        ASSERT_TRUE(job->aafVerificationSummary());
        EXPECT_EQ(job->aafVerificationSummary()->clipCount, 2);
        EXPECT_EQ(job->aafVerificationSummary()->mediaCount, 2);
        // The phase keeps its last value after the job ends, so a finished job still reports
        // publishing.
        EXPECT_EQ(job->aafExportPhase(), AAFExportPipeline::Phase::publishing);
        EXPECT_FALSE(job->aafCleanupDeferred());
        ASSERT_TRUE(job->aafExport());
        EXPECT_TRUE(job->aafExport()->encoded().contains("report"));

        // Read back on its own, the file holds what the stored plan asked for.
        const AAFExportDocument plan = job->aafExport()->loadPlan(*h.projects);
        ASSERT_TRUE(plan.mediaFolder);
        // The job id keeps the two readbacks in separate folders, outside the delivery folder
        // whose names are checked at the end.
        const fs::path readback = h.dir.path() / ("readback-" + job->id());
        fs::create_directories(readback);
        // A fresh client reads the delivered file again, without using anything the job kept from
        // its own verification.
        const auto back = AAFExportWorkerClient().verifyExport(job->outputURL(), readback, 120, 64 << 20, nullptr, {});
        ASSERT_TRUE(back.embeddedMediaSHA256);
        // The comparison takes the stored plan, the timeline just read and the digests of the
        // embedded media. Its summary must equal the one the job recorded, so both readings have
        // to agree.
        const auto summary = AAFExportVerification::compare(
            plan, back.timeline, AAFExportVerification::digestsByEssence(back.timeline, *back.embeddedMediaSHA256));
        EXPECT_EQ(summary, *job->aafVerificationSummary());

        // The copies beside the AAF file are ordinary WAV files a media tool reads.
        const fs::path media = job->outputURL().parent_path() / *plan.mediaFolder;
        ASSERT_TRUE(fs::is_directory(media));
        std::size_t copies = 0;
        for (const auto& entry : fs::directory_iterator(media)) {
            ++copies;
            // The path is quoted for the shell because the delivered names contain spaces.
            const std::string info = testing::commandOutput("mediainfo --Inform='Audio;%SamplingRate% %Channel(s)%' '" +
                                                            entry.path().string() + "'");
            // Only the first line counts: sampling rate, then channel count, so mono at 48 kHz
            // reads "48000 1".
            EXPECT_EQ(info.substr(0, info.find('\n')), "48000 1") << entry.path();
        }
        EXPECT_EQ(copies, 2u);
    }
    // Checked after both jobs have ended, because a running export may still have its work folder
    // here.
    EXPECT_FALSE(hasWorkFolder(h.delivered()));
    EXPECT_EQ(h.manager->running(), 0);
    EXPECT_TRUE(h.manager->aafAdmissions().empty());
}

TEST(AAFExportJob, ATakenNameGetsACountedNameAndItsMediaFolderFollows) {
    ExportHarness h;
    const auto reference = h.project("Reel 1");
    const fs::path taken = h.out / "Reel 1 - AAF.aaf";
    // The content is no AAF data; it is there to be hashed, so that any write to the taken file
    // shows.
    testing::writeText(taken, "someone else's project");
    const std::string before = digestOf(taken);

    const JobPtr job = h.queued(h.startExport(reference, taken));
    ASSERT_TRUE(job);
    ASSERT_TRUE(h.ended(job));
    ASSERT_EQ(job->state(), JobState::done()) << job->state().reason;
    // The job must report the name it really used, since the folder check below builds on
    // outputURL().
    EXPECT_NE(job->outputURL(), taken);
    EXPECT_TRUE(fs::is_regular_file(job->outputURL()));
    const AAFExportDocument plan = job->aafExport()->loadPlan(*h.projects);
    ASSERT_TRUE(plan.mediaFolder);
    // The folder is named after the counted file, not after the taken one.
    EXPECT_NE(plan.mediaFolder->find(job->outputURL().stem().string()), std::string::npos) << *plan.mediaFolder;
    EXPECT_TRUE(fs::is_directory(h.out / *plan.mediaFolder));
    EXPECT_EQ(digestOf(taken), before);
    // A second tool confirms the digest, so the check does not rest on digestOf alone. The output
    // of cut ends in a newline, hence the one added here.
    EXPECT_EQ(testing::commandOutput("sha256sum '" + taken.string() + "' | cut -d' ' -f1"), before + "\n");
}

// A project named in bytes that are not UTF-8, its media the user's files in a
// folder named so, exported into another such folder and recovered from its
// stored record: the job is done and an independent reader finds each media
// reference naming a copy the user has.
TEST(AAFExportJob, NamesInBytesThatAreNotUTF8AreExportedAndLocated) {
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    ExportHarness h;
    // The byte fe occurs nowhere in valid UTF-8, nor does the ff used for the folder below. In
    // "take\xc3(" the byte c3 opens a two-byte character, but "(" cannot continue it.
    const std::string name = "Reel\xfe";
    const auto reference =
        testing::makePreparedProject(*h.projects, h.dir.path() / "import", name, 0, false, h.dir.path() / "take\xc3(");
    const fs::path folder = h.out / "Mix\xff";
    fs::create_directories(folder);
    // With an empty preparer the job stays queued, so its descriptor can be taken before anything
    // has run.
    h.manager->queuedProfilePreparer = [] {};
    const JobPtr original = h.queued(h.startExport(reference, folder / (name + " - AAF.aaf")));
    ASSERT_TRUE(original);
    // dump() throws on strings that are not valid UTF-8, so getting past this line shows that the
    // encoded descriptor carries the raw names in a form JSON can hold.
    const std::string stored = encodeJobRecoveryDescriptor(*h.manager->makeRecoveryDescriptor(*original, false)).dump();
    h.manager->cancel(original);
    // Cancelling does not give the record back at once. The recovered job must start with no owner
    // left over from the original.
    ASSERT_TRUE(testing::runUntil([&] { return h.manager->aafRecordOwners().empty(); }));
    // Put back before the requeue; otherwise the recovered job would stay queued as well.
    h.manager->queuedProfilePreparer = nullptr;
    // The box collects the jobs made under this admission, which is how the test gets hold of the
    // recovered one.
    auto admission = std::make_shared<AdmissionBox>(JobManager::PathSet{});
    ASSERT_EQ(testing::await(h.manager->requeueRecoveredAAFExport(decodeJobRecoveryDescriptor(nlohmann::json::parse(stored)),
                                                                  admission),
                             std::chrono::seconds(60))
                  .kind,
              RecoveredEnqueueResult::Case::enqueued);
    ASSERT_EQ(admission->jobs().size(), 1u);
    const JobPtr job = admission->jobs().front();
    ASSERT_TRUE(h.ended(job));
    ASSERT_EQ(job->state(), JobState::done()) << job->state().reason;
    // The original was cancelled before it wrote anything, so its name is free again and the
    // recovered job takes it uncounted.
    EXPECT_EQ(job->outputURL(), folder / (name + " - AAF.aaf"));
    const AAFExportDocument plan = job->aafExport()->loadPlan(*h.projects);
    ASSERT_TRUE(plan.mediaFolder);
    EXPECT_EQ(plan.media.front().path, (h.dir.path() / "take\xc3(" / "a.wav").string());

    // The script prints one line for each locator: the URL scheme, whether its folder is the
    // delivered media folder, and whether the file exists. Paths are compared as bytes, with
    // unquote_to_bytes on the URL and os.fsencode on the argument, because decoding them as UTF-8
    // would fail on these names. Two media files give two lines.
    const auto peer = testing::runWithPyAAF2(
        *pyaaf2,
        "import sys, os, aaf2, urllib.parse\n"
        "with aaf2.open(sys.argv[1], 'r') as f:\n"
        "    for mob in f.content.sourcemobs():\n"
        "        d = mob.descriptor\n"
        "        if d is None or 'Locator' not in d.keys(): continue\n"
        "        for locator in d['Locator']:\n"
        "            url = urllib.parse.urlparse(locator['URLString'].value)\n"
        "            path = urllib.parse.unquote_to_bytes(url.path)\n"
        "            print(url.scheme, os.path.dirname(path) == os.fsencode(sys.argv[2]), os.path.isfile(path))\n",
        {job->outputURL().string(), (folder / *plan.mediaFolder).string()});
    ASSERT_EQ(peer.exitCode, 0) << peer.output;
    EXPECT_EQ(peer.output, "file True True\nfile True True\n");
    std::size_t copies = 0;
    // is_regular_file() adds 1 or 0, so a subfolder would not count as a copy.
    for (const auto& entry : fs::directory_iterator(folder / *plan.mediaFolder)) copies += entry.is_regular_file();
    EXPECT_EQ(copies, 2u);
}

TEST(AAFExportJob, AToolKilledMidRunFailsTheJobAndLeavesTheFolderAsItWas) {
    for (const std::string tool : {"tarvello-aaf-writer", "tarvello-aaf"}) {
        SCOPED_TRACE(tool);
        // Each tool gets a new harness, so the wrapper set for the writer is gone when the
        // reader's turn comes.
        ExportHarness h;
        const auto reference = h.project("Reel 1");
        // A file already in the folder makes the comparison of names before and after cover the
        // user's own files, not just an empty folder.
        testing::writeText(h.out / "notes.txt", "kept");
        const auto before = h.delivered();
        const fs::path wrapper = testing::killingWrapper(h.dir.path(), Bundle::toolPath(tool));
        // The writer is replaced through runtimeURL and the reader through readerURL; the other
        // tool stays the real one, so the failure comes from the tool named in the trace.
        if (tool == "tarvello-aaf-writer")
            h.client->runtimeURL = [wrapper] { return std::optional<fs::path>(wrapper); };
        else
            h.client->readerURL = [wrapper] { return std::optional<fs::path>(wrapper); };

        const JobPtr job = h.queued(h.startExport(reference, h.out / "Reel 1 - AAF.aaf"));
        ASSERT_TRUE(job);
        ASSERT_TRUE(h.ended(job));
        ASSERT_EQ(job->state().kind, JobState::Case::failed);
        EXPECT_FALSE(job->state().reason.empty());
        // Fails only if the reason is the bare key, that is, if it equals the general failure text
        // and that text has no translation. A translated general text passes.
        EXPECT_TRUE(job->state().reason != localized("aaf.export.error.failed") ||
                    localized("aaf.export.error.failed") != "aaf.export.error.failed");
        EXPECT_EQ(h.delivered(), before);
        EXPECT_FALSE(job->aafVerificationSummary());
        EXPECT_EQ(h.registry.count(), 0u) << "a tool outlived its job";
    }
}

TEST(AAFExportJob, RunRefusesUnusableLimitsAndChangedMedia) {
    ExportHarness h;
    const auto reference = h.project("Reel 1");
    // Nothing starts on its own: each case is given a job made from one payload.
    h.manager->queuedProfilePreparer = [] {};
    const JobPtr queuedJob = h.queued(h.startExport(reference, h.out / "Reel 1 - AAF.aaf"));
    ASSERT_TRUE(queuedJob);
    // A copy, not a reference, because the job it comes from is cancelled next and every case
    // below starts from it.
    const AAFExportJobPayload payload = *queuedJob->aafExport();
    h.manager->cancel(queuedJob);
    ASSERT_TRUE(testing::runUntil([&] { return h.manager->aafRecordOwners().empty(); }));

    using Limits = AAFExportJobPayload::ExecutionLimits;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<Limits> limits;
        bool refused;
    };
    // The byte limit is tested on both sides of its upper bound: 268435456, which is 256 << 20, is
    // accepted and one more is refused. Zero bytes, a zero or negative duration and missing limits
    // are refused too.
    const Case cases[] = {
        {std::nullopt, true},        {Limits{600, 268435457}, true}, {Limits{600, 0}, true},
        {Limits{0, 1 << 20}, true},  {Limits{-1, 1 << 20}, true},    {Limits{600, 268435456}, false},
    };
    // A payload cannot even carry a duration that is not finite.
    AAFExportJobPayload unwritable = payload;
    // Infinity is caught when the limits are set, so it cannot be a row in the table, whose rows
    // must reach a running job.
    EXPECT_ANY_THROW(unwritable.setExecutionLimits(Limits{inf, 1 << 20}));
    // The expected text is made from the failure itself, so the check holds in whatever language
    // the test runs.
    const std::string budgetText =
        AAFExportVerification::errorKey(std::make_exception_ptr(AAFExportPipeline::Failure(AAFExportPipeline::FailureCase::invalidBudget)));
    for (const auto& c : cases) {
        AAFExportJobPayload limited = payload;
        limited.setExecutionLimits(c.limits);
        JobSpec spec;
        spec.displayName = "limits";
        // A name of its own for each case keeps the jobs from competing for one output path.
        spec.outputURL = h.out / ("limits-" + makeUUIDString() + ".aaf");
        spec.aafExport = limited;
        spec.recoveryStore = h.store;
        auto job = std::make_shared<Job>(std::move(spec));
        // The empty preparer supplies no profile, so the job is given one by hand before it is
        // started.
        job->setPreparedProfile(JobManager::aafExportProfile());
        // The list is copied, extended and set again, which keeps the jobs already in the manager.
        auto list = h.manager->jobs();
        list.push_back(job);
        h.manager->setJobs(list);
        h.manager->startJob(job);
        // The accepted case runs a whole export, so the wait has to be long enough for the real
        // tools.
        ASSERT_TRUE(testing::runUntil([&] { return job->state().isTerminal(); }, std::chrono::seconds(90)));
        if (c.refused)
            EXPECT_EQ(job->state(), JobState::failed(budgetText));
        else
            EXPECT_EQ(job->state(), JobState::done()) << job->state().reason;
    }

    // A media file touched since the plan was made ends the run before any tool starts.
    const AAFExportDocument plan = payload.loadPlan(*h.projects);
    const fs::path media = plan.media.front().path;
    // Resizing to the present size changes no content, and utimensat with a null time sets both
    // file times to now. Size and bytes stay as planned, so the change must be noticed from the
    // file's metadata.
    const auto size = fs::file_size(media);
    fs::resize_file(media, size);
    ::utimensat(AT_FDCWD, media.c_str(), nullptr, 0);
    JobSpec spec;
    spec.displayName = "changed";
    spec.outputURL = h.out / "changed.aaf";
    spec.aafExport = payload;
    spec.recoveryStore = h.store;
    auto job = std::make_shared<Job>(std::move(spec));
    job->setPreparedProfile(JobManager::aafExportProfile());
    h.manager->startJob(job);
    ASSERT_TRUE(testing::runUntil([&] { return job->state().isTerminal(); }, std::chrono::seconds(60)));
    // The exact failure is compared, so a run that ended for another reason does not pass.
    EXPECT_EQ(job->state(), JobState::failed(AAFExportVerification::errorKey(std::make_exception_ptr(
                                AAFMediaVersion::Failure(AAFMediaVersion::FailureCase::changed)))));
    EXPECT_FALSE(fs::exists(h.out / "changed.aaf"));
}

// A media file whose words no road can use (float words made from shorter
// ones, 32-bit from 16-bit and 64-bit from 32-bit, in the other byte order)
// ends the export in the words the drop refuses it with, naming it, where its
// words went into the AAF as they stood; the same in their own order are exported.
TEST(AAFExportJob, MediaNoRoadCanUseIsRefusedInItsWords) {
    // The refusal is checked by its wording, so the language is fixed and not left to the
    // machine's settings.
    setLanguageOverride("en");
    ExportHarness h;
    // Mono 48 kHz float words of the essence's samples, in the other byte order where `turned`.
    const auto floatWav = [](int bits, bool turned) {
        // The writer runs after floatWav has returned, so it captures both values by copy.
        return [bits, turned](const fs::path& file, const std::vector<std::int32_t>& samples) {
            testing::ByteVector data;
            for (const std::int32_t sample : samples) {
                std::uint8_t word[8];
                if (bits == 64) {
                    // Going through float first leaves the low 29 of the double's 52 fraction bits
                    // zero, which makes these 64-bit words made from 32-bit ones.
                    const double x = double(float(sample) / 32768.0f);
                    std::memcpy(word, &x, 8);
                } else {
                    const float x = float(sample) / 32768.0f;
                    std::memcpy(word, &x, 4);
                }
                // On a little-endian machine the sample 16384 becomes 0.5, stored as 00 00 00 3f.
                // Turned, it is 3f 00 00 00, which reads as a value near 8.8e-44: practically
                // silence, though the file is well formed.
                if (turned) std::reverse(word, word + bits / 8);
                data.insert(data.end(), word, word + bits / 8);
            }
            testing::Bytes bytes;
            bytes.raw(data);
            // Format tag 3 declares IEEE float, so the header is right in every row and only the
            // byte order of the data differs.
            testing::writeBytes(file, testing::wavFile({testing::riffChunk("fmt ", testing::fmtBody(3, 1, 48000, std::uint16_t(bits))),
                                                        testing::riffChunk("data", bytes)}));
        };
    };
    struct Row {
        const char* name;
        testing::EssenceWriter write;
        const char* refusal;  // none: exported
    };
    const Row rows[] = {
        {"swapped32", floatWav(32, true), "error.floatWordsHoldNoSound"},
        {"swapped64", floatWav(64, true), "error.floatWordsHoldNoSound"},
        {"float32", floatWav(32, false), nullptr},
        {"float64", floatWav(64, false), nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has its own media folder, so the files, which share the name a.wav, do not
        // overwrite each other.
        const fs::path media = h.dir.path() / "user" / row.name;
        const auto reference =
            testing::makePreparedProject(*h.projects, h.dir.path() / "import", row.name, 0, false, media, row.write);
        const fs::path output = h.out / (std::string(row.name) + ".aaf");
        const JobPtr job = h.queued(h.startExport(reference, output));
        ASSERT_TRUE(job);
        ASSERT_TRUE(h.ended(job));
        if (!row.refusal) {
            EXPECT_EQ(job->state(), JobState::done()) << job->state().reason;
            EXPECT_TRUE(fs::exists(output));
            continue;
        }
        ASSERT_EQ(job->state().kind, JobState::Case::failed);
        EXPECT_TRUE(testing::isTextOf(job->state().reason, row.refusal)) << job->state().reason;
        // The text must name the file, so that a user with many media files can tell which one was
        // refused.
        EXPECT_NE(job->state().reason.find("a.wav"), std::string::npos) << job->state().reason;
        EXPECT_FALSE(fs::exists(output));
    }
    setLanguageOverride("");
}

TEST(AAFExportJob, AWithdrawnAdmissionLeavesNoJobAndNoPlanReservation) {
    ExportHarness h;
    const auto reference = h.project("Reel 1");
    std::stop_source stop;
    // A plain pointer is enough because the harness outlives the work: the test waits for the
    // outcome before it leaves this scope.
    JobManager* m = h.manager.get();
    auto projectStore = std::shared_ptr<const AAFPreparedProjectStore>(h.projects);
    const fs::path destination = h.out / "Reel 1 - AAF.aaf";
    auto outcome = testing::start(m->withAAFAdmission(
        reference, std::nullopt,
        [m, reference, destination, projectStore](AdmissionBoxPtr box, std::shared_ptr<bool> created) {
            // The cancellation check holds the box by value, so it stays valid for as long as the
            // enqueue may ask it.
            return m->enqueueAAFExport(destination, [box] { return box->isCancelled(); }, projectStore, reference,
                                       std::nullopt, box, AAFExportPlanBuilder::KategorienInBlenden::abbrechen,
                                       std::nullopt, std::nullopt, created);
        },
        stop.get_token()));
    // The stop comes right after the start, with no set point at which it lands. The checks below
    // therefore describe the end state and not how far the admission got.
    stop.request_stop();
    ASSERT_TRUE(testing::runUntil([&] { return outcome->done; }, std::chrono::seconds(60)));
    ASSERT_TRUE(testing::runUntil([&] { return h.manager->aafRecordOwners().empty(); }));
    testing::settle();
    // A job may have been created before the stop took effect; what counts is that it has ended.
    for (const auto& job : h.manager->jobs()) EXPECT_TRUE(job->state().isTerminal());
    EXPECT_TRUE(h.manager->queue().empty());
    EXPECT_TRUE(h.manager->reservedOutputPaths().empty());
    EXPECT_TRUE(h.manager->aafAdmissions().empty());
    EXPECT_FALSE(fs::exists(destination));
}

TEST(AAFExportJob, ARecoveredPlainExportIsRequeuedAndOthersAreRefused) {
    ExportHarness h;
    const auto reference = h.project("Reel 1");
    h.manager->queuedProfilePreparer = [] {};
    const JobPtr original = h.queued(h.startExport(reference, h.out / "Reel 1 - AAF.aaf"));
    ASSERT_TRUE(original);
    // Taken while the job is still queued; it is the template for every case below.
    auto descriptor = *h.manager->makeRecoveryDescriptor(*original, false);
    h.manager->cancel(original);
    ASSERT_TRUE(testing::runUntil([&] { return h.manager->aafRecordOwners().empty(); }));
    h.manager->queuedProfilePreparer = nullptr;

    using Case = RecoveredEnqueueResult::Case;
    auto admission = std::make_shared<AdmissionBox>(JobManager::PathSet{});
    // Each call changes its own copy, so no case sees another's change. The admission box is
    // shared, though, so a refused case that still added a job would show in the count below.
    const auto with = [&](const std::function<void(JobRecoveryDescriptor&)>& change) {
        JobRecoveryDescriptor d = descriptor;
        change(d);
        return testing::await(h.manager->requeueRecoveredAAFExport(d, admission), std::chrono::seconds(60)).kind;
    };
    EXPECT_EQ(with([](auto& d) { d.sourceAudio = JobRecoverySource::make(fs::path("/a.wav"), false); }), Case::unsupported);
    EXPECT_EQ(with([](auto& d) { d.isStackSum = true; }), Case::unsupported);
    EXPECT_EQ(with([](auto& d) { d.aafExport->setExecutionLimits(std::nullopt); }), Case::unsupported);
    // One byte above the accepted upper limit, so recovery applies the same bound as a run does.
    EXPECT_EQ(with([](auto& d) { d.aafExport->setExecutionLimits(AAFExportJobPayload::ExecutionLimits{600, 268435457}); }),
              Case::unsupported);

    // The unchanged descriptor shows that the refusals above came from the changes and not from
    // the template.
    EXPECT_EQ(with([](auto&) {}), Case::enqueued);
    const auto jobs = admission->jobs();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_TRUE(h.ended(jobs.front()));
    EXPECT_EQ(jobs.front()->state(), JobState::done()) << jobs.front()->state().reason;

    // A new box, because the first already holds a job. It is cancelled before the requeue, so a
    // valid descriptor must still end as cancelled.
    auto cancelled = std::make_shared<AdmissionBox>(JobManager::PathSet{});
    cancelled->cancel();
    EXPECT_EQ(testing::await(h.manager->requeueRecoveredAAFExport(descriptor, cancelled)).kind, Case::cancelled);
}

}  // namespace
}  // namespace tarvello
