/*
 * Drives the application state through whole separation jobs with a tiny real network, and through
 * single steps with tiles and results made by hand. In the job tests rows go into the list, a
 * start gives each accepted file a tile, and the test spins until the tiles are gone before it
 * looks at rows, stacks, notices and files. The hand-made cases call the progress and adoption
 * steps directly, so thinning, refusals and stale jobs can be checked without timing. The rig owns
 * what the workers use and must outlive them, because a cancelled worker goes on for a while.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <QtNetwork/QTcpServer>

#include "App/AppStateTestFixture.h"
#include "App/TinyStemSeams.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Records/ProgressBox.h"
#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManager.h"
#include "Tarvello/DudarEzedu/DudarEzeduWorkspace.h"
#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::spinUntil;
using StemTileCase = DudarEzeduJobState::Case;
using testing::writeStemSource;

// Every file below `folder` whose name ends in `suffix`.
std::vector<fs::path> filesEndingIn(const fs::path& folder, const std::string& suffix) {
    // A folder that cannot be opened gives an empty list, so a check for no leftovers also passes
    // when the folder was never made.
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // The length is compared first because the subtraction is unsigned: "a.wav" has 5
        // characters and ".partial" has 8, and 5 - 8 would wrap to a huge offset.
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(it->path());
    }
    return found;
}

// The application state with the real engine behind it: a tiny network whose
// weights are installed (or not), its own manager and scheduler.
struct StemStateRig {
    // The order of the members matters: the manager's initializer reads the paths of the folders
    // declared here, and whatever the workers use is declared before the state.
    testing::TempDir dir, weights, shipped;
    DudarEzeduModelManager manager{DudarEzeduModelManager::Folders{weights.path(), shipped.path()}};
    DudarEzeduScheduler scheduler{8};
    // Taken while the members are initialized, before the constructor's body puts the tiny backend
    // in; the destructor puts it back.
    DudarEzeduModelManager::Factory saved = DudarEzeduModelManager::backendFactory().get();
    DudarEzeduModelManifest model = testing::tinyStemModel();
    std::unique_ptr<AppState> state = testing::makeState();
    // Filled by the handler connected in the constructor. Both lists are declared after the state
    // and so would be destroyed before it, which is one reason the destructor resets the state by
    // hand.
    std::vector<QString> notices;
    std::vector<StemTileCase> tileStates;

    // Passing false leaves the weights folder empty, for the tests of missing, damaged and
    // undownloadable weights.
    explicit StemStateRig(bool installWeights = true) {
        setLanguageOverride("en");
        if (installWeights) testing::installTinyStemWeights(weights.path());
        testing::useTinyStemBackend();
        // The seams get the address of the rig's own model, and several tests edit that model
        // after construction but before they start a job.
        testing::useTinyStemSeams(*state, manager, scheduler, &model);
        // The state is also the connection's context object, so the handler goes away together
        // with it.
        QObject::connect(state.get(), &AppState::propertyChanged, state.get(), [this](const QString& name) {
            // The property also changes when a notice is cleared; only a notice with text is
            // recorded, so the size of the list is the number of messages shown.
            if (name == "notice" && state->notice()) notices.push_back(*state->notice());
            // Each change records the case of every tile present. With one tile, the number of
            // `running` entries is therefore the number of writes made while it ran.
            if (name == "dudarEzeduTiles")
                for (const auto& [url, tile] : state->dudarEzeduTiles()) tileStates.push_back(tile.state.state);
        });
    }
    ~StemStateRig() {
        // The state goes first, so no result can arrive in a half-destroyed rig; the wait for the
        // workers follows, and only then may the global factory change and the members be
        // destroyed.
        state.reset();
        // A cancelled engine still runs to its next check with the rig's models and scheduler.
        EXPECT_TRUE(spinUntil([] { return AppState::runningDudarEzeduWorkers() == 0; }, 30s));
        DudarEzeduModelManager::backendFactory().set(saved);
        setLanguageOverride("");
    }

    // Writes a real source file and appends its row straight to the list, optionally selected as
    // well. The returned path is the key for tiles, stacks and selection.
    fs::path addRow(const std::string& name, bool select = false) {
        const fs::path url = writeStemSource(dir / name);
        state->audioFiles.modify([&](auto& files) { files.push_back(testing::audioMedia(url)); });
        // The list was edited directly, so the index built from it is marked as outdated by hand.
        state->audioFileIndexStale = true;
        if (select) state->selectedAudioURLs.modify([&](auto& urls) { urls.insert(url); });
        return url;
    }
    // Finished, failed and cancelled jobs all lose their tile, so idle says nothing about success.
    // It is false when the patience runs out.
    bool idle(std::chrono::milliseconds patience = 60s) {
        return spinUntil([&] { return state->dudarEzeduTiles().empty(); }, patience);
    }
    // Names come in list order, which lets the tests check a row's position as well as its
    // presence.
    std::vector<std::string> rowNames() const {
        std::vector<std::string> names;
        for (const auto& file : state->audioFiles()) names.push_back(file.url().filename().string());
        return names;
    }
};

// Follows one job from the start through adoption, undo and redo to the reset. The source stands
// between two other rows so that a stem placed at the wrong index would show.
TEST(StemSeparationState, RowBecomesItsStemsInOneUndoStep) {
    StemStateRig rig;
    const fs::path before = rig.addRow("Before.wav");
    const fs::path source = rig.addRow("Mix.wav", true);
    const fs::path after = rig.addRow("After.wav");
    // The digest is taken before the job and compared afterwards, as the source must keep its
    // exact bytes.
    const std::string sourceHash = sha256Hex(std::string(
        std::istreambuf_iterator<char>(std::ifstream(source, std::ios::binary).rdbuf()), {}));
    ASSERT_EQ(rig.state->availableDudarEzeduModes(), std::vector{DudarEzeduMode::vocalsAndInstrumental});

    // The same file is passed twice on purpose; one tile must come of it, not two jobs.
    rig.state->startDudarEzedu(DudarEzeduMode::vocalsAndInstrumental, {source, source});
    ASSERT_EQ(rig.state->dudarEzeduTiles().size(), 1u);
    // Checked before the event loop has run again, so the tile alone has to block a second start.
    EXPECT_FALSE(rig.state->canStartDudarEzedu(source)) << "one job per file at a time";
    EXPECT_TRUE(rig.state->isDudarEzeduBusy(source));
    ASSERT_TRUE(rig.idle());

    // The instrumental takes the source's index and the vocals get no row of their own; they lie
    // in the stack below it.
    EXPECT_EQ(rig.rowNames(), (std::vector<std::string>{"Before.wav", "Mix - instrumental.wav", "After.wav"}));
    // A copy of the path, so it still serves as a key after the undo has taken the row away. The
    // references to the stack and the record below are not used past that point.
    const fs::path main = rig.state->audioFiles()[1].url();
    EXPECT_TRUE(isInAudioListWorkFolder(main));
    // The selection held the source and has to follow to the row that replaced it.
    EXPECT_EQ(rig.state->selectedAudioURLs(), (AppState::PathSet{main}));
    const auto& stack = rig.state->stackSum().stacks.at(main);
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_EQ(stack[0].filename(), "Mix - vocals.wav");
    EXPECT_TRUE(fs::exists(main) && fs::exists(stack[0]));
    const auto& record = rig.state->dudarEzeduStacks.at(main);
    // The stack store and the separation record list the same tracks in the same order; the record
    // adds the stem kinds.
    EXPECT_EQ(record.additionalTrackURLs, stack);
    EXPECT_EQ(record.stemKinds.at(stack[0]), DudarEzeduStemKind{"vocals"});
    ASSERT_EQ(rig.state->additionalTrackRows(main).size(), 1u);
    EXPECT_EQ(rig.state->additionalTrackRows(main)[0].second, "Vocals") << "named by its stem kind";
    ASSERT_FALSE(rig.notices.empty());
    EXPECT_EQ(rig.notices.back().toStdString(), "“Mix.wav” was separated into Instrumental and Vocals.");
    // Queued, then running once: later progress does not rewrite the tile.
    EXPECT_EQ(std::count(rig.tileStates.begin(), rig.tileStates.end(), StemTileCase::running), 1);
    EXPECT_TRUE(filesEndingIn(DudarEzeduWorkspace::baseFolder(), ".partial").empty());
    EXPECT_EQ(sha256Hex(std::string(std::istreambuf_iterator<char>(std::ifstream(source, std::ios::binary).rdbuf()), {})),
              sourceHash);

    ASSERT_TRUE(rig.state->canUndo());
    // A single undo must bring back the row, its selection, the stack and the record together;
    // anything left over would point at a row that is no longer listed.
    rig.state->undo();
    EXPECT_EQ(rig.rowNames(), (std::vector<std::string>{"Before.wav", "Mix.wav", "After.wav"}));
    EXPECT_EQ(rig.state->selectedAudioURLs(), (AppState::PathSet{source}));
    EXPECT_FALSE(rig.state->stackSum().stacks.contains(main));
    EXPECT_FALSE(rig.state->dudarEzeduStacks.contains(main));
    // Redo restores the record along with the row, so the stems are still known by their kinds.
    rig.state->redo();
    EXPECT_EQ(rig.rowNames()[1], "Mix - instrumental.wav");
    EXPECT_TRUE(rig.state->dudarEzeduStacks.contains(main));

    // A reset forgets the records and lets the models go.
    EXPECT_TRUE(rig.manager.isResident("tiny-stem-model"));
    rig.state->resetWorkspace();
    EXPECT_TRUE(rig.state->dudarEzeduStacks.empty());
    // The release is waited for, since the model need not be gone yet when the reset returns.
    EXPECT_TRUE(spinUntil([&] { return !rig.manager.isResident("tiny-stem-model"); }, 10s));
    (void)before;
    (void)after;
}

// A loopback address where nothing listens any more.
std::string deadLoopbackURL() {
    // Listening makes the system pick a free port. The text is built while the server still holds
    // it, and the server closes on return, so a later connection finds no listener.
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
    return "http://127.0.0.1:" + std::to_string(server.serverPort()) + "/tiny-stem-model.safetensors";
}

// Five rows fail for the same reason, and the notice turns from naming a file into a running
// count.
TEST(StemSeparationState, FailuresOfOneReasonBecomeOneBatchCount) {
    StemStateRig rig(false);
    // Set before the start: the weights are not installed, so each job has to try the download and
    // fails there.
    rig.model.downloadURL = deadLoopbackURL();
    std::vector<fs::path> rows;
    for (int i = 1; i <= 5; ++i) rows.push_back(rig.addRow("Take " + std::to_string(i) + ".wav"));
    rig.state->startDudarEzedu(DudarEzeduMode::vocalsAndInstrumental, rows);
    // Straight after the start no failure has been counted, because results arrive only while the
    // test spins.
    EXPECT_EQ(rig.state->dudarEzeduBatchFailures.size(), 0u);
    ASSERT_TRUE(rig.idle());

    const std::string reason = localized("dudarEzedu.error.modelUnavailable");
    // One notice for each failure: the count is shown anew each time and not held back until the
    // batch ends.
    ASSERT_EQ(rig.notices.size(), 5u);
    const std::string first = rig.notices[0].toStdString();
    EXPECT_NE(first.find("could not be separated: " + reason), std::string::npos) << first;
    // Only the common start of the names is checked, as any of the five jobs may be the first to
    // fail.
    EXPECT_NE(first.find("Take "), std::string::npos) << "the first failure names its file";
    // Notice n stands at index n - 1: the second one, at index 1, reads "2 files could not be
    // separated" and the reason.
    for (int n = 2; n <= 5; ++n)
        EXPECT_EQ(rig.notices[static_cast<std::size_t>(n - 1)].toStdString(),
                  std::to_string(n) + " files could not be separated: " + reason);
    EXPECT_EQ(rig.rowNames().size(), 5u) << "failed rows stay";
    EXPECT_TRUE(rig.state->dudarEzeduBatchFailures.empty()) << "counts live only while the batch runs";

    // A new batch counts from one again.
    rig.notices.clear();
    // With one row the failing file is known, so the whole text can be compared. A count carried
    // over from the first batch would make it "6 files".
    rig.state->startDudarEzedu(DudarEzeduMode::vocalsAndInstrumental, {rows[0]});
    ASSERT_TRUE(rig.idle());
    ASSERT_EQ(rig.notices.size(), 1u);
    EXPECT_EQ(rig.notices[0].toStdString(), "“Take 1.wav” could not be separated: " + reason);
}

// Here the model keeps the download address it came with. The missing file then leads to the
// advice box in place of a notice, once for the two rows.
TEST(StemSeparationState, MissingWeightsAreExplainedOncePerBatchWithTheirFolder) {
    StemStateRig rig(false);
    std::vector<std::pair<std::string, fs::path>> shown;
    // Stands in for the box, so the test sees its texts and folder without a window; the number of
    // entries is the number of boxes shown.
    rig.state->dudarEzeduSeams.presentModelAdvice = [&](const std::string& title, const std::string& advice,
                                                        const fs::path& folder) {
        EXPECT_EQ(title, localized("dudarEzedu.modelMissing.title"));
        shown.emplace_back(advice, folder);
    };
    const std::vector<fs::path> rows{rig.addRow("Take 1.wav"), rig.addRow("Take 2.wav")};
    rig.state->startDudarEzedu(DudarEzeduMode::vocalsAndInstrumental, rows);
    ASSERT_TRUE(rig.idle());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].second, rig.weights.path());
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the advice begins with this text.
    EXPECT_EQ(shown[0].first.rfind("The weight file “tiny-stem-model.safetensors” is missing. Place it in the models "
                                   "folder:\n" + rig.weights.path().string() + "\n\n",
                                   0),
              0u)
        << shown[0].first;
    EXPECT_NE(shown[0].first.find(rig.model.weightSHA256), std::string::npos) << "the catalogue's digest is named";
    EXPECT_TRUE(rig.notices.empty()) << "no notice over the list";
    EXPECT_EQ(rig.rowNames().size(), 2u);

    // Once the file is in place the same rows separate.
    testing::installTinyStemWeights(rig.weights.path());
    rig.state->startDudarEzedu(DudarEzeduMode::vocalsAndInstrumental, {rows[0]});
    ASSERT_TRUE(rig.idle());
    // Still the one entry from the first batch, so the successful run showed no box.
    EXPECT_EQ(shown.size(), 1u);
    ASSERT_EQ(rig.notices.size(), 1u);
    EXPECT_NE(rig.notices[0].toStdString().find("was separated"), std::string::npos) << rig.notices[0].toStdString();
}

// A file of the model's name that holds no model of the network's shape is the
// user's to replace: it is named in the box, with what the loader found, and kept.
TEST(StemSeparationState, UnreadableWeightsAreExplainedLikeMissingOnes) {
    // The fixed seed gives the same 4096 bytes on each run, so the loader's complaint does not
    // vary.
    std::mt19937 random(121);
    std::string noise(4096, '\0');
    for (char& byte : noise) byte = static_cast<char>(random());
    const struct {
        const char* what;
        std::string bytes;
        const char* found;
    } cases[] = {
        {"random bytes", noise, "header length"},
        {"a model of another shape", std::string(), "Weight key mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case, with its own folders and notices; its destructor also undoes
        // the factory set below.
        StemStateRig rig(false);
        // Without an expected digest the file has to be judged by what the loader finds in it,
        // which is the text the advice must carry.
        rig.model.weightSHA256.clear();
        const fs::path file = rig.weights / "tiny-stem-model.safetensors";
        if (c.bytes.empty()) {
            // The tiny network's weights, loaded into a network one layer deeper.
            testing::installTinyStemWeights(rig.weights.path());
            // Replaces the tiny backend the rig installed. The rig's saved factory is the earlier
            // one, so this choice ends with the loop's turn.
            DudarEzeduModelManager::backendFactory().set(
                [](const DudarEzeduModelManifest& m, const std::optional<fs::path>& weights) -> DudarEzeduModelManager::Backend {
                    // The extra layer needs weights under keys the file does not contain; the file
                    // itself is readable, and the loader reports the mismatch of keys.
                    RoFormerConfiguration deeper = testing::tinyRoFormerConfiguration();
                    deeper.depth += 1;
                    return std::make_shared<DudarEzeduMLXRoFormerBackend>(m, deeper, weights,
                                                                          std::vector<DudarEzeduStemKind>{{"vocals"}});
                });
        } else {
            // The noise reaches the loader as a file of the right name. A safetensors file begins
            // with the length of its header, so random bytes fail at that first number.
            std::ofstream(file, std::ios::binary) << c.bytes;
        }
        // Read after the case has put its file in place and before the job, to show that the
        // failure neither deletes nor rewrites it.
        const auto before = readFile(file);
        std::vector<std::tuple<std::string, std::string, fs::path>> shown;
        rig.state->dudarEzeduSeams.presentModelAdvice = [&](const std::string& title, const std::string& advice,
                                                            const fs::path& folder) {
            shown.emplace_back(title, advice, folder);
        };
        // Two rows share the bad file, yet a single box may appear.
        rig.state->startDudarEzedu(DudarEzeduMode::vocalsAndInstrumental, {rig.addRow("Take 1.wav"), rig.addRow("Take 2.wav")});
        ASSERT_TRUE(rig.idle());

        ASSERT_EQ(shown.size(), 1u) << "once per batch";
        const auto& [title, advice, folder] = shown[0];
        EXPECT_EQ(title, localized("dudarEzedu.modelDamaged.title"));
        EXPECT_EQ(folder, rig.weights.path());
        EXPECT_EQ(advice.rfind("The weight file “tiny-stem-model.safetensors” is damaged or is not a model of the expected "
                               "shape. Replace it with the right file in the models folder:\n" +
                                   rig.weights.path().string() + "\n\n",
                               0),
                  0u)
            << advice;
        EXPECT_NE(advice.find("What was found: "), std::string::npos) << advice;
        // The loader's own finding is passed on, a different one for each case, so a general
        // phrase would not be enough.
        EXPECT_NE(advice.find(c.found), std::string::npos) << advice;
        EXPECT_TRUE(rig.notices.empty()) << "no notice over the list";
        EXPECT_EQ(readFile(file), before) << "the user's file stays as it is";
        EXPECT_EQ(rig.rowNames().size(), 2u);
    }
}

// Splits one failure between its two readers: the user sees the file and a plain reason, the
// journal on standard error gets the technical cause.
TEST(StemSeparationState, NoWeightsAndNoServerNameTheFileAndJournalTheCause) {
    StemStateRig rig(false);
    rig.model.downloadURL = deadLoopbackURL();
    const fs::path source = rig.addRow("Mix.wav");

    ::testing::internal::CaptureStderr();
    rig.state->startDudarEzedu(DudarEzeduMode::vocalsAndInstrumental, {source});
    // Kept for later instead of asserted here, because a failing assertion returns at once and
    // would leave standard error captured.
    const bool idle = rig.idle();
    const std::string journal = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(idle);
    ASSERT_EQ(rig.notices.size(), 1u);
    EXPECT_EQ(rig.notices[0].toStdString(),
              localizedFormat("dudarEzedu.notice.failedReason",
                              {std::string("Mix.wav"), localized("dudarEzedu.error.modelUnavailable")}));
    EXPECT_EQ(rig.notices[0].toStdString().find("127.0.0.1"), std::string::npos) << "the technical cause is not shown";
    EXPECT_NE(journal.find("Dudar Ezedu fehlgeschlagen: model unavailable: "), std::string::npos) << journal;
    // Covers partial downloads too, since no file of any name may remain.
    EXPECT_TRUE(fs::is_empty(rig.weights.path())) << "a failed download leaves no file";
    EXPECT_EQ(rig.rowNames(), std::vector<std::string>{"Mix.wav"});
}

// Separates a stereo and a mono file in one batch, then checks that each pair of stems has its
// source's rate, channels and length and adds up to it again.
TEST(StemSeparationState, StemsKeepTheSourcesFormatAndSumToIt) {
    StemStateRig rig;
    const fs::path stereo = rig.addRow("Mix.wav");
    // 0.3 seconds at 44100 Hz are 13230 frames, the number expected in the table below; the stereo
    // file's 14400 frames are 0.3 seconds at 48000 Hz.
    const fs::path mono = writeStemSource(rig.dir / "Mono.wav", 0.3, 44100, 1, 16);
    rig.state->audioFiles.modify([&](auto& files) { files.push_back(testing::audioMedia(mono)); });
    rig.state->audioFileIndexStale = true;
    rig.state->startDudarEzedu(DudarEzeduMode::vocalsAndInstrumental, {stereo, mono});
    ASSERT_TRUE(rig.idle());
    // The row index pairs each instrumental with its source below, so this order is asserted
    // before the table is used.
    ASSERT_EQ(rig.rowNames(), (std::vector<std::string>{"Mix - instrumental.wav", "Mono - instrumental.wav"}));

    const struct {
        fs::path source;
        const char* rate;
        const char* channels;
        const char* bits;
        const char* frames;
    } cases[] = {{stereo, "48000", "2", "24", "14400"}, {mono, "44100", "1", "24", "13230"}};  // 16 bits rise to 24
    for (std::size_t row = 0; row < std::size(cases); ++row) {
        const auto& c = cases[row];
        SCOPED_TRACE(c.source.string());
        const fs::path instrumental = rig.state->audioFiles()[row].url();
        const auto& stack = rig.state->stackSum().stacks.at(instrumental);
        ASSERT_EQ(stack.size(), 1u);
        const fs::path vocals = stack[0];
        const auto source = testing::probeMedia(c.source);
        // Confirms the table against the source itself before the stems are measured by it.
        ASSERT_EQ(testing::streamField(source, "audio", 0, "duration_ts"), c.frames);
        for (const fs::path& stem : {instrumental, vocals}) {
            SCOPED_TRACE(stem.string());
            const auto probe = testing::probeMedia(stem);
            EXPECT_EQ(testing::streamField(probe, "audio", 0, "sample_rate"), c.rate);
            EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), c.channels);
            EXPECT_EQ(testing::streamField(probe, "audio", 0, "duration_ts"), c.frames);
            EXPECT_EQ(testing::streamField(probe, "audio", 0, "bits_per_sample"), c.bits);
        }
        // instrumental + vocals - source, without dither, as 32-bit floats.
        const fs::path difference = rig.dir / (c.source.stem().string() + "-difference.f32");
        // The factors 1, 1 and -1 subtract the source from the sum of the stems. Naming them also
        // keeps sox from scaling each input down for the mix, and -D keeps dither noise out of the
        // result.
        const testing::ToolRun sox = testing::runTool({"/usr/bin/sox", "-D", "-m", "-v", "1", instrumental.string(), "-v",
                                                       "1", vocals.string(), "-v", "-1", c.source.string(), "-t",
                                                       "f32", difference.string()});
        ASSERT_EQ(sox.exitCode, 0) << sox.output;
        std::ifstream in(difference, std::ios::binary);
        std::vector<float> samples;
        for (float value; in.read(reinterpret_cast<char*>(&value), sizeof value);) samples.push_back(value);
        // The samples are interleaved, so the stereo case needs 14400 * 2 = 28800 values and the
        // mono case 13230. A shorter stem or a broken read would show here before the level is
        // judged.
        ASSERT_EQ(samples.size(), std::stoul(c.frames) * std::stoul(c.channels));
        float worst = 0;
        for (const float value : samples) worst = std::max(worst, std::abs(value));
        // 8388608 is 2 to the power of 23, so one step at 24 bits is 1/8388608 of full scale. Two
        // steps leave room for the rounding of the two stems.
        EXPECT_LE(worst, 2.0f / 8388608) << "more than 2 LSB at 24 bits";
    }
}

// Cancels a job at once, then resets the workspace under a second one. Both must end without
// notices, stems or partial files.
TEST(StemSeparationState, CancelAndResetLeaveNothingBehind) {
    StemStateRig rig;
    const fs::path source = rig.addRow("Mix.wav");
    // A count to compare with at the end, so stems that were in the shared work folder before do
    // not matter.
    const auto workFilesBefore = filesEndingIn(audioListWorkFolder(), ".wav").size();

    rig.state->startDudarEzedu(DudarEzeduMode::vocalsAndInstrumental, {source});
    // Nothing spins between start and cancel, so the tile has to change by the call itself and not
    // by a report from the job.
    rig.state->cancelDudarEzedu(source);
    const auto& tile = rig.state->dudarEzeduTiles().at(source);
    EXPECT_EQ(tile.state.state, StemTileCase::cancelling);
    // A cancelling row no longer counts as busy, but its tile still blocks a new start; the two
    // questions have different answers until the job has ended.
    EXPECT_FALSE(rig.state->isDudarEzeduBusy(source));
    EXPECT_FALSE(rig.state->canStartDudarEzedu(source)) << "no second job until the first has ended";
    // No progress had been taken before the cancel, so the fraction shown is zero and not an empty
    // value.
    EXPECT_EQ(rig.state->dudarEzeduFraction(source), 0.0);
    ASSERT_TRUE(rig.idle());
    EXPECT_TRUE(rig.notices.empty()) << "a cancel is not reported";
    EXPECT_EQ(rig.rowNames(), std::vector<std::string>{"Mix.wav"});
    EXPECT_TRUE(filesEndingIn(DudarEzeduWorkspace::baseFolder(), ".partial").empty());

    // A reset while the job runs: the result is dropped with its files.
    rig.state->startDudarEzedu(DudarEzeduMode::vocalsAndInstrumental, {source});
    // The batch's folder carries this id in capitals without braces. It has to be read before the
    // reset, which removes the tile.
    const std::string batch = rig.state->dudarEzeduTiles().at(source).batchID.toString(QUuid::WithoutBraces).toUpper().toStdString();
    rig.state->resetWorkspace();
    EXPECT_TRUE(rig.state->dudarEzeduTiles().empty());
    EXPECT_TRUE(rig.state->audioFiles().empty());
    // The reset drops the tiles at once while the job may still run, so idle() would return too
    // early; the scheduler tells when the work has really stopped.
    EXPECT_TRUE(spinUntil([&] { return rig.scheduler.running(DudarEzeduScheduler::Queue::pipeline) == 0; }, 60s));
    // The folder may go a little after the job has left the queue, hence a wait of its own.
    EXPECT_TRUE(spinUntil([&] { return !fs::exists(DudarEzeduWorkspace::baseFolder() / batch); }, 10s));
    EXPECT_TRUE(rig.notices.empty());
    EXPECT_EQ(filesEndingIn(audioListWorkFolder(), ".wav").size(), workFilesBefore) << "no stem reached the work folder";
    EXPECT_TRUE(filesEndingIn(DudarEzeduWorkspace::baseFolder(), ".partial").empty());
}

// Cancels in the middle of the separating phase, when the model is in use and output may already
// be under way.
TEST(StemSeparationState, CancelWhileSeparatingStopsWithoutPartialFiles) {
    StemStateRig rig;
    const fs::path url = rig.dir / "Long.wav";
    // Six seconds of sound make the phase long enough for the spinning test to catch it.
    writeStemSource(url, 6);
    rig.state->audioFiles.modify([&](auto& files) { files.push_back(testing::audioMedia(url)); });
    rig.state->startDudarEzedu(DudarEzeduMode::vocalsAndInstrumental, {url});
    ASSERT_TRUE(spinUntil(
        [&] {
            // The running progress is kept apart from the tiles, which are not rewritten for later
            // reports, so the phase is looked up here.
            const auto it = rig.state->dudarEzeduLaufenderFortschritt.find(url);
            return it != rig.state->dudarEzeduLaufenderFortschritt.end() &&
                   it->second.phase == DudarEzeduPhase::separating;
        },
        60s));
    rig.state->cancelDudarEzedu(url);
    EXPECT_EQ(rig.state->dudarEzeduTiles().at(url).state.state, StemTileCase::cancelling);
    ASSERT_TRUE(rig.idle(30s));
    EXPECT_TRUE(rig.notices.empty());
    EXPECT_EQ(rig.rowNames(), std::vector<std::string>{"Long.wav"});
    EXPECT_TRUE(filesEndingIn(DudarEzeduWorkspace::baseFolder(), ".partial").empty());
    // The cancelled job has to give its model back; a use left counted would show here.
    EXPECT_EQ(rig.manager.useCount("tiny-stem-model"), 0);
    EXPECT_TRUE(spinUntil([&] { return rig.scheduler.running(DudarEzeduScheduler::Queue::pipeline) == 0; }, 10s));
}

// Puts a tile in by hand and feeds it reports directly. No engine runs and the path need not
// exist, so each step has exactly one cause.
TEST(StemSeparationState, ProgressIsThinnedAndOnlyForTheTilesOwnJob) {
    StemStateRig rig;
    const fs::path url = "/media/Mix.wav";
    const QUuid job = QUuid::createUuid(), other = QUuid::createUuid();
    rig.state->dudarEzeduTiles.modify([&](auto& tiles) {
        tiles[url] = DudarEzeduTileState{job, QUuid::createUuid(), url, DudarEzeduMode::vocalsAndInstrumental, {}};
    });
    EXPECT_EQ(rig.state->dudarEzeduProgressBox(url), nullptr) << "a queued tile has no box";
    // A report must carry the id of the tile's own job. One that arrives late from an earlier job
    // on the same file would otherwise move the new tile.
    rig.state->applyDudarEzeduProgress(other, url, DudarEzeduPhase::separating, 0.5);
    EXPECT_EQ(rig.state->dudarEzeduTiles().at(url).state.state, StemTileCase::queued) << "another job's report";

    // Created after the tile was put in and after the foreign report, so it counts just the writes
    // caused by what follows.
    testing::ChangeCounter changes(*rig.state);
    // A fraction of 0 is no step forward, yet the first report has to pass because it moves the
    // tile from queued to running.
    rig.state->applyDudarEzeduProgress(job, url, DudarEzeduPhase::preflight, 0);
    EXPECT_EQ(rig.state->dudarEzeduTiles().at(url).state.state, StemTileCase::running) << "the first report is taken";
    const auto box = rig.state->dudarEzeduProgressBox(url);
    ASSERT_NE(box, nullptr);
    // Asking twice gives the same box, so a view that holds it sees later values, as the checks on
    // `box` below rely on.
    EXPECT_EQ(rig.state->dudarEzeduProgressBox(url), box);

    // Fractions of the overall bar: each report moves it, or is dropped.
    auto overall = [](DudarEzeduPhase phase, double within) {
        DudarEzeduProgress p;
        p.phase = DudarEzeduPhase::preflight;
        p.advance(phase, within);
        return p.fraction;
    };
    // The share given is that of the phase, while the tile shows the share of the whole job; the
    // helper above does the same conversion to get the expected value.
    rig.state->applyDudarEzeduProgress(job, url, DudarEzeduPhase::separating, 0.5);
    const double taken = *rig.state->dudarEzeduFraction(url);
    EXPECT_DOUBLE_EQ(taken, overall(DudarEzeduPhase::separating, 0.5));
    EXPECT_EQ(box->fraction(), taken);
    // A step below one percent is dropped; reaching the end is not.
    double small = 0.5;
    while (overall(DudarEzeduPhase::separating, small) < taken + 0.005) small += 0.0005;
    // The loop stops at the first share whose overall value lies at least 0.005 above the taken
    // one. That is a real step forward, but of about half a percent.
    rig.state->applyDudarEzeduProgress(job, url, DudarEzeduPhase::separating, small);
    EXPECT_DOUBLE_EQ(*rig.state->dudarEzeduFraction(url), taken);
    // The end is always let through, so the bar cannot stop just short of full.
    rig.state->applyDudarEzeduProgress(job, url, DudarEzeduPhase::finalizing, 1);
    EXPECT_DOUBLE_EQ(*rig.state->dudarEzeduFraction(url), 1.0);
    EXPECT_EQ(box->fraction(), 1.0);
    EXPECT_EQ(changes["dudarEzeduTiles"], 1) << "the tile is written once, on the first report";
    // The tile's own copy keeps the early value from its one write; the current fraction comes
    // from the progress kept beside it.
    EXPECT_LT(rig.state->dudarEzeduTiles().at(url).state.progress.fraction, 1.0);

    rig.state->cancelDudarEzedu(url);
    // Cancelling copies the last running value into the tile, because the running progress and its
    // box are gone from then on.
    EXPECT_EQ(rig.state->dudarEzeduTiles().at(url).state.lastFraction, 1.0);
    // The id is right this time; it is the cancelling state that keeps the late report from making
    // a box again.
    rig.state->applyDudarEzeduProgress(job, url, DudarEzeduPhase::finalizing, 1);
    EXPECT_EQ(rig.state->dudarEzeduProgressBox(url), nullptr) << "a cancelling tile shows its last value only";
}

// Checks the rule for starting row by row, then shows that a start with nothing but refused rows
// leaves the state untouched.
TEST(StemSeparationState, OnlyListedMonoOrStereoAudioRowsMayStart) {
    StemStateRig rig;
    auto row = [&](const std::string& name, MediaKind kind, std::optional<std::int64_t> channels) {
        MediaFile file = testing::mediaFile(fs::path("/media") / name, std::nullopt, false, kind);
        // Without a channel count the row has no audio details at all, the case of a file that has
        // not been probed.
        if (channels) file.audio = AudioInfo{48000, *channels, 24, "pcm_s24le", std::nullopt, std::nullopt};
        rig.state->audioFiles.modify([&](auto& files) { files.push_back(file); });
        rig.state->audioFileIndexStale = true;
        return file.url();
    };
    const auto unknown = row("unknown.wav", MediaKind::audio, std::nullopt);
    const auto stereo = row("stereo.wav", MediaKind::audio, 2);
    const auto three = row("three.wav", MediaKind::audio, 3);
    const auto picture = row("picture.mov", MediaKind::video, 2);
    const auto split = row("split.wav", MediaKind::audio, 1);
    // One channel would be acceptable; the entry among the multi-mono assets alone rules this row
    // out.
    rig.state->multiMonoAssets[split] = MultiMonoAsset{};
    const auto busy = row("busy.wav", MediaKind::audio, 2);
    // The mode differs from the one started below, so a tile blocks its file whatever the job is.
    rig.state->dudarEzeduTiles.modify([&](auto& tiles) {
        tiles[busy] = DudarEzeduTileState{QUuid::createUuid(), QUuid::createUuid(), busy, DudarEzeduMode::multiStem, {}};
    });
    const struct {
        fs::path url;
        bool may;
    } cases[] = {{unknown, true}, {stereo, true}, {three, false}, {picture, false},
                 {split, false},  {busy, false},  {"/media/not-listed.wav", false}};
    // An unknown channel count is let through, whereas a known count of three is refused. The last
    // path shows that a file has to be listed.
    for (const auto& c : cases) EXPECT_EQ(rig.state->canStartDudarEzedu(c.url), c.may) << c.url;

    testing::ChangeCounter changes(*rig.state);
    // Four different grounds for refusal in one call: no tile, batch or notice may come of it.
    rig.state->startDudarEzedu(DudarEzeduMode::vocalsAndInstrumental, {three, picture, split, busy});
    EXPECT_EQ(changes.total(), 0) << "nothing qualifies: nothing changes";
}

// A result whose files exist in a job folder, as the engine leaves them.
DudarEzeduJobResult fakeResult(const DudarEzeduWorkspace& workspace, const fs::path& source,
                               const std::vector<std::string>& kinds) {
    // The first kind becomes the main track, which takes the row, and the others go into the
    // stack, so `kinds` must not be empty.
    DudarEzeduJobResult result;
    result.sourceURL = source;
    for (const auto& kind : kinds) {
        // The files lie in the staging folder under their final names, and they are real, as
        // adoption has to take them from there.
        const fs::path file = workspace.staging() / (source.stem().string() + " - " + kind + ".wav");
        writeStemSource(file, 0.05);
        result.stems.push_back({DudarEzeduStemKind{kind}, file, false, "m", {}, {}});
    }
    result.mainTrackKind = DudarEzeduStemKind{kinds.front()};
    return result;
}

// Calls adoption directly in three situations: a stack that would overflow, a row that already has
// tracks, and a row that is no longer listed.
TEST(StemSeparationState, AdoptionKeepsTheOldStackOrRefusesWhatTheStoreWould) {
    StemStateRig rig;
    const fs::path source = rig.addRow("Mix.wav");
    const fs::path earlier = rig.dir / "Earlier - drums.wav", plain = rig.dir / "Plain.wav";
    // One old track is a stem with a recorded kind and the other a plain file, to see that
    // adoption keeps this difference.
    rig.state->stackSum.modify([&](StackSumStore& store) { store.stacks[source] = {earlier, plain}; });
    DudarEzeduStackRecord old;
    old.mainTrackURL = source;
    old.stemKinds[earlier] = DudarEzeduStemKind{"drums"};
    rig.state->dudarEzeduStacks[source] = old;

    // Makes a descriptor and puts in the tile that belongs to it. Both carry the same ids, as text
    // here and as QUuid in the tile, because the result has to match the tile's job.
    auto descriptorFor = [&](const fs::path& url) {
        DudarEzeduJobDescriptor d;
        d.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
        d.batchID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
        d.sourceURL = url;
        rig.state->dudarEzeduTiles.modify([&](auto& tiles) {
            tiles[url] = DudarEzeduTileState{QUuid::fromString(QString::fromStdString(d.id)),
                                             QUuid::fromString(QString::fromStdString(d.batchID)), url,
                                             DudarEzeduMode::multiStem, {}};
        });
        return d;
    };

    // 31 tracks and three new ones are more than a stack holds.
    {
        std::vector<fs::path> full;
        // The instrumental would replace the row and three stems would join the 31 tracks; 34 is
        // above the limit of 32 named in the notice.
        for (int i = 0; i < 31; ++i) full.push_back(rig.dir / ("Track " + std::to_string(i) + ".wav"));
        const fs::path crowded = rig.addRow("Crowded.wav");
        rig.state->stackSum.modify([&](StackSumStore& store) { store.stacks[crowded] = full; });
        auto workspace = std::make_shared<DudarEzeduWorkspace>(makeUUIDString(), makeUUIDString());
        const auto result = fakeResult(*workspace, crowded, {"instrumental", "vocals", "bass", "drums"});
        const auto descriptor = descriptorFor(crowded);
        // A copy of the whole store, so the comparison after the refusal covers the other row's
        // stack as well.
        const auto stacksBefore = rig.state->stackSum();
        rig.state->adoptDudarEzedu(result, descriptor, workspace);
        EXPECT_EQ(rig.notices.back().toStdString(), localizedFormat("stackSum.error.capacity", {std::int64_t{32}}));
        EXPECT_EQ(rig.state->stackSum(), stacksBefore);
        EXPECT_EQ(rig.rowNames(), (std::vector<std::string>{"Mix.wav", "Crowded.wav"}));
        // A refusal ends the job like any other outcome; a tile left here would block the row for
        // good.
        EXPECT_FALSE(rig.state->dudarEzeduTiles().contains(crowded));
        // The test still holds the workspace, so the folder is gone because adoption removed it
        // and not because the last owner let go.
        EXPECT_FALSE(fs::exists(workspace->root())) << "the job folder went with the refusal";
    }

    auto workspace = std::make_shared<DudarEzeduWorkspace>(makeUUIDString(), makeUUIDString());
    const auto result = fakeResult(*workspace, source, {"instrumental", "vocals", "bass"});
    rig.state->adoptDudarEzedu(result, descriptorFor(source), workspace);
    // The source was the first row, so its replacement must be the first row too.
    const fs::path main = rig.state->audioFiles().front().url();
    EXPECT_EQ(main.filename(), "Mix - instrumental.wav");
    const auto& stack = rig.state->stackSum().stacks.at(main);
    // Vocals and bass are new and two tracks were there before; the instrumental is the row itself
    // and does not count.
    ASSERT_EQ(stack.size(), 4u);
    EXPECT_EQ(std::vector(stack.end() - 2, stack.end()), (std::vector<fs::path>{earlier, plain})) << "old tracks last";
    const auto& record = rig.state->dudarEzeduStacks.at(main);
    // The record lists the plain file as well, though it has no kind for it, so that it stays in
    // step with the stack.
    EXPECT_EQ(record.additionalTrackURLs, stack);
    EXPECT_EQ(record.stemKinds.at(earlier), DudarEzeduStemKind{"drums"}) << "an earlier stem keeps its kind";
    EXPECT_FALSE(record.stemKinds.contains(plain));
    // The old record has moved to the new main track; one left under the source would belong to no
    // listed row.
    EXPECT_FALSE(rig.state->dudarEzeduStacks.contains(source));
    EXPECT_FALSE(fs::exists(workspace->root()));

    // A row that left the list while its job ran takes nothing in.
    const auto again = fakeResult(*std::make_shared<DudarEzeduWorkspace>(makeUUIDString(), makeUUIDString()),
                                  rig.dir / "Gone.wav", {"instrumental", "vocals"});
    rig.notices.clear();
    // The helper adds a tile for a path that has no row. Adoption must drop that tile silently and
    // has to manage without a workspace.
    rig.state->adoptDudarEzedu(again, descriptorFor(rig.dir / "Gone.wav"), nullptr);
    EXPECT_TRUE(rig.notices.empty());
    // The two rows are the adopted instrumental and the crowded one that was refused.
    EXPECT_EQ(rig.state->audioFiles().size(), 2u);
    EXPECT_TRUE(rig.state->dudarEzeduTiles().empty());
}

// Joins the stem names by the rules of the language in use, with one, two and three names.
TEST(StemSeparationState, StemNamesAreOneListInTheFirstPreferredLanguage) {
    const std::vector<DudarEzeduStemKind> three{{"instrumental"}, {"vocals"}, {"bass"}};
    const struct {
        const char* language;
        std::vector<DudarEzeduStemKind> kinds;
        const char* expected;
    } cases[] = {
        {"en", {{"vocals"}}, "Vocals"},
        {"en", {{"instrumental"}, {"vocals"}}, "Instrumental and Vocals"},
        {"en", three, "Instrumental, Vocals, and Bass"},
        {"de", {{"instrumental"}, {"vocals"}}, "Instrumental und Gesang"},
        {"de", three, "Instrumental, Gesang und Bass"},
    };
    // English puts a comma before "and" from three names on and German has none before "und", so
    // joining with fixed separators would fail one of them.
    for (const auto& c : cases) {
        setLanguageOverride(c.language);
        EXPECT_EQ(AppState::dudarEzeduStemList(c.kinds), c.expected) << c.language;
    }
    setLanguageOverride("");
}

}  // namespace
}  // namespace tarvello
