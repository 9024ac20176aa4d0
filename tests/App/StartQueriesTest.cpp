/*
 * Checks the questions asked before a start: whether there is anything to do and what a disabled
 * Start says, which files are still pending, at which offset sound begins against a picture, and
 * whether the output folder can be used. Most tests fill the lists of a fresh state and read the
 * answers at once. The folder tests go further: a refused check keeps a retry, which the user's
 * answer then runs or drops. Reservations, processed marks and the matching result are the shared
 * state on which these answers depend.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTimer>

#include "AppStateTestFixture.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/OutputLocation/OutputLocationStore.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::audioMedia;
using testing::ChangeCounter;
using testing::makeState;
using testing::mediaFile;
using Paths = std::vector<fs::path>;

TEST(StartReservationReleaseTest, RemovesOnlyReservedURLsAndNotifiesOnceEvenWhenNothingChanges) {
    struct Case {
        const char* name;
        AppState::PathSet reserved;
        Paths released;
        AppState::PathSet remaining;
    };
    const std::vector<Case> cases = {
        {"never reserved", {"/a.wav"}, {"/b.wav"}, {"/a.wav"}},
        {"empty list", {"/a.wav"}, {}, {"/a.wav"}},
        {"nothing reserved", {}, {"/a.wav"}, {}},
        {"listed twice", {"/a.wav", "/b.wav"}, {"/a.wav", "/a.wav"}, {"/b.wav"}},
    };
    auto state = makeState();
    for (const Case& c : cases) {
        state->startreservierungen.set(c.reserved);
        // Created after the reservations are set, so that write is not counted and the expected 1
        // belongs to the release alone.
        ChangeCounter changes(*state);
        state->releaseStartReservations(c.released);
        EXPECT_EQ(state->startreservierungen(), c.remaining) << c.name;
        EXPECT_EQ(changes["startreservierungen"], 1) << c.name;
    }
}

// Gives each test its own settings under a suite name with a fresh UUID, so stored values cannot
// pass from one test to another.
class StartReadinessTest : public ::testing::Test {
protected:
    void SetUp() override {
        suite_ = "de.morvane.Tarvello.tests.start." + makeUUIDString();
        settings_ = std::make_shared<ProcessingSettings>(Defaults::suite(suite_));
        // The state takes the settings as a weak reference, so settings_ has to keep them alive
        // for the whole test.
        state_->settingsRef.set(settings_);
    }
    void TearDown() override { Defaults::removeSuite(suite_); }

    std::unique_ptr<AppState> state_ = makeState();
    std::string suite_;
    std::shared_ptr<ProcessingSettings> settings_;
};

// Each case gets a new state and new settings, and is checked for both answers together: whether
// Start is enabled and which reason it gives. The reasons form an order, so several cases combine
// conditions to show which one wins.
TEST_F(StartReadinessTest, StartIsEnabledOnlyWhenStartingWouldDoSomething) {
    struct Case {
        const char* name;
        std::function<void(AppState&, ProcessingSettings&)> arrange;
        bool enabled;
        // What a disabled Start says; none only where there is nothing at all.
        std::optional<std::string> reason = std::nullopt;
    };
    const auto audio = [](AppState& s) { s.audioFiles.set({audioMedia("/a.wav")}); };
    const auto reference = [](AppState& s) { s.referenceVideo.set(mediaFile("/ref.mov", 25.0)); };
    // Declared outside the cases so that a store put here by an arrange function still exists when
    // the state is asked.
    std::vector<std::shared_ptr<InsertsStore>> insertStores;  // the state holds its store weakly
    const std::vector<Case> cases = {
        {"empty workspace", [](AppState&, ProcessingSettings&) {}, false},
        {"invalid custom loudness beats everything",
         [&](AppState& s, ProcessingSettings& p) {
             // Reference and audio together would be enough to start, as a later case shows. The
             // unreadable loudness text alone disables it.
             reference(s);
             audio(s);
             p.setLoudness(LoudnessOption::custom);
             p.setCustomLUFSText("loud");
         },
         false, "start.disabled.invalidLoudness"},
        {"matching without a result",
         [](AppState& s, ProcessingSettings&) { s.deduzEzuruVideos.set({mediaFile("/m.mov", 25.0)}); }, false,
         "start.disabled.noPair"},
        {"matching with every pair processed",
         [](AppState& s, ProcessingSettings&) {
             // The audio row is not marked as processed. While matching, the processed pairs
             // decide, and the only pair is among them.
             s.deduzEzuruVideos.set({mediaFile("/m.mov", 25.0)});
             s.audioFiles.set({audioMedia("/a.wav")});
             MatchResult result;
             result.pairs = {{"/a.wav", "/m.mov"}};
             s.deduzEzuruResult.set(result);
             s.deduzEzuruProcessedPairs.set({{"/a.wav", "/m.mov"}});
         },
         false, "start.disabled.nothingPending"},
        {"matching with an open pair",
         [](AppState& s, ProcessingSettings&) {
             s.deduzEzuruVideos.set({mediaFile("/m.mov", 25.0)});
             MatchResult result;
             // Two pairs, one processed: the open pair with /b.wav is enough, although neither
             // sound is in the audio list.
             result.pairs = {{"/a.wav", "/m.mov"}, {"/b.wav", "/m.mov"}};
             s.deduzEzuruResult.set(result);
             s.deduzEzuruProcessedPairs.set({{"/a.wav", "/m.mov"}});
         },
         true},
        {"reference alone, picture kept", [&](AppState& s, ProcessingSettings&) { reference(s); }, false,
         "start.disabled.videoKeepsFormat"},
        {"reference alone, picture converted",
         [&](AppState& s, ProcessingSettings& p) {
             reference(s);
             // A reference picture that keeps its format is no work by itself; converting it is.
             p.setVideo(VideoOption::h720);
         },
         true},
        {"reference with open audio, nothing else chosen",
         [&](AppState& s, ProcessingSettings&) {
             reference(s);
             audio(s);
         },
         true},
        {"audio alone in its own format", [&](AppState& s, ProcessingSettings&) { audio(s); }, false,
         "start.disabled.nothingToChange"},
        {"audio alone in its own format through an active insert",
         [&](AppState& s, ProcessingSettings&) {
             audio(s);
             // The insert is active, with its side enabled and a slot that has a component, yet it
             // does not count as work while the audio keeps its format. The reason tells the user
             // so, instead of the general one for nothing to change.
             auto inserts = std::make_shared<InsertsStore>();
             InsertsWorkspace workspace = inserts->workspace;
             AudioEffectSlotConfig slot = AudioEffectSlotConfig::emptySlot();
             slot.component = AudioUnitID{1, 2, 3};
             workspace.a.enabled = true;
             workspace.a.slots = {slot};
             inserts->applyWorkspace(workspace, false);
             // Passed on before the move in the next line, which leaves the local pointer empty.
             s.insertsStore.set(inserts);
             insertStores.push_back(std::move(inserts));
         },
         false, "start.disabled.insertsNeedConversion"},
        {"audio alone with loudness",
         [&](AppState& s, ProcessingSettings& p) {
             audio(s);
             p.setLoudness(LoudnessOption::euBroadcast);
         },
         true},
        {"audio alone into WAV",
         [&](AppState& s, ProcessingSettings& p) {
             audio(s);
             p.setAudioFormat(AudioFormatOption::wav);
         },
         true},
        {"every audio file reserved",
         [&](AppState& s, ProcessingSettings& p) {
             audio(s);
             // The WAV format would be a reason to start, so the reservation of the only file is
             // what leaves nothing pending.
             p.setAudioFormat(AudioFormatOption::wav);
             s.startreservierungen.set({"/a.wav"});
         },
         false, "start.disabled.nothingPending"},
        {"every audio file held by the open mono question",
         [&](AppState& s, ProcessingSettings& p) {
             audio(s);
             p.setAudioFormat(AudioFormatOption::wav);
             // The same reservation as in the case before. The open mono question that holds the
             // file changes the reason from nothing pending to an awaited answer.
             s.startreservierungen.set({"/a.wav"});
             s.pendingMonoChainURLs.set({"/a.wav"});
             s.pendingMonoWarning.set(std::vector<fs::path>{"/a.wav"});
         },
         false, "start.disabled.awaitingAnswer"},
        {"every audio file processed",
         [&](AppState& s, ProcessingSettings&) {
             reference(s);
             audio(s);
             // The processed sound no longer counts, which leaves the reference as if it were
             // alone, with the same reason.
             s.processedAudioURLs.set({"/a.wav"});
         },
         false, "start.disabled.videoKeepsFormat"},
        {"reserved audio, extra picture converted",
         [&](AppState& s, ProcessingSettings& p) {
             audio(s);
             s.extraVideos.set({mediaFile("/x.mov", 25.0)});
             // A reserved sound holds the reference picture but not an extra one, so /x.mov can
             // still be converted.
             s.startreservierungen.set({"/a.wav"});
             p.setVideo(VideoOption::h720);
         },
         true},
    };
    for (const Case& c : cases) {
        auto state = makeState();
        // All cases share this suite name. It is removed at the end of each round, so the next
        // case starts with default settings.
        const std::string suite = suite_ + ".case";
        auto settings = std::make_shared<ProcessingSettings>(Defaults::suite(suite));
        state->settingsRef.set(settings);
        c.arrange(*state, *settings);
        EXPECT_EQ(state->canStartProcessing(), c.enabled) << c.name;
        EXPECT_EQ(state->startDisabledReason(), c.reason) << c.name;
        // An untranslated key would come back unchanged, so this makes sure that each reason has a
        // text to show.
        if (c.reason) { EXPECT_NE(localized(*c.reason), *c.reason) << c.name; }
        Defaults::removeSuite(suite);
    }
}

TEST_F(StartReadinessTest, WithoutSettingsAudioAloneNeedsNoStart) {
    // An empty weak pointer means no settings at all. Loudness then counts as off, and audio alone
    // has nothing that would change it.
    state_->settingsRef.set(std::weak_ptr<ProcessingSettings>());
    state_->audioFiles.set({audioMedia("/a.wav")});
    EXPECT_FALSE(state_->isLoudnessEnabled());
    EXPECT_FALSE(state_->canStartProcessing());
}

TEST_F(StartReadinessTest, ReferencePictureIsBusyWhileAnyAudioIsReserved) {
    state_->referenceVideo.set(mediaFile("/ref.mov", 25.0));
    state_->extraVideos.set({mediaFile("/x.mov", 25.0), mediaFile("/y.mov", 25.0)});
    // The reference comes first, then the extra pictures in their order.
    EXPECT_EQ(state_->pendingVideoURLs(), (Paths{"/ref.mov", "/x.mov", "/y.mov"}));

    // Audio without picture still holds the reference picture.
    state_->startreservierungen.set({"/elsewhere.wav"});
    // Each picture now drops out for its own reason: /ref.mov through the reserved sound, /y.mov
    // through its own reservation and /x.mov because it is processed. Processed is not the same as
    // busy, so isVideoBusy is false for /x.mov.
    state_->videoStartreservierungen.set({"/y.mov"});
    state_->processedVideoURLs.set({"/x.mov"});
    EXPECT_TRUE(state_->isVideoBusy("/ref.mov"));
    EXPECT_TRUE(state_->isVideoBusy("/y.mov"));
    EXPECT_FALSE(state_->isVideoBusy("/x.mov"));
    EXPECT_TRUE(state_->pendingVideoURLs().empty());

    // Releasing the sound frees the reference alone; the other two keep their marks.
    state_->startreservierungen.set({});
    EXPECT_FALSE(state_->isVideoBusy("/ref.mov"));
    EXPECT_EQ(state_->pendingVideoURLs(), (Paths{"/ref.mov"}));
}

TEST_F(StartReadinessTest, ProcessedMarkFollowsTheFileKind) {
    // The same path in both lists shows that the kind of the file, not its path, selects which
    // processed set is read.
    state_->processedAudioURLs.set({"/same"});
    EXPECT_TRUE(state_->isProcessed(audioMedia("/same")));
    EXPECT_FALSE(state_->isProcessed(mediaFile("/same", 25.0)));
    state_->processedVideoURLs.set({"/same"});
    EXPECT_TRUE(state_->isProcessed(mediaFile("/same", 25.0)));
}

TEST(AudioSubmissionQueriesTest, PendingAudioKeepsListedUnprocessedURLsInTheirOrder) {
    auto state = makeState();
    state->audioFiles.set({audioMedia("/a.wav"), audioMedia("/b.wav"), audioMedia("/c.wav")});
    // The order and the repeats of the request are kept, so /c.wav appears twice. /gone.wav is
    // dropped because it is not in the audio list.
    EXPECT_EQ(state->pendingAudioURLs({"/c.wav", "/gone.wav", "/a.wav", "/c.wav"}),
              (Paths{"/c.wav", "/a.wav", "/c.wav"}));
    state->processedAudioURLs.set({"/a.wav", "/b.wav", "/c.wav"});
    EXPECT_TRUE(state->pendingAudioURLs({"/a.wav", "/b.wav"}).empty());
    state->audioFiles.set({});
    // The processed marks are cleared as well, so the empty answer comes from the empty list
    // alone.
    state->processedAudioURLs.set({});
    EXPECT_TRUE(state->pendingAudioURLs({"/a.wav"}).empty());
}

// The Start checks keep what they found until a list they read changes.
TEST(AudioSubmissionQueriesTest, UnstartedChannelCountsFollowTheListTheProcessedSoundsAndTheReservations) {
    auto state = makeState();
    const auto sound = [](const char* url, std::int64_t channels) {
        MediaFile file = audioMedia(url);
        file.audio = AudioInfo{48000, channels, 24, "pcm_s24le", std::nullopt, std::nullopt};
        return file;
    };
    // Each channel count is reported once, in list order: 2, 6 and 2 channels give {2, 6}.
    state->audioFiles.set({sound("/a.wav", 2), sound("/b.wav", 6), sound("/c.wav", 2)});
    EXPECT_EQ(state->unstartedAudioChannelCounts(), (std::vector<std::int64_t>{2, 6}));
    // The 6 disappears with /b.wav. The 2 would stay even if one of /a.wav and /c.wav were taken,
    // so both are reserved next.
    state->processedAudioURLs.set({"/b.wav"});
    EXPECT_EQ(state->unstartedAudioChannelCounts(), (std::vector<std::int64_t>{2}));
    state->startreservierungen.set({"/a.wav", "/c.wav"});
    EXPECT_TRUE(state->unstartedAudioChannelCounts().empty());
    EXPECT_FALSE(state->hasUnstartedAudio());
    // A change in place has to refresh the kept answer just as a whole new list does. The added
    // mono file is the only free one, hence {1}.
    state->audioFiles.modify([&](std::vector<MediaFile>& files) { files.push_back(sound("/d.wav", 1)); });
    EXPECT_EQ(state->unstartedAudioChannelCounts(), (std::vector<std::int64_t>{1}));
    state->startreservierungen.set({});
    // /a.wav and /c.wav are free again and share the 2, /d.wav adds the 1, and /b.wav stays out as
    // processed.
    EXPECT_EQ(state->unstartedAudioChannelCounts(), (std::vector<std::int64_t>{2, 1}));
    EXPECT_TRUE(state->hasUnstartedAudio());
}

TEST(AudioSubmissionQueriesTest, StartOffsetsComeFromTheMatchingResultAboveNoise) {
    auto state = makeState();
    state->audioFiles.set({audioMedia("/a.wav"), audioMedia("/b.wav"), audioMedia("/c.wav")});
    state->referenceVideo.set(mediaFile("/ref.mov", 25.0));
    state->extraVideos.set({mediaFile("/x.mov", 25.0)});
    state->deduzEzuruVideos.set({mediaFile("/ref.mov", 25.0)});
    MatchResult result;
    // Each entry tests one filter. 0.02 seconds still counts as noise and 0.021 does not;
    // /gone.wav is not in the audio list; /stranger.mov is in none of the picture lists, so its
    // 3.0 is ignored.
    result.pairAudioOffsets = {{{"/a.wav", "/ref.mov"}, 0.02},   {{"/b.wav", "/ref.mov"}, 0.021},
                               {{"/c.wav", "/x.mov"}, 1.5},      {{"/gone.wav", "/ref.mov"}, 2.0},
                               {{"/a.wav", "/stranger.mov"}, 3.0}};
    state->deduzEzuruResult.set(result);

    const Paths all = {"/a.wav", "/b.wav", "/c.wav", "/gone.wav"};
    EXPECT_EQ(state->audioStartOffsets("/ref.mov", all), (std::map<fs::path, double>{{"/b.wav", 0.021}}));
    // /x.mov is an extra picture and not one of the matching pictures, yet its offset is found.
    EXPECT_EQ(state->audioStartOffsets("/x.mov", all), (std::map<fs::path, double>{{"/c.wav", 1.5}}));
    EXPECT_TRUE(state->audioStartOffsets("/stranger.mov", all).empty());
    // Offsets live in the result, so without a result there are none.
    state->deduzEzuruResult.set(std::nullopt);
    EXPECT_TRUE(state->audioStartOffsets("/x.mov", all).empty());
}

TEST(AudioSubmissionQueriesTest, ASilentLeadInOfThePictureWinsOverTheMatchedOffset) {
    auto state = makeState();
    MediaFile picture = mediaFile("/film.mov", 25.0);
    // The picture is 31 seconds long and the sound 30, a difference of one second, which is also
    // the length of the lead-in set below.
    picture.duration = 31.0;
    MediaFile audio = audioMedia("/a.wav");
    audio.duration = 30.0;
    state->deduzEzuruVideos.set({picture});
    state->audioFiles.set({audio});
    MatchResult result;
    result.pairs = {{"/a.wav", "/film.mov"}};
    result.pairAudioOffsets = {{{"/a.wav", "/film.mov"}, 3.0}};
    state->deduzEzuruResult.set(result);
    EXPECT_EQ(state->audioStartOffsets("/film.mov", {"/a.wav"}), (std::map<fs::path, double>{{"/a.wav", 3.0}}));

    // A lead-in of 1.0 second replaces the matched 3.0. Nothing is recorded yet about sound in the
    // lead-in, and that does not prevent it.
    state->videoEdgeTrims.set({{"/film.mov", EdgeTrims{1.0, 0.0}}});
    EXPECT_EQ(state->audioStartOffsets("/film.mov", {"/a.wav"}), (std::map<fs::path, double>{{"/a.wav", 1.0}}));
    EXPECT_EQ(state->programAudioStartOffset("/a.wav"), 1.0);
    // Sound known to play in the lead-in: the matched offset again.
    state->videoLeadInSilence.set({{"/film.mov", false}});
    EXPECT_EQ(state->programAudioStartOffset("/a.wav"), 3.0);
    EXPECT_EQ(state->programAudioStartOffset("/unpaired.wav"), std::nullopt);
}

// The rows' facts are looked up in an index kept with the lists: every write of
// a list or of the result, in place or whole, is seen by the next lookup.
TEST(AudioSubmissionQueriesTest, RowFactsFollowEveryChangeOfTheListsAndTheResult) {
    auto state = makeState();
    state->audioFiles.set({audioMedia("/a.wav")});
    state->deduzEzuruVideos.set({mediaFile("/one.mov", 25.0)});
    MatchResult result;
    // /a.wav belongs to two pairs, but only /one.mov is in the picture list. This separates facts
    // that need a listed picture from those that need just the pair.
    result.pairs = {{"/a.wav", "/one.mov"}, {"/a.wav", "/two.mov"}};
    result.pairConfidence = {{{"/a.wav", "/one.mov"}, MatchConfidence::high},
                             {{"/a.wav", "/two.mov"}, MatchConfidence::low}};
    result.pairAudioOffsets = {{{"/a.wav", "/one.mov"}, 1.5}, {{"/b.wav", "/two.mov"}, 2.5}};
    result.ignoredAudioSiblings = {{"/a copy.wav", "/a.wav"}};
    state->deduzEzuruResult.set(result);
    EXPECT_TRUE(state->isAudioAssignedInDeduzEzuru("/a.wav"));
    // With one high and one low pair the sound shows the lower confidence.
    EXPECT_EQ(state->deduzEzuruConfidence("/a.wav"), MatchConfidence::low);
    // The offset comes from the pair with the listed picture /one.mov.
    EXPECT_EQ(state->programAudioStartOffset("/a.wav"), 1.5);
    EXPECT_EQ(state->keptAudioURL("/a copy.wav"), fs::path("/a.wav"));
    EXPECT_TRUE(state->isDeduzEzuruPairEditable("/a.wav", "/two.mov"));
    EXPECT_EQ(state->commonVideoFrameRate(), 25.0);

    // Another result: the first pair gone, another mix on the second picture.
    result.pairs = {{"/a.wav", "/two.mov"}, {"/b.wav", "/two.mov"}};
    result.ignoredAudioSiblings.clear();
    state->deduzEzuruResult.set(result);
    EXPECT_FALSE(state->isDeduzEzuruPairEditable("/a.wav", "/one.mov"));
    EXPECT_EQ(state->keptAudioURL("/a copy.wav"), std::nullopt);
    EXPECT_EQ(state->programAudioStartOffset("/b.wav"), std::nullopt);  // neither listed nor its picture
    state->audioFiles.modify([](std::vector<MediaFile>& files) { files.push_back(audioMedia("/b.wav")); });
    // Two listed pictures with 25 and 30 frames per second have no common rate. The same write
    // makes the offset of /b.wav available, as both its sound and its picture are now listed.
    state->deduzEzuruVideos.modify([](std::vector<MediaFile>& files) { files.push_back(mediaFile("/two.mov", 30.0)); });
    EXPECT_EQ(state->programAudioStartOffset("/b.wav"), 2.5);
    EXPECT_EQ(state->commonVideoFrameRate(), std::nullopt);
    // The views ask while the change is announced: the new list, not the old one.
    std::vector<std::optional<double>> asked;
    // The slot runs inside set(), on the same thread, so it records what a view would read during
    // the announcement. An index refreshed only afterwards would give the answers of the previous
    // list.
    QObject::connect(state.get(), &AppState::propertyChanged, state.get(), [&](const QString& name) {
        if (name == QLatin1String("audioFiles")) asked.push_back(state->programAudioStartOffset("/b.wav"));
    });
    state->audioFiles.set({audioMedia("/b.wav")});
    state->audioFiles.set({audioMedia("/a.wav")});
    // The first write keeps /b.wav and still finds 2.5; the second lists /a.wav alone, so nothing
    // is found for /b.wav.
    EXPECT_EQ(asked, (std::vector<std::optional<double>>{2.5, std::nullopt}));
    state->deduzEzuruVideos.set({});
    EXPECT_EQ(state->programAudioStartOffset("/b.wav"), std::nullopt);
    state->deduzEzuruResult.set(std::nullopt);
    EXPECT_FALSE(state->isAudioAssignedInDeduzEzuru("/a.wav"));
}

// Answers like a user after a short while: a folder, or a cancel.
class StartAnsweringPanel : public FolderPanel {
public:
    // The pause makes the answer arrive later through the event loop, so callers are tested with a
    // real suspension and not with a result that is ready at once.
    QCoro::Task<std::optional<fs::path>> chooseFolder(QString) override {
        ++shown;
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(20));
        co_await std::move(pause);
        co_return answer;
    }
    // Empty, as at the start, means that the user cancelled.
    std::optional<fs::path> answer;
    int shown = 0;
};

// Sets up a store with its own settings suite, real folders and a panel with a prepared answer.
// Every test begins with one reservation, which shows whether a held-back start was dropped or
// carried on.
class OutputFolderCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        suite_ = "de.morvane.Tarvello.tests.outputcheck." + makeUUIDString();
        // The first function grants access to every folder and the second does nothing, so the
        // checks depend on what is on disk and not on permissions.
        store_ = std::make_unique<OutputLocationStore>(Defaults::suite(suite_), panel_,
                                                       FolderAccess{[](const fs::path&) { return true; },
                                                                    [](const fs::path&) {}});
        fs::create_directories(dir_ / "Deliveries");
        fs::create_directories(dir_ / "Other");
        state_->useOutputLocationStore(*store_);
        state_->startreservierungen.set({"/a.wav"});
    }
    void TearDown() override {
        // The state works with the store by reference and goes first, before the settings suite is
        // removed.
        state_.reset();
        Defaults::removeSuite(suite_);
    }
    // A retry that counts its runs and checks again, as a held-back start does.
    std::function<void()> retry() {
        return [this] {
            ++retries;
            lastCheck = state_->checkOutputFolderAvailable(retry());
        };
    }
    // Runs the choice to its end. The follower has to stay alive while the events are processed,
    // and a timeout fails the test and counts as false.
    bool reselect() {
        std::optional<bool> chosen;
        auto follower = testing::collect(state_->reselectOutputFolderAndRetry(), &chosen);
        EXPECT_TRUE(testing::spinUntil([&] { return chosen.has_value(); }));
        return chosen.value_or(false);
    }

    testing::TempDir dir_;
    std::string suite_;
    std::shared_ptr<StartAnsweringPanel> panel_ = std::make_shared<StartAnsweringPanel>();
    std::unique_ptr<OutputLocationStore> store_;
    std::unique_ptr<AppState> state_ = makeState();
    int retries = 0;
    // The answer that the latest retry received. Checks called directly by a test do not change
    // it.
    AppState::OutputFolderCheck lastCheck;
};

TEST_F(OutputFolderCheckTest, OriginalPlacementPassesWithoutFolderAndLeavesAGrantUntouched) {
    // The grant is for one start that needs it. With no custom folder in use the check passes by
    // itself, so the grant must still be there afterwards.
    state_->outputLocationFallbackOnce.set(true);
    const auto check = state_->checkOutputFolderAvailable(retry());
    EXPECT_TRUE(check.mayProceed);
    EXPECT_FALSE(check.folder);
    EXPECT_TRUE(state_->outputLocationFallbackOnce());
    EXPECT_FALSE(state_->showOutputFolderAlert());
}

TEST_F(OutputFolderCheckTest, UsableFolderPassesAndAMissingOrReplacedOneRaisesTheAlertWithItsPathAndCause) {
    store_->setCustomFolder(dir_ / "Deliveries");
    auto check = state_->checkOutputFolderAvailable(retry());
    EXPECT_TRUE(check.mayProceed);
    EXPECT_EQ(check.folder, dir_ / "Deliveries");

    for (const bool replacedByFile : {false, true}) {
        // Taken back in every round, so the alert seen below was raised by this check and not left
        // from the one before.
        state_->showOutputFolderAlert.set(false);
        fs::remove_all(dir_ / "Deliveries");
        // A plain file with the folder's name: the path exists but cannot take output, and the
        // cause has to differ from that of a vanished folder.
        if (replacedByFile) std::ofstream(dir_ / "Deliveries") << "not a folder";
        check = state_->checkOutputFolderAvailable(retry());
        EXPECT_FALSE(check.mayProceed);
        EXPECT_FALSE(check.folder);
        EXPECT_TRUE(state_->showOutputFolderAlert());
        // The whole path, and the cause as the failed jobs named it.
        const fs::path folder = dir_ / "Deliveries";
        EXPECT_EQ(state_->outputFolderIssueName().toStdString(), folder.string());
        EXPECT_EQ(state_->outputFolderIssueCause().toStdString(),
                  localizedFormat(replacedByFile ? "outputLocation.unavailable.replaced" : "outputLocation.unavailable.gone",
                                  {folder.string()}));
        // The refused start is kept for the user's answer, not run; the count of retries after the
        // loop confirms it.
        EXPECT_TRUE(state_->pendingOutputRetry());
    }
    EXPECT_EQ(retries, 0);
}

TEST_F(OutputFolderCheckTest, WithoutAStoredFolderTheNameIsADash) {
    // Custom mode without a folder is refused as well. With no path to show, the name becomes the
    // em dash, U+2014.
    store_->setMode(OutputLocationMode::custom);
    EXPECT_FALSE(state_->checkOutputFolderAvailable(retry()).mayProceed);
    EXPECT_EQ(state_->outputFolderIssueName(), QString(QChar(0x2014)));
    EXPECT_TRUE(state_->outputFolderIssueCause().isEmpty()) << "no folder, no cause to tell";
}

TEST_F(OutputFolderCheckTest, OriginalLocationOnceLetsExactlyTheRetriedStartPass) {
    store_->setCustomFolder(dir_ / "Deliveries");
    fs::remove_all(dir_ / "Deliveries");
    ASSERT_FALSE(state_->checkOutputFolderAvailable(retry()).mayProceed);

    // Grants the exception, then runs the held-back start, whose own check uses the grant up. That
    // check passes without a folder, which means the original location.
    state_->useOriginalLocationOnceAndRetry();
    EXPECT_EQ(retries, 1);
    EXPECT_TRUE(lastCheck.mayProceed);
    EXPECT_FALSE(lastCheck.folder);
    EXPECT_FALSE(state_->showOutputFolderAlert());
    EXPECT_FALSE(state_->outputLocationFallbackOnce());
    EXPECT_FALSE(state_->pendingOutputRetry());

    // The next start checks the custom folder again.
    EXPECT_FALSE(state_->checkOutputFolderAvailable(retry()).mayProceed);
    EXPECT_TRUE(state_->showOutputFolderAlert());
}

TEST_F(OutputFolderCheckTest, AGrantWithoutHeldBackStartDoesNotCarryOver) {
    // No start is held back here. A grant left standing would let a later start pass the folder
    // check unasked.
    state_->useOriginalLocationOnceAndRetry();
    EXPECT_FALSE(state_->outputLocationFallbackOnce());
    EXPECT_EQ(retries, 0);
}

TEST_F(OutputFolderCheckTest, CancellingOrChoosingNothingReleasesReservationsAndForgetsTheStart) {
    store_->setCustomFolder(dir_ / "Deliveries");
    fs::remove_all(dir_ / "Deliveries");
    ASSERT_FALSE(state_->checkOutputFolderAvailable(retry()).mayProceed);
    state_->cancelOutputFolderAlert();
    EXPECT_FALSE(state_->showOutputFolderAlert());
    EXPECT_FALSE(state_->pendingOutputRetry());
    EXPECT_TRUE(state_->startreservierungen().empty());

    // Cancelling has released the reservation, so it is set again before the second way out is
    // tried.
    state_->startreservierungen.set({"/a.wav"});
    ASSERT_FALSE(state_->checkOutputFolderAvailable(retry()).mayProceed);
    // The panel has no answer prepared, so this is the cancelled choice. It has to end like the
    // cancelled alert: no retry kept, no reservation left and no start run.
    EXPECT_FALSE(reselect());
    EXPECT_EQ(panel_->shown, 1);
    EXPECT_FALSE(state_->pendingOutputRetry());
    EXPECT_TRUE(state_->startreservierungen().empty());
    EXPECT_EQ(retries, 0);
}

TEST_F(OutputFolderCheckTest, ChoosingAFolderRunsTheHeldBackStartOnceIntoIt) {
    store_->setCustomFolder(dir_ / "Deliveries");
    fs::remove_all(dir_ / "Deliveries");
    ASSERT_FALSE(state_->checkOutputFolderAvailable(retry()).mayProceed);
    // This folder was created in SetUp, so the check made by the retry finds it usable.
    panel_->answer = dir_ / "Other";
    EXPECT_TRUE(reselect());
    EXPECT_EQ(retries, 1);
    EXPECT_TRUE(lastCheck.mayProceed);
    EXPECT_EQ(lastCheck.folder, dir_ / "Other");
    EXPECT_FALSE(state_->showOutputFolderAlert());
    EXPECT_FALSE(state_->pendingOutputRetry());
    // The start goes on after the choice, so its reservation has to survive, unlike after a
    // cancel.
    EXPECT_EQ(state_->startreservierungen(), AppState::PathSet{"/a.wav"});
}

}  // namespace
}  // namespace tarvello
