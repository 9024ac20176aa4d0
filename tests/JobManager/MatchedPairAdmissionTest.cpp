/*
 * Runs matched-pair and video-conversion requests through a real JobManager, with small files in a
 * temporary folder, and checks both the jobs listed and what is left behind. PairBench supplies
 * files, requests and the no-trace check; enqueue() and convert() wrap the manager's coroutines so
 * that a test can await them or start them and go on. To stop a request at a chosen point, tests
 * occupy the media lanes, hold the folder chooser open, keep a store batch open or supply an
 * unfinished admission tail. Suspended requests proceed as the event loop turns, so such tests
 * wait with runUntil() before they cancel or release anything.
 */
#include <fstream>

#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>

#include "JobManager/ManagerFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/MediaIO.h"
#include "support/MediaFixtures.h"
#include "support/ScratchMount.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ManagerHarness;
using testing::runUntil;
using testing::settle;
using PathSet = JobManager::PathSet;

// A picture and its audio files on disk, with requests to lay them together.
struct PairBench {
    // The member initialisers have already run here and made the picture's folder; the sound
    // folder must exist before sound() writes into it. The picture is four bytes of text, not a
    // playable movie.
    PairBench() {
        fs::create_directories(sounds);
        std::ofstream(picture) << "moov";
    }
    fs::path sound(const std::string& name) {
        const fs::path path = sounds / name;
        // Writes 480 frames for two channels, 960 zero samples, which is 10 ms of silence at 48000
        // Hz. A file that exists is reused, so asking twice for a name gives the same source.
        if (!fs::exists(path)) testing::writePCMWav(path, 48000, 2, 16, std::vector<std::int32_t>(2 * 480, 0));
        return path;
    }
    MatchedPairRequest request(const std::vector<std::string>& names) {
        MatchedPairRequest made;
        made.picture = picture;
        // The order of the names becomes the order of the sources, which the tests later compare
        // with the job list.
        for (const auto& name : names) made.audioSources.push_back(sound(name));
        made.pumpsQueue = false;
        return made;
    }
    // Sources of the listed jobs, in list order.
    std::vector<fs::path> listedSources() const {
        std::vector<fs::path> sources;
        // Dereferences the source audio without a check, so it may be used only while all listed
        // jobs have one; a pure video conversion has none.
        for (const auto& job : h.manager->jobs()) sources.push_back(*job->sourceAudioURL());
        return sources;
    }
    // Nothing of the request is listed, reserved, leased or pending.
    void expectNoTrace(const MatchedPairRequest& r, const char* label) {
        auto& m = *h.manager;
        for (const auto& job : m.jobs())
            for (const auto& source : r.audioSources) EXPECT_NE(job->sourceAudioURL(), source) << label;
        // Reservations are matched by stem, since an output takes its source's name: a.wav leads
        // to a.mov. Names in other requests of the same test must therefore differ from these.
        for (const auto& [url, keys] : m.reservedOutputKeys())
            for (const auto& source : r.audioSources)
                EXPECT_NE(url.stem(), source.stem()) << label << ": " << url;
        for (const auto& source : r.audioSources) EXPECT_FALSE(m.inputReaders()->isReading(source)) << label;
        // Looks at the whole manager, not just this request, so call it after all admissions of
        // the test have ended.
        EXPECT_TRUE(m.mediaAdmissions().empty()) << label;
        EXPECT_TRUE(m.temporaryOutputAccesses().empty()) << label;
    }

    // Must stay the first member: the paths below are built from its folder, and members are
    // initialised in the order of declaration.
    ManagerHarness h;
    fs::path pictures = h.dir / "Picture";
    fs::path sounds = h.dir / "Sound";
    // The comma expression creates the folder first and then yields the file path.
    fs::path picture = (fs::create_directories(pictures), pictures / "Film.mov");
};

// A folder chooser that the test holds open and that answers "cancelled".
struct HeldChooser {
    // Counts calls, so a test can tell both that the chooser has been reached and that it was not
    // asked twice.
    int requests = 0;
    bool hold = false;
};

// Takes the state by value: the coroutine frame then owns a share of it and can be resumed after
// the caller's pointer is gone. It looks at the flag every 5 ms, so clearing hold ends it a little
// later, not at once.
QCoro::Task<std::optional<fs::path>> runChooser(std::shared_ptr<HeldChooser> chooser) {
    ++chooser->requests;
    while (chooser->hold) {
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(5));
        co_await std::move(pause);
    }
    co_return std::nullopt;
}

std::shared_ptr<HeldChooser> installChooser(JobManager& manager) {
    auto chooser = std::make_shared<HeldChooser>();
    // The lambda only forwards to a separate coroutine function. Were the lambda itself a
    // coroutine, its capture would belong to the lambda object and not to the suspended frame.
    manager.folderChooser = [chooser](FolderChooserRequest) { return runChooser(chooser); };
    return chooser;
}

// A folder on a volume that refuses writes; null where mounting is not allowed.
std::unique_ptr<testing::ScratchMount> readOnlyFolder(const fs::path& at, const std::vector<fs::path>& sounds = {}) {
    auto mount = testing::ScratchMount::make(at, "4m");
    if (!mount) return mount;
    // The files have to be written before the volume is remounted read-only. A failed remount
    // gives null like a failed mount, so callers have one case to skip.
    for (const auto& sound : sounds) testing::writePCMWav(sound, 48000, 2, 16, std::vector<std::int32_t>(2 * 480, 0));
    if (!mount->remountReadOnly()) mount.reset();
    return mount;
}

QCoro::Task<PathSet> enqueue(JobManager* manager, MatchedPairRequest request, std::stop_token stop = {}) {
    // The manager pointer is used for this call and not again after the wait, which lets a test
    // destroy the manager while the task is suspended.
    auto task = manager->enqueueMatchedPairs(std::move(request), stop);
    co_return co_await std::move(task);
}

TEST(MatchedPairAdmission, EveryJobSharesThePictureAndPlansAndHasItsOwnOutput) {
    PairBench b;
    auto& m = *b.h.manager;
    auto r = b.request({"Mix.wav", "Atmo.wav"});
    fs::create_directories(b.h.dir / "Other");
    // A second Mix.wav from another folder makes two outputs compete for one name in the common
    // output folder.
    const fs::path otherMix = b.h.dir / "Other" / "Mix.wav";
    testing::writePCMWav(otherMix, 48000, 2, 16, std::vector<std::int32_t>(2 * 480, 0));
    r.audioSources.push_back(otherMix);
    const fs::path out = b.h.dir / "Out";
    fs::create_directories(out);
    r.outputFolder = out;
    r.audioPlan = AudioConversionPlan{};
    r.videoPlan = VideoConversionPlan{};
    r.videoPlan->codec = VideoConversionPlan::Codec::dnxhdMOV;
    const fs::path stems = b.sound("Atmo Stems.wav");
    // Extra tracks, offsets and length resolutions are keyed by the source's full path, so each
    // entry reaches one job and the others keep their defaults.
    r.additionalTracks[b.sounds / "Atmo.wav"] = {stems};
    r.audioStartOffsets[b.sounds / "Mix.wav"] = 1.5;
    r.lengthResolutions[b.sounds / "Atmo.wav"] = LengthResolution::zizurOrer();
    r.sharedStackSumGroupID = "group";
    r.zizurOrerQuality = ZizurOrerQuality::precise;
    r.noteLine = "Lieferung A";
    std::vector<std::int64_t> activeCounts;
    m.onAktiveAuftraegeGeaendert = [&](std::int64_t count) { activeCounts.push_back(count); };

    const PathSet enqueued = testing::await(enqueue(&m, r));
    EXPECT_EQ(enqueued, PathSet(r.audioSources.begin(), r.audioSources.end()));
    ASSERT_EQ(m.jobs().size(), 3u);
    EXPECT_EQ(b.listedSources(), r.audioSources);
    // The first source keeps Mix.mov; the later one with the same stem gets the number 2, because
    // the name is already taken within the request.
    const std::vector<fs::path> outputs = {out / "Mix.mov", out / "Atmo.mov", out / "Mix 2.mov"};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& job = m.jobs()[i];
        EXPECT_EQ(job->outputURL(), outputs[i]);
        EXPECT_EQ(job->displayName(), outputs[i].filename().string());
        EXPECT_EQ(job->sourceVideoURL(), b.picture);
        EXPECT_EQ(job->audioPlan(), r.audioPlan);
        EXPECT_EQ(job->videoPlan(), r.videoPlan);
        EXPECT_EQ(job->sharedStackSumGroupID(), "group");
        EXPECT_EQ(job->zizurOrerQuality(), ZizurOrerQuality::precise);
        EXPECT_TRUE(job->stackSumInsertsConfig().has_value());
        EXPECT_FALSE(job->isAudioExtraction() || job->isAudioCopy() || job->isStackSum());
        EXPECT_EQ(job->state(), JobState::waiting());
        ASSERT_FALSE(job->notes().empty());
        // The caller's line comes first and the codec hint last. A note about the length
        // resolution, as on the second job, goes between them.
        EXPECT_EQ(job->notes().front(), "Lieferung A");
        EXPECT_EQ(job->notes().back(), localized("hint.job.dnxProxyProfile"));
        // Reservations outlive the admission: they stay while the jobs are listed, so a later
        // request cannot take the same outputs.
        EXPECT_TRUE(m.reservedOutputKeys().contains(outputs[i]));
    }
    EXPECT_EQ(m.jobs()[0]->audioStartOffset(), 1.5);
    EXPECT_EQ(m.jobs()[1]->audioStartOffset(), 0);
    EXPECT_EQ(m.jobs()[1]->additionalTrackURLs(), std::vector<fs::path>{stems});
    EXPECT_EQ(m.jobs()[1]->lengthResolution(), LengthResolution::zizurOrer());
    EXPECT_EQ(m.jobs()[1]->notes(),
              (std::vector<std::string>{"Lieferung A", "Zizur Orer", localized("hint.job.dnxProxyProfile")}));
    EXPECT_TRUE(m.jobs()[0]->additionalTrackURLs().empty());
    EXPECT_EQ(m.sharedStackSumGroupJobs().at("group").size(), 3u);
    // The admission counted while it prepared and is gone; nothing is read any more.
    ASSERT_FALSE(activeCounts.empty());
    // The first count is 1 although the request has three sources: an admission counts as one
    // active job until its jobs are listed.
    EXPECT_EQ(activeCounts.front(), 1);
    EXPECT_TRUE(m.mediaAdmissions().empty());
    for (const auto& input : {b.picture, stems, otherMix}) EXPECT_FALSE(m.inputReaders()->isReading(input));
    // The tail object stays after the last admission, but finished, so a following request would
    // not have to wait for it.
    ASSERT_TRUE(m.mediaAdmissionTail());
    EXPECT_TRUE(m.mediaAdmissionTail()->finished());
}

TEST(MatchedPairAdmission, AFolderTheUserDoesNotGrantSkipsOnlyItsSource) {
    PairBench b;
    auto& m = *b.h.manager;
    const fs::path locked = b.h.dir / "Locked";
    auto mount = readOnlyFolder(locked, {locked / "b.wav"});
    if (!mount) GTEST_SKIP() << "no read-only volume can be mounted here";
    auto chooser = installChooser(m);
    auto r = b.request({"a.wav"});
    // No output folder is set, so each output is to go next to its source. For this one that
    // folder refuses writes and the chooser is asked; its "cancelled" drops the source.
    r.audioSources.push_back(locked / "b.wav");
    r.audioSources.push_back(b.sound("c.wav"));
    const PathSet enqueued = testing::await(enqueue(&m, r));
    EXPECT_EQ(enqueued, (PathSet{r.audioSources[0], r.audioSources[2]}));
    EXPECT_EQ(b.listedSources(), (std::vector<fs::path>{r.audioSources[0], r.audioSources[2]}));
    EXPECT_EQ(chooser->requests, 1);
    EXPECT_EQ(m.reservedOutputKeys().size(), 2u);
    // The folder must still hold just the sound file: neither an output nor a trial file was left
    // in it.
    std::vector<fs::path> lockedEntries(fs::directory_iterator(locked), fs::directory_iterator{});
    EXPECT_EQ(lockedEntries, std::vector<fs::path>{locked / "b.wav"});
}

TEST(MatchedPairAdmission, EmptyAndRefusedRequestsLeaveNoTrace) {
    PairBench b;
    auto& m = *b.h.manager;
    int admissionChanges = 0;
    QObject::connect(&m, &JobManager::admissionsChanged, [&] { ++admissionChanges; });
    EXPECT_TRUE(testing::await(enqueue(&m, b.request({}))).empty());
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_TRUE(testing::await(enqueue(&m, b.request({"Mix.wav"}), stopped.get_token())).empty());
    // Comes last of the three refusals because it stays switched on and would refuse the other
    // requests as well, hiding their own reasons.
    m.setAAFTerminationRequested(true);
    EXPECT_TRUE(testing::await(enqueue(&m, b.request({"Mix.wav"}))).empty());
    // No signal at all means that the requests were turned away before an admission was
    // registered, not registered and then removed.
    EXPECT_EQ(admissionChanges, 0);
    EXPECT_FALSE(m.mediaAdmissionTail());
    EXPECT_FALSE(m.inputReaders()->isReading(b.picture));
    EXPECT_TRUE(m.jobs().empty());
}

// Builds by hand the batch that goes into the planning step, so that the previous admission is a
// tail the test can finish when it likes.
TEST(MatchedPairAdmission, ACommitWaitsForThePreviousAdmission) {
    PairBench b;
    auto& m = *b.h.manager;
    auto gate = std::make_shared<MediaAdmissionTail>();
    auto r = b.request({"A.wav", "B.wav"});
    const PathSet inputs(r.audioSources.begin(), r.audioSources.end());
    // The lease covers the picture too, while the admission and the result speak of the audio
    // sources only.
    PathSet leased = inputs;
    leased.insert(b.picture);
    MatchedPairBatch batch;
    batch.request = r;
    batch.admission = std::make_shared<AdmissionBox>(inputs);
    batch.lease = m.inputReaders()->acquireLease(leased);
    batch.admissionID = "first";
    // Captures the shared box by value, so the check stays valid in copies of the batch.
    batch.isCancelled = [box = batch.admission] { return box->isCancelled(); };
    batch.previousAdmission = gate;
    for (const auto& input : leased) batch.sourcesByPath.emplace(input.string(), input);
    // Planning is called directly here, so the test registers the admission itself; the commit is
    // expected to remove it.
    m.insertMediaAdmission(batch.admissionID, batch.admission);

    auto outcome = testing::start(m.planMatchedPairBatch(batch));
    // Outputs are reserved before the wait for the previous admission. Two reservations show that
    // planning got that far and is held by the gate, not by earlier work.
    ASSERT_TRUE(runUntil([&] { return m.reservedOutputKeys().size() == 2; }));
    // Long enough for a commit that does not wait to list its jobs.
    EXPECT_FALSE(runUntil([&] { return outcome->done; }, std::chrono::milliseconds(500)));
    EXPECT_TRUE(m.jobs().empty());
    EXPECT_TRUE(m.mediaAdmissions().contains("first"));
    gate->finish();
    ASSERT_TRUE(runUntil([&] { return outcome->done; }));
    EXPECT_EQ(*outcome->value, inputs);
    EXPECT_EQ(b.listedSources(), r.audioSources);
    EXPECT_TRUE(m.mediaAdmissions().empty());
    EXPECT_FALSE(m.inputReaders()->isReading(r.audioSources[0]));
}

TEST(MatchedPairAdmission, TwoRequestsCommitInTheOrderTheyCame) {
    PairBench b;
    auto& m = *b.h.manager;
    // Five sources against one: the second request has less to prepare and could be ready sooner,
    // yet its job must come after the first five.
    const auto first = b.request({"1a.wav", "1b.wav", "1c.wav", "1d.wav", "1e.wav"});
    const auto second = b.request({"2a.wav"});
    auto one = testing::start(enqueue(&m, first));
    auto two = testing::start(enqueue(&m, second));
    // Both admissions are registered as the tasks start, before the loop has turned, and each
    // counts as one active job.
    EXPECT_EQ(m.mediaAdmissions().size(), 2u);
    EXPECT_EQ(m.activeJobCount(), 2);
    ASSERT_TRUE(runUntil([&] { return one->done && two->done; }));
    EXPECT_EQ(one->value->size(), 5u);
    EXPECT_EQ(two->value->size(), 1u);
    auto expected = first.audioSources;
    expected.push_back(second.audioSources[0]);
    EXPECT_EQ(b.listedSources(), expected);

    // A first request that was cancelled still lets the next one commit after it.
    const auto third = b.request({"3a.wav", "3b.wav", "3c.wav"});
    const auto fourth = b.request({"4a.wav"});
    std::stop_source caller;
    auto three = testing::start(enqueue(&m, third, caller.get_token()));
    auto four = testing::start(enqueue(&m, fourth));
    // Stops the third request while the fourth is already queued behind it. A cancelled admission
    // must still finish its tail, or the fourth would wait until the time-out.
    caller.request_stop();
    ASSERT_TRUE(runUntil([&] { return three->done && four->done; }));
    EXPECT_TRUE(three->value->empty());
    EXPECT_EQ(*four->value, PathSet{fourth.audioSources[0]});
    b.expectNoTrace(third, "cancelled first");
}

TEST(MatchedPairAdmission, ACallerStoppingAfterTheManagerWentEndsQuietly) {
    PairBench b;
    const auto r = b.request({"a.wav", "b.wav"});
    // Keeps the reader registry alive beyond the manager, so the leases can still be checked at
    // the end.
    auto readers = b.h.manager->inputReaders();
    // Takes all lanes of the shared pool, so the request's preparation has to queue and stays
    // suspended until they are released.
    auto held = MediaIO::pool().acquire(MediaIO::pool().laneCount());
    std::stop_source caller;
    auto outcome = testing::start(enqueue(b.h.manager.get(), r, caller.get_token()));
    ASSERT_TRUE(runUntil([] { return MediaIO::pool().waitingCount() > 0; }));
    // The manager goes while the request waits for a lane, and the stop arrives after that. On
    // resuming, the request must end without using the manager and still give back its leases.
    b.h.manager.reset();
    caller.request_stop();
    // Without this release the request could not resume, and the pool, which is shared by the
    // whole process, would stay blocked.
    MediaIO::pool().release(held);
    ASSERT_TRUE(runUntil([&] { return outcome->done; }));
    settle();
    EXPECT_TRUE(outcome->value->empty());
    for (const auto& input : {b.picture, r.audioSources[0], r.audioSources[1]}) EXPECT_FALSE(readers->isReading(input));
}

// The filter receives the set of pictures and answers with those that may still be converted; the
// rest of the request is dropped.
QCoro::Task<PathSet> convert(JobManager* manager, std::vector<std::pair<fs::path, fs::path>> pictures,
                             std::function<PathSet(const PathSet&)> available) {
    VideoConversionPlan plan;
    plan.codec = VideoConversionPlan::Codec::dnxhdMXF;
    auto task = manager->enqueueVideoConversions(std::move(pictures), plan, std::move(available));
    co_return co_await std::move(task);
}

TEST(VideoConversionEntry, OneJobPerPictureThatTheFilterKeeps) {
    PairBench b;
    auto& m = *b.h.manager;
    const fs::path second = b.pictures / "Trailer.mov";
    std::ofstream(second) << "moov";
    const fs::path out = b.h.dir / "Out";
    fs::create_directories(out);
    // Collects each question to the filter. The test fixes only the first, which must name both
    // pictures, and leaves open how often the filter is asked.
    std::vector<PathSet> asked;
    const PathSet enqueued = testing::await(convert(
        &m, {{b.picture, out / "Film.mxf"}, {second, out / "Trailer.mxf"}}, [&](const PathSet& sources) {
            asked.push_back(sources);
            return PathSet{b.picture};
        }));
    EXPECT_EQ(enqueued, PathSet{b.picture});
    ASSERT_EQ(m.jobs().size(), 1u);
    const auto& job = m.jobs().front();
    EXPECT_EQ(job->sourceVideoURL(), b.picture);
    EXPECT_EQ(job->sourceAudioURL(), std::nullopt);
    EXPECT_EQ(job->outputURL(), out / "Film.mxf");
    EXPECT_EQ(job->notes(), std::vector<std::string>{localized("hint.job.dnxProxyProfile")});
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), (PathSet{b.picture, second}));
    EXPECT_FALSE(m.reservedOutputKeys().contains(out / "Trailer.mxf"));
    EXPECT_TRUE(m.mediaAdmissions().empty());
    EXPECT_FALSE(m.inputReaders()->isReading(second));

    // An empty list still goes through the admission and leaves nothing.
    int admissionChanges = 0;
    QObject::connect(&m, &JobManager::admissionsChanged, [&] { ++admissionChanges; });
    // The filter here is an empty std::function, and calling that would throw
    // std::bad_function_call; with no pictures the request must end without such an error.
    EXPECT_TRUE(testing::await(convert(&m, {}, {})).empty());
    EXPECT_TRUE(m.mediaAdmissions().empty());
    EXPECT_EQ(m.jobs().size(), 1u);
    // At least two signals: one when the admission is registered and one when it is removed.
    EXPECT_GE(admissionChanges, 2);
}

// Where a running request is stopped, and how.
enum class Point { naming, folder, reservation, previousAdmission, commit };
// The three ways differ in reach: the caller's stop token and the admission's box end one request,
// while cancelAll() also takes down other admissions of the manager.
enum class CancelKind { task, admission, everything };

// Runs five points by three kinds, 15 combinations, each on a fresh bench. Whatever the point, the
// cancelled request must answer with an empty set and leave no job, reservation, lease or
// admission.
TEST(MatchedPairAdmission, CancellingAtEveryAwaitLeavesNothingBehind) {
    for (const Point point : {Point::naming, Point::folder, Point::reservation, Point::previousAdmission, Point::commit}) {
        for (const CancelKind kind : {CancelKind::task, CancelKind::admission, CancelKind::everything}) {
            // Labels give the enumerators as numbers from 0: "point 3, kind 1" is a request
            // waiting for the previous admission and cancelled through its box.
            const std::string label = "point " + std::to_string(int(point)) + ", kind " + std::to_string(int(kind));
            PairBench b;
            auto& m = *b.h.manager;
            auto r = b.request({"a.wav", "b.wav", "c.wav"});
            auto chooser = installChooser(m);
            std::unique_ptr<testing::ScratchMount> locked;
            if (point == Point::folder) {
                locked = readOnlyFolder(b.h.dir / "Locked");
                // Where no read-only volume can be mounted, the folder point is left out and the
                // other points still run.
                if (!locked) continue;
                r.outputFolder = locked->path();
                chooser->hold = true;
            }
            std::stop_source caller;
            std::string admissionID;
            // Captures by reference because the admission id is filled in later. The lookup with
            // at() throws for an unknown id, so cancel() may run only once the admission is
            // registered.
            auto cancel = [&] {
                switch (kind) {
                case CancelKind::task: caller.request_stop(); break;
                case CancelKind::admission: m.mediaAdmissions().at(admissionID)->cancel(); break;
                case CancelKind::everything: m.cancelAll(); break;
                }
            };

            std::shared_ptr<testing::Outcome<PathSet>> before;
            std::optional<MediaIO::Lanes> held;
            if (point == Point::naming) held = MediaIO::pool().acquire(MediaIO::pool().laneCount());
            // An open store batch holds commits back. At the commit point this stops the request
            // itself; at the previous-admission point it stops the earlier request, and the one
            // under test waits behind it.
            if (point == Point::previousAdmission || point == Point::commit) b.h.store->beginBatch();
            if (point == Point::previousAdmission) {
                before = testing::start(enqueue(&m, b.request({"earlier.wav"})));
                // One reservation means that the earlier request has planned its output, so it is
                // well ahead before the request under test begins.
                ASSERT_TRUE(runUntil([&] { return m.reservedOutputKeys().size() == 1; })) << label;
            }
            // The request's admission is known from the moment it is registered:
            // when the lanes answer at once, the preparation runs up to the armed
            // cancel below before the loop ever turns.
            const auto admissionsBefore = m.mediaAdmissions();
            auto registration = QObject::connect(&m, &JobManager::admissionsChanged, [&] {
                for (const auto& [id, box] : m.mediaAdmissions())
                    if (admissionID.empty() && !admissionsBefore.contains(id)) admissionID = id;
            });
            bool armed = point == Point::reservation;
            auto connection = QObject::connect(&m, &JobManager::reservedOutputsChanged, [&] {
                if (armed && m.reservedOutputKeys().size() == 2) {
                    // Disarmed before cancelling: giving up reservations may raise the same signal
                    // again, and a second pass with two entries would cancel from inside the
                    // cancellation. Two of three outputs are reserved here, so the stop falls in
                    // the middle of the work.
                    armed = false;
                    cancel();
                }
            });
            auto outcome = testing::start(enqueue(&m, r, caller.get_token()));
            ASSERT_FALSE(admissionID.empty()) << label;

            if (point == Point::naming) {
                ASSERT_TRUE(runUntil([] { return MediaIO::pool().waitingCount() > 0; })) << label;
                // Cancelled while still queued for a lane and released afterwards, so the request
                // finds itself cancelled when it resumes.
                cancel();
                MediaIO::pool().release(*held);
            }
            if (point == Point::folder) {
                ASSERT_TRUE(runUntil([&] { return chooser->requests == 1; })) << label;
                cancel();
                // The chooser is let go after the cancel. In the other order it could answer
                // first, and the sources would be skipped as not granted instead of cancelled.
                chooser->hold = false;
            }
            if (point == Point::previousAdmission || point == Point::commit) {
                // Three outputs of this request, plus the one of the earlier request where there
                // is one: 3 or 4.
                const std::size_t reservations = point == Point::commit ? 3 : 4;
                ASSERT_TRUE(runUntil([&] { return m.reservedOutputKeys().size() == reservations; })) << label;
                // The last reservation is seen before the request has reached its next wait; a few
                // more turns let it get there.
                settle(10);
                cancel();
                // Ended only after the cancel: while the batch is open nothing can be committed,
                // so the request is sure to meet the cancellation first.
                b.h.store->endBatch();
            }
            ASSERT_TRUE(runUntil([&] { return outcome->done && (!before || before->done); })) << label;
            // The handlers refer to locals declared after the bench, which are destroyed before
            // it. Disconnecting keeps signals sent while the manager is torn down from reaching
            // them.
            QObject::disconnect(connection);
            QObject::disconnect(registration);
            EXPECT_TRUE(outcome->value->empty()) << label;
            b.expectNoTrace(r, label.c_str());
            if (before) {
                // Stopping the later request must not harm the earlier one, which keeps its job
                // and its single reservation. With cancelAll() it ends empty as well.
                const bool earlierStands = kind != CancelKind::everything;
                EXPECT_EQ(before->value->size(), earlierStands ? 1u : 0u) << label;
                EXPECT_EQ(m.reservedOutputKeys().size(), earlierStands ? 1u : 0u) << label;
            } else {
                EXPECT_TRUE(m.reservedOutputKeys().empty()) << label;
                EXPECT_TRUE(m.jobs().empty()) << label;
            }
        }
    }
}

}  // namespace
}  // namespace tarvello
