/*
 * Prepares audio copies, conversions, renamings, extractions and video conversions on real folders
 * and checks the jobs that come out. The path is the same for the audio cases:
 * enqueueMediaJobsResolvingPlans resolves a plan per source, then hands the resolved plans, the
 * admission, the lease and a stop token to a step, which calls one of the manager's prepare
 * methods and returns the committed sources. The fixture keeps the jobs queued, so names, notes
 * and reservations can be read at rest. Folders that refuse writing are tmpfs mounts turned
 * read-only, and such cases are skipped where mounting is not permitted. The last test stops a
 * preparation at each of its waiting points and checks that nothing is left.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>

#include "Inserts/InsertsDeliveryFixtures.h"
#include "JobManager/ManagerFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaError.h"
#include "Tarvello/Jobs/Manager/OutputReservation.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/NameShift/NameShiftActivation.h"
#include "Tarvello/NameShift/NameShiftToken.h"
#include "support/MediaFixtures.h"
#include "support/NameShiftFixtures.h"
#include "support/ScratchMount.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ManagerHarness;
using testing::runUntil;
using PathSet = JobManager::PathSet;
using Sequences = std::optional<std::map<fs::path, std::int64_t>>;

// The suffix ends up in the file name: with "flac" as suffix and extension, Mix.wav becomes
// Mix_flac.flac.
AudioConversionPlan planOf(AudioConversionPlan::Codec codec, std::string extension, std::string suffix) {
    AudioConversionPlan plan;
    plan.codec = codec;
    plan.fileExtension = std::move(extension);
    plan.suffixParts = {std::move(suffix)};
    return plan;
}

std::vector<MediaAdmissionItem> itemsOf(const std::vector<fs::path>& sources) {
    std::vector<MediaAdmissionItem> items;
    for (const auto& source : sources) items.push_back({source, std::nullopt});
    return items;
}

// Keeps the list's order, so comparing the result checks the order of the jobs as well as their
// names.
std::vector<fs::path> outputsOf(const std::vector<JobPtr>& jobs) {
    std::vector<fs::path> outputs;
    for (const auto& job : jobs) outputs.push_back(job->outputURL());
    return outputs;
}

// Holds work at one point until the test lets it go; any thread may wait on it.
struct Gate {
    // Atomic because the waiting thread and the test's thread both use the flags. Neither is
    // reset, so a gate serves for one stop.
    std::atomic<bool> reached{false};
    std::atomic<bool> open{false};
    // Blocks the calling thread. It gives up after 2000 waits of 5 ms, about 10 s, so a test that
    // never opens the gate fails in its checks and does not hang.
    void waitHere() {
        reached = true;
        for (int i = 0; i < 2000 && !open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

// The reference m is initialised from h and therefore has to be declared after it.
struct AudioJobs : ::testing::Test {
    ManagerHarness h;
    JobManager& m = *h.manager;
    OutputPlanner::NameOptions options;

    AudioJobs() {
        options.technical = true;
        // The jobs made here stay queued: nothing profiles them.
        m.profileWork = [](const Job&) { return JobManager::ProfileWork{}; };
    }

    // Writes 480 frames at 48000 Hz, a hundredth of a second, and makes the parent folder first. A
    // mount on that folder must already be in place, or it would hide the file.
    fs::path wav(const fs::path& path) {
        fs::create_directories(path.parent_path());
        testing::writeSineWav(path, 48000, 2, 480, -20, 1000);
        return path;
    }

    // Sends sources through prepareUntouchedJobs: without a plan they become copies, with one
    // conversions; without a folder each output goes beside its source. There are two stop tokens:
    // the caller's goes to the enqueue call, and the step passes on the one it is handed.
    QCoro::Task<PathSet> untouched(std::vector<fs::path> sources, std::optional<AudioConversionPlan> plan,
                                   std::optional<fs::path> folder, std::optional<std::string> access = std::nullopt,
                                   std::stop_token stop = {}) {
        // Captures copies, apart from this, because the step runs after this function has returned
        // its task and its parameters are gone.
        auto step = [this, sources, plan, folder, access](ResolvedSourcePlans resolved, AdmissionBoxPtr box,
                                                          std::shared_ptr<InputReadRegistry::Lease> lease,
                                                          std::stop_token stepStop) {
            return m.prepareUntouchedJobs(std::move(resolved), std::move(box), std::move(lease), sources, plan, folder,
                                          options, access, std::nullopt, std::nullopt, stepStop);
        };
        return m.enqueueMediaJobsResolvingPlans(plan, itemsOf(sources), {}, access, step, stop);
    }

    // Sends sources through prepareNameShiftJobs with a fixed PCM plan. Sequences may be missing
    // altogether or name just some of the sources.
    QCoro::Task<PathSet> renamed(std::vector<fs::path> sources, Sequences sequences, std::optional<fs::path> folder = {}) {
        const auto plan = planOf(AudioConversionPlan::Codec::pcm(), "wav", "24bit");
        auto step = [this, sources, sequences, plan, folder](ResolvedSourcePlans resolved, AdmissionBoxPtr box,
                                                             std::shared_ptr<InputReadRegistry::Lease> lease,
                                                             std::stop_token stop) {
            return m.prepareNameShiftJobs(std::move(resolved), std::move(box), std::move(lease), sources, sequences, plan,
                                          folder, options, std::nullopt, stop);
        };
        return m.enqueueMediaJobsResolvingPlans(plan, itemsOf(sources), {}, std::nullopt, step);
    }
};

TEST_F(AudioJobs, CopiesAndConversionsAreNamedOnRealFolders) {
    const fs::path out = h.dir / "out";
    fs::create_directories(out);
    testing::writeText(out / "Mix.wav", "taken");
    testing::writeText(out / "Mix 1.wav", "taken");
    const fs::path mix = wav(h.dir / "src" / "Mix.wav"), mixOne = wav(h.dir / "src" / "Mix 1.wav");

    // Untouched copies keep their format; taken names are numbered.
    EXPECT_EQ(testing::await(untouched({mix, mixOne}, std::nullopt, out)), (PathSet{mix, mixOne}));
    ASSERT_EQ(m.jobs().size(), 2u);
    // Numbering starts at 2 and is added to the whole name: "Mix 1" becomes "Mix 1 2" and is not
    // counted on to "Mix 2".
    EXPECT_EQ(outputsOf(m.jobs()), (std::vector<fs::path>{out / "Mix 2.wav", out / "Mix 1 2.wav"}));
    for (const auto& job : m.jobs()) {
        EXPECT_TRUE(job->isAudioCopy());
        EXPECT_FALSE(job->audioPlan());
        EXPECT_EQ(job->notes(), std::vector<std::string>{localized("hint.job.untouched")});
        EXPECT_EQ(job->displayName(), job->outputURL().filename().string());
        EXPECT_EQ(job->state(), JobState::waiting());
    }
    EXPECT_EQ(m.queue().size(), 2u);

    // Names reserved by waiting jobs are not handed out again.
    testing::await(untouched({mix}, std::nullopt, out));
    // "Mix 2.wav" does not exist on disk, since the jobs never run. It is skipped because a
    // waiting job has reserved it.
    EXPECT_EQ(m.jobs().back()->outputURL(), out / "Mix 3.wav");

    // Without a folder a conversion goes beside its source, named by its plan.
    const auto flac = planOf(AudioConversionPlan::Codec::flac(), "flac", "flac");
    testing::await(untouched({mix}, flac, std::nullopt));
    const auto& converted = m.jobs().back();
    // Nothing in the source's folder has this name, so no number is added.
    EXPECT_EQ(converted->outputURL(), h.dir / "src" / "Mix_flac.flac");
    EXPECT_FALSE(converted->isAudioCopy());
    EXPECT_EQ(converted->audioPlan(), flac);
    EXPECT_TRUE(converted->notes().empty());
}

TEST_F(AudioJobs, AFailedPlanResolutionIsListedAsAFailedJobAfterTheCommittedOnes) {
    const fs::path out = h.dir / "out";
    fs::create_directories(out);
    const fs::path a = wav(h.dir / "src" / "a.wav"), gone = h.dir / "src" / "gone.wav", c = wav(h.dir / "src" / "c.wav");
    // Stands in for the real resolution: a missing source throws, the others get another suffix,
    // which makes it visible in the name which plan was used.
    m.sourcePlanResolver = [](const AudioConversionPlan& plan, const fs::path& source, const auto&, std::stop_token) {
        if (!fs::exists(source)) throw MediaError(MediaError::Case::cannotOpen, source.string());
        auto resolved = plan;
        resolved.suffixParts = {"256kbit"};
        return resolved;
    };
    const auto mp3 = planOf(AudioConversionPlan::Codec::mp3(320), "mp3", "320kbit");
    std::vector<std::int64_t> failedWhenListed;
    // Records how many failures the tally holds when the list first fills; recording into a vector
    // also shows that this happens once.
    m.onJobsBecameNonEmpty = [&] { failedWhenListed.push_back(m.stapelBilanz().fehlgeschlagen); };

    // The failed source stands between the two good ones in the request but comes last in the
    // list. It has no resolved plan, so its name falls back to the requested suffix, 320kbit.
    EXPECT_EQ(testing::await(untouched({a, gone, c}, mp3, out)), (PathSet{a, c}));
    ASSERT_EQ(m.jobs().size(), 3u);
    // Named with the resolved plan, carrying the request's.
    EXPECT_EQ(outputsOf(m.jobs()),
              (std::vector<fs::path>{out / "a_256kbit.mp3", out / "c_256kbit.mp3", out / "gone_320kbit.mp3"}));
    for (const auto& job : m.jobs()) EXPECT_EQ(job->audioPlan(), mp3);
    const auto& failed = m.jobs()[2];
    EXPECT_EQ(failed->state(), JobState::failed(MediaError(MediaError::Case::cannotOpen, gone.string()).localizedDescription()));
    // A failed job shows the name it would have had but must not hold it against later jobs.
    EXPECT_FALSE(m.reservedOutputKeys().contains(failed->outputURL()));
    EXPECT_EQ(m.queue().size(), 2u);
    EXPECT_EQ(m.stapelBilanz().fehlgeschlagen, 1);
    EXPECT_EQ(failedWhenListed, std::vector<std::int64_t>{0});  // the committed jobs came first
}

TEST_F(AudioJobs, RenamingSequenceNumbersKeepEachSourcesPlace) {
    const std::vector<fs::path> sources{wav(h.dir / "a" / "a.wav"), wav(h.dir / "b" / "b.wav"), wav(h.dir / "c" / "c.wav")};
    std::vector<std::optional<std::int64_t>> asked;
    // Notes the number asked for, then plans the name as the manager's own function does, so the
    // jobs are otherwise ordinary.
    m.audioFileOutputNamer = [&](const fs::path& source, const auto& plan, const auto& resolved, const auto& folder,
                                 const auto& nameOptions, std::optional<std::int64_t> sequence) {
        asked.push_back(sequence);
        return JobManager::planAudioFileOutputURL(source, plan, resolved, folder, nameOptions, sequence);
    };
    using Numbers = std::vector<std::optional<std::int64_t>>;
    // A source without a given number takes its index in the request, not the number after its
    // neighbour's: with 7 for the second alone, the third still gets 2. An empty map behaves like
    // none.
    const struct {
        const char* label;
        Sequences given;
        Numbers expected;
    } cases[] = {
        {"none given", std::nullopt, {0, 1, 2}},
        {"only the second", std::map<fs::path, std::int64_t>{{sources[1], 7}}, {0, 7, 2}},
        {"empty", std::map<fs::path, std::int64_t>{}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        // The manager is shared by the rounds, so jobs pile up, but the numbers are compared round
        // by round.
        asked.clear();
        testing::await(renamed(sources, c.given));
        EXPECT_EQ(asked, c.expected) << c.label;
    }
    for (const auto& job : m.jobs()) {
        EXPECT_FALSE(job->isAudioCopy());
        EXPECT_FALSE(job->temporaryOutputAccessID());
        EXPECT_TRUE(job->notes().empty());
    }

    // A refused first folder uses up its number; the others keep theirs.
    fs::create_directories(h.dir / "d");
    auto mount = testing::ScratchMount::make(h.dir / "d");
    if (!mount) GTEST_SKIP() << "no tmpfs mounts here";
    // Written while the mount still takes files; it turns read-only just after.
    const fs::path refused = wav(h.dir / "d" / "d.wav");
    ASSERT_TRUE(mount->remountReadOnly());
    const auto before = m.jobs().size();
    asked.clear();
    testing::await(renamed({refused, sources[1], sources[2]}, std::nullopt));
    // The number 0 is spent on the refused source and does not pass to the next one. Were the
    // numbers dealt out after the refusal, this would read 0 and 1.
    EXPECT_EQ(asked, (Numbers{0, 1, 2}));
    EXPECT_EQ(m.jobs().size(), before + 2);
}

TEST_F(AudioJobs, RenamingOfSourcesGivesNewAudioJobsTheirOrderAndNote) {
    NameShiftRules rules;
    rules.mode = NameShiftNamingMode::rebuild;
    rules.pattern = "{audio}_{01}_{date}";
    // In force before NameOptions::current() is called below, so that the options are taken with
    // these rules active.
    testing::ScopedActivation activation(NameShiftActivation::Snapshot{rules, true});
    options = OutputPlanner::NameOptions::current();
    // A fixed date makes the expected name independent of the day the test runs.
    options.date = testing::localTime(2024, 3, 11);
    const fs::path mix = wav(h.dir / "src" / "Mix.wav");
    const fs::path work = wav(audioListWorkFolder() / makeUUIDString() / "Stem.wav");
    fs::create_directories(h.dir / "out");
    testing::await(renamed({mix, work}, std::nullopt, h.dir / "out"));
    ASSERT_EQ(m.jobs().size(), 2u);

    // The order holds the request's date and the source's place; its note names the new file.
    const auto& job = m.jobs()[0];
    EXPECT_EQ(job->outputURL(), h.dir / "out" / "Mix_01_240311.wav");
    // The order stores the place from zero, while the pattern writes it from one: place 0 appears
    // as "01", and 11 March 2024 as "240311".
    EXPECT_EQ(job->sourceRename(), (NameShiftSourceRename{rules, options.date, 0}));
    const std::string note = localizedFormat("nameShift.job.sourceWillRename", {std::string("Mix_01_240311.wav")});
    EXPECT_EQ(job->pendingSourceRenameNote(), note);
    EXPECT_EQ(job->notes(), std::vector<std::string>{note});
    // The application's own work files keep their names.
    EXPECT_FALSE(m.jobs()[1]->sourceRename());
    EXPECT_TRUE(m.jobs()[1]->notes().empty());
    // This file lies in the application's work folder and not under the harness's folder, so it is
    // removed by name.
    removeIfInAudioListWorkFolder(work);
}

TEST_F(AudioJobs, ARefusedFolderSkipsOnlyItsSourceAndATemporaryAccessIsNeverChecked) {
    const fs::path a = wav(h.dir / "one" / "a.wav"), c = wav(h.dir / "three" / "c.wav");
    auto mount = testing::ScratchMount::make(h.dir / "two");
    if (!mount) GTEST_SKIP() << "no tmpfs mounts here";
    const fs::path b = wav(h.dir / "two" / "b.wav");
    ASSERT_TRUE(mount->remountReadOnly());
    int asked = 0;
    // Counts how often a folder is asked for. The empty answer drops the source in question and
    // lets the others go on.
    m.folderChooser = [&](FolderChooserRequest) -> QCoro::Task<std::optional<fs::path>> {
        ++asked;
        co_return std::nullopt;  // the user cancels
    };

    EXPECT_EQ(testing::await(untouched({a, b, c}, std::nullopt, std::nullopt)), (PathSet{a, c}));
    EXPECT_EQ(asked, 1);
    // The copies go beside their sources, whose own names are taken, hence the 2 in both.
    EXPECT_EQ(outputsOf(m.jobs()), (std::vector<fs::path>{h.dir / "one" / "a 2.wav", h.dir / "three" / "c 2.wav"}));
    // One entry, the source itself: the refused folder holds neither an output nor a trace of the
    // check.
    EXPECT_EQ(std::distance(fs::directory_iterator(h.dir / "two"), fs::directory_iterator()), 1);

    // Through a temporary output access no folder is probed and every job carries it.
    const std::string access = m.openTemporaryOutputAccess(h.dir / "two", false);
    // The access is for the same read-only folder, and yet the chooser is not asked again: the
    // count stays at 1.
    testing::await(untouched({b}, std::nullopt, std::nullopt, access));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(m.jobs().back()->outputURL(), h.dir / "two" / "b 2.wav");
    EXPECT_EQ(m.jobs().back()->temporaryOutputAccessID(), access);
    EXPECT_EQ(m.temporaryOutputAccesses().at(access).retainedJobs, 1);  // the job's own
}

// Through an insert chain whose delivery keeps a tail (an echo ringing for
// seconds), the length token names the length the delivery has, as ffprobe
// reads it from the file the job's export writes, not the source's 0.5 s.
TEST_F(AudioJobs, TheLengthTokenNamesTheLengthTheInsertChainsDeliveryHas) {
    const testing::PersistedChain echo(testing::chainOf({testing::echoSlot(250, 0.5)}));
    options.technical = false;
    options.nameShift = testing::rebuildRules("{audio}_{length}");
    options.nameShift->correctSpelling = false;
    const fs::path source = h.dir / "src" / "Spot.wav";
    fs::create_directories(source.parent_path());
    // 24000 frames at 48000 Hz, the half second the delivery is compared with.
    testing::writeSineWav(source, 48000, 2, 24000, -20, 1000);
    const fs::path out = h.dir / "out";
    fs::create_directories(out);
    EXPECT_EQ(testing::await(renamed({source}, std::nullopt, out), std::chrono::seconds(120)), PathSet{source});
    ASSERT_EQ(m.jobs().size(), 1u);

    // Exported under a name of its own, so it does not touch the output the job has reserved.
    const double delivered = testing::exportedSecondsThroughThePersistedChain(source, out / "delivered.wav");
    // Makes sure there is a tail at all. Without one, the name would match whether it was taken
    // from the source or from the delivery.
    EXPECT_GT(delivered, 1.5) << "the echo rings after the programme";
    EXPECT_EQ(m.jobs().front()->outputURL().filename().string(), "Spot_" + NameShiftToken::lengthText(delivered) + ".wav");
}

TEST_F(AudioJobs, ExtractionJobsCarryTheirPictureAndVariantNotes) {
    const fs::path out = h.dir / "out";
    fs::create_directories(out);
    const fs::path p1 = h.dir / "p1.mov", p2 = h.dir / "p2.mov";
    // Plain text is enough for these two files, as the jobs are prepared but never run.
    testing::writeText(p1, "moov");
    testing::writeText(p2, "moov");
    testing::writeText(out / "p1.wav", "taken");
    const std::pair<std::optional<ExtractAudioVariant>, std::vector<std::string>> variants[] = {
        {ExtractAudioVariant::formatAndLoudness, {localized("hint.job.extract.formatLoudness")}},
        {ExtractAudioVariant::untouched, {localized("hint.job.untouched")}},
        {ExtractAudioVariant::toAudioList, {}},
        {std::nullopt, {}},
    };
    // The binding is copied into the lambda by an explicit capture, since C++17 does not let a
    // default capture take a structured binding.
    for (const auto& [variant, second] : variants) {
        auto step = [&, variant = variant](ResolvedSourcePlans resolved, AdmissionBoxPtr box,
                                           std::shared_ptr<InputReadRegistry::Lease> lease, std::stop_token stop) {
            // Three pairs from two sources: p1 is extracted twice, so three jobs are listed while
            // the committed set holds two paths.
            return m.prepareExtractionJobs(std::move(resolved), std::move(box), std::move(lease),
                                           {{p1, out / "p1.wav"}, {p2, out / "p2.wav"}, {p1, out / "p1 again.wav"}}, false,
                                           std::nullopt, std::nullopt, variant, std::nullopt, {}, stop);
        };
        // Clears the list but not the reservations. So p1.wav, taken on disk, becomes "p1 2", "p1
        // 3" and "p1 4" in the first three rounds and "p1 5" in the fourth, which the check after
        // the loop reads.
        m.setJobs({});
        const auto committed =
            testing::await(m.enqueueMediaJobsResolvingPlans(std::nullopt, itemsOf({p1, p2}), {}, std::nullopt, step));
        EXPECT_EQ(committed, (PathSet{p1, p2}));
        ASSERT_EQ(m.jobs().size(), 3u);
        const auto& first = m.jobs()[0];
        EXPECT_TRUE(first->isAudioExtraction());
        EXPECT_EQ(first->sourceVideoURL(), p1);
        EXPECT_FALSE(first->sourceAudioURL());
        EXPECT_EQ(first->extractVariant(), variant);
        std::vector<std::string> notes{localizedFormat("hint.job.extractSource", {std::string("p1.mov")})};
        notes.insert(notes.end(), second.begin(), second.end());
        EXPECT_EQ(first->notes(), notes);
    }
    // The taken name and the names reserved by earlier rounds are skipped.
    EXPECT_EQ(m.jobs()[0]->outputURL(), out / "p1 5.wav");
}

TEST_F(AudioJobs, VideoConversionsSkipARefusedFolderAndNoteTheDNxProxy) {
    const fs::path p1 = h.dir / "one" / "p1.mov", p2 = h.dir / "two" / "p2.mov", p3 = h.dir / "three" / "p3.mov";
    for (const auto& p : {p1, p3}) {
        fs::create_directories(p.parent_path());
        testing::writeText(p, "moov");
    }
    auto mount = testing::ScratchMount::make(h.dir / "two");
    if (!mount) GTEST_SKIP() << "no tmpfs mounts here";
    // Has to follow the mount, which covers whatever the folder held before.
    testing::writeText(p2, "moov");
    ASSERT_TRUE(mount->remountReadOnly());
    VideoConversionPlan dnx;
    dnx.codec = VideoConversionPlan::Codec::dnxhdMXF;
    PathSet handed;
    const auto committed = testing::await(m.enqueueJobsResolvingPlans(
        std::nullopt, itemsOf({p1, p2, p3}), {}, std::nullopt,
        {{p1, h.dir / "one" / "p1 dnx.mxf"}, {p2, h.dir / "two" / "p2 dnx.mxf"}, {p3, h.dir / "three" / "p3 dnx.mxf"}}, dnx,
        [&](const PathSet& sources) {
            // Records what the callback is offered: the refused source is dropped before this
            // question is asked, so p2 never reaches it.
            handed = sources;
            return sources;
        }));
    EXPECT_EQ(committed, (PathSet{p1, p3}));
    EXPECT_EQ(handed, (PathSet{p1, p3}));
    ASSERT_EQ(m.jobs().size(), 2u);
    for (const auto& job : m.jobs()) {
        EXPECT_EQ(job->videoPlan(), dnx);
        EXPECT_EQ(job->notes(), std::vector<std::string>{localized("hint.job.dnxProxyProfile")});
    }
}

// Every way of stopping, at every point where a preparation waits, leaves
// nothing behind: no job, no reservation, no lease, no retained access.
TEST(AudioJobPreparation, CancellingAtEveryAwaitLeavesNothingBehind) {
    // The numbers behind these names appear in the failure label: "2/1/0" is an extraction stopped
    // at the folder question by the caller's stop token.
    enum class Family { untouched, renamed, extraction, video };
    enum class Point { naming, folder, reservation, commit };
    enum class Way { task, admission, everything };
    for (const Family family : {Family::untouched, Family::renamed, Family::extraction, Family::video}) {
        for (const Point point : {Point::naming, Point::folder, Point::reservation, Point::commit}) {
            const bool names = family == Family::untouched || family == Family::renamed;
            // Extractions and video conversions are handed finished output paths, so they have no
            // naming point. That leaves 14 pairs of family and point, each stopped in three ways:
            // 42 rounds.
            if (point == Point::naming && !names) continue;
            for (const Way way : {Way::task, Way::admission, Way::everything}) {
                const std::string label = std::to_string(int(family)) + "/" + std::to_string(int(point)) + "/" +
                                          std::to_string(int(way));
                // A new harness for each round, so leftovers of one cannot be blamed on the next.
                ManagerHarness h;
                JobManager& m = *h.manager;
                std::unique_ptr<testing::ScratchMount> mount;
                std::vector<fs::path> sources;
                bool mountable = true;
                for (const char* folder : {"one", "two", "three"}) {
                    const fs::path dir = h.dir / folder;
                    fs::create_directories(dir);
                    // The mount comes before the source is written into it and turns read-only
                    // after the loop, when all three sources exist.
                    if (point == Point::folder && std::string(folder) == "two") {
                        mount = testing::ScratchMount::make(dir);
                        mountable = mount != nullptr;
                    }
                    const fs::path source = dir / (std::string(folder) + (names ? ".wav" : ".mov"));
                    testing::writeSineWav(source, 48000, 2, 480, -20, 1000);
                    sources.push_back(source);
                }
                // Skips this round alone; GTEST_SKIP would end the whole test, including the
                // points that need no mount.
                if (!mountable) continue;  // a read-only folder needs a mount of its own
                if (mount) {
                    ASSERT_TRUE(mount->remountReadOnly());
                }

                Gate gate;
                const fs::path second = sources[1];
                // Holds the naming at the second of three sources, then plans the name in the
                // usual way.
                m.audioFileOutputNamer = [&](const fs::path& source, const auto& plan, const auto& resolved,
                                             const auto& folder, const auto& options, std::optional<std::int64_t> sequence) {
                    if (point == Point::naming && source == second) gate.waitHere();
                    return JobManager::planAudioFileOutputURL(source, plan, resolved, folder, options, sequence);
                };
                m.folderChooser = [&](FolderChooserRequest) -> QCoro::Task<std::optional<fs::path>> {
                    gate.reached = true;
                    // Waits as long as Gate::waitHere but suspends between looks, so the event
                    // loop keeps turning; blocking the test's own thread here would also stop the
                    // runUntil that is to open the gate.
                    for (int i = 0; i < 2000 && !gate.open; ++i) {
                        auto pause = QCoro::sleepFor(std::chrono::milliseconds(5));
                        co_await std::move(pause);
                    }
                    co_return std::nullopt;
                };
                if (point == Point::reservation)
                    OutputReservation::setCaseSensitivityProbe([&](const fs::path& folder) -> std::optional<bool> {
                        // Held at the second source's folder, and answered by the real check once
                        // the gate opens.
                        if (folder == second.parent_path()) gate.waitHere();
                        return OutputReservation::volumeIsCaseSensitive(folder);
                    });
                // An open batch on the store holds the commit back, so this point needs no gate.
                if (point == Point::commit) h.store->beginBatch();

                // Given to the enqueue call and not to prepareUntouchedJobs in the step: with an
                // access that method checks no folder, and the folder point would never be
                // reached.
                const std::string access = m.openTemporaryOutputAccess(h.dir / "picked", false);
                std::vector<std::pair<fs::path, fs::path>> pairs;
                // The same file name three times, but in three folders, so the outputs do not
                // collide.
                for (const auto& source : sources) pairs.emplace_back(source, source.parent_path() / "out.wav");
                OutputPlanner::NameOptions options;
                // Captures by reference, which holds because the round waits for the outcome
                // before these locals go.
                auto step = [&](ResolvedSourcePlans resolved, AdmissionBoxPtr box,
                                std::shared_ptr<InputReadRegistry::Lease> lease,
                                std::stop_token stop) -> QCoro::Task<PathSet> {
                    switch (family) {
                    case Family::untouched:
                        return m.prepareUntouchedJobs(std::move(resolved), box, lease, sources, std::nullopt, std::nullopt,
                                                      options, std::nullopt, std::nullopt, std::nullopt, stop);
                    case Family::renamed:
                        return m.prepareNameShiftJobs(std::move(resolved), box, lease, sources, std::nullopt,
                                                      planOf(AudioConversionPlan::Codec::pcm(), "wav", "pcm"),
                                                      std::nullopt, options, std::nullopt, stop);
                    case Family::extraction:
                        return m.prepareExtractionJobs(std::move(resolved), box, lease, pairs, false, std::nullopt,
                                                       std::nullopt, ExtractAudioVariant::untouched, std::nullopt, {}, stop);
                    case Family::video:
                        return m.makeEnqueuedJobs(box, lease, pairs, VideoConversionPlan{}, {}, stop);
                    }
                    // No family gets here, as each case returns; it gives the lambda a result on
                    // its remaining path.
                    return m.makeEnqueuedJobs(box, lease, {}, VideoConversionPlan{}, {}, stop);
                };
                std::stop_source caller;
                auto outcome = testing::start(m.enqueueMediaJobsResolvingPlans(std::nullopt, itemsOf(sources), {}, access,
                                                                               step, caller.get_token()));
                if (point == Point::commit) {
                    // Three reserved keys show that the reservations are complete and the commit
                    // comes next; the short settle lets it run up against the open batch.
                    ASSERT_TRUE(runUntil([&] { return !m.reservedOutputKeys().empty() && m.reservedOutputKeys().size() == 3; }))
                        << label;
                    testing::settle(10);
                } else {
                    ASSERT_TRUE(runUntil([&] { return gate.reached.load(); })) << label;
                }
                // The stop has to come while the work is still held. If the gate were opened
                // first, the preparation could finish and commit its jobs.
                switch (way) {
                case Way::task: caller.request_stop(); break;
                // The enqueue call's own admission, the one entry a fresh manager has here.
                case Way::admission: m.mediaAdmissions().begin()->second->cancel(); break;
                case Way::everything: m.cancelAll(); break;
                }
                gate.open = true;
                if (point == Point::commit) h.store->endBatch();
                ASSERT_TRUE(runUntil([&] { return outcome->done; })) << label;
                testing::settle();
                // The probe is set through a static function and refers to this round's gate and
                // source, so it is cleared before they go out of scope.
                OutputReservation::setCaseSensitivityProbe({});

                // A stopped preparation ends normally with an empty set, whichever way it was
                // stopped.
                EXPECT_TRUE(outcome->value->empty()) << label;
                EXPECT_TRUE(m.jobs().empty()) << label;
                EXPECT_TRUE(m.queue().empty()) << label;
                EXPECT_TRUE(m.reservedOutputKeys().empty()) << label;
                EXPECT_TRUE(m.mediaAdmissions().empty()) << label;
                for (const auto& source : sources) EXPECT_FALSE(m.inputReaders()->isReading(source)) << label;
                // The access itself stays open, so at() finds it; what must be gone is the hold
                // the preparation had on it.
                EXPECT_EQ(m.temporaryOutputAccesses().at(access).retainedJobs, 0) << label;
                EXPECT_EQ(m.activeJobCount(), 0) << label;
            }
        }
    }
}

}  // namespace
}  // namespace tarvello
