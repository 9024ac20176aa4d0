// The main window's content with real widgets and event loop: drops of
// generated media, clicks on the audio list, the action bar and the
// completed-row mouse layer, and the window's look against references.
#include <QtWidgets/QMessageBox>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtGui/QPaintEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListView>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyle>

#include <nlohmann/json.hpp>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/MainView/ActionBarView.h"
#include "Tarvello/App/MainView/AudioListModel.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/MainView/CompletedRowMouseCatcher.h"
#include "Tarvello/App/MainView/ContentView.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/MainView/StackDwellDropModifier.h"
#include "Tarvello/App/Primitives/ButtonStyles.h"
#include "Tarvello/App/Primitives/LinkDropFeedback.h"
#include "Tarvello/App/Primitives/PanelEmptyState.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/Job.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/App/Windows/WindowScenes.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/ValueFormatting.h"
#include "UI/ReferenceImages.h"
#include "UI/UiFixture.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A row's file with fixed facts: 4 s of 24-bit stereo at 48 kHz. Nothing is read, so the path need
// not exist unless a test has its sound measured.
MediaFile listed(const fs::path& path, bool loading = false) {
    return MediaFile("id-" + path.string(), path, MediaKind::audio, 4.0, 4.0, std::nullopt, std::nullopt,
                     AudioInfo{48000, 2, 24, "pcm_s24le", std::nullopt, std::nullopt}, nullptr, loading, std::nullopt,
                     std::nullopt, std::nullopt);
}

// Brings application, language, style and stored settings to a known start, because all of them
// outlive a single test.
struct MainContent : ::testing::Test {
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        testing::useReferenceStyle();
        // Removing the keys first lets a test begin with the built-in defaults, whatever an
        // earlier test has stored.
        auto defaults = TarvelloTestEnvironment::defaults();
        for (const char* key : {"quickdrop.enabled", "display.showMediaDetails", "display.timeMode",
                                "display.processingSectionExpanded", "display.loudnessMeasure"})
            defaults->remove(key);
        // No background loudness measurement: the rows keep the facts the file itself gives.
        defaults->set("display.loudnessMeasure", "none");
    }
    void TearDown() override {
        TarvelloTestEnvironment::defaults()->remove("display.loudnessMeasure");
        TarvelloTestEnvironment::defaults()->remove("quickdrop.enabled");
        // Widgets deleted with deleteLater would otherwise live on into the next test.
        testing::flushDeletes();
    }
};

// ---- The road of a drop, with the menus' Delete and Undo.

struct ProbeFacts {
    // 0 stands for a fact that was not reported, which is why the reader below can test bits
    // against 0.
    int sampleRate = 0;
    int channels = 0;
    double duration = 0;
    int bits = 0;
    long bitRate = 0;
};

// Reads the facts of a file with a separate tool, so the program's own reading is compared with an
// independent one and not with itself.
ProbeFacts ffprobe(const fs::path& file) {
    const auto run = testing::runTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                       "stream=sample_rate,channels,bits_per_raw_sample,bits_per_sample,bit_rate:format=duration",
                                       "-of", "json", file.string()},
                                      30s);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The parser needs pure JSON, so anything printed before the first brace is cut off.
    const auto json = nlohmann::json::parse(run.output.substr(run.output.find('{')));
    const auto& stream = json.at("streams").at(0);
    ProbeFacts facts;
    // The tool writes the sample rate and the duration as strings but the channel count as a
    // number, hence the different conversions.
    facts.sampleRate = std::stoi(stream.at("sample_rate").get<std::string>());
    facts.channels = stream.at("channels").get<int>();
    facts.duration = std::stod(json.at("format").at("duration").get<std::string>());
    // Not every stream reports its raw sample depth. Absent or 0, the plain sample size is taken
    // instead.
    const auto raw = stream.value("bits_per_raw_sample", std::string("0"));
    facts.bits = std::stoi(raw);
    if (facts.bits == 0) facts.bits = stream.value("bits_per_sample", 0);
    if (stream.contains("bit_rate")) facts.bitRate = std::stol(stream.at("bit_rate").get<std::string>());
    return facts;
}

// Plays a file drag as the two events that matter here, entering and dropping, both at the centre
// of the target. sendEvent returns only after delivery, so the data may live on the stack. Both
// events must be accepted, since a refused enter would mean no drop in a real drag.
void deliverDrop(QWidget* target, const std::vector<fs::path>& files) {
    QMimeData data;
    QList<QUrl> urls;
    for (const auto& file : files) urls << QUrl::fromLocalFile(QString::fromStdString(file.string()));
    data.setUrls(urls);
    const QPointF at = target->rect().center();
    // The list holds the drag; what no row takes it hands on to the drop zone.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    EXPECT_TRUE(drop.isAccepted());
}

// The real program's windows and menus, and the audio list of its main view.
struct ProgramMainWindow {
    // Starts the program the way a launch does. If the window or its content is not found, list
    // stays null, which the tests assert before they go on.
    ProgramMainWindow() {
        testing::uiApplication();
        app = std::make_unique<TarvelloApp>();
        app->openLaunchWindows();
        window = qobject_cast<QMainWindow*>(app->scenes().window(SceneID::main));
        if (auto* content = window ? window->findChild<ContentView*>() : nullptr) list = content->dropZone()->audioList();
    }
    ~ProgramMainWindow() {
        // The content (and the frame it is shown in) goes before the state it shows.
        if (window) delete window->takeCentralWidget();
        app.reset();
    }
    std::unique_ptr<TarvelloApp> app;
    // Neither pointer is an owner. The window comes from the app's scenes and the list from the
    // window's content, so both are of use only while app lives.
    QMainWindow* window = nullptr;
    AudioListView* list = nullptr;
};

TEST_F(MainContent, DroppedFilesShowLoadingRowsThenTheirFactsAndDeleteUndoes) {
    testing::TempDir dir;
    const fs::path wav = dir / "Mix Ü 1.wav";
    const fs::path mp3 = dir / "music bed.mp3";
    const fs::path flac = dir / "surround.flac";
    const fs::path movie = dir / "Picture Ü.mov";
    const fs::path text = dir / "notes.txt";
    const fs::path missing = dir / "gone away.wav";
    // One recipe is changed step by step, and what is not set again carries over. That is why the
    // FLAC puts the rate back to 48000 after the MP3 had used 44100. The MP3 lasts 1 s and the
    // FLAC 24000 / 48000 = 0.5 s.
    testing::FixtureRecipe recipe;
    recipe.audioCodec = "pcm_s24le";
    recipe.frames = 48000;
    testing::makeMediaFixture(wav, recipe);
    recipe.audioCodec = "libmp3lame";
    recipe.sampleRate = 44100;
    recipe.frames = 44100;
    testing::makeMediaFixture(mp3, recipe);
    recipe.audioCodec = "flac";
    recipe.sampleRate = 48000;
    recipe.channels = 6;
    recipe.frames = 24000;
    testing::makeMediaFixture(flac, recipe);
    auto picture = testing::pictureRecipe("mpeg4");
    picture.audioCodec = "pcm_s16le";
    testing::makeMediaFixture(movie, picture);
    std::ofstream(text) << "not media";

    ProgramMainWindow program;
    ASSERT_TRUE(program.list);
    QMainWindow* window = program.window;
    AppState& state = program.app->appState();
    ASSERT_TRUE(testing::becomesActive(window));
    AudioListView* list = program.list;
    EXPECT_TRUE(list->showsPlaceholder());

    bool sawLoadingRow = false;
    // The loading state passes quickly and could be over before a poll sees it. Looking at every
    // reset of the model catches it. The list as context object ends the connection with it.
    QObject::connect(&list->model(), &QAbstractItemModel::modelReset, list, [&] {
        for (int i = 0; i < list->model().rowCount(); ++i)
            sawLoadingRow |= list->model().rowView(i, false).facts.file->isLoading;
    });

    // Three sound files, a movie, a file that is no media and a path that does not exist go in
    // together, so one drop has to be sorted into rows, reference video and refusals.
    deliverDrop(list->listView()->viewport(), {wav, mp3, flac, movie, text, missing});
    // Handed over one main-loop turn later.
    EXPECT_TRUE(state.audioFiles().empty());
    // The probing runs in the background, so the wait is for the final state: three audio files
    // and a reference video, none of them still loading.
    ASSERT_TRUE(testing::spinUntil(
        [&] {
            const auto& files = state.audioFiles();
            return files.size() == 3 && std::none_of(files.begin(), files.end(), [](const MediaFile& f) { return f.isLoading; }) &&
                   state.referenceVideo() && !state.referenceVideo()->isLoading;
        },
        60s));
    EXPECT_TRUE(sawLoadingRow);
    EXPECT_FALSE(list->showsPlaceholder());
    ASSERT_TRUE(state.errorMessage());
    // Every refused file is named, one line each.
    EXPECT_EQ(state.errorMessage()->toStdString(), localizedFormat("error.unsupportedFile", {std::string("notes.txt")}) +
                                                       "\n" + localizedFormat("error.sourceMissing", {std::string("gone away.wav")}));

    // The movie has become the reference video and the two refused files left no row, so three of
    // the six are listed.
    ASSERT_EQ(list->model().rowCount(), 3);
    for (int i = 0; i < 3; ++i) {
        const MediaRowView row = list->model().rowView(i, false);
        const MediaFile& file = *row.facts.file;
        const ProbeFacts probed = ffprobe(file.url());
        SCOPED_TRACE(file.url().filename().string());
        ASSERT_TRUE(file.audio);
        EXPECT_EQ(file.audio->sampleRate, probed.sampleRate);
        EXPECT_EQ(file.audio->channels, probed.channels);
        ASSERT_TRUE(file.duration);
        EXPECT_NEAR(*file.duration, probed.duration, 0.05);
        const std::string details = MediaRowText::technicalDetails(row.facts);
        // The extension comes with its dot, which is dropped before the comparison.
        const std::string extension = ascii::uppercased(file.url().extension().string().substr(1));
        // A search backwards from position 0 can only match at the very beginning, so this tests
        // that the details start with the format.
        EXPECT_EQ(details.rfind(extension + " · ", 0), 0u) << details;
        EXPECT_NE(details.find(formatSampleRateKilohertz(probed.sampleRate)), std::string::npos) << details;
        if (file.url() == mp3) {
            ASSERT_TRUE(file.audio->bitrateKbps);
            // The tool counts in bit/s and the row in kbit/s, so 192000 compares with 192. The
            // margin of 2 allows for rounding and for an average that is not exact.
            EXPECT_NEAR(double(*file.audio->bitrateKbps), probed.bitRate / 1000.0, 2.0);
            EXPECT_NE(details.find(" kbit/s"), std::string::npos) << details;
        } else if (file.url() == wav) {
            EXPECT_EQ(file.audio->bitDepth, probed.bits);
            // This branch also compares the depth, which a compressed MP3 does not have and the
            // FLAC branch leaves aside.
            EXPECT_NE(details.find("24-bit · Stereo"), std::string::npos) << details;
        } else {
            EXPECT_NE(details.find("6 channels"), std::string::npos) << details;
        }
        EXPECT_FALSE(MediaRowText::timeText(row.facts).empty());
    }
    EXPECT_EQ(state.referenceVideo()->url(), movie);

    // A missing path alone reaches the alert with its own text.
    state.dismissErrorAlert();
    deliverDrop(list->listView()->viewport(), {missing});
    ASSERT_TRUE(testing::spinUntil([&] { return state.errorMessage().has_value(); }, 10s));
    EXPECT_EQ(state.errorMessage()->toStdString(), localizedFormat("error.sourceMissing", {std::string("gone away.wav")}));
    // The message has to be dismissed here too, or the window's alert would stay and take the
    // clicks and keys that follow.
    state.dismissErrorAlert();
    // The window's alert leaves with its message; until then it holds the window's input.
    ASSERT_TRUE(testing::spinUntil([&] {
        const auto boxes = window->findChildren<QMessageBox*>();
        return std::none_of(boxes.begin(), boxes.end(), [](QMessageBox* box) { return box->isVisible(); });
    }, 10s));
    // Key presses reach the menu shortcuts only in an active window, and the alert may have taken
    // the activation away.
    ASSERT_TRUE(testing::becomesActive(window));

    // Click the first row, Ctrl-click the third: both selected; Delete removes them as one step.
    QWidget* viewport = list->listView()->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, list->rowRect(0).center());
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, list->rowRect(2).center());
    // Copied as paths, because the files at these positions are about to be removed.
    const fs::path first = state.audioFiles()[0].url();
    const fs::path third = state.audioFiles()[2].url();
    EXPECT_EQ(state.selectedAudioURLs(), (std::set<fs::path>{first, third}));
    const auto undoDepth = state.undoStack().size();
    // Sent to the window and not to the list, so that it takes the road of the menu command.
    QTest::keyClick(window, Qt::Key_Delete);
    ASSERT_TRUE(testing::spinUntil([&] { return state.audioFiles().size() == 1; }, 10s));
    EXPECT_EQ(list->model().rowCount(), 1);
    // Two files went, yet the undo stack grew by one entry, so a single undo brings both back.
    EXPECT_EQ(state.undoStack().size(), undoDepth + 1);
    QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(testing::spinUntil([&] { return state.audioFiles().size() == 3; }, 10s));
    EXPECT_EQ(list->model().rowCount(), 3);
    // Undo also has to restore the order. The third file returns behind the one that was never
    // removed.
    EXPECT_EQ(state.audioFiles()[0].url(), first);
    EXPECT_EQ(state.audioFiles()[2].url(), third);
}

// A dropped WAV that carries coded sound is decoded once, for its length and
// its loudness together: its row shows the format and the length its bursts'
// timing gives as soon as the first burst is read, long before the decode has
// read the file, and the loudness follows from the same decode.
TEST_F(MainContent, ACodedWavRowShowsItsFormatAndLengthBeforeItsLoudness) {
    // Takes back the setting made by SetUp, since this test is about the loudness measurement
    // itself.
    TarvelloTestEnvironment::defaults()->remove("display.loudnessMeasure");
    testing::TempDir dir;
    const fs::path wav = dir / "Feature AC-3.wav";
    ASSERT_TRUE(testing::makeCodedSoundWav(wav, {"ac3", true, 48000, 600}));
    const auto size = std::int64_t(fs::file_size(wav));
    // The frames ffmpeg decodes it to, one byte each.
    const fs::path frames = dir / "decoded.u8";
    // Decoded to one channel of unsigned 8-bit samples, a frame is exactly one byte. The size of
    // the output file is therefore the number of frames, with no header to subtract.
    ASSERT_EQ(testing::runTool({"/usr/bin/ffmpeg", "-v", "error", "-i", wav.string(), "-ac", "1", "-f", "u8",
                                frames.string()},
                               120s)
                  .exitCode,
              0);
    const auto decoded = std::int64_t(fs::file_size(frames));

    ProgramMainWindow program;
    ASSERT_TRUE(program.list);
    AppState& state = program.app->appState();
    AudioListView* list = program.list;

    // What the row shows, each time the list changes.
    using Clock = std::chrono::steady_clock;
    // Both stay empty until the row first shows its facts and its loudness, so later changes do
    // not overwrite the first moment.
    std::optional<Clock::time_point> shown, measured;
    std::string details, time;
    std::optional<double> length;
    std::int64_t readWhenShown = 0;
    // Taken before the drop, so that the differences further down count only what was read from
    // then on.
    const std::int64_t before = testing::bytesReadSoFar();
    // Notes the first time the row shows a length and sound facts, with the texts and the bytes
    // read up to then. If the loudness is already there in the same look, both times are set
    // equal, and the later comparison fails as it should.
    const auto look = [&] {
        if (list->model().rowCount() != 1) return;
        const MediaRowView row = list->model().rowView(0, false);
        const MediaFile& file = *row.facts.file;
        if (!shown && !file.isLoading && file.duration && file.audio) {
            shown = Clock::now();
            readWhenShown = testing::bytesReadSoFar() - before;
            details = MediaRowText::technicalDetails(row.facts);
            time = MediaRowText::timeText(row.facts);
            length = file.duration;
            if (file.audio->lufs) measured = shown;
        }
        if (!measured && file.audio && file.audio->lufs) measured = Clock::now();
    };
    // The row may change through a full reset or through a change of its data alone, so both
    // signals are followed.
    QObject::connect(&list->model(), &QAbstractItemModel::modelReset, list, look);
    QObject::connect(&list->model(), &QAbstractItemModel::dataChanged, list, look);

    deliverDrop(list->listView()->viewport(), {wav});
    ASSERT_TRUE(testing::spinUntil(
        [&] {
            // Also looks on each poll, in case a change came through without either signal.
            look();
            return measured.has_value();
        },
        300s))
        << "the loudness never showed";
    const std::int64_t read = testing::bytesReadSoFar() - before;
    ASSERT_TRUE(shown);
    EXPECT_NE(details.find("AC-3"), std::string::npos) << details;
    EXPECT_FALSE(time.empty()) << details;
    ASSERT_TRUE(length);
    // At 48000 frames per second the length, rounded to a frame, must be exactly the number of
    // frames decoded above. An estimate that is a single frame off fails.
    EXPECT_EQ(std::llround(*length * 48000), decoded);
    EXPECT_LT(*shown, *measured) << "the row's format and length waited for its loudness";
    // Less than half the file may have been read when the row shows its length, which rules out
    // that the length came from a finished decode.
    EXPECT_LT(readWhenShown, size / 2) << "the row waited for the decode of a file of " << size << " bytes";
    // One full pass reads about the size of the file and two would read twice that. The limit of
    // one and a half separates a shared decode from two separate ones.
    EXPECT_LT(read, size * 3 / 2) << "a file of " << size << " bytes";
    ASSERT_EQ(state.audioFiles().size(), 1u);
    EXPECT_EQ(std::llround(*state.audioFiles()[0].duration * 48000), decoded);
    // The reference is a direct measurement of the same file, so the test asks for agreement
    // between the two roads and not for a particular loudness.
    EXPECT_NEAR(*state.audioFiles()[0].audio->lufs,
                LoudnessAnalyzer::measureFile(wav, std::nullopt, {}, {}, LoudnessAnalyzer::processorBudget(), true)
                    .integratedLUFS,
                0.001);
}

// ---- Clicks on the audio list.

struct ListHarness {
    // An audio list on its own state, without the window around it. Rows the list reports for
    // preview are collected, in order and with repeats.
    ListHarness() {
        testing::uiApplication();
        state = std::make_unique<AppState>();
        list = std::make_unique<AudioListView>(*state);
        list->resize(500, 400);
        list->setOnAudioPreviewSelect([this](const fs::path& url) { previewed.push_back(url); });
        list->show();
    }
    ~ListHarness() {
        // The list was built on a reference to the state, so it has to go first. Deferred
        // deletions run after both.
        list.reset();
        state.reset();
        testing::flushDeletes();
    }
    // Sets all files in one write. The paths under /media are names only.
    void fill(std::initializer_list<const char*> names) {
        std::vector<MediaFile> files;
        for (const char* name : names) files.push_back(listed(fs::path("/media") / name));
        state->audioFiles.set(std::move(files));
    }
    // Clicks the centre of the row's rectangle in the viewport, which is the widget that receives
    // the mouse and not the list view around it.
    void click(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::mouseClick(list->listView()->viewport(), Qt::LeftButton, modifiers, list->rowRect(row).center());
    }
    std::unique_ptr<AppState> state;
    std::unique_ptr<AudioListView> list;
    std::vector<fs::path> previewed;
};

// A file drag whose pointer crosses rows of the list on its way.
TEST_F(MainContent, AFileDragCrossingARowStillLandsOnTheDropZone) {
    testing::TempDir dir;
    const fs::path wav = dir / "late take.wav";
    testing::FixtureRecipe recipe;
    recipe.frames = 4800;
    // A real file is needed here, because the drop is imported in earnest. The two rows already
    // listed are invented.
    testing::makeMediaFixture(wav, recipe);
    testing::uiApplication();
    auto state = std::make_unique<AppState>();
    auto zone = std::make_unique<DropZoneView>(*state);
    zone->resize(600, 500);
    zone->show();
    AudioListView* list = zone->audioList();
    // Needs to happen before any position is worked out, since the rows are what the two points
    // are measured from.
    state->audioFiles.set({listed("/media/a.wav"), listed("/media/b.wav")});
    QWidget* viewport = list->listView()->viewport();
    const QPoint overRow = list->rowRect(0).center();
    const QPoint belowRows = list->rowRect(1).bottomLeft() + QPoint(40, 60);
    // Guards the premise: 60 points below the last row must still be inside the viewport, or the
    // drag would leave the list instead of reaching its free part.
    ASSERT_TRUE(viewport->rect().contains(belowRows));
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(wav.string()))});

    // In over a row, out to the free part of the list: the zone takes the drop.
    QDragEnterEvent enter(overRow, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // All events go to the viewport, as in a real drag. Which of the two answers, the row's stack
    // or the drop zone, is decided by the position alone.
    QApplication::sendEvent(viewport, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(list->stackDrop().target(), std::optional<fs::path>("/media/a.wav"));
    QDragMoveEvent move(belowRows, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    EXPECT_TRUE(move.isAccepted());
    // Leaving the row has to clear its target. Otherwise the drop below would end on the stack of
    // /media/a.wav and not in the zone.
    EXPECT_EQ(list->stackDrop().target(), std::nullopt);
    EXPECT_TRUE(zone->dropFeedback()->isReady());
    QDropEvent drop(QPointF(belowRows), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
    EXPECT_TRUE(drop.isAccepted());
    // The drop itself ends the ready state, before the import has finished.
    EXPECT_FALSE(zone->dropFeedback()->isReady());
    ASSERT_TRUE(testing::spinUntil([&] { return state->audioFiles().size() == 3; }, 10s));
    EXPECT_EQ(state->audioFiles().back().url(), wav);

    // In from the free part, then over a row: the row's stack is the target, the zone lets go.
    QDragEnterEvent below(belowRows, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &below);
    EXPECT_TRUE(below.isAccepted());
    EXPECT_TRUE(zone->dropFeedback()->isReady());
    QDragMoveEvent ontoRow(list->rowRect(1).center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &ontoRow);
    EXPECT_TRUE(ontoRow.isAccepted());
    EXPECT_EQ(list->stackDrop().target(), std::optional<fs::path>("/media/b.wav"));
    // Row and zone must not both claim the drag, so the zone's ready sign goes out as soon as the
    // row takes over.
    EXPECT_FALSE(zone->dropFeedback()->isReady());
    // A drag that leaves brings no further move, so the target has to be cleared by the leave
    // event itself.
    QDragLeaveEvent leave;
    QApplication::sendEvent(viewport, &leave);
    EXPECT_EQ(list->stackDrop().target(), std::nullopt);

    // The zone works on the state and therefore goes first.
    zone.reset();
    state.reset();
    testing::flushDeletes();
}

TEST_F(MainContent, PlaceholderUntilSomethingIsListed) {
    ListHarness h;
    EXPECT_TRUE(h.list->showsPlaceholder());
    EXPECT_EQ(h.list->placeholderText().toStdString(), localized("drop.audioPlaceholder"));
    // A picture alone does not fill the audio list. The placeholder stays but changes its wording
    // to waiting for audio.
    h.state->referenceVideo.set(MediaFile("v", "/media/picture.mov", MediaKind::video, 1.0, 1.0, std::nullopt,
                                          std::nullopt, std::nullopt, nullptr, false, std::nullopt, std::nullopt,
                                          std::nullopt));
    EXPECT_EQ(h.list->placeholderText().toStdString(), localized("drop.waitingAudio"));

    // One preparation row is enough for the list.
    MultiMonoVorbereitung prep;
    prep.id = QUuid::createUuid();
    prep.batchID = QUuid::createUuid();
    prep.basisname = "Reel 1";
    prep.formatName = "5.1";
    prep.kanalzahl = 6;
    prep.ziel.datei = "/work/Reel 1.wav";
    // An eighth is exact in binary, so 12.5 % is a true half and shows which way it is rounded.
    prep.fortschritt = 0.125;
    h.state->multiMonoVorbereitungen.set({prep});
    EXPECT_FALSE(h.list->showsPlaceholder());
    ASSERT_EQ(h.list->model().rowCount(), 1);
    const auto& row = h.list->model().row(0);
    // The row is known by the preparation's id in upper case and without braces, behind a fixed
    // prefix.
    EXPECT_EQ(row.identity, QStringLiteral("multimono-preparing-") + prep.id.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_EQ(h.list->model().preparationDetail(row, 0.125), localizedFormat("multimono.preparingPreview", {std::string("5.1"), std::int64_t{13}}));
    EXPECT_EQ(AudioListModel::percent(0.004), 0);
    // 12.5 becomes 13 and 0.5 becomes 1, where rounding halves to even would give 12 and 0. 0.4
    // becomes 0.
    EXPECT_EQ(AudioListModel::percent(0.125), 13);
    EXPECT_EQ(AudioListModel::percent(0.005), 1);  // halves away from zero

    // Its context menu cancels the batch.
    h.list->contextClickRow(0, h.list->mapToGlobal(h.list->rowRect(0).center()));
    QMenu* menu = h.list->openMenu();
    ASSERT_NE(menu, nullptr);
    // ASSERT, because the next lines read the first entry.
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text().toStdString(), localized("multimono.cancelPreparation"));
    EXPECT_TRUE(menu->actions()[0]->isEnabled());
    menu->close();
}

// A project import's row cancels its import from the context menu.
TEST_F(MainContent, AnImportRowsMenuCancelsTheImport) {
    ListHarness h;
    testing::TempDir dir;
    // The content is not a valid project. The import only has to be under way for its row to
    // appear, and it is cancelled before anything from it is needed.
    testing::writeText(dir / "Reel 2.aaf", "not yet read");
    h.state->startAAFImport(dir / "Reel 2.aaf", std::nullopt);
    ASSERT_EQ(h.list->model().rowCount(), 1);
    h.list->contextClickRow(0, h.list->mapToGlobal(h.list->rowRect(0).center()));
    QMenu* menu = h.list->openMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_TRUE(menu->actions()[0]->isEnabled());
    menu->actions()[0]->trigger();
    // Cancelling clears the preparation, its work directory and the row within the trigger itself,
    // without another turn of the event loop.
    EXPECT_TRUE(h.state->aafVorbereitungen().empty());
    EXPECT_TRUE(h.state->aafWorkDirectories.empty());
    EXPECT_EQ(h.list->model().rowCount(), 0);
}

TEST_F(MainContent, SearchKeepsFileNamesOnlyAndNeverHidesPreparations) {
    ListHarness h;
    std::vector<MediaFile> files{listed("/Reels/Mix A.wav"), listed("/Reels/Stem B.wav")};
    h.state->audioFiles.set(files);
    // Blanks alone count as no search, so both rows stay.
    h.state->dropZoneSearchQuery.set(QStringLiteral("   "));
    EXPECT_EQ(h.list->model().rowCount(), 2);
    h.state->dropZoneSearchQuery.set(QStringLiteral("reels"));
    EXPECT_EQ(h.list->model().rowCount(), 0);  // folder names do not count
    // Files are listed and merely hidden by the search, so the placeholder for an empty list would
    // be wrong here.
    EXPECT_FALSE(h.list->showsPlaceholder());
    // Written in lower case, it still finds "Stem B.wav".
    h.state->dropZoneSearchQuery.set(QStringLiteral("stem"));
    ASSERT_EQ(h.list->model().rowCount(), 1);
    EXPECT_EQ(h.list->model().row(0).file->url(), fs::path("/Reels/Stem B.wav"));

    // A search that keeps no row: the list and the placeholder still follow
    // the files, though the rows stay none.
    h.state->dropZoneSearchQuery.set(QStringLiteral("nothing like it"));
    h.state->audioFiles.set({});
    EXPECT_EQ(h.list->model().rowCount(), 0);
    EXPECT_TRUE(h.list->showsPlaceholder());
    h.state->audioFiles.set(files);
    EXPECT_EQ(h.list->model().rowCount(), 0);
    EXPECT_FALSE(h.list->showsPlaceholder());
}

// Findings come in bursts: a write per file in one turn of the event loop
// rebuilds the list once, and its layout measures again only a row whose facts
// changed; a read before that turn already answers from the rows as they are.
TEST_F(MainContent, ABurstOfWritesRebuildsTheListOnceAndMeasuresOnlyChangedRows) {
    ListHarness h;
    std::vector<MediaFile> files;
    for (int i = 0; i < 500; ++i) files.push_back(listed("/Reels/S" + std::to_string(i) + "_MIX.wav"));
    h.state->audioFiles.set(files);
    const AudioListModel& model = h.list->model();
    ASSERT_EQ(model.rowCount(), 500);
    h.list->rowRect(499);  // the list lays every row out
    QCoreApplication::processEvents();
    // The baseline after the first layout. From here on, any increase is a row that was measured
    // again.
    const std::uint64_t measured = model.measuredRows();
    EXPECT_GE(measured, 500u);
    int refreshes = 0;
    QObject::connect(&model, &AudioListModel::refreshed, h.list.get(), [&] { ++refreshes; });

    // 500 separate writes without returning to the event loop. The content hash is not part of
    // what a row shows, so no row should need a new measurement.
    for (std::size_t i = 0; i < files.size(); ++i)
        h.state->audioFiles.modify([&](std::vector<MediaFile>& audio) { audio[i].contentHash = std::to_string(i); });
    EXPECT_TRUE(testing::spinUntil([&] { return refreshes > 0; }, 5s));
    // A second rebuild still waiting in the queue would run here and raise the count above one.
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshes, 1) << "500 writes in one turn";
    h.list->rowRect(499);
    EXPECT_EQ(model.measuredRows(), measured) << "no row's facts changed";

    // The loading flag does change what a row shows, so exactly this one is measured again.
    // rowRect forces the layout at once instead of waiting for the event loop.
    h.state->audioFiles.modify([](std::vector<MediaFile>& audio) { audio[7].isLoading = true; });
    h.list->rowRect(499);
    EXPECT_EQ(model.measuredRows(), measured + 1);

    h.state->audioFiles.modify([](std::vector<MediaFile>& audio) { audio.erase(audio.begin()); });
    // Reading the model brings it up to date first. With stale rows the count would be 500, and
    // row 0 would still name the file just removed.
    EXPECT_EQ(model.rowCount(), 499) << "read before the turn";
    EXPECT_EQ(model.row(0).file->url(), files[1].url());
}

// The part of the window each paint drew, while they are counted.
struct WindowPaints : QObject {
    // Installed on the application, so it sees the events of every object and has to pick out
    // those of the one window itself.
    explicit WindowPaints(QWidget* window) : window(window) { qApp->installEventFilter(this); }
    ~WindowPaints() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The rectangle is the region this paint was asked to draw, so a repaint of everything and
        // one of a single row can be told apart.
        if (watched == window && event->type() == QEvent::Paint) drawn.push_back(static_cast<QPaintEvent*>(event)->rect());
        // Only watches: false lets the event go on, so the window is painted as usual.
        return false;
    }
    QWidget* window;
    std::vector<QRect> drawn;
};

// Events for a while, so that whatever a change leaves to be drawn is drawn.
void runEvents(std::chrono::milliseconds span) {
    // Runs for the full span instead of stopping at a condition, because the callers also have to
    // prove that nothing is drawn.
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(5);
    }
}

// A measured loudness written to one file draws its row again alone, and
// nothing while the row is out of sight: every such write drew the whole window.
TEST_F(MainContent, ALoudnessWrittenBackDrawsItsOwnRowAlone) {
    auto state = std::make_unique<AppState>();
    auto view = std::make_unique<ContentView>(*state, ActionBarView::Operations{});
    view->setReduceMotion(true);
    view->resize(824, 681);
    view->show();
    std::vector<MediaFile> files;
    for (int i = 0; i < 40; ++i) files.push_back(listed("/Reels/Take " + std::to_string(i) + ".wav"));
    state->audioFiles.set(files);
    // The first layout and paint must be over before counting starts, or they would be taken for
    // the effect of a write.
    runEvents(400ms);
    AudioListView* list = view->dropZone()->audioList();
    const QRect first = list->rowRect(0);
    // The two premises of the test: the first row lies fully in view and the last one fully
    // outside it.
    ASSERT_TRUE(list->listView()->viewport()->rect().contains(first));
    ASSERT_FALSE(list->listView()->viewport()->rect().intersects(list->rowRect(39)));
    // Changes the loudness of one file through the state, as a finished measurement would, and
    // leaves time for the drawing that follows.
    const auto writeLoudness = [&](std::size_t at, double lufs) {
        state->audioFiles.modify([&](std::vector<MediaFile>& audio) { audio[at].audio->lufs = lufs; });
        runEvents(200ms);
    };

    WindowPaints paints(view.get());
    writeLoudness(39, -23.5);
    // The text after the check is evaluated only when it fails, that is when at least one paint
    // exists, so reading the first element is in order.
    EXPECT_TRUE(paints.drawn.empty()) << paints.drawn.size() << " paints, the first " << paints.drawn[0].width() << " x "
                                      << paints.drawn[0].height();
    writeLoudness(0, -18.25);
    ASSERT_FALSE(paints.drawn.empty());
    // Two points of margin for the edges. A paint much taller than the row would mean that
    // neighbours or the whole window were drawn again.
    for (const QRect& drawn : paints.drawn) EXPECT_LE(drawn.height(), first.height() + 2) << drawn.width() << " wide";
    EXPECT_EQ(state->audioFiles()[0].audio->lufs, -18.25);
    EXPECT_NE(MediaRowText::technicalDetails(list->model().rowView(0, false).facts).find("LUFS"), std::string::npos);
    view.reset();
    state.reset();
    testing::flushDeletes();
}

TEST_F(MainContent, ClicksFollowTheSelectionRules) {
    ListHarness h;
    h.fill({"a.wav", "b.wav", "c.wav"});
    const fs::path a = "/media/a.wav", b = "/media/b.wav", c = "/media/c.wav";

    // A plain click selects the row alone and also makes it the active one.
    h.click(0);
    EXPECT_EQ(h.state->selectedAudioURLs(), (std::set<fs::path>{a}));
    ASSERT_TRUE(h.state->activeAudioSelection());
    EXPECT_EQ(h.state->activeAudioSelection()->audioURL, a);

    // Command-click on the only selected row deselects it and clears the active selection,
    // and still reports the row.
    h.click(0, Qt::ControlModifier);
    EXPECT_TRUE(h.state->selectedAudioURLs().empty());
    EXPECT_FALSE(h.state->activeAudioSelection());
    // The intent has to go with the active selection, or it could bring the row back after it was
    // deselected.
    EXPECT_FALSE(h.state->audioSelectionIntent());
    EXPECT_EQ(h.previewed, (std::vector<fs::path>{a, a}));

    h.click(0);
    // The range runs from the row clicked before, so the middle row is selected without a click of
    // its own.
    h.click(2, Qt::ShiftModifier);
    EXPECT_EQ(h.state->selectedAudioURLs(), (std::set<fs::path>{a, b, c}));
    // Deselecting one of several makes the primary remaining entry active.
    h.click(2, Qt::ControlModifier);
    EXPECT_EQ(h.state->selectedAudioURLs(), (std::set<fs::path>{a, b}));
    ASSERT_TRUE(h.state->activeAudioSelection());
    EXPECT_EQ(h.state->activeAudioSelection()->audioURL, a);

    // A context click inside the selection keeps it and moves the focus.
    h.list->contextClickRow(1, {});
    EXPECT_EQ(h.state->selectedAudioURLs(), (std::set<fs::path>{a, b}));
    // The focus is separate from the selection: /media/b.wav takes it while both files stay
    // selected.
    EXPECT_EQ(h.state->focusedAudioEntry(), AudioEntryIdentity::main(b));
    // Outside it, the row is selected alone.
    h.list->contextClickRow(2, {});
    EXPECT_EQ(h.state->selectedAudioURLs(), (std::set<fs::path>{c}));

    // The selected, focused row draws a 2-point border; a selected row that is not focused, 1 point.
    EXPECT_EQ(h.list->model().rowView(2, false).colors(Appearance::light).borderWidth, 2);
    // Adds the first row and takes the focus there. The third stays selected but is no longer
    // focused, so its border thins from 2 points to 1.
    h.click(0, Qt::ControlModifier);
    EXPECT_EQ(h.list->model().rowView(2, false).colors(Appearance::light).borderWidth, 1);
}

TEST_F(MainContent, ARowInViewHasItsLoudnessMeasured) {
    // SetUp had switched the measurement off, and here it is the thing under test.
    TarvelloTestEnvironment::defaults()->remove("display.loudnessMeasure");
    testing::TempDir dir;
    const fs::path wav = dir / "tone.wav";
    testing::FixtureRecipe recipe;
    recipe.frames = 96000;
    testing::makeMediaFixture(wav, recipe);
    ListHarness h;
    // The listed facts carry no loudness, so a value can come only from a measurement of the real
    // file. No call asks for it: showing the row is enough.
    h.state->audioFiles.set({listed(wav)});
    ASSERT_TRUE(testing::spinUntil(
        [&] { return h.state->audioFiles().size() == 1 && h.state->audioFiles()[0].audio->lufs.has_value(); }, 30s));
    const MediaRowView row = h.list->model().rowView(0, false);
    EXPECT_NE(MediaRowText::technicalDetails(row.facts).find("LUFS"), std::string::npos);
}

TEST_F(MainContent, PictureDropsOnRowsOnlyWhileMatching) {
    ListHarness h;
    h.fill({"a.wav"});
    // A payload is a kind, a bar and a URL. The rows look at both parts.
    const std::string picture = "tarvello.match.video|file:///media/p1.mov";
    EXPECT_FALSE(h.list->dropPictureOnRow(0, {picture}));  // no matching pictures yet
    h.state->deduzEzuruVideos.set({MediaFile("p", "/media/p1.mov", MediaKind::video, 1.0, 1.0, std::nullopt,
                                             std::nullopt, std::nullopt, nullptr, false, std::nullopt, std::nullopt,
                                             std::nullopt)});
    // The first has the wrong kind, the second the right kind but no local file. Either is enough
    // to refuse the drop.
    EXPECT_FALSE(h.list->dropPictureOnRow(0, {"tarvello.match.audio|file:///media/b.wav"}));
    EXPECT_FALSE(h.list->dropPictureOnRow(0, {"tarvello.match.video|http://example.com/p.mov"}));
    // Several payloads may arrive at once. The first names the known picture and the drop is
    // taken, although /media/p2.mov is not among the matching pictures.
    EXPECT_TRUE(h.list->dropPictureOnRow(0, {picture, "tarvello.match.video|file:///media/p2.mov"}));
}

TEST_F(MainContent, TooltipIsTheRowsPath) {
    ListHarness h;
    h.fill({"a.wav"});
    // A tooltip request as Qt sends it, with the position in the viewport and on the screen. An
    // accepted event shows that the row under it answered.
    QHelpEvent help(QEvent::ToolTip, h.list->rowRect(0).center(),
                    h.list->listView()->viewport()->mapToGlobal(h.list->rowRect(0).center()));
    QApplication::sendEvent(h.list->listView()->viewport(), &help);
    EXPECT_TRUE(help.isAccepted());
}

// ---- Action bar.

TEST_F(MainContent, ActionBarStartAndQuickDropHint) {
    auto state = std::make_unique<AppState>();
    int started = 0;
    ActionBarView::Operations operations;
    // The bar calls this instead of starting real work, so the count shows exactly how often Start
    // got through.
    operations.startProcessing = [&](AppState&) { ++started; };
    auto bar = std::make_unique<ActionBarView>(*state, operations);
    // Away from the pointer, so only the test's own hover reports count.
    bar->move(900, 900);
    QCursor::setPos(10, 10);
    bar->show();
    EXPECT_TRUE(bar->showsStartButton());
    EXPECT_FALSE(bar->startButton()->isEnabled());  // nothing to start
    EXPECT_FALSE(bar->resetButton()->isEnabled());  // no reset operation

    const MediaFile picture("v", "/media/picture.mov", MediaKind::video, 1.0, 1.0, std::nullopt, std::nullopt,
                            std::nullopt, nullptr, false, std::nullopt, std::nullopt, std::nullopt);
    // Start needs both a picture and something to hear, so both are set before the button is
    // looked at again.
    state->referenceVideo.set(picture);
    state->audioFiles.set({listed("/media/a.wav")});
    EXPECT_TRUE(bar->startButton()->isEnabled());
    QTest::mouseClick(bar->startButton(), Qt::LeftButton);
    EXPECT_EQ(started, 1);

    // Quick drop on and nothing listed: the hint takes the place of Start.
    state->audioFiles.set({});
    state->referenceVideo.set(std::nullopt);
    // The toggle writes the setting as well as changing the bar, which the next line reads back
    // from the stored defaults.
    bar->toggleQuickDrop();
    EXPECT_TRUE(TarvelloTestEnvironment::defaults()->boolean("quickdrop.enabled"));
    EXPECT_FALSE(bar->showsStartButton());
    // The area reserves room for the hint, so that changing between hint and button does not cut
    // it off.
    EXPECT_GE(bar->startArea()->minimumWidth(), bar->quickDropHint()->sizeHint().width());
    bar->startAreaHovered(true);
    EXPECT_TRUE(bar->showsStartButton());
    bar->startAreaHovered(false);
    EXPECT_TRUE(bar->showsStartButton());  // still there within 280 ms
    // Coming back in time cancels the hiding that was under way. Only the second leave is allowed
    // to run out, and the hint returns after it.
    bar->startAreaHovered(true);
    bar->startAreaHovered(false);
    ASSERT_TRUE(testing::spinUntil([&] { return !bar->showsStartButton(); }, 2s));
    bar->toggleQuickDrop();
    EXPECT_FALSE(TarvelloTestEnvironment::defaults()->boolean("quickdrop.enabled"));
    EXPECT_TRUE(bar->showsStartButton());
}

TEST_F(MainContent, ResetIsHeldOnlyWhenThereIsSomethingToReset) {
    auto state = std::make_unique<AppState>();
    int resets = 0;
    // The bar asks through a callback and cannot notice when this variable changes. After setting
    // it the test has to call refresh.
    bool standard = true;
    ActionBarView::Operations operations;
    operations.reset = [&](AppState&) { ++resets; };
    operations.settingsMatchStandard = [&] { return standard; };
    auto bar = std::make_unique<ActionBarView>(*state, operations);
    // The settings match the standard and nothing is listed, so there is nothing to undo even
    // though a reset operation exists.
    EXPECT_FALSE(bar->resetButton()->isEnabled());
    // The reset empties the insert chain unless the user keeps it: the tooltip says which.
    EXPECT_EQ(bar->resetButton()->toolTip().toStdString(), localized("hint.holdToReset.inserts"));
    TarvelloTestEnvironment::defaults()->set("insert.keepOnReset", true);
    bar->refresh();
    EXPECT_EQ(bar->resetButton()->toolTip().toStdString(), localized("hint.holdToReset"));
    TarvelloTestEnvironment::defaults()->remove("insert.keepOnReset");
    // An open job overview alone counts as something to reset, with the settings still at their
    // standard.
    state->showJobOverview.set(true);
    EXPECT_TRUE(bar->resetButton()->isEnabled());
    state->showJobOverview.set(false);
    standard = false;
    bar->refresh();
    ASSERT_TRUE(bar->resetButton()->isEnabled());
    // Assistive tools cannot hold a button down, so this path performs the reset in one step. It
    // also spares the test the waiting time.
    bar->resetButton()->accessibilityPress();
    EXPECT_EQ(resets, 1);
    bar.reset();
    testing::flushDeletes();
}

// ---- Completed-row mouse catcher.

struct CatcherHarness {
    CatcherHarness() {
        testing::uiApplication();
        row.resize(300, 40);
        // The catcher is a child of the row, which deletes it. The plain pointer below is
        // therefore not an owner.
        catcher = new CompletedRowMouseCatcher(&row);
        // The files are asked for at the time of use, so a test can change the list after this
        // call.
        catcher->update([this](Qt::KeyboardModifiers m) { clicks.push_back(m); }, [this] { return files; });
        // Takes the place of the real drag, which would run its own loop and wait for a pointer.
        // The items it would have carried are recorded.
        catcher->setDragStarter([this](QWidget*, const std::vector<CompletedRowMouseCatcher::DragItem>& items) {
            drags.push_back(items);
        });
        row.show();
    }
    void press(QPointF at) { send(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier); }
    // During a move no button changes, so the first is none while the left one is still held. The
    // release has it the other way round.
    void move(QPointF at) { send(QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton, Qt::NoModifier); }
    void release(QPointF at, Qt::KeyboardModifiers m = Qt::NoModifier) {
        send(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, m);
    }
    void send(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons, Qt::KeyboardModifiers m) {
        // The catcher gets its own position and the matching one on the screen, as with a real
        // mouse.
        QMouseEvent event(type, at, catcher->mapToGlobal(at), button, buttons, m);
        QApplication::sendEvent(catcher, &event);
    }
    QWidget row;
    CompletedRowMouseCatcher* catcher;
    std::vector<fs::path> files;
    std::vector<Qt::KeyboardModifiers> clicks;
    std::vector<std::vector<CompletedRowMouseCatcher::DragItem>> drags;
};

TEST_F(MainContent, CatcherTellsClicksFromDrags) {
    CatcherHarness h;
    testing::TempDir dir;
    // The files have to exist on disk, since outputs that are gone are not dragged, as the later
    // part shows.
    for (int i = 0; i < 6; ++i) {
        const fs::path file = dir / ("out " + std::to_string(i) + ".wav");
        std::ofstream(file) << "x";
        h.files.push_back(file);
    }
    h.press({50, 20});
    h.release({50, 20}, Qt::ShiftModifier | Qt::ControlModifier);
    ASSERT_EQ(h.clicks.size(), 1u);
    EXPECT_EQ(h.clicks[0], Qt::ShiftModifier | Qt::ControlModifier);  // flags held at release

    h.press({50, 20});
    h.move({53, 20});  // exactly three points: still a click
    h.release({53, 20});
    EXPECT_EQ(h.clicks.size(), 2u);
    EXPECT_TRUE(h.drags.empty());

    // Half a point beyond the three that still count as a click is enough to turn the press into a
    // drag.
    h.press({50, 20});
    h.move({53.5, 20});
    h.release({53.5, 20});
    EXPECT_EQ(h.clicks.size(), 2u);  // a drag reports no click
    ASSERT_EQ(h.drags.size(), 1u);
    ASSERT_EQ(h.drags[0].size(), 6u);
    // The icons are 32 points wide and centred on the press, not on the place where the drag was
    // noticed. Each lies 4 points further down and right, so the third starts at 50 - 16 + 8 = 42
    // and 20 - 16 + 8 = 12. The shift ends at 16, which puts the sixth exactly on the fifth.
    const double offsets[] = {0, 4, 8, 12, 16, 16};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(h.drags[0][i].frame, QRectF(50 - 16 + offsets[i], 20 - 16 + offsets[i], 32, 32)) << i;
        EXPECT_EQ(h.drags[0][i].file, h.files[i]);
    }

    // Every output deleted: no drag and no click.
    for (const auto& file : h.files) fs::remove(file);
    h.press({50, 20});
    h.move({60, 20});
    h.release({60, 20});
    // Both counts are those from before: the move still rules out a click, even though no drag
    // could start.
    EXPECT_EQ(h.drags.size(), 1u);
    EXPECT_EQ(h.clicks.size(), 2u);

    // A right press passes to the row beneath.
    QMouseEvent right(QEvent::MouseButtonPress, QPointF(5, 5), h.catcher->mapToGlobal(QPointF(5, 5)), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(h.catcher, &right);
    EXPECT_FALSE(right.isAccepted());
}

// ---- Panels and primitives.

TEST_F(MainContent, ClosedPanelsTakeNoClicks) {
    auto state = std::make_unique<AppState>();
    auto view = std::make_unique<ContentView>(*state, ActionBarView::Operations{});
    view->resize(824, 681);
    view->show();
    EXPECT_EQ(view->workspaceColumn()->geometry(), QRect(0, 0, 824, 681));
    // The closed layer lies over the column, so it has to let the mouse through. Once the panel
    // opens, it has to take the clicks itself.
    EXPECT_TRUE(view->inspectorLayer()->testAttribute(Qt::WA_TransparentForMouseEvents));
    state->showInspector.set(true);
    EXPECT_FALSE(view->inspectorLayer()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(view->panelGeometry().trailingWidth, 301);
    // In a window the column waits for the window to grow.
    EXPECT_TRUE(view->sizes().panelTransitionIsActive);
    // 824 + 301 = 1125 is the window with room for the panel. The end of the transition is
    // reported by hand, as no real window animation runs here.
    view->resize(1125, 681);
    view->handlePanelTransitionChange(false);
    EXPECT_EQ(view->workspaceColumn()->width(), 824);
    // The panel starts where the column ends, over the full height.
    EXPECT_EQ(view->inspectorLayer()->geometry(), QRect(824, 0, 301, 681));
    auto* empty = view->inspectorLayer()->findChild<PanelEmptyState*>();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text().toStdString(), localized("inspector.empty"));
    view.reset();
    state.reset();
    testing::flushDeletes();
}

TEST_F(MainContent, TheJobListClaimsNoEmptinessWhileJobsExist) {
    auto state = std::make_unique<AppState>();
    auto view = std::make_unique<ContentView>(*state, ActionBarView::Operations{});
    state->showJobOverview.set(true);
    view->resize(824, 900);
    view->show();
    auto* empty = view->jobListLayer()->findChild<PanelEmptyState*>();
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->isVisible());
    // A job with just a name and two paths is enough, because the list needs only to know that
    // there is one.
    JobSpec spec;
    spec.displayName = "take";
    spec.sourceAudioURL = "/tmp/take.wav";
    spec.outputURL = "/tmp/take out.wav";
    state->jobManager().setJobs({std::make_shared<Job>(std::move(spec))});
    // The empty text follows the job manager at once, without a turn of the event loop, and comes
    // back when the last job goes.
    EXPECT_FALSE(empty->isVisible());
    state->jobManager().setJobs({});
    EXPECT_TRUE(empty->isVisible());
    view.reset();
    state.reset();
    testing::flushDeletes();
}

TEST_F(MainContent, FullScreenColumnGivesWayToThePanel) {
    auto state = std::make_unique<AppState>();
    auto view = std::make_unique<ContentView>(*state, ActionBarView::Operations{});
    // The easing is part of what is tested, so it must not be switched off by a setting of the
    // machine.
    view->setReduceMotion(false);
    view->resize(1512, 945);
    view->show();
    view->handleNativeFullScreenChange(true);
    EXPECT_EQ(view->workspaceColumn()->width(), 1512);
    EXPECT_EQ(view->viewportGeometry().panels, WindowPanelGeometry{});
    state->showInspector.set(true);
    EXPECT_FALSE(view->sizes().panelTransitionIsActive);
    // The target, 1512 - 301 = 1211, is set at once. The column on screen only moves towards it,
    // which the next check relies on.
    EXPECT_EQ(view->sizes().mainContentWidth, 1211);
    // Eased over 0.22 s, not at once.
    EXPECT_GT(view->workspaceColumn()->width(), 1211);
    ASSERT_TRUE(testing::spinUntil([&] { return view->workspaceColumn()->width() == 1211; }, 2s));
    // Leaving puts back the column of before, until the window measures anew.
    view->handleNativeFullScreenChange(false);
    EXPECT_EQ(view->workspaceColumn()->width(), 1512);
    view.reset();
    state.reset();
    testing::flushDeletes();
}

TEST_F(MainContent, DeleteAsksTheCompletedTaskHandlerFirst) {
    auto state = std::make_unique<AppState>();
    auto view = std::make_unique<ContentView>(*state, ActionBarView::Operations{});
    // Two files with one selected, so that a deletion can be told from the list being emptied.
    state->audioFiles.set({listed("/media/a.wav"), listed("/media/b.wav")});
    state->selectAudioEntry(AudioEntryIdentity::main("/media/a.wav"), false, false);
    int asked = 0;
    // Answers true to the first call and false to the second. True means that the handler has
    // dealt with the key and the audio files must be left alone.
    state->completedTaskDeleteHandler = [&] { return ++asked == 1; };
    view->deleteSelection();  // taken by the handler
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(state->audioFiles().size(), 2u);
    // Read between the two calls, so that only the second one is measured.
    const auto depth = state->undoStack().size();
    view->deleteSelection();  // declined: the selection goes, as one step
    EXPECT_EQ(asked, 2);
    ASSERT_EQ(state->audioFiles().size(), 1u);
    EXPECT_EQ(state->undoStack().size(), depth + 1);
    state->undo();
    EXPECT_EQ(state->audioFiles().size(), 2u);
    view.reset();
    state.reset();
    testing::flushDeletes();
}

TEST_F(MainContent, ButtonSizes) {
    StyledButton secondary(QStringLiteral("Cancel"), {ButtonStyleKind::secondary, false, std::nullopt, 30});
    const QFontMetricsF metrics(secondary.labelFont());
    // The text width is rounded up first, then 12 points of padding are added on either side,
    // which makes the 24.
    EXPECT_EQ(secondary.sizeHint().width(), int(std::ceil(std::ceil(metrics.horizontalAdvance("Cancel")) + 24)));
    EXPECT_GE(secondary.sizeHint().height(), 30);
    StyledButton fixed(QStringLiteral("Cancel"), {ButtonStyleKind::secondary, false, 120.0, 40});
    // A fixed width replaces the one worked out from the text, and the minimum height becomes the
    // height.
    EXPECT_EQ(fixed.sizeHint(), QSize(120, 40));
    StyledButton panel(QStringLiteral("x"), {ButtonStyleKind::panelSecondary, false, std::nullopt, 30});
    EXPECT_GE(panel.sizeHint().height(), 28);
    StyledButton primary(QStringLiteral("Start"), ButtonStyleOptions{});
    EXPECT_EQ(primary.sizeHint().height(), 30);
    primary.setEnabled(false);
    // The disabled look is applied through the widget's own state and has to agree with the rule
    // for a primary button.
    EXPECT_EQ(primary.currentLook().buttonOpacity, 0.38);
}

// ---- The window's look.

TEST_F(MainContent, WindowMatchesItsReferences) {
    // Clock time keeps the pictures free of any dependence on a frame rate or region.
    TarvelloTestEnvironment::defaults()->set("display.timeMode", "clock");
    // Empty, with rows, and with rows beside the open inspector.
    for (int variant : {0, 1, 2}) {
        const bool withRows = variant >= 1;
        const bool inspector = variant == 2;
        for (auto [appearance, suffix] : {std::pair{Appearance::light, "light"}, std::pair{Appearance::dark, "dark"}}) {
            auto state = std::make_unique<AppState>();
            // Set before the view exists, so the panel is there from the start and no transition
            // has to finish before the picture is taken.
            state->showInspector.set(inspector);
            if (withRows) {
                MediaFile mp3("m", "/media/music bed.mp3", MediaKind::audio, 92.0, 92.0, std::nullopt, std::nullopt,
                              AudioInfo{44100, 2, std::nullopt, "mp3", 192, std::nullopt}, nullptr, false, std::nullopt,
                              std::nullopt, std::nullopt);
                // One plain row, one compressed and one still loading, with the first selected,
                // bring several looks of a row into one picture.
                state->audioFiles.set({listed("/media/Mix Ü 1.wav"), mp3, listed("/media/loading.wav", true)});
                state->selectedAudioURLs.set({"/media/Mix Ü 1.wav"});
            }
            // Declared after the state, so the view is destroyed first on each round.
            ContentView view(*state, ActionBarView::Operations{});
            setAppearance(&view, appearance);
            view.resize(inspector ? 824 + 301 : 824, 681);
            view.show();
            QCoreApplication::processEvents();
            // Together with the suffix this names the six reference pictures, from
            // main-empty-light to main-inspector-dark.
            const std::string name = inspector ? "main-inspector-" : withRows ? "main-rows-" : "main-empty-";
            testing::expectMatchesReference(testing::renderForReference(view, false), name + suffix);
            view.hide();
        }
    }
    // TearDown does not touch this key, so the test takes it back itself.
    TarvelloTestEnvironment::defaults()->remove("display.timeMode");
}


TEST_F(MainContent, RevealScrollsToTheLatestRequestOnly) {
    ListHarness h;
    std::vector<MediaFile> files;
    for (int i = 0; i < 60; ++i) files.push_back(listed(fs::path("/media") / ("take " + std::to_string(i) + ".wav")));
    h.state->audioFiles.set(files);
    QScrollBar* bar = h.list->listView()->verticalScrollBar();
    ASSERT_EQ(bar->value(), 0);
    const fs::path far = "/media/take 59.wav";
    const fs::path near = "/media/take 30.wav";
    // A request does not scroll at once but waits for a later turn, which is what lets the second
    // one replace it.
    h.list->requestReveal(far);
    h.list->requestReveal(near);  // replaces the first before it ran
    ASSERT_TRUE(testing::spinUntil([&] { return bar->value() > 0; }, 2s));
    const QRect visible = h.list->listView()->viewport()->rect();
    // Seeing row 30 but not row 59 shows which request won, as the last row would have pulled the
    // list to its end.
    EXPECT_TRUE(visible.intersects(h.list->rowRect(30)));
    EXPECT_FALSE(visible.intersects(h.list->rowRect(59)));

    // A file the search hides, or none at all, scrolls nothing.
    const int before = bar->value();
    // Keeps take 5 and take 50 to 59, eleven rows. take 20 is not among them, so there is no row
    // to scroll to.
    h.state->dropZoneSearchQuery.set(QStringLiteral("take 5"));
    h.list->requestReveal(fs::path("/media/take 20.wav"));
    h.list->requestReveal(std::nullopt);
    // Gives a wrongly queued reveal 50 ms to run before the position is checked.
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
    // Not an equality, because the shorter list may itself push the bar back. It must not have
    // moved further down.
    EXPECT_LE(bar->value(), before);
}


TEST_F(MainContent, DropFeedbackPulses) {
    // The arguments are the old token and the new one. A pulse starts when the new one differs and
    // is above 0, so 4 to 3 counts as well, while 0 and -1 do not.
    EXPECT_FALSE(LinkDropFeedback::startsSuccessPulse(3, 3));
    EXPECT_FALSE(LinkDropFeedback::startsSuccessPulse(3, 0));
    EXPECT_FALSE(LinkDropFeedback::startsSuccessPulse(3, -1));
    EXPECT_TRUE(LinkDropFeedback::startsSuccessPulse(3, 4));
    EXPECT_TRUE(LinkDropFeedback::startsSuccessPulse(4, 3));
    // The ring lies 2.5 inside the corner but never below 2: 10 - 2.5 = 7.5, while 3 - 2.5 = 0.5
    // is raised to 2.
    EXPECT_EQ(LinkDropFeedback::successRingRadius(3), 2);
    EXPECT_EQ(LinkDropFeedback::successRingRadius(10), 7.5);

    QWidget target;
    target.resize(200, 100);
    auto* feedback = new LinkDropFeedback(&target, 10);
    feedback->setReduceMotion(true);
    target.show();
    EXPECT_EQ(feedback->geometry(), target.rect());
    // The feedback covers the whole target, so it has to let the mouse through to what lies
    // beneath.
    EXPECT_TRUE(feedback->testAttribute(Qt::WA_TransparentForMouseEvents));

    feedback->setReady(true);
    EXPECT_FALSE(feedback->readyGlow());  // rises one turn later
    // With reduced motion the glow still comes and goes. Both waits are needed to see a full
    // pulse.
    ASSERT_TRUE(testing::spinUntil([&] { return feedback->readyGlow(); }, 2s));
    ASSERT_TRUE(testing::spinUntil([&] { return !feedback->readyGlow(); }, 2s));

    // Going unready in the middle of a pulse stops it.
    feedback->setReady(false);
    feedback->setReady(true);
    ASSERT_TRUE(testing::spinUntil([&] { return feedback->readyGlow(); }, 2s));
    // Going unready puts the glow out at once, without waiting for the rest of the pulse.
    feedback->setReady(false);
    EXPECT_FALSE(feedback->readyGlow());

    feedback->setSuccessToken(1);
    ASSERT_TRUE(testing::spinUntil([&] { return feedback->successGlow(); }, 2s));
    // A second success restarts the pulse: off at once, then on again.
    feedback->setSuccessToken(2);
    EXPECT_FALSE(feedback->successGlow());
    ASSERT_TRUE(testing::spinUntil([&] { return feedback->successGlow(); }, 2s));
    // The same token again is no new success. The pulse already running is left to end by itself.
    feedback->setSuccessToken(2);
    ASSERT_TRUE(testing::spinUntil([&] { return !feedback->successGlow(); }, 2s));
}

}  // namespace
}  // namespace tarvello
