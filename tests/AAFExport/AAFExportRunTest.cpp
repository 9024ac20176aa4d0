// The export run on its own, with the real writer and reader: what it leaves
// in the destination folder when it fails early, the modes it gives the
// published files, a publication handed back to the caller, and a written
// file that holds its plan but does not play as the import did.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include "AAFExport/PreparedProjectFixture.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/AAF/AAFExportJobPayload.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/AAF/ExportPlan/AAFExportErrorKey.h"
#include "Tarvello/AAF/ExportPlan/AAFExportPlanBuild.h"
#include "Tarvello/AAF/Worker/AAFExportPipelineRun.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "Tarvello/Jobs/OutputDelivery/AAFExportNaming.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Client = AAFExportWorkerClient;

struct RunFixture {
    testing::ScopedEnvironment environment;
    testing::TempDir dir;
    std::string suite = "de.morvane.Tarvello.tests.aafexportrun." + makeUUIDString();
    std::shared_ptr<Defaults> defaults = Defaults::suite(suite);
    AAFPreparedProjectStore store{dir.path() / "PreparedAAFProjects"};
    AAFExportDocument plan;
    std::shared_ptr<const AAFExportPlayback::Played> played;
    Client client;
    fs::path out = dir.path() / "Delivery";

    // With `joined`, the project of two events joined where one's media plays on in the other
    // (in another media with `otherMedia`), the later one of `laterRole`; with `routed`, one
    // whose first event turns from voice to music inside its fade; with `kept`, the export of
    // those categories alone.
    explicit RunFixture(bool joined = false, bool routed = false,
                        const std::optional<std::set<AAFStemRole>>& kept = std::nullopt, bool silentJoin = false,
                        AAFStemRole laterRole = AAFStemRole::voice, bool otherMedia = false) {
        environment.set("ASAN_OPTIONS", "detect_leaks=0");
        const auto reference = joined ? testing::makeJoinedPreparedProject(store, dir.path() / "import", "Reel 1",
                                                                           silentJoin, laterRole, otherMedia)
                                      : testing::makePreparedProject(store, dir.path() / "import", "Reel 1", 0, routed);
        const auto access =
            AAFExportMediaAccess::resolve(AAFExportMediaAccess::resolveSources(reference, store, {}, kept), {});
        plan = AAFExportPlanBuilder::build(access, kept,
                                           routed ? AAFExportPlanBuilder::KategorienInBlenden::ungeteiltEinsortieren
                                                  : AAFExportPlanBuilder::KategorienInBlenden::abbrechen,
                                           *defaults, OutputPlanner::aafExportNaming())
                   .document;
        played = std::make_shared<const AAFExportPlayback::Played>(AAFExportPlayback::Played{access.project.preparation, kept});
        fs::create_directories(out);
    }
    ~RunFixture() { Defaults::removeSuite(suite); }

    AAFExportPipeline::Run run(double duration = 120) const {
        AAFExportPipeline::Run r;
        r.document = plan;
        r.played = played;
        r.destination = out / "Reel 1 - AAF.aaf";
        r.client = &client;
        r.maximumWorkerDuration = duration;
        r.maximumReadbackBytes = 64 << 20;
        r.defaults = defaults;
        return r;
    }

    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(out)) found.insert(entry.path().filename().string());
        return found;
    }
};

// The run publishes the file, or fails naming the text the user would read.
void expectPublished(const RunFixture& f) {
    try {
        AAFExportPipeline::run(f.run());
    } catch (const std::exception&) {
        ADD_FAILURE() << "refused: " << AAFExportVerification::errorKey(std::current_exception());
    }
    EXPECT_TRUE(fs::is_regular_file(f.out / "Reel 1 - AAF.aaf"));
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

TEST(AAFExportRun, AnEarlyRefusalLeavesTheFolderAsItWas) {
    RunFixture f;
    ASSERT_TRUE(f.plan.mediaFolder);
    struct Case {
        const char* name;
        std::function<void(RunFixture&, AAFExportPipeline::Run&)> change;
        Client::Failure expected;
    };
    const Case cases[] = {
        {"no writer", [](RunFixture& r, auto&) { r.client.runtimeURL = [] { return std::optional<fs::path>(); }; },
         Client::Failure::missingRuntime},
        {"zero duration", [](RunFixture&, auto& run) { run.maximumWorkerDuration = 0; }, Client::Failure::invalidRequest},
        {"negative duration", [](RunFixture&, auto& run) { run.maximumWorkerDuration = -1; },
         Client::Failure::invalidRequest},
        {"endless duration", [](RunFixture&, auto& run) { run.maximumWorkerDuration = INFINITY; },
         Client::Failure::invalidRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunFixture g;
        auto run = g.run();
        c.change(g, run);
        run.client = &g.client;
        try {
            AAFExportPipeline::run(run);
            ADD_FAILURE() << "ran";
        } catch (const Client::FailureError& error) {
            EXPECT_EQ(error.failure(), c.expected);
        }
        EXPECT_TRUE(g.names().empty());
    }
}

TEST(AAFExportRun, PublishedFilesTakeTheModesOfTheFolderAndAHandedBackPublicationRollsBack) {
    for (const mode_t mask : {mode_t(022), mode_t(077)}) {
        SCOPED_TRACE(mask);
        RunFixture f;
        const mode_t previous = ::umask(mask);
        AAFExportPipeline::Outcome outcome;
        try {
            outcome = AAFExportPipeline::run(f.run());
        } catch (...) {
            ::umask(previous);
            throw;
        }
        ::umask(previous);
        EXPECT_FALSE(outcome.cleanupDeferred);
        EXPECT_FALSE(outcome.publication);
        EXPECT_EQ(outcome.verification.mediaCount, 2);
        const mode_t file = 0666 & ~mask;
        EXPECT_EQ(modeOf(f.out / "Reel 1 - AAF.aaf"), file);
        const fs::path media = f.out / *f.plan.mediaFolder;
        EXPECT_EQ(modeOf(media), file | ((file >> 2) & 0111));
        for (const auto& entry : fs::directory_iterator(media)) EXPECT_EQ(modeOf(entry.path()), file);
        EXPECT_EQ(f.names(), (std::set<std::string>{"Reel 1 - AAF.aaf", *f.plan.mediaFolder}));
    }

    RunFixture f;
    auto run = f.run();
    run.returnsPublication = true;
    const auto outcome = AAFExportPipeline::run(run);
    ASSERT_TRUE(outcome.publication);
    EXPECT_TRUE(fs::exists(outcome.publication->workspace.url / "publication.json"));
    EXPECT_EQ(f.names().size(), 3u);  // the file, its media and the work folder
    EXPECT_TRUE(AAFExportPipeline::rollBackPublication(*outcome.publication, *f.defaults));
    EXPECT_TRUE(f.names().empty());
}

TEST(AAFExportRun, AFolderNameThatLooksEncodedIsLocatedAsItIsNamed) {
    RunFixture f;
    // Taken as already encoded, "%20" would name a folder "Reel 1".
    f.plan.mediaFolder = "Reel%201";
    const auto outcome = AAFExportPipeline::run(f.run());
    EXPECT_EQ(outcome.verification.mediaCount, 2);
    EXPECT_TRUE(fs::is_directory(f.out / "Reel%201"));
    std::ifstream file(f.out / "Reel 1 - AAF.aaf", std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Locators are stored as UTF-16LE.
    std::string expected;
    for (char c : std::string("/Delivery/Reel%25201/")) expected += {c, '\0'};
    EXPECT_NE(written.find(expected), std::string::npos);
}

// A file that holds exactly what its plan asks for, but whose plan fades, splits,
// steps or shifts the level where the import plays straight on, is refused before it is
// published, naming where and on which track, unless the media is silent there;
// the plan as built plays as the import.
TEST(AAFExportRun, AWrittenFileThatDoesNotPlayAsTheImportIsRefusedSayingWhere) {
    {
        RunFixture f(true);
        ASSERT_EQ(f.plan.tracks.size(), 1u);
        ASSERT_EQ(f.plan.tracks[0].clips.size(), 2u);
        EXPECT_NO_THROW(AAFExportPipeline::run(f.run()));
    }
    {
        // The compact ramps of a project too large for a point a sample.
        RunFixture f(true);
        auto& fade = f.plan.tracks[0].clips[0].fadeIn;
        ASSERT_TRUE(fade);
        const auto compact = AAFExportCurve::safetyFade(AAFExportCurve::SafetyFadeShape::raisedCosineIn, 240, 48000, true);
        ASSERT_LT(compact.points.size(), 100u);
        fade->interpolation = compact.interpolation;
        fade->points = compact.points;
        EXPECT_NO_THROW(AAFExportPipeline::run(f.run()));
    }
    // Exports of some categories play what the import played of them (a change of category
    // inside a fade where the fade leaves room for it).
    using Roles = std::set<AAFStemRole>;
    for (const auto& [routed, kept] : {std::pair{false, Roles{AAFStemRole::voice}}, std::pair{false, Roles{AAFStemRole::music}},
                                       std::pair{true, Roles{AAFStemRole::music}}}) {
        SCOPED_TRACE(std::string(routed ? "routed, " : "") + std::string(rawValue(*kept.begin())));
        RunFixture f(false, routed, kept);
        EXPECT_NO_THROW(AAFExportPipeline::run(f.run()));
    }
    // Where the media plays on at one level, a join split over two tracks plays as on one.
    const auto splitOverTwoTracks = [](AAFExportDocument& d) {
        AAFExportDocument::Track second = d.tracks[0];
        second.id += "-2";
        second.name += " 2";
        if (second.nameOrigin) second.nameOrigin->exportedName = second.name;
        second.clips = {d.tracks[0].clips[1]};
        d.tracks[0].clips.pop_back();
        d.tracks.push_back(second);
    };
    {
        RunFixture f(true);
        splitOverTwoTracks(f.plan);
        EXPECT_NO_THROW(AAFExportPipeline::run(f.run())) << "split over two tracks";
    }
    using Clip = AAFExportDocument::Clip;
    const auto fade = [](std::int64_t length, bool in) {
        const auto zero = AAFExportRational::make(0, 1), one = AAFExportRational::make(1, 1);
        return AAFExportDocument::Fade{length, AAFExportCurve::Interpolation::linear,
                                       {{zero, in ? zero : one}, {one, in ? one : zero}}, false};
    };
    struct Case {
        const char* name;
        std::function<void(AAFExportDocument&)> change;
        const char* place;
        bool heardOverSilence = false;  // where the media is silent at the join only
    };
    const Case cases[] = {
        {"a 5 ms dip at the join",
         [&](AAFExportDocument& d) {
             const std::int64_t fiveMs = d.editRate / 200;
             ASSERT_GT(fiveMs, 0);
             d.tracks[0].clips[0].fadeOut = fade(fiveMs, false);
             d.tracks[0].clips[1].fadeIn = fade(fiveMs, true);
         },
         "01:00:00:04"},
        {"the join split over two tracks panned apart",
         [&](AAFExportDocument& d) {
             splitOverTwoTracks(d);
             d.tracks[1].pan = AAFExportRational::make(1, 1);
         },
         "01:00:00:04", true},
        {"a step of level at the join",
         [](AAFExportDocument& d) {
             Clip& later = d.tracks[0].clips[1];
             later.gain = AAFExportRational::make(1, 2);
         },
         "01:00:00:05", true},
        // Off by less than a compact ramp may be, where no fade moves the level.
        {"the track's level a thousandth off",
         [](AAFExportDocument& d) { d.tracks[0].gain = AAFExportRational::make(999, 1000); }, "01:00:00:00", true},
        // A ramp of a point a sample plays exactly what it holds: a thousandth off inside
        // it is a fade written wrong, though a compact ramp may stray that far.
        {"a safety fade a thousandth off",
         [](AAFExportDocument& d) {
             auto& fade = d.tracks[0].clips[0].fadeIn;
             ASSERT_TRUE(fade);
             ASSERT_GT(fade->points.size(), 100u);
             for (auto& point : fade->points)
                 if (point.time.numerator != 0 && point.time.numerator != point.time.denominator)
                     point.value = AAFExportRational::approximating(point.value.doubleValue() * 0.999);
         },
         "01:00:00:00", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Over silence a change at the join plays the same and is not refused.
        if (!c.heardOverSilence) {
            RunFixture silent(true, false, std::nullopt, true);
            c.change(silent.plan);
            EXPECT_NO_THROW(AAFExportPipeline::run(silent.run())) << "over silence";
        }
        RunFixture f(true);
        c.change(f.plan);
        if (::testing::Test::HasFatalFailure()) return;
        try {
            AAFExportPipeline::run(f.run());
            ADD_FAILURE() << "published";
        } catch (const AAFExportVerification::Failure& failure) {
            ADD_FAILURE() << "the plan was not written as changed: " << static_cast<int>(failure.failureCase());
        } catch (const AAFExportVerification::PlaybackFailure& failure) {
            EXPECT_EQ(failure.localizationKey(), "aaf.export.error.playback");
            EXPECT_EQ(failure.arguments(), (std::vector<FormatArgument>{c.place, "1 \u201CDialog\u201D"}));
            EXPECT_EQ(AAFExportVerification::errorKey(std::current_exception()),
                      localizedFormat("aaf.export.error.playback", failure.arguments()));
        }
        EXPECT_TRUE(f.names().empty());
    }
}

// A cut between clips of two categories where the media plays on (or another media's
// samples run on) goes out on the two categories' tracks, each edge at the join unfaded,
// and the written file plays as the import did: no dip where a reader meets the two tracks.
TEST(AAFExportRun, AJoinAcrossCategoriesWhereTheMediaPlaysOnIsWrittenAsItPlays) {
    for (const bool otherMedia : {false, true}) {
        SCOPED_TRACE(otherMedia ? "other media" : "one media");
        RunFixture f(true, false, std::nullopt, false, AAFStemRole::music, otherMedia);
        ASSERT_EQ(f.plan.tracks.size(), 2u);
        std::optional<std::int64_t> join;
        for (const auto& track : f.plan.tracks) {
            SCOPED_TRACE(track.name);
            ASSERT_EQ(track.clips.size(), 1u);
            const auto& clip = track.clips[0];
            const bool earlier = clip.start == 0;
            EXPECT_FALSE(earlier ? clip.fadeOut : clip.fadeIn) << "faded at the join";
            if (!earlier) join = clip.start;
        }
        ASSERT_TRUE(join);
        expectPublished(f);
    }
}

// One category of such a join exported alone ends (or starts) at the join as the
// import played it there, at full level to its edge, though the clip it went on in stays out.
TEST(AAFExportRun, OneCategoryOfAJoinWhereTheMediaPlaysOnExportsAloneAsItPlayed) {
    for (const bool otherMedia : {false, true})
        for (const AAFStemRole kept : {AAFStemRole::voice, AAFStemRole::music}) {
            SCOPED_TRACE(std::string(rawValue(kept)) + (otherMedia ? ", other media" : ""));
            RunFixture f(true, false, std::set<AAFStemRole>{kept}, false, AAFStemRole::music, otherMedia);
            ASSERT_EQ(f.plan.tracks.size(), 1u);
            ASSERT_EQ(f.plan.tracks[0].clips.size(), 1u);
            expectPublished(f);
        }
}

}  // namespace
}  // namespace tarvello
