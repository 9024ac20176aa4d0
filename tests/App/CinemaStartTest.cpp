// Cinema work started from the workspace: the upmix of one row, the package
// sheet's preflight and the package job built from the sheet's choices.
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "DCP/DCPPlannedBuild.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Vadezi/DCP/DCPChoices.h"
#include "VadeziMixer/Engine/VadeziPreferences.h"
#include "WorkspaceCycleFixtures.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::audioMedia;
using testing::makeState;
using testing::mediaFile;
using testing::spinUntil;

using CinemaPanel = testing::AnsweringFolderPanel;

// A plain struct rather than a gtest fixture, so a test can build a new one for each pass of a
// loop. The suite and the panel are declared before the store because its initializer reads them,
// and members are initialised in declaration order.
struct CinemaStart {
    std::shared_ptr<Defaults> defaults = TarvelloTestEnvironment::defaults();
    std::string suite = "de.morvane.Tarvello.tests.cinema." + makeUUIDString();
    std::shared_ptr<CinemaPanel> panel = std::make_shared<CinemaPanel>();
    // The folder access is a stub: the first callback grants every folder and the second does
    // nothing, so no test depends on real access rights.
    OutputLocationStore store{Defaults::suite(suite), panel,
                              FolderAccess{[](const fs::path&) { return true; }, [](const fs::path&) {}}};
    std::unique_ptr<AppState> state = makeState();
    std::vector<QString> notices;
    testing::TempDir dir;

    CinemaStart() {
        state->useOutputLocationStore(store);
        // Admitted jobs stay as they are: only what the start made is looked at.
        state->jobManager().jobRunner = [](const JobPtr&) {};
        // The signal gives only the property's name, so the value is read from the state. A notice
        // being cleared also fails the check and is not recorded. With the state as context
        // object, the connection ends when the state is destroyed.
        QObject::connect(state.get(), &AppState::propertyChanged, state.get(), [this](const QString& name) {
            if (name == QLatin1String("notice") && state->notice()) notices.push_back(*state->notice());
        });
        // These values must come back in the results: the style, the contour and the loudness mode
        // in the upmix job, the compatibility in the package sheet.
        defaults->set(PrefKey::vadeziEnabled, true);
        defaults->set(PrefKey::vadeziUpmixStyle, std::string("cinematic"));
        defaults->set(PrefKey::vadeziLeqMContour, true);
        defaults->set(PrefKey::vadeziLoudnessMode, std::string("trailer"));
        defaults->set(PrefKey::vadeziDCPCompatibility, std::string("maximumCompatibility"));
    }
    // Removes the keys set above and the two that belong to the package sheet, language and
    // territory, so that no value carries over to a later test using the same defaults. The suite
    // of the output location store goes with them.
    ~CinemaStart() {
        for (auto key : {PrefKey::vadeziEnabled, PrefKey::vadeziUpmixStyle, PrefKey::vadeziLeqMContour,
                         PrefKey::vadeziLoudnessMode, PrefKey::vadeziDCPCompatibility, DCPPrefKey::language,
                         DCPPrefKey::territory})
            defaults->remove(key);
        Defaults::removeSuite(suite);
    }
    // Waits until no session task is left. A timeout after 30 seconds gives false, which is why
    // callers wrap it in ASSERT_TRUE.
    bool settled() { return spinUntil([&] { return state->sessionTasks().empty(); }, 30s); }
};

TEST(CinemaStart, UpmixTakesThePreferencesAndTheChosenFolder) {
    CinemaStart c;
    const fs::path source = c.dir / "Mix.wav";
    // One second of stereo: 48000 frames at 48 kHz.
    testing::writeSineWav(source, 48000, 2, 48000, -20, 440);

    // Off: nothing at all, not even a lease.
    c.defaults->set(PrefKey::vadeziEnabled, false);
    c.state->startVadeziUpmix(source, VadeziLayout::sevenOne);
    // Read directly after the call, without waiting: with neither a lease nor a session task, the
    // start has ended before any deferred work.
    EXPECT_FALSE(c.state->jobManager().inputReaders()->isReading(source));
    EXPECT_TRUE(c.state->sessionTasks().empty());
    c.defaults->set(PrefKey::vadeziEnabled, true);

    // The panel cancelled: no job, no notice, the lease gone.
    c.state->startVadeziUpmix(source, VadeziLayout::sevenOne);
    // The lease is taken inside the call itself, so the source is already held while the panel is
    // still to come.
    EXPECT_TRUE(c.state->jobManager().inputReaders()->isReading(source));
    ASSERT_TRUE(c.settled());
    EXPECT_EQ(c.panel->shown, 1);
    EXPECT_TRUE(c.state->jobManager().jobs().empty());
    EXPECT_TRUE(c.notices.empty());
    EXPECT_FALSE(c.state->jobManager().inputReaders()->isReading(source));

    c.panel->answer = c.dir.path();
    c.state->startVadeziUpmix(source, VadeziLayout::sevenOne);
    ASSERT_TRUE(c.settled());
    ASSERT_EQ(c.state->jobManager().jobs().size(), 1u);
    const JobPtr job = c.state->jobManager().jobs()[0];
    // The layout comes from the argument; the style, the contour and the loudness mode come from
    // the preferences set in the constructor.
    EXPECT_EQ(job->vadeziUpmix(), (VadeziUpmixConfiguration{VadeziLayout::sevenOne, VadeziUpmixStyle::cinematic, true,
                                                            VadeziLoudnessMode::trailer,
                                                            VadeziAnalysisQuality::parametric}));
    // The name joins the source's stem and the layout: Mix.wav and sevenOne give "Mix — 7.1 Vadezi
    // Upmix", without an extension.
    EXPECT_EQ(job->outputURL(), c.dir / "Mix \u2014 7.1 Vadezi Upmix");
    EXPECT_TRUE(c.notices.empty());
    // The job holds the folder's access; the start's own hold is gone.
    ASSERT_EQ(c.state->jobManager().temporaryOutputAccesses().size(), 1u);
    // The job runner does nothing, so the job has not ended and its hold can still be counted. A
    // count of 2 would mean that the start had kept its own.
    EXPECT_EQ(c.state->jobManager().temporaryOutputAccesses().begin()->second.retainedJobs, 1);
}

TEST(CinemaStart, BlockingPreflightClosesTheSheetWithItsNotice) {
    CinemaStart c;
    const fs::path interleaved = c.dir / "Mix.L.wav";
    MultiMonoAsset asset;
    asset.interleavedURL = interleaved;
    asset.belegung = Kanalbelegung::fuenfEinsWave();
    // Five of the six roles of a 5.1 group; rightSurround is left out. The paths are only named
    // and no file is written for them.
    for (auto role : {AudioKanalrolle::left, AudioKanalrolle::right, AudioKanalrolle::center, AudioKanalrolle::lfe,
                      AudioKanalrolle::leftSurround})
        asset.quellen[role] = c.dir / ("Mix." + std::to_string(int(role)) + ".wav");
    // The preflight finds the group by this key, so it has to equal the audio URL passed to the
    // start below.
    c.state->multiMonoAssets[interleaved] = asset;

    // No group under the URL: nothing opens.
    c.state->startDCPLeqMPreflight(c.dir / "Film.mov", c.dir / "other.wav");
    EXPECT_FALSE(c.state->dcpDialogItem());

    c.state->startDCPLeqMPreflight(c.dir / "Film Cut.mov", interleaved);
    ASSERT_TRUE(c.state->dcpDialogItem());
    EXPECT_FALSE(c.state->dcpDialogItem()->preflight);  // the sheet opens at once
    // The title is made from the picture's file name: "Film Cut.mov" loses its extension and the
    // space becomes an underscore.
    EXPECT_EQ(c.state->dcpDialogItem()->title, "Film_Cut");
    EXPECT_EQ(c.state->dcpDialogItem()->layout, VadeziLayout::fiveOne);
    EXPECT_EQ(c.state->dcpDialogItem()->compatibility, DCPCompatibility::maximumCompatibility);
    // The left surround of a 5.1 group takes the left side channel of the sheet.
    EXPECT_EQ(c.state->dcpDialogItem()->channelFiles.at(VadeziChannel::leftSideSurround), asset.quellen.at(AudioKanalrolle::leftSurround));
    // Neither the picture nor the right surround is there: the first blocking finding is the notice.
    ASSERT_TRUE(spinUntil([&] { return !c.state->dcpDialogItem(); }, 30s));
    ASSERT_TRUE(c.settled());
    ASSERT_EQ(c.notices.size(), 1u);
    EXPECT_FALSE(c.notices[0].isEmpty());
    EXPECT_TRUE(c.state->jobManager().jobs().empty());
}

// A picture the sheet accepts and a 5.1 group at `levelDB` per channel: only a
// loud group gets the late Leq(m) warning, once the measurement is done.
TEST(CinemaStart, LoudGroupGetsTheLateLeqMWarningInTheOpenSheet) {
    // Each pass builds its own state, so neither a sheet nor a warning from the loud group can
    // reach the quiet one.
    for (const double levelDB : {-4.0, -40.0}) {
        SCOPED_TRACE(levelDB);
        CinemaStart c;
        // Makes the picture and a plan for it. The plan's audio sample count then sets the length
        // of each channel file, so that sound and picture run equally long.
        const DCPAuthoringPlan film = testing::plannedBuild(c.dir / "film", {640, 360, "24", 24});
        MultiMonoAsset asset;
        asset.interleavedURL = c.dir / "Mix.L.wav";
        asset.belegung = Kanalbelegung::fuenfEinsWave();
        int n = 0;
        for (auto role : {AudioKanalrolle::left, AudioKanalrolle::right, AudioKanalrolle::center, AudioKanalrolle::lfe,
                          AudioKanalrolle::leftSurround, AudioKanalrolle::rightSurround}) {
            const fs::path file = c.dir / ("Mix." + std::to_string(++n) + ".wav");
            // n was raised in the line above, so each channel has its own tone, from 300 Hz for
            // the first to 800 Hz for the sixth.
            testing::writeSineWav(file, 48000, 1, film.audioSampleCount, levelDB, 100.0 * n + 200);
            asset.quellen[role] = file;
        }
        c.state->multiMonoAssets[asset.interleavedURL] = asset;
        c.state->startDCPLeqMPreflight(film.picture.url, asset.interleavedURL);
        // The late measurement runs after the sheet has opened. Waiting only for the sheet could
        // read the warnings before they arrive, and the quiet case would then pass without having
        // been measured.
        ASSERT_TRUE(c.settled());
        // If the sheet has closed, the first notice says why and is printed with the failure.
        ASSERT_TRUE(c.state->dcpDialogItem()) << (c.notices.empty() ? "" : c.notices[0].toStdString());
        ASSERT_TRUE(c.state->dcpDialogItem()->preflight);
        const auto& late = c.state->dcpDialogItem()->nachgereichteWarnungen;
        // This value only tells the two test levels apart: -4 expects one warning, -40 expects
        // none.
        if (levelDB > -10) {
            ASSERT_EQ(late.size(), 1u);
            EXPECT_NE(late[0].find("Leq(m)"), std::string::npos) << late[0];
        } else {
            EXPECT_TRUE(late.empty()) << late.front();
        }
    }
}

TEST(CinemaStart, ConfirmedSheetBuildsTheWholePlan) {
    CinemaStart c;
    std::map<VadeziChannel, fs::path> channels;
    // All eight channels of a 7.1 layout. The files are named but not written, as the test looks
    // only at the plan and the job runner does nothing.
    for (VadeziChannel channel : {VadeziChannel::left, VadeziChannel::right, VadeziChannel::center, VadeziChannel::lfe,
                                  VadeziChannel::leftSideSurround, VadeziChannel::rightSideSurround,
                                  VadeziChannel::leftRearSurround, VadeziChannel::rightRearSurround})
        channels[channel] = c.dir / ("ch" + std::to_string(int(channel)) + ".wav");
    DCPDialogItem item = DCPDialogItem::make(c.dir / "Film.mov", c.dir / "Mix.wav", VadeziLayout::sevenOne, channels,
                                           DCPCompatibility::maximumCompatibility);
    AppState::DCPSheetChoices choices;
    // The leading space is deliberate: the plan must carry the title exactly as it was entered.
    choices.title = " Spot";
    choices.contentKind = DCPContentKind::trailer;
    choices.language = "FR";
    choices.territory = "ZZZ";  // no territory: used for the name, not remembered
    choices.picture.url = item.videoURL;
    choices.picture.frameCount = 240;
    choices.placement = DCPContainerPlacement{DCPAspect::scope, 4096, 1716, 4096, 1716, 0, 0, false};
    choices.preflight.audioSampleCount = 480000;
    choices.editRate = {24, 1};
    choices.audioConform1001 = true;
    // Remembered before the sheet is confirmed. It must still be there at the end, which shows
    // that "ZZZ" did not replace it.
    c.defaults->set(DCPPrefKey::territory, std::string("CH"));

    // Confirms the same item and choices with a new task each time. The task is registered before
    // the call, so settled has something to wait for until the confirmation ends it.
    const auto confirm = [&] {
        auto task = std::make_shared<TaskHandle>();
        c.state->registerSessionTask(task, {});
        AppState::confirmDCPDialog(QPointer<AppState>(c.state.get()), c.state->sessionID(), item, choices, task);
        return c.settled();
    };
    // The folder prompt cancelled: no job, nothing remembered.
    ASSERT_TRUE(confirm());
    EXPECT_TRUE(c.state->jobManager().jobs().empty());
    // The language is remembered only once a folder has been chosen, so a cancelled prompt leaves
    // no trace in the defaults.
    EXPECT_FALSE(c.defaults->string(DCPPrefKey::language));

    c.panel->answer = c.dir.path();
    ASSERT_TRUE(confirm());
    ASSERT_EQ(c.state->jobManager().jobs().size(), 1u);
    const JobPtr job = c.state->jobManager().jobs()[0];
    ASSERT_TRUE(job->dcpPlan());
    const DCPAuthoringPlan& plan = *job->dcpPlan();
    EXPECT_EQ(plan.composition.title, " Spot");
    // The resolution follows from the placement, whose container is 4096 wide.
    EXPECT_EQ(plan.composition.resolution, DCPResolution::fourK);
    EXPECT_EQ(plan.composition.territory, "ZZZ");
    // The choices name no subtitle language, and the plan then carries "XX".
    EXPECT_EQ(plan.composition.subtitleLanguage, "XX");
    EXPECT_EQ(plan.bitrateMbps, 150);
    EXPECT_EQ(plan.frameCount, 240);
    EXPECT_EQ(plan.audioSampleCount, 480000);
    EXPECT_TRUE(plan.audioConform1001);
    EXPECT_TRUE(plan.assumedRec709);
    EXPECT_EQ(plan.destination, c.dir.path());
    EXPECT_EQ(plan.audioSlots.size(), 8u);
    // The rear pair goes to slots 11 and 12 instead of following the other six channels directly.
    EXPECT_EQ(plan.audioSlots.at(DCPAudioSlot::channel11), channels.at(VadeziChannel::leftRearSurround));
    EXPECT_EQ(plan.audioSlots.at(DCPAudioSlot::channel12), channels.at(VadeziChannel::rightRearSurround));
    EXPECT_EQ(job->sourceVideoURL(), item.videoURL);
    EXPECT_EQ(job->sourceAudioURL(), item.interleavedURL);
    EXPECT_EQ(c.defaults->string(DCPPrefKey::language), "FR");
    EXPECT_EQ(c.defaults->string(DCPPrefKey::territory), "CH");
}

// A finished upmix takes its source's place in the list as one group beside the
// picture, which the package is then made from; a source that has left the
// list, or the quick-drop window, gets nothing back.
TEST(CinemaStart, FinishedUpmixTakesItsSourcesPlaceAsOneGroup) {
    CinemaStart c;
    const fs::path picture = c.dir / "Spot.mov", source = c.dir / "Mix.wav";
    const fs::path result = c.dir / "Mix \u2014 5.1 Vadezi Upmix";
    // The folder is laid out as a finished upmix would leave it, since no upmix runs in this test.
    fs::create_directories(result);
    std::map<AudioKanalrolle, fs::path> written;
    // File name suffix and role of each channel. The group built from the folder is later compared
    // with these pairs, so a suffix read as the wrong role fails the test.
    const std::pair<const char*, AudioKanalrolle> files[] = {
        {"L", AudioKanalrolle::left},          {"R", AudioKanalrolle::right},
        {"C", AudioKanalrolle::center},        {"LFE", AudioKanalrolle::lfe},
        {"Ls", AudioKanalrolle::leftSurround}, {"Rs", AudioKanalrolle::rightSurround}};
    for (const auto& [suffix, role] : files) {
        written[role] = result / (std::string("Mix_") + suffix + ".wav");
        testing::writeSineWav(written[role], 48000, 1, 4800, -20, 440);
    }
    // A report lies beside the channel files. It must not end up in the group, which has to match
    // the six written files exactly.
    testing::writeText(result / "Mix \u2014 5.1 Vadezi Upmix QC.txt", "report");
    // Builds a job that is already done, with the folder as both its planned and its produced
    // output. It is handed straight to the finish handler and never passes through the job
    // manager.
    const auto finishedUpmix = [&] {
        JobPtr job = testing::jobOf(source, std::nullopt, JobState::done(), [&](JobSpec& spec) {
            spec.vadeziUpmix = VadeziUpmixConfiguration{VadeziLayout::fiveOne, VadeziUpmixStyle::natural, false,
                                                        VadeziLoudnessMode::trailer, VadeziAnalysisQuality::parametric};
            spec.outputURL = result;
        });
        job->setProducedURL(result);
        return job;
    };

    struct Case {
        const char* name;
        bool listed;
        bool quickDrop;
    };
    for (const Case& k : {Case{"listed", true, false}, Case{"left the list", false, false}, Case{"quick drop", true, true}}) {
        SCOPED_TRACE(k.name);
        // A group left over from the pass before would end the wait below at once and look like a
        // new one.
        c.state->multiMonoAssets.clear();
        c.state->referenceVideo.set(mediaFile(picture, 25.0));
        c.state->audioFiles.set(k.listed ? std::vector<MediaFile>{audioMedia(source)} : std::vector<MediaFile>{});
        c.state->isMiniModeActive.set(k.quickDrop);
        c.state->handleJobFinished(finishedUpmix());
        // Where a group is expected, the wait ends as soon as it appears and 30 seconds is only
        // the limit. Where none may appear, the wait has to run out, so it is kept to one second.
        const bool grouped = spinUntil([&] { return !c.state->multiMonoAssets.empty(); }, k.listed && !k.quickDrop ? 30s : 1s);
        if (!k.listed || k.quickDrop) {
            EXPECT_FALSE(grouped);
            continue;
        }
        ASSERT_TRUE(grouped) << "the channel files were not listed as a group";
        // The group may be stored before the list changes, so the list gets a wait of its own.
        // Exactly one entry that is also a group's key means that the source is gone and not
        // merely joined by the group.
        ASSERT_TRUE(spinUntil([&] {
            const auto& listed = c.state->audioFiles();
            return listed.size() == 1 && c.state->multiMonoAssets.contains(listed[0].url());
        }, 30s)) << "the source did not give way to the group";
        const MultiMonoAsset& asset = c.state->multiMonoAssets.begin()->second;
        EXPECT_EQ(asset.quellen, written);
        // With no explicit choice the package takes its picture from the reference video and its
        // sound from the new group.
        EXPECT_EQ(c.state->dcpVideoURL(std::nullopt), picture);
        ASSERT_TRUE(c.state->dcpAudioAsset(std::nullopt));
        EXPECT_EQ(c.state->dcpAudioAsset(std::nullopt)->interleavedURL, asset.interleavedURL);
        EXPECT_EQ(c.state->referenceVideo()->url(), picture);
    }
}

}  // namespace
}  // namespace tarvello
