// The extraction actions of the main window run end to end: real movies made by
// ffmpeg, the real job manager and its media pipeline, the real audio-list work folder.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QSemaphore>
#include <QtCore/QThreadPool>

#include <QCoro/QCoroTimer>

#include "AppStateTestFixture.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::audioMedia;
using testing::makeState;
using testing::spinUntil;
using Drop = AppState::VideoToStackDropResult;

// Gives the text a notice should have in the language in use, so the comparisons hold in each
// language.
QString text(const char* key) { return QString::fromStdString(localized(key)); }

// Makes a movie with sound and creates its parent folders, which lets tests put movies of the same
// name into different folders.
fs::path movie(const fs::path& path, const std::string& audioCodec, double seconds = 1.0) {
    fs::create_directories(path.parent_path());
    auto recipe = testing::pictureRecipe("mpeg4");
    recipe.audioCodec = audioCodec;
    // The sound alone sets the length: 30 s give 1,440,000 samples, while the picture keeps its
    // five frames. The long movies of the reset tests get their duration this way.
    recipe.frames = static_cast<std::int64_t>(48000 * seconds);
    recipe.videoFrames = 5;
    testing::makeMediaFixture(path, recipe);
    return path;
}

// Leaves out the audio codec and so has no sound track. Unlike `movie` it creates no folder, so
// the parent has to exist.
fs::path silentMovie(const fs::path& path) {
    testing::makeMediaFixture(path, testing::pictureRecipe("mpeg4"));
    return path;
}

// The audio as ffmpeg copies it out, packet by packet (size and digest), or as one digest for PCM,
// whose packets each container cuts differently.
std::vector<std::string> copiedAudio(const fs::path& file, bool wholeStream) {
    // Takes the first audio stream and copies it without decoding, so equal digests mean that the
    // encoded sound itself was kept. The result goes to standard output, where the tool's run
    // picks it up.
    const auto run = testing::runTool({testing::ffmpegTool().string(), "-hide_banner", "-loglevel", "error", "-i",
                                       file.string(), "-map", "0:a:0", "-c", "copy", "-f",
                                       wholeStream ? "md5" : "framemd5", "-"});
    // Not an ASSERT, because GoogleTest allows those only in functions that return nothing. The
    // tool's output is attached to explain a failure.
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::string> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
        // The framemd5 form begins with header lines marked by #, which describe the stream and
        // not its packets.
        if (line.empty() || line[0] == '#') continue;
        if (wholeStream) {
            lines.push_back(line);
            continue;
        }
        // stream, dts, pts, duration, size, hash: keep size and hash.
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        // A line such as "0, 1024, 1024, 1024, 371, ab12" leaves " 371 ab12". The timestamps are
        // dropped because another container may count them differently for the same packets.
        if (fields.size() >= 6) lines.push_back(fields[4] + fields[5]);
    }
    return lines;
}

// The work folder lies outside the temporary directory of a test and may already have entries, so
// tests compare this set before and after a step.
std::set<fs::path> workFolderEntries() {
    std::set<fs::path> entries;
    std::error_code error;
    // With the error code a folder that does not exist yet gives an empty set and no exception.
    for (const auto& entry : fs::directory_iterator(audioListWorkFolder(), error)) entries.insert(entry.path());
    return entries;
}

// Every non-empty notice the state showed, in order.
struct NoticeLog : QObject {
    explicit NoticeLog(AppState& state) {
        // The log is the context of the connection, so the connection ends with the log. Tests
        // declare it after the state, which makes it go first.
        QObject::connect(&state, &AppState::propertyChanged, this, [this, &state](const QString& name) {
            if (name == QLatin1String("notice") && state.notice()) shown.push_back(*state.notice());
        });
    }
    std::vector<QString> shown;
};

bool allJobsEnded(const AppState& state, std::size_t count) {
    const auto& jobs = state.jobManager().jobs();
    // The size has to match as well: for an empty list `all_of` is true, and a wait would end
    // before the jobs were made. Terminal covers failed jobs too, so a test that needs success
    // checks the states itself.
    return jobs.size() == count &&
           std::all_of(jobs.begin(), jobs.end(), [](const JobPtr& job) { return job->state().isTerminal(); });
}

// AAC, PCM and MP3 movies are extracted beside themselves with their own packets;
// a taken name is numbered and a silent picture gives one notice.
TEST(ExtractAudio, UntouchedExtractionKeepsEachMoviesPackets) {
    testing::TempDir dir;
    const fs::path aac = movie(dir / "aac.mov", "aac");
    const fs::path pcm = movie(dir / "pcm.mov", "pcm_s16le");
    const fs::path mp3 = movie(dir / "mp3.mov", "libmp3lame");
    const fs::path silent = silentMovie(dir / "silent.mov");
    // Takes the name the PCM output would get. The file has 5 bytes, and the size check further
    // down proves that it was not overwritten.
    testing::writeText(dir / "pcm.wav", "taken");
    auto state = makeState();
    NoticeLog notices(*state);

    state->extractAudio({aac, silent, pcm, mp3}, {}, ContextAudioExportFamily::extract, ExtractAudioVariant::untouched,
                        false);
    // Four movies go in and three jobs are expected, since the silent one gets none.
    ASSERT_TRUE(spinUntil([&] { return allJobsEnded(*state, 3); }, 60s));
    for (const auto& job : state->jobManager().jobs())
        EXPECT_EQ(job->state(), JobState::done()) << job->displayName() << " " << job->state().reason;

    // The container follows the codec: m4a for AAC, wav for PCM and mp3 for MP3.
    const std::vector<std::pair<fs::path, fs::path>> outputs{
        {aac, dir / "aac.m4a"}, {pcm, dir / "pcm 2.wav"}, {mp3, dir / "mp3.mp3"}};
    for (const auto& [source, output] : outputs) {
        SCOPED_TRACE(output.filename().string());
        ASSERT_TRUE(fs::exists(output));
        // PCM is compared as one digest, because the packets of the movie and of the WAV file are
        // cut differently.
        const bool pcmStream = output.extension() == ".wav";
        EXPECT_EQ(copiedAudio(output, pcmStream), copiedAudio(source, pcmStream));
    }
    EXPECT_EQ(fs::file_size(dir / "pcm.wav"), 5u);
    EXPECT_EQ(notices.shown, std::vector<QString>{text("extract.notice.noAudio")});
    EXPECT_TRUE(state->showJobOverview());
    // Only audio files are marked as processed, and this request had none.
    EXPECT_TRUE(state->processedAudioURLs().empty());
    // The lease on the source may end a moment after the job does, so it is waited for.
    EXPECT_TRUE(spinUntil([&] { return !state->jobManager().inputReaders()->isReading(aac); }));
}

// Saving audio files marks them processed while their jobs are made; with a
// picture in the same request both roads make jobs.
TEST(ExtractAudio, ExtractAndSaveMakesJobsForPicturesAndAudioFiles) {
    testing::TempDir dir;
    const fs::path picture = movie(dir / "picture.mov", "pcm_s24le");
    const fs::path wav = dir / "mix.wav";
    testing::writePCMWav(wav, 48000, 2, 24, testing::rampSamples(4800, 2, 24));
    auto state = makeState();
    // The WAV file is on the audio list before the request, as it would be for a user who selects
    // it there.
    state->audioFiles.set({audioMedia(wav)});

    state->extractAudio({picture}, {wav}, ContextAudioExportFamily::extractAndSave, ExtractAudioVariant::untouched,
                        false);
    ASSERT_TRUE(spinUntil([&] { return allJobsEnded(*state, 2); }, 60s));
    // The picture belongs to the same request but gets no mark.
    EXPECT_EQ(state->processedAudioURLs(), AppState::PathSet{wav});
    EXPECT_TRUE(state->showJobOverview());
    EXPECT_TRUE(fs::exists(dir / "picture.wav"));
    // The source itself is mix.wav in the same folder, so the saved copy takes the next free name.
    EXPECT_TRUE(fs::exists(dir / "mix 2.wav"));
}

// Requests that do nothing leave nothing behind: no lease, no task, no prompt.
TEST(ExtractAudio, RequestsWithoutWorkStopAtOnce) {
    testing::TempDir dir;
    // Neither file is created. A request that went on to read them would still show as a task or a
    // lease below.
    const fs::path picture = dir / "p.mov";
    const fs::path wav = dir / "a.wav";
    auto state = makeState();
    struct Row {
        const char* name;
        std::vector<fs::path> pictures, audio;
        ContextAudioExportFamily family;
        ExtractAudioVariant variant;
    };
    // Each row lacks something: a variant handled by another action, a family without files of its
    // kind, or no files at all.
    const std::vector<Row> rows{
        {"to the audio list", {picture}, {}, ContextAudioExportFamily::extract, ExtractAudioVariant::toAudioList},
        {"save with only pictures", {picture}, {}, ContextAudioExportFamily::save, ExtractAudioVariant::untouched},
        {"extract with only audio files", {}, {wav}, ContextAudioExportFamily::extract, ExtractAudioVariant::untouched},
        {"nothing selected", {}, {}, ContextAudioExportFamily::extractAndSave, ExtractAudioVariant::formatOnly},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The last argument asks for a chosen folder, so a request that was not stopped in time
        // would show up as an open folder choice.
        state->extractAudio(row.pictures, row.audio, row.family, row.variant, true);
        EXPECT_TRUE(state->sessionTasks().empty());
        EXPECT_FALSE(state->jobManager().inputReaders()->isReading(picture));
        EXPECT_FALSE(state->jobManager().inputReaders()->isReading(wav));
        EXPECT_FALSE(state->outputLocation().isChoosingFolder());
    }
    // An insert variant waits for a blind comparison; a format variant does not.
    int asked = 0;
    // Refuses and counts the questions, which tells a request that was turned down from one that
    // was never asked about.
    state->extractionSeams.exportAllowedDuringBlindCompare = [&](AppState&) {
        ++asked;
        return false;
    };
    state->extractAudio({picture}, {}, ContextAudioExportFamily::extract, ExtractAudioVariant::insertsOnly, false);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(state->sessionTasks().empty());
    state->extractAudio({picture}, {}, ContextAudioExportFamily::extract, ExtractAudioVariant::untouched, false);
    EXPECT_EQ(asked, 1);
    // The movie does not exist, but a task starts to look at it; the guard let this variant pass
    // without a question.
    EXPECT_FALSE(state->sessionTasks().empty());
    // Lets that task end, so that the check for no tasks in the next part is about the next
    // request.
    ASSERT_TRUE(spinUntil([&] { return state->sessionTasks().empty(); }));

    // Without that seam the state's own guard refuses, with its notice.
    state->extractionSeams.exportAllowedDuringBlindCompare = nullptr;
    auto store = std::make_shared<InsertsStore>();
    // Stands for a blind comparison under way, which the state's own guard looks for in its
    // inserts store.
    store->isBlind = true;
    state->insertsStore.set(store);
    state->extractAudio({picture}, {}, ContextAudioExportFamily::extract, ExtractAudioVariant::insertsOnly, false);
    EXPECT_TRUE(state->sessionTasks().empty());
    EXPECT_EQ(state->notice(), text("inserts.compare.exportBlockedDuringBlind"));
}

using AnsweringPanel = testing::AnsweringFolderPanel;

// With Option held (or a source in the audio-list work folder) the user picks
// the folder; the jobs write there and hold the access until they end.
TEST(ExtractAudio, ChosenFolderTakesTheOutputsAndCancelLeavesNoTrace) {
    testing::TempDir dir;
    const fs::path picture = movie(dir / "p.mov", "aac");
    fs::create_directories(dir / "chosen");
    // A new suite name per run keeps the chosen folders out of the user's settings and away from
    // parallel runs.
    const std::string suite = "de.morvane.Tarvello.tests.extract." + makeUUIDString();
    auto panel = std::make_shared<AnsweringPanel>();
    // Access is granted for each folder and giving it back does nothing. What the test checks is
    // when the job manager holds an access and when it lets go. The store is declared before the
    // state, so it outlives it.
    OutputLocationStore store(Defaults::suite(suite), panel,
                              FolderAccess{[](const fs::path&) { return true; }, [](const fs::path&) {}});
    auto state = makeState();
    state->useOutputLocationStore(store);

    state->extractAudio({picture}, {}, ContextAudioExportFamily::extract, ExtractAudioVariant::untouched, true);
    // Both conditions are needed: the count rises when the panel is shown, and the choice has
    // ended only when the store says so. With no answer set the panel counts as cancelled.
    ASSERT_TRUE(spinUntil([&] { return panel->shown == 1 && !store.isChoosingFolder(); }));
    ASSERT_TRUE(spinUntil([&] { return state->sessionTasks().empty(); }));
    EXPECT_TRUE(state->jobManager().jobs().empty());
    EXPECT_TRUE(state->jobManager().temporaryOutputAccesses().empty());
    EXPECT_FALSE(state->jobManager().inputReaders()->isReading(picture));

    // A picture inside the audio-list work folder asks even without Option.
    const fs::path listed = audioListWorkFolder() / makeUUIDString() / "listed.mov";
    fs::create_directories(listed.parent_path());
    fs::copy_file(picture, listed);
    // From here on the panel answers with this folder, so the second request goes through.
    panel->answer = dir / "chosen";
    // A work file counts only while the workspace lists it.
    state->extraVideos.set({testing::mediaFile(listed, 25.0)});
    state->extractAudio({listed}, {}, ContextAudioExportFamily::extract, ExtractAudioVariant::untouched, false);
    ASSERT_TRUE(spinUntil([&] { return allJobsEnded(*state, 1); }, 30s))
        << state->jobManager().jobs().size() << " " << panel->shown << " " << state->sessionTasks().size() << " "
        << (state->jobManager().jobs().empty() ? -1 : static_cast<int>(state->jobManager().jobs()[0]->state().kind));
    // Two panels in all: one for the cancelled request with Option and one for the work file
    // without it.
    EXPECT_EQ(panel->shown, 2);
    EXPECT_EQ(state->jobManager().jobs()[0]->state(), JobState::done());
    EXPECT_TRUE(fs::exists(dir / "chosen" / "listed.m4a"));
    EXPECT_TRUE(spinUntil([&] { return state->jobManager().temporaryOutputAccesses().empty(); }));
    // This copy lies outside the temporary directory, so it has to be removed by hand.
    removeIfInAudioListWorkFolder(listed);
    // The state goes before the settings suite is deleted, so nothing of it can still write there.
    state.reset();
    Defaults::removeSuite(suite);
}

// Holds every thread of the shared pool until destroyed, so that work queued
// meanwhile waits instead of finishing inside the call that queued it.
class SharedPoolHold {
public:
    // Queues one blocking job per thread the pool may have. The jobs copy the shared pointers,
    // since the destructor opens the gate without waiting for them and they may end after this
    // object is gone.
    SharedPoolHold() : workers_(WorkPools::shared().maxThreadCount()) {
        for (int i = 0; i < workers_; ++i)
            WorkPools::shared().start([gate = gate_, held = held_] {
                // Counted before the wait, so the count tells how many threads are taken.
                ++*held;
                gate->acquire();
            });
    }
    // One permit per blocking job lets all of them go at once.
    ~SharedPoolHold() { gate_->release(workers_); }
    // To be checked before the work that should wait is queued. Until the count is full a thread
    // may still be free to run that work at once. Gives up after 10 s.
    bool holdsAll() const { return spinUntil([&] { return *held_ == workers_; }, 10s); }

private:
    int workers_;
    std::shared_ptr<QSemaphore> gate_ = std::make_shared<QSemaphore>();
    std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
};

// Waits until the gate opens.
QCoro::Task<> passGate(std::shared_ptr<bool> open) {
    // Looks at the flag every 5 ms and leaves the thread free in between. The shared pointer is
    // held by the coroutine, so the flag lives on across each pause.
    while (!*open) {
        auto nap = QCoro::sleepFor(5ms);
        co_await std::move(nap);
    }
}

// A reset at each wait of the request ends it without jobs, notices or leases;
// marks made before it stay, as a reset empties the list anyway.
TEST(ExtractAudio, ResetAtEachWaitLeavesNoLateResult) {
    testing::TempDir dir;
    const fs::path picture = movie(dir / "p.mov", "pcm_s16le");
    const fs::path silent = silentMovie(dir / "silent.mov");
    const fs::path wav = dir / "mix.wav";
    testing::writePCMWav(wav, 48000, 2, 16, testing::rampSamples(480, 2, 16));
    enum class Point { probing, insertCapture, stackSumJobs };
    // The order of the points matters. In the last one the picture's job is made and may write
    // p.wav, while the first two check that this file does not exist in the folder they share.
    for (Point point : {Point::probing, Point::insertCapture, Point::stackSumJobs}) {
        SCOPED_TRACE(static_cast<int>(point));
        auto state = makeState();
        auto settings = std::make_shared<ProcessingSettings>();
        state->settingsRef.set(settings);
        state->audioFiles.set({audioMedia(wav)});
        NoticeLog notices(*state);
        auto gate = std::make_shared<bool>(false);
        bool held = false;
        // Waits here at one of the three points and otherwise hands the configuration back at
        // once. `held` tells the test that the request has arrived.
        state->extractionSeams.captureRenderConfiguration = [&, gate, point](InsertsConfig config) -> QCoro::Task<InsertsConfig> {
            if (point == Point::insertCapture) {
                held = true;
                auto passing = passGate(gate);
                co_await std::move(passing);
            }
            co_return config;
        };
        int stackSumCalls = 0;
        std::optional<AudioConversionPlan> stackSumPlan;
        // Takes the place of the real stack sums: it makes no job, keeps the plan for the checks
        // below and reports the WAV file as handled once the gate is open.
        state->extractionSeams.enqueueStackSums = [&, gate](AppState&, auto, AudioConversionPlan plan, auto, auto,
                                                            ExtractAudioVariant, InsertsConfig) -> QCoro::Task<AppState::PathSet> {
            ++stackSumCalls;
            stackSumPlan = plan;
            held = true;
            auto passing = passGate(gate);
            co_await std::move(passing);
            co_return AppState::PathSet{wav};
        };
        // The probes run on the shared pool: held, they wait until after the reset
        // (on a busy core they could otherwise answer inside the call).
        std::unique_ptr<SharedPoolHold> probes;
        // The hold has to be complete before the request is made, or a free thread could answer a
        // probe first.
        if (point == Point::probing) {
            probes = std::make_unique<SharedPoolHold>();
            ASSERT_TRUE(probes->holdsAll());
        }
        state->extractAudio({silent, picture}, {wav}, ContextAudioExportFamily::extractAndStackSum,
                            ExtractAudioVariant::untouched, false);
        // While probing no seam is reached that could set `held`; there the full pool makes sure
        // that the request is waiting.
        if (point != Point::probing) {
            ASSERT_TRUE(spinUntil([&] { return held; }, 20s));
        }
        const std::size_t noticesBeforeReset = notices.shown.size();
        // The reset comes before the probes and the gate are let go, so the request wakes up in a
        // session that has already ended.
        state->resetSessionState();
        probes.reset();
        *gate = true;
        ASSERT_TRUE(spinUntil([&] { return state->jobManager().mediaAdmissions().empty() && state->sessionTasks().empty(); }));
        // A fixed wait that gives late jobs or notices the time to appear.
        testing::spinUntil([] { return false; }, 200ms);
        // The readers' leases end with the unwinding tasks, a moment after them on a busy machine.
        auto readers = state->jobManager().inputReaders();
        EXPECT_TRUE(spinUntil([&] { return !readers->isReading(picture) && !readers->isReading(wav); }, 10s));
        if (point != Point::stackSumJobs) {
            EXPECT_FALSE(state->showJobOverview());
            EXPECT_TRUE(state->jobManager().jobs().empty());
            // The name the picture's extraction would have taken.
            EXPECT_FALSE(fs::exists(dir / "p.wav"));
            EXPECT_EQ(stackSumCalls, 0);
            EXPECT_TRUE(state->processedAudioURLs().empty());
        } else {
            // The picture's job was made before the reset; what the submission made is counted.
            EXPECT_EQ(state->jobManager().jobs().size(), 1u);
            EXPECT_TRUE(state->showJobOverview());
            EXPECT_EQ(state->processedAudioURLs(), AppState::PathSet{wav});
            // Untouched stack sums are 24-bit integer WAV at the source's rate without a loudness target.
            ASSERT_TRUE(stackSumPlan);
            EXPECT_EQ(stackSumPlan->codec, AudioConversionPlan::Codec::pcm());
            EXPECT_EQ(stackSumPlan->pcmBitDepth, 24);
            EXPECT_FALSE(stackSumPlan->pcmIsFloat);
            EXPECT_EQ(stackSumPlan->fileExtension, "wav");
            EXPECT_FALSE(stackSumPlan->sampleRate);
            EXPECT_FALSE(stackSumPlan->loudness);
        }
        if (point == Point::probing) {
            // With the probes held no answer about the silent movie can have come before the
            // reset, so a notice here would be a late one.
            EXPECT_EQ(notices.shown.size(), noticesBeforeReset) << notices.shown.back().toStdString();
        }
    }
}

TEST(ExtractAudio, OutputNamesFollowThePlanAndTheFreeName) {
    testing::TempDir dir;
    // Makes the first planned name taken. The planner checks for files on disk, and the movies
    // named below need not exist for it.
    testing::writeText(dir / "shot.m4a", "taken");
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::pcm();
    plan.fileExtension = "wav";
    // These parts follow the base name, each after an underscore, because `technical` is switched
    // on below.
    plan.suffixParts = {"p", "q"};
    auto options = OutputPlanner::NameOptions::current();
    // The current options may hold a user's settings, so the two that shape these names are set
    // here.
    options.nameShift.reset();
    options.technical = true;
    const auto planned = AppState::planExtractionOutputs(
        {{dir / "shot.mov", "m4a", std::nullopt}, {dir / "shot.mov", "mp3", plan}, {dir / "other.mov", "mov", std::nullopt}},
        std::nullopt, options);
    ASSERT_EQ(planned.size(), 3u);
    EXPECT_EQ(planned[0].second, dir / "shot 2.m4a");
    // The plan decides about the ending: the source's own would be mp3, but the conversion writes
    // wav. With its suffix the name is free and gets no number.
    EXPECT_EQ(planned[1].second, dir / "shot_p_q.wav");
    EXPECT_EQ(planned[2].second, dir / "other.mov");
    const auto elsewhere = AppState::planExtractionOutputs({{dir / "shot.mov", "m4a", std::nullopt}}, dir / "out", options);
    // The taken name lies beside the movie and not in the chosen folder, so no number is added.
    EXPECT_EQ(elsewhere[0].second, dir / "out" / "shot.m4a");
}

// ---- Extract to the audio list

TEST(ExtractToAudioList, NamesAreUniqueAcrossTheListAndTheRun) {
    testing::TempDir dir;
    const fs::path first = movie(dir / "a" / "Take.mov", "aac");
    const fs::path second = movie(dir / "b" / "Take.mov", "pcm_s16le");
    const fs::path silent = silentMovie(dir / "silent.mov");
    auto state = makeState();
    // Neither file exists on disk; the names on the list alone count. Folder and ending make no
    // difference, so "Take" and "Take 2" are both in use.
    state->audioFiles.set({audioMedia(dir / "Take.wav"), audioMedia(dir / "x" / "Take 2.aif")});
    NoticeLog notices(*state);

    // The silent movie stands in the middle to show that it neither stops the run nor uses up a
    // number.
    state->extractAudioToAudioList({first, silent, second});
    ASSERT_TRUE(spinUntil([&] { return state->sessionTasks().empty(); }, 60s));
    // Two were listed and two are appended, in the order of the request.
    ASSERT_EQ(state->audioFiles().size(), 4u);
    const MediaFile& third = state->audioFiles()[2];
    const MediaFile& fourth = state->audioFiles()[3];
    // The numbering also covers the names given in this run, so the second Take gets 4.
    EXPECT_EQ(third.url().filename(), "Take 3.m4a");
    EXPECT_EQ(fourth.url().filename(), "Take 4.wav");
    for (const MediaFile* file : {&third, &fourth}) {
        EXPECT_FALSE(file->isLoading);
        EXPECT_TRUE(isInAudioListWorkFolder(file->url()));
        // Each extraction has a folder of its own directly below the work folder.
        EXPECT_EQ(file->url().parent_path().parent_path(), audioListWorkFolder());
        removeIfInAudioListWorkFolder(file->url());
    }
    // Although the silent movie came second, its notice follows those for the files that were
    // added.
    EXPECT_EQ(notices.shown.back(), text("extract.notice.noAudio"));
    EXPECT_EQ(std::count(notices.shown.begin(), notices.shown.end(), text("extract.notice.noAudio")), 1);
    EXPECT_EQ(notices.shown.front(),
              QString::fromStdString(localizedFormat("extract.notice.listAdded", {std::string("Take 3")})));

    // Nothing to do, nothing started.
    state->extractAudioToAudioList({});
    EXPECT_TRUE(state->sessionTasks().empty());
}

TEST(ExtractToAudioList, ResetWhileProbingOrExtractingLeavesNoFolder) {
    testing::TempDir dir;
    // Thirty seconds of PCM give the extraction enough to do for the reset to reach it while it
    // runs.
    const fs::path long_ = movie(dir / "long.mov", "pcm_s16le", 30.0);
    for (bool duringExtraction : {false, true}) {
        SCOPED_TRACE(duringExtraction);
        auto state = makeState();
        NoticeLog notices(*state);
        // Taken in each round, because the work folder may hold entries that do not come from this
        // test.
        const auto before = workFolderEntries();
        state->extractAudioToAudioList({long_});
        if (duringExtraction) {
            // A new entry is the sign that the extraction has begun. In the other round the reset
            // follows the call directly.
            ASSERT_TRUE(spinUntil([&] { return workFolderEntries() != before; }, 20s));
        }
        state->resetSessionState();
        // Once the extraction has returned its folder is gone again.
        testing::spinUntil([] { return false; }, 1500ms);
        EXPECT_TRUE(spinUntil([&] { return workFolderEntries() == before; }, 20s));
        // Names the leftover entries if the comparison above has failed.
        for (const auto& entry : workFolderEntries())
            if (!before.contains(entry)) ADD_FAILURE() << entry << " " << fs::is_directory(entry);
        EXPECT_TRUE(state->audioFiles().empty());
        EXPECT_TRUE(notices.shown.empty());
    }
}

// A file already listed is not added twice; a placeholder removed while the
// file is inspected does not come back, and nothing is announced.
TEST(ExtractToAudioList, AddingRespectsTheListAsItIsNow) {
    testing::TempDir dir;
    const fs::path wav = dir / "Take.wav";
    testing::writePCMWav(wav, 48000, 2, 16, testing::rampSamples(4800, 2, 16));
    auto state = makeState();
    NoticeLog notices(*state);
    state->audioFiles.set({audioMedia(wav)});
    const std::string id = state->audioFiles()[0].id();
    // The inspection waits until the list has changed under it: a quick one
    // would otherwise finish inside the call, before the checks below.
    auto openGate = std::make_unique<SharedPoolHold>();
    ASSERT_TRUE(openGate->holdsAll());
    // The file is already listed, so the entry stays the same one, with its id, and no placeholder
    // joins it.
    auto again = state->addExtractedAudioToList(wav);
    ASSERT_EQ(state->audioFiles().size(), 1u);
    EXPECT_EQ(state->audioFiles()[0].id(), id);

    state->audioFiles.set({});
    auto adding = state->addExtractedAudioToList(wav);
    ASSERT_EQ(state->audioFiles().size(), 1u);
    // The placeholder is added inside the call, ahead of the inspection that waits for a thread.
    EXPECT_TRUE(state->audioFiles()[0].isLoading);
    // Removes the placeholder while the inspection is still held back, as a user could do.
    state->audioFiles.set({});
    // Lets the inspection run. It finishes for an entry that is no longer there.
    openGate.reset();
    testing::spinUntil([] { return false; }, 500ms);
    EXPECT_TRUE(state->audioFiles().empty());
    EXPECT_TRUE(notices.shown.empty());
}

// ---- Video audio as an additional stack track

struct StackDrop {
    std::unique_ptr<AppState> state = makeState();
    // The answers of the drops in the order they came. Refusals are added inside the call, results
    // of an extraction later.
    std::vector<Drop> results;
    void drop(std::vector<fs::path> videos, fs::path target) {
        state->addVideoAudioToStack(std::move(videos), std::move(target), [this](Drop result) { results.push_back(result); });
    }
    // The count covers the whole life of this object and not the last drop: after three drops a
    // test waits for 3. The tasks have to be gone too, so nothing is still running when the checks
    // begin.
    bool settled(std::size_t count) {
        return spinUntil([&] { return results.size() >= count && state->sessionTasks().empty(); }, 60s);
    }
};

TEST(VideoToStack, ExtractsIntoItsOwnFolderAndRecordsTheOrigin) {
    testing::TempDir dir;
    const fs::path video = movie(dir / "Scene.mov", "aac");
    const fs::path main = dir / "main.wav";
    const fs::path other = dir / "other.wav";
    StackDrop d;
    d.state->audioFiles.set({audioMedia(main), audioMedia(other)});
    d.state->extraVideos.set({testing::mediaFile(video)});

    // The same video twice in one drop counts as one and is not refused as several.
    d.drop({video, video}, main);
    ASSERT_TRUE(d.settled(1));
    ASSERT_EQ(d.results, std::vector<Drop>{Drop::success});
    const auto& tracks = d.state->stackSum().stacks.at(main);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].filename(), "Scene.m4a");
    EXPECT_EQ(tracks[0].parent_path().parent_path(), audioListWorkFolder());
    // The recorded origin ties the extracted file back to its video. The track itself has a new
    // path and could not show where it came from.
    EXPECT_EQ(d.state->directVideoAdditionalTrackOrigins().at(tracks[0]), video);

    // The same video again on this stack is a duplicate; on another stack it is welcome.
    d.drop({video}, main);
    // Checked without waiting: a duplicate is recognised before an extraction starts.
    EXPECT_EQ(d.results.back(), Drop::duplicate);
    d.drop({video}, other);
    ASSERT_TRUE(d.settled(3));
    EXPECT_EQ(d.results.back(), Drop::success);
    // The extracted tracks lie outside the temporary directory and are removed one by one.
    for (const auto& [mainTrack, stack] : d.state->stackSum().stacks)
        for (const auto& track : stack) removeIfInAudioListWorkFolder(track);
}

TEST(VideoToStack, RefusalsComeBeforeAnyFolderIsMade) {
    testing::TempDir dir;
    const fs::path video = movie(dir / "v.mov", "aac");
    // Never created: the refusals depend on lists and selection, so the file is not needed.
    const fs::path second = dir / "w.mov";
    const fs::path silent = silentMovie(dir / "silent.mov");
    const fs::path main = dir / "main.wav";
    StackDrop d;
    d.state->audioFiles.set({audioMedia(main)});
    d.state->extraVideos.set({testing::mediaFile(video), testing::mediaFile(second),
                              testing::mediaFile(silent)});
    const auto before = workFolderEntries();

    d.drop({video, second}, main);
    d.drop({video}, dir / "unlisted.wav");
    // Dragging one video of a selection of two counts as dragging both. The selection, the
    // processed mark and the full stack are each taken back afterwards, so that the next refusal
    // has a single reason.
    d.state->selectedVideoURLs.set({video, second});
    d.drop({video}, main);
    d.state->selectedVideoURLs.set({});
    d.state->processedAudioURLs.set({main});
    d.drop({video}, main);
    d.state->processedAudioURLs.set({});
    StackSumStore full;
    // With 32 additional tracks the stack is full and the next one is refused.
    for (int i = 0; i < 32; ++i) full.add(dir / ("t" + std::to_string(i) + ".wav"), main);
    d.state->stackSum.set(full);
    d.drop({video}, main);
    d.state->stackSum.set({});
    // A movie no tile shows: its name may come from any program's text drag.
    d.drop({movie(dir / "elsewhere.mov", "aac")}, main);
    // In the order of the drops above: two videos, target not listed, two selected, target
    // processed, stack full, movie not in the workspace.
    EXPECT_EQ(d.results, (std::vector<Drop>{Drop::multipleVideos, Drop::targetLocked, Drop::multipleVideos,
                                            Drop::targetLocked, Drop::capacityExceeded, Drop::multipleVideos}));
    EXPECT_TRUE(d.state->sessionTasks().empty());

    // Whether a movie has sound is known only after a look into it, so this refusal needs a task
    // and arrives later as the seventh answer.
    d.drop({silent}, main);
    ASSERT_TRUE(d.settled(7));
    EXPECT_EQ(d.results.back(), Drop::noAudioTrack);
    // The silent movie was looked at but left no folder, and neither did the six refusals before
    // it.
    EXPECT_EQ(workFolderEntries(), before);
}

TEST(VideoToStack, ResetDuringTheExtractionRemovesItsFolderSilently) {
    testing::TempDir dir;
    const fs::path video = movie(dir / "long.mov", "pcm_s16le", 30.0);
    const fs::path main = dir / "main.wav";
    StackDrop d;
    d.state->audioFiles.set({audioMedia(main)});
    d.state->extraVideos.set({testing::mediaFile(video)});
    const auto before = workFolderEntries();
    d.drop({video}, main);
    // The new folder shows that the extraction is running, so the reset interrupts it and does not
    // merely come before it.
    ASSERT_TRUE(spinUntil([&] { return workFolderEntries() != before; }, 20s));
    d.state->resetSessionState();
    testing::spinUntil([] { return false; }, 1500ms);
    EXPECT_TRUE(spinUntil([&] { return workFolderEntries() == before; }, 20s));
    // The caller gets no answer at all after a reset, not even a failure, and the stack stays
    // without an entry.
    EXPECT_TRUE(d.results.empty());
    EXPECT_TRUE(d.state->stackSum().stacks.empty());
}

}  // namespace
}  // namespace tarvello
