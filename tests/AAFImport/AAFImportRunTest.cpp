#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AAFTool/NestedKindsLevels.h"
#include "AAFTool/ObjectModelLevels.h"
#include "ImportProjects.h"
#include "support/AAFPeers.h"
#include "support/AAFSamples.h"
#include "support/ScopedEnvironment.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Localization/Localization.h"
#include "OutsideTools/AAFStore/AAFReader.h"
#include "Platform/Media/PlanarSoundFile.h"
#include "Tarvello/AAF/AAFPreparedProject.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/AAF/Import/AAFImportEngine.h"
#include "Tarvello/AAF/ExportPlan/AAFExportPlanBuild.h"
#include "Tarvello/AAF/Worker/AAFExportPipelineRun.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "Tarvello/Jobs/OutputDelivery/AAFExportNaming.h"
#include "Tarvello/AAF/Worker/AAFWorkerClient.h"
#include "Tarvello/Foundation/Hygiene/AAFImportEngineSweep.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ProjectTrack;

const std::vector<ProjectTrack> threeStems = {{"Music", "music"}, {"SFX", "effects"}, {"Dialog", "speech"}};

class AAFImportRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The leak check at exit starts a process of its own, which the sandbox refuses.
        environment_.set("ASAN_OPTIONS", "detect_leaks=0");
        ASSERT_TRUE(material_->ok()) << "the held-out material could not be made";
    }

    struct Progress {
        std::mutex lock;
        std::vector<std::pair<AAFImportPhase, double>> seen;
        void operator()(AAFImportPhase p, double f) {
            std::lock_guard guard(lock);
            seen.emplace_back(p, f);
        }
    };

    AAFImportResult import(const fs::path& project, const std::optional<fs::path>& media = {}, Progress* progress = nullptr,
                           std::stop_token stop = {}, AAFImportEngine::RunEnvironment environment = {}) {
        work_ = AAFImportEngine::makeWorkDirectory();
        environment.preparedProjectRoot = dir_.path() / "Prepared";
        try {
            return AAFImportEngine::run(
                project, work_, media, [progress](AAFImportPhase p, double f) { if (progress) (*progress)(p, f); },
                stop, environment);
        } catch (const AAFWorkerClientError& error) {
            ADD_FAILURE() << error.detailText();  // the reader's own words, which the alert hides
            throw;
        }
    }
    void TearDown() override {
        if (!work_.empty()) AAFImportEngine::removeWorkDirectory(work_);
    }
    // The files nested_kinds_fixtures.py writes with pyaaf2, in the test's folder.
    void writeNestedKinds(const fs::path& pyaaf2) {
        const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
        const auto made = testing::runTool({"/usr/bin/python3", (fs::path(root ? root : ".") / "tests/AAFTool/nested_kinds_fixtures.py").string(),
                                            pyaaf2.string(), dir_.path().string()});
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }

    // The project of an import exported by our writer into the folder "Delivery" as `name`
    // and imported again: the same stems, sample for sample.
    void expectExportImportsAgainAsTheSameStems(const AAFImportResult& first, const std::string& name) {
        std::vector<std::vector<float>> before;
        for (const auto& [role, stem] : first.stems) before.push_back(testing::readAllSamples(stem));
        AAFImportEngine::removeWorkDirectory(std::exchange(work_, {}));
        const fs::path delivered = dir_ / "Delivery" / name;
        testing::exportImportedProject(first, dir_.path() / "Prepared", delivered);
        if (HasFailure()) return;
        testing::expectSameStems(import(delivered), first, before);
    }
    // A project of one clip of `file` (100 frames at 25 fps) behind one track, as pyaaf2 imports it.
    static void writeClipOfAFile(const fs::path& pyaaf2, const fs::path& file, const std::string& name, const fs::path& project) {
        const auto written = testing::runWithPyAAF2(
            pyaaf2,
            "import sys, aaf2\n"
            "with aaf2.open(sys.argv[2], 'w') as f:\n"
            "    m = f.create.MasterMob(sys.argv[3]); f.content.mobs.append(m)\n"
            "    m.import_audio_essence(sys.argv[1], 25)\n"
            "    c = f.create.CompositionMob('Reel'); f.content.mobs.append(c)\n"
            "    s = c.create_sound_slot(edit_rate=25)\n"
            "    s.segment.components.append(m.create_source_clip(slot_id=1, start=0, length=100))\n",
            {file.string(), project.string(), name});
        ASSERT_EQ(written.exitCode, 0) << written.output;
    }
    // The stereo clips over two-track nests stereo_nest_fixtures.py writes with pyaaf2, in the test's folder.
    void writeStereoNests(const fs::path& pyaaf2) {
        const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
        const auto made = testing::runTool({"/usr/bin/python3", (fs::path(root ? root : ".") / "tests/AAFTool/stereo_nest_fixtures.py").string(),
                                            pyaaf2.string(), dir_.path().string()});
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }
    // The files one of the reader's fixture scripts writes with pyaaf2, in the test's folder.
    void writeReaderFixtures(const std::string& script, const fs::path& pyaaf2) {
        const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
        const auto made = testing::runTool({"/usr/bin/python3", (fs::path(root ? root : ".") / "tests/AAFTool" / script).string(),
                                            pyaaf2.string(), dir_.path().string()});
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }
    // The files deep_nest_fixtures.py writes with pyaaf2, and their descriptions, in the test's folder.
    void writeDeepNests(const fs::path& pyaaf2) {
        const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
        const auto made = testing::runTool({"/usr/bin/python3", (fs::path(root ? root : ".") / "tests/AAFTool/deep_nest_fixtures.py").string(),
                                            pyaaf2.string(), dir_.path().string()});
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }
    // An import of one of them, or of a project made from a description, delivers the
    // mix the model plays: its full mix, sample by sample, is what its tracks play
    // (within 0.1 dB), apart from the few milliseconds beside each step of the level
    // that a render softens.
    void expectDeliveredMixAsTheModelPlaysIt(const std::string& file) {
        const auto pyaaf2 = testing::pyaaf2Source();
        if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
        ASSERT_NO_FATAL_FAILURE(writeDeepNests(*pyaaf2));
        const nlohmann::json all = testing::objectModel::descriptions(dir_.path());
        ASSERT_TRUE(all.is_object() && all["files"].contains(file));
        expectDeliveredMixAsTheModelPlaysIt(dir_ / file, all["media"], all["files"][file]);
    }
    void expectDeliveredMixAsTheModelPlaysIt(const fs::path& project, const nlohmann::json& media,
                                             const nlohmann::json& description) {
        namespace model = testing::objectModel;
        const model::Composition composition(media, description["mobs"]);
        std::vector<model::Sequence> tracks;
        double end = 0;
        for (const auto& track : description["tracks"]) {
            tracks.push_back(model::sequenceOf(track["components"]));
            end = std::max(end, model::Composition::end(tracks.back()));
        }
        const auto level = [&](double frame) {
            double sum = 0;
            for (const auto& track : tracks) sum += composition.sequence(track, frame);
            return sum;
        };
        const std::vector<float> left = testing::stereoChannel(testing::readAllSamples(import(project).fullMixURL), 0);
        AAFImportEngine::removeWorkDirectory(std::exchange(work_, {}));
        // A mono track is heard at the render's centre: measured where the first clip plays steadily.
        const double first = tracks.front().front().length + 2;
        const double centre = left.at(static_cast<std::size_t>(first * 1920)) / level(first);
        ASSERT_GT(centre, 0.5);
        // The mix ends where the sound does.
        for (double frame = static_cast<double>(left.size()) / 1920; frame < end; frame += 0.25) ASSERT_EQ(level(frame), 0.0) << frame;
        const model::Deviation d = model::deviation(left, centre, level, 0, static_cast<std::int64_t>(left.size()));
        EXPECT_LT(d.worst, 0.1) << "at frame " << d.at / 1920.0 << ": " << d.heard << " for " << d.expected;
    }

    const testing::ImportMaterial* material_ = &testing::sharedImportMaterial();
    testing::ScopedEnvironment environment_;
    testing::TempDir dir_;
    fs::path work_;
};

// An OMF project of a description (as deep_nest_fixtures.py writes them) at 25 frames
// a second: its media embedded, mono at 48 kHz at their steady levels, a clip of a
// composition played whole as the sequence it holds, its dissolves plain linear ones.
void writeOMFOfDescription(const fs::path& path, const nlohmann::json& media, const nlohmann::json& description) {
    omftest::OMFBuilder omf;
    std::map<std::string, omftest::UID> sources;
    std::uint32_t n = 0;
    for (const auto& [name, level] : media.items()) {
        const omftest::UID id{0x500 + ++n, 0x600, 0x700};
        omftest::Bytes wave = omftest::waveFile(48000, 1, 48000 * 10);
        const auto sample = static_cast<std::uint16_t>(std::lround(level.get<double>() * 32768));
        for (std::size_t i = 44; i + 1 < wave.size(); i += 2) wave[i] = sample & 0xff, wave[i + 1] = sample >> 8;
        omf.sourceMob(id, name, 48000, wave);
        sources.emplace(name, id);
    }
    std::function<std::uint32_t(const nlohmann::json&)> component = [&](const nlohmann::json& c) -> std::uint32_t {
        if (c["kind"] == "fill") return omf.filler(c["length"].get<std::int64_t>());
        if (c["kind"] == "dissolve") return omf.transition(c["length"].get<std::int64_t>(), true);
        const std::string source = c["source"];
        if (!sources.contains(source)) {
            std::vector<std::uint32_t> inner;
            for (const auto& held : description["mobs"][source]) inner.push_back(component(held));
            return omf.sequence(inner, c["length"].get<std::int64_t>());
        }
        const std::uint32_t clip = omf.clip(c["length"].get<std::int64_t>(), sources.at(source), 1, c["start"].get<std::int64_t>());
        for (const auto& [key, length, type] : {std::tuple{"fadeIn", "OMFI:SCLP:FadeInLength", "OMFI:SCLP:FadeInType"},
                                                std::tuple{"fadeOut", "OMFI:SCLP:FadeOutLength", "OMFI:SCLP:FadeOutType"}})
            if (c.contains(key)) {
                omf.i64(clip, length, c[key][0].get<std::int64_t>());
                omf.i16(clip, type, c[key][1] == "power" ? 2 : 1);
            }
        return clip;
    };
    std::vector<std::uint32_t> slots;
    std::uint32_t track = 0;
    for (const auto& t : description["tracks"]) {
        std::vector<std::uint32_t> components;
        for (const auto& c : t["components"]) components.push_back(component(c));
        slots.push_back(omf.slot(omf.sequence(components), 25, 1, omf.trackDescription(++track)));
    }
    omf.composition("Reel", {1, 2, 3}, slots);
    omftest::writeBytes(path, omf.build());
}

void expectStemsOfTheProject(const AAFImportResult& result, const std::string& base) {
    ASSERT_EQ(result.stems.size(), 3u);
    const std::vector<std::pair<AAFStemRole, std::string>> expected = {
        {AAFStemRole::music, base + " \u2014 Music.wav"},
        {AAFStemRole::sounds, base + " \u2014 Sound.wav"},
        {AAFStemRole::voice, base + " \u2014 Voice.wav"}};
    std::vector<fs::path> stems;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(result.stems[i].first, expected[i].first) << i;
        EXPECT_EQ(result.stems[i].second.filename().string(), expected[i].second);
        EXPECT_TRUE(fs::is_regular_file(result.stems[i].second));
        stems.push_back(result.stems[i].second);
    }
    EXPECT_EQ(result.fullMixURL.filename().string(), base + " \u2014 Full Mix.wav");
    EXPECT_LT(testing::nullResidual(result.fullMixURL, stems), std::pow(10.0, -110.0 / 20.0));
    EXPECT_FALSE(fs::exists(result.workDirectory / "essences"));
    ASSERT_TRUE(result.preparedProject);
}

TEST_F(AAFImportRun, AnAAFProjectBecomesStemsThatSumToItsMix) {
    const fs::path project = dir_ / "Reel 3.aaf";
    testing::writeAAFProject(project, *material_, threeStems);
    Progress progress;
    const AAFImportResult result = import(project, std::nullopt, &progress);
    expectStemsOfTheProject(result, "Reel 3");
    EXPECT_EQ(result.diagnostics.referenceSemanticCounts.size(), 3u);

    ASSERT_FALSE(progress.seen.empty());
    EXPECT_EQ(progress.seen.front(), std::make_pair(AAFImportPhase::opening, 0.0));
    EXPECT_EQ(progress.seen.back(), std::make_pair(AAFImportPhase::verifying, 1.0));
    // The bar only moves on, and each stage takes its share of the work: reading a
    // 9-second project is a few percent, classifying its three clips a few more (0.4 ms
    // of work an event against 1.4 ms a second of sound rendered), and the render of
    // 27 seconds of sound the most of it.
    double classified = 0, rendered = 0;
    for (std::size_t i = 1; i < progress.seen.size(); ++i) {
        const auto& [phase, fraction] = progress.seen[i];
        EXPECT_GE(fraction, progress.seen[i - 1].second) << "the bar went back at report " << i;
        if (phase == AAFImportPhase::opening || phase == AAFImportPhase::reconstructing ||
            phase == AAFImportPhase::resolving) {
            EXPECT_LE(fraction, 0.05);
        }
        if (phase == AAFImportPhase::analyzing) classified = fraction;
        if (phase == AAFImportPhase::rendering) rendered = fraction;
        if (phase == progress.seen[i - 1].first && fraction < 1) {
            EXPECT_GE(fraction, progress.seen[i - 1].second + 0.005) << "throttle let a small step through";
        }
    }
    EXPECT_GT(classified, 0.05);
    EXPECT_LT(classified, 0.15);
    EXPECT_GT(rendered, 0.9);
    // The prepared project lives until the pending object goes.
    const auto reference = result.preparedProject->reference();
    const AAFPreparedProjectStore store(dir_.path() / "Prepared");
    EXPECT_NO_THROW(store.loadProject(reference));
}

// Imported, exported by our writer and read back, imported again: the same
// stems, sample for sample. An event the first import split between Voice and
// Other comes back as it went out, each part in its own stem.
TEST_F(AAFImportRun, AnExportedProjectImportsAgainAsTheSameStems) {
    const fs::path folder = material_->path("music").parent_path();
    // Quiet music under effects: the classifier hears voice, then cannot tell.
    ASSERT_EQ(testing::runTool({"/usr/bin/sox", "-m", "-v", "0.3", material_->path("music").string(),
                                material_->path("effects").string(), (folder / "blend.wav").string()},
                               std::chrono::seconds(60))
                  .exitCode,
              0);
    const fs::path project = dir_ / "Reel 4.aaf";
    testing::writeAAFProject(project, *material_,
                             {{"Music", "music"}, {"SFX", "effects"}, {"Dialog", "speech"}, {"Blend", "blend"}});
    const AAFImportResult first = import(project);
    ASSERT_EQ(first.stems.size(), 4u) << "the blend was not split into Voice and Other";
    expectExportImportsAgainAsTheSameStems(first, "Reel 4 - AAF.aaf");
}

// A stereo file behind one 2-channel track, as pyaaf2 writes it, is one clip of
// both channels: the project exports with each side on its channel.
TEST_F(AAFImportRun, AStereoClipOnOneTwoChannelTrackExports) {
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    const fs::path stereo = dir_ / "stereo.wav", project = dir_ / "Reel 5.aaf";
    ASSERT_EQ(testing::runTool({"/usr/bin/sox", "-M", material_->path("music").string(), material_->path("music").string(),
                                stereo.string()},
                               std::chrono::seconds(60))
                  .exitCode,
              0);
    ASSERT_NO_FATAL_FAILURE(writeClipOfAFile(*pyaaf2, stereo, "Stereo", project));
    const AAFImportResult first = import(project);
    ASSERT_FALSE(first.stems.empty());
    AAFImportEngine::removeWorkDirectory(std::exchange(work_, {}));
    const fs::path delivered = dir_ / "Delivery" / "Reel 5 - AAF.aaf";
    testing::exportImportedProject(first, dir_.path() / "Prepared", delivered);
    if (HasFailure()) return;
    AAFWorkerProtocol::Request request;
    request.aafPath = delivered.string();
    request.workDirectory = dir_.path().string();
    const AAFTimeline delivery = AAFReader::process(request).timeline;
    ASSERT_EQ(delivery.events.size(), 2u);
    for (std::int64_t c = 0; c < 2; ++c) {
        const AAFClipEvent& side = delivery.events[static_cast<std::size_t>(c)];
        const auto essence = std::find_if(delivery.essences.begin(), delivery.essences.end(),
                                          [&](const auto& e) { return e.id == side.essenceID; });
        ASSERT_NE(essence, delivery.essences.end());
        // Each side plays its own channel, never the two folded into one.
        EXPECT_EQ(side.channelRole, c == 0 ? AAFChannelRole::left : AAFChannelRole::right);
        EXPECT_TRUE(essence->channelCount == 1 || side.sourceChannel == c) << essence->channelCount;
    }
}

// A 5.1 recording in one six-channel file behind one track, as pyaaf2 writes
// it, exported by our writer and imported again plays as the first import did:
// the same stems, sample for sample, its surrounds folded once.
TEST_F(AAFImportRun, AFiveOneClipOnOneTrackExportsAndImportsAgainAsItPlayed) {
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    const fs::path wide = dir_ / "five-one.wav", project = dir_ / "Reel 6.aaf";
    testing::writeTones(wide, 48000, 48000 * 4, {300, 500, 700, 110, 1100, 1300}, 0.1);
    ASSERT_NO_FATAL_FAILURE(writeClipOfAFile(*pyaaf2, wide, "Five one", project));
    const AAFImportResult first = import(project);
    expectExportImportsAgainAsTheSameStems(first, "Reel 6 - AAF.aaf");
}

// Projects whose nested compositions hold dissolves, nested scopes and gains
// without input, and whose clips start before their media, import: nothing in
// them is refused. A clip no timeline holds ends the import with the reader's
// reason, which names it where the user finds it.
TEST_F(AAFImportRun, NestedKindsImportAndAClipNoTimelineHoldsIsRefusedByName) {
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    ASSERT_NO_FATAL_FAILURE(writeNestedKinds(*pyaaf2));
    for (const char* file : {"nested-dissolves.aaf", "nested-scopes.aaf", "gain-edges.aaf", "before-media.aaf", "cut-dissolves.aaf",
                             "nested-fades.aaf", "nested-mixer.aaf"}) {
        SCOPED_TRACE(file);
        EXPECT_FALSE(import(dir_ / file).stems.empty());
        AAFImportEngine::removeWorkDirectory(std::exchange(work_, {}));
    }
    work_ = AAFImportEngine::makeWorkDirectory();
    try {
        AAFImportEngine::run(dir_ / "huge-length.aaf", work_, std::nullopt, {}, {}, {.preparedProjectRoot = dir_.path() / "Prepared"});
        ADD_FAILURE() << "imported";
    } catch (const AAFWorkerClientError& error) {
        EXPECT_NE(error.text().find("the clip \"A\" at 2 s on track 2 \"Music\" is 4611686018427387904 edit units long"),
                  std::string::npos)
            << error.text();
    }
}

// An import delivers the mix the model plays of dissolves beside segments cut at
// their own length: its full mix, sample by sample, is the sum of what each track
// plays (within 0.1 dB), apart from a few milliseconds beside each clip's softened edges.
TEST_F(AAFImportRun, TheDeliveredMixOfDissolvesBesideCutSegmentsIsTheModels) {
    using namespace testing::nestedKinds;
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    ASSERT_NO_FATAL_FAILURE(writeNestedKinds(*pyaaf2));
    const auto tracks = cutDissolvesAndNestedFades();
    for (const char* file : {"cut-dissolves.aaf"}) {
        SCOPED_TRACE(file);
        std::vector<const TrackLevel*> mine;
        for (const TrackLevel& t : tracks)
            if (std::string(t.file) == file) mine.push_back(&t);
        auto sum = [&](double frame) {
            double level = 0;
            for (const TrackLevel* t : mine)
                if (frame < t->frames) level += t->level(frame);
            return level;
        };
        PlanarSoundFile mix(import(dir_ / file).fullMixURL);
        std::vector<float> left;
        PlanarSoundFile::Block block;
        while (mix.read(65536, block) > 0) left.insert(left.end(), block.floats[0].begin(), block.floats[0].begin() + block.frames);
        AAFImportEngine::removeWorkDirectory(std::exchange(work_, {}));
        const auto end = static_cast<std::int64_t>(mine.front()->frames * frameSamples);
        ASSERT_GE(static_cast<std::int64_t>(left.size()), end);
        // A mono track is heard at the renderer's centre: measured where every clip plays at its level.
        const double centre = left[static_cast<std::size_t>(25 * frameSamples)] / sum(25);
        ASSERT_GT(centre, 0.5);
        const double edge = 480 / frameSamples;  // the softened edges of a clip
        double worst = 0;
        std::int64_t at = -1;
        for (std::int64_t n = 480; n < end - 480; ++n) {
            const double frame = static_cast<double>(n) / frameSamples;
            if (std::any_of(mine.begin(), mine.end(), [&](const TrackLevel* t) {
                    return std::abs(frame - t->frames) < edge ||
                           std::abs(t->level(frame - edge) - t->level(std::min(frame + edge, t->frames - 1e-9))) > 0.03;
                }))
                continue;
            const double error = std::abs(20 * std::log10(std::abs(left[static_cast<std::size_t>(n)] / centre) / sum(frame)));
            if (error > worst) worst = error, at = n;
        }
        EXPECT_LT(worst, 0.1) << "at sample " << at;
    }
}

// A project whose nests hold nests followed by a clip, a dissolve or a filler,
// two to four levels deep, imports and delivers the mix the model plays.
TEST_F(AAFImportRun, NestsInsideNestsImportAsTheModelPlaysThem) {
    expectDeliveredMixAsTheModelPlaysIt("nests-in-nests.aaf");
}

// Both sides of dissolves inside nests, cut by the clips inside them, linear and
// power, entered inside them and inside one another, import as the model plays them.
TEST_F(AAFImportRun, BothSidesOfNestedDissolvesImportAsTheModelPlaysThem) {
    expectDeliveredMixAsTheModelPlaysIt("dissolve-sides.aaf");
}

// Paths through nested dissolves that reach one place by dissolves at different
// places import as the model plays them, each at its own level.
TEST_F(AAFImportRun, PathsThatReachOnePlaceByDifferentDissolvesImportAsTheModelPlaysThem) {
    expectDeliveredMixAsTheModelPlaysIt("merged-sides.aaf");
}

// Paths through nested dissolves that the import joins into one event go out to our
// writer and come back as the first import played them: the written file reads with
// pyaaf2, and imported again gives the same stems, sample for sample (two and three
// levels shifted alike and not, and sides that reach one place at 4, 8 and 12 levels).
TEST_F(AAFImportRun, JoinedPathsOfNestedDissolvesExportAndImportAgainAsTheyPlayed) {
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    ASSERT_NO_FATAL_FAILURE(writeDeepNests(*pyaaf2));
    for (const std::string file : {"merged-sides", "merged-deep"}) {
        SCOPED_TRACE(file);
        const AAFImportResult first = import(dir_ / (file + ".aaf"));
        expectExportImportsAgainAsTheSameStems(first, file + " - AAF.aaf");
        if (HasFailure()) return;
        const auto peer = testing::runWithPyAAF2(*pyaaf2,
                                                 "import sys, aaf2\n"
                                                 "with aaf2.open(sys.argv[1], 'r') as f:\n"
                                                 "    mob = next(f.content.toplevel())\n"
                                                 "    print(sum(len(s.segment.components) for s in mob.slots\n"
                                                 "              if hasattr(s.segment, 'components')))\n",
                                                 {(dir_ / "Delivery" / (file + " - AAF.aaf")).string()});
        ASSERT_EQ(peer.exitCode, 0) << peer.output;
        EXPECT_GT(std::stoll(peer.output), 0) << peer.output;
    }
}

// Stereo clips over two-track nests whose channels the import plays apart (one beside a
// gap, a cut, a dissolve or a muted partner) go out to our writer and come back as the
// first import played them, each channel on its side, with no dip where one plays on.
TEST_F(AAFImportRun, ChannelsOfStereoNestsExportAndImportAgainAsTheyPlayed) {
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    ASSERT_NO_FATAL_FAILURE(writeStereoNests(*pyaaf2));
    expectExportImportsAgainAsTheSameStems(import(dir_ / "stereo-nests.aaf"), "stereo-nests - AAF.aaf");
}

// A clip of 120 frames at 119.88 a second over one second of embedded media plays 48
// samples past it: the clip ends where its sound does, softened there as at any edge
// (it stepped from a fifth of its level to silence at the media's end, and the export,
// which writes the clip as long as its media, was refused as not playing alike), and it
// goes out to our writer and comes back as it played.
TEST_F(AAFImportRun, AClipPastItsMediasEndEndsWithItsSoundAndExportsAsItPlayed) {
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    ASSERT_NO_FATAL_FAILURE(writeReaderFixtures("composition_fixtures.py", *pyaaf2));
    const AAFImportResult first = import(dir_ / "hfr-drop.aaf");
    const std::vector<float> left = testing::stereoChannel(testing::readAllSamples(first.fullMixURL), 0);
    ASSERT_EQ(left.size(), 48000u);
    const auto peak = [&](std::size_t from, std::size_t to) {
        float most = 0;
        for (std::size_t n = from; n < to; ++n) most = std::max(most, std::abs(left[n]));
        return most;
    };
    // Its last quarter of a millisecond lies at the end of the safety fade's ramp.
    const float loudest = peak(0, left.size() - 12);
    ASSERT_GT(loudest, 0.01f);
    EXPECT_LT(peak(left.size() - 12, left.size()), 0.06f * loudest);
    expectExportImportsAgainAsTheSameStems(first, "hfr-drop - AAF.aaf");
}

// Dissolves whose both sides show the next level's dissolve, six levels deep and five
// frames apart: where a side's own fade over its whole length leaves no room for the
// safety fade the import gave its other edge, the export keeps that edge off the clip
// that starts there, so the file plays as the import did (on one lane a reader
// crossfaded the two, and the export was refused at 00:00:17:11 on track 4).
TEST_F(AAFImportRun, DissolvesInDissolvesExportAndImportAgainAsTheyPlayed) {
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    ASSERT_NO_FATAL_FAILURE(writeReaderFixtures("depth_fixtures.py", *pyaaf2));
    expectExportImportsAgainAsTheSameStems(import(dir_ / "dissolves-in-dissolves.aaf"), "dissolves-in-dissolves - AAF.aaf");
}

// Each category of those nests exported alone (one channel turns from one category to
// another where its media plays on) comes back as the first import played that
// category, to its edge at the join: the second import's mix is the first one's stem.
TEST_F(AAFImportRun, EachCategoryOfStereoNestsExportsAloneAndImportsAgainAsItPlayed) {
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    ASSERT_NO_FATAL_FAILURE(writeStereoNests(*pyaaf2));
    const AAFImportResult first = import(dir_ / "stereo-nests.aaf");
    const fs::path firstWork = std::exchange(work_, {});
    int heard = 0;
    for (const auto& [role, stem] : first.stems) {
        const auto before = testing::readAllSamples(stem);
        if (std::none_of(before.begin(), before.end(), [](float v) { return v != 0; })) continue;
        ++heard;
        SCOPED_TRACE(std::string(rawValue(role)));
        const fs::path delivered = dir_ / "Delivery" / std::string(rawValue(role)) / "stereo-nests - AAF.aaf";
        testing::exportImportedProject(first, dir_.path() / "Prepared", delivered, std::set<AAFStemRole>{role});
        if (HasFailure()) break;
        const AAFImportResult again = import(delivered);
        const auto after = testing::readAllSamples(again.fullMixURL);
        AAFImportEngine::removeWorkDirectory(std::exchange(work_, {}));
        ASSERT_EQ(after.size(), before.size());
        float worst = 0;
        for (std::size_t n = 0; n < after.size(); ++n) worst = std::max(worst, std::abs(after[n] - before[n]));
        EXPECT_LE(worst, 1e-6f);
    }
    EXPECT_GE(heard, 2);
    AAFImportEngine::removeWorkDirectory(firstWork);
}

// Each channel of a stereo clip over a two-track nest imports on its own side, at its
// own level, wherever its partner plays nothing (a filler, a cut beside one, a dissolve
// beside one, a track the nest's mixer mutes), and nothing is heard on the silent side;
// a channel whose media plays on where its partner's ends plays on without a dip; one
// channel alone of a 5.1 nest is heard at its position.
TEST_F(AAFImportRun, EachChannelOfAStereoNestImportsOnItsOwnSide) {
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    ASSERT_NO_FATAL_FAILURE(writeStereoNests(*pyaaf2));
    std::ifstream in(dir_ / "stereo-nests.json");
    const nlohmann::json all = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(all.is_object());
    namespace model = testing::objectModel;
    const model::Composition composition(all["media"], nlohmann::json::object());
    const auto mix = testing::readAllSamples(import(dir_ / "stereo-nests.aaf").fullMixURL);
    AAFImportEngine::removeWorkDirectory(std::exchange(work_, {}));
    for (const auto& [side, channel] : {std::pair{"left", 0}, std::pair{"right", 1}}) {
        SCOPED_TRACE(side);
        const auto level = [&](double frame) {
            double sum = 0;
            for (const auto& c : all["cases"]) {
                const double at = frame - c["start"].get<double>();
                if (at >= 0 && at < c["length"].get<double>()) sum += composition.sequence(model::sequenceOf(c[side]), at);
            }
            // A lone channel of a 5.1 nest, at its position.
            for (const auto& c : all["wide"]) {
                const double at = frame - c["start"].get<double>();
                if (at >= 0 && at < c["length"].get<double>())
                    sum += c[side].get<double>() * composition.sequence(model::sequenceOf(c["components"]), at);
            }
            return sum;
        };
        const std::vector<float> heard = testing::stereoChannel(mix, channel);
        const model::Deviation d = model::deviation(heard, 1.0, level, 0, static_cast<std::int64_t>(heard.size()));
        EXPECT_LT(d.worst, 0.1) << "at frame " << d.at / 1920.0 << ": " << d.heard << " for " << d.expected;
    }
}

// A clip's own fade under a dissolve plays through the dissolve, the two multiplied,
// on a top track and inside a nest alike: as long as the dissolve, longer and
// shorter, linear and power, under linear and power dissolves.
TEST_F(AAFImportRun, AClipsOwnFadeUnderADissolveImportsAsTheModelPlaysIt) {
    expectDeliveredMixAsTheModelPlaysIt("fades-under-dissolves.aaf");
}

// An OMF project reads a clip's own fade under a dissolve as an AAF project does,
// the two multiplied, as long as the dissolve, longer and shorter, linear and
// power; and a dissolve into or out of a nested sequence plays through every
// clip of it inside the dissolve, not its first or last alone.
TEST_F(AAFImportRun, AnOMFProjectsFadesUnderDissolvesImportAsTheModelPlaysThem) {
    const nlohmann::json media = {{"A", 0.25}, {"B", 0.0625}, {"C", 0.125}, {"D", 0.03125}};
    auto clip = [](const char* source, int length, std::optional<std::pair<int, const char*>> in = {},
                   std::optional<std::pair<int, const char*>> out = {}) {
        nlohmann::json c = {{"kind", "clip"}, {"source", source}, {"start", 0}, {"length", length}};
        if (in) c["fadeIn"] = {in->first, in->second};
        if (out) c["fadeOut"] = {out->first, out->second};
        return c;
    };
    const nlohmann::json dissolve = {{"kind", "dissolve"}, {"length", 20}, {"curve", "linear"}};
    std::vector<nlohmann::json> tracks;
    auto track = [&](std::vector<nlohmann::json> components) {
        components.insert(components.begin(), nlohmann::json{{"kind", "fill"}, {"length", 1 + 125 * tracks.size()}});
        tracks.push_back({{"components", components}});
    };
    for (const auto& [length, kind] : {std::pair{20, "linear"}, {30, "power"}, {8, "linear"}})
        track({clip("A", 50, {}, std::pair{length, kind}), dissolve, clip("B", 50, std::pair{length, kind})});
    track({clip("A", 50, {}, std::pair{10, "linear"}), dissolve, clip("short in", 50)});
    track({clip("short out", 45), dissolve, clip("C", 50, std::pair{10, "power"})});
    const nlohmann::json description = {
        {"mobs", {{"short in", {clip("B", 10), clip("C", 40)}}, {"short out", {clip("A", 30), clip("D", 15)}}}},
        {"tracks", tracks}};
    const fs::path project = dir_ / "faded.omf";
    writeOMFOfDescription(project, media, description);
    expectDeliveredMixAsTheModelPlaysIt(project, media, description);
}

// A level line over a clip of a nest cut inside the clip's own fade imports and
// plays on across the cut as the model says, under a power fade as under a linear one.
TEST_F(AAFImportRun, ALevelLineOverACutInsideAFadeImportsAsTheModelPlaysIt) {
    expectDeliveredMixAsTheModelPlaysIt("levels-over-fades.aaf");
}

// Those lines, and fades that run on across the cuts of a nest (a dissolve's and a
// clip's own, straight and power, over two parts and three), go out to our writer and
// come back as the first import played them: a line's step where a piece of a fade ends
// at a part's edge goes out as the samples the render heard, and a part whose piece of a
// fade spans it carries the crossfade at the cut on its other edge (both were refused as
// automation that cannot be exported). pyaaf2 reads every level line's points at rising
// times, and aaftool every clip's fades within the clip.
TEST_F(AAFImportRun, FadesAndLevelLinesAcrossTheCutsOfNestsExportAndImportAgainAsTheyPlayed) {
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    ASSERT_NO_FATAL_FAILURE(writeDeepNests(*pyaaf2));
    ASSERT_NO_FATAL_FAILURE(writeReaderFixtures("nested_fixtures.py", *pyaaf2));
    for (const std::string file : {"levels-over-fades", "fades-across-cuts"}) {
        SCOPED_TRACE(file);
        const fs::path delivered = dir_ / "Delivery" / (file + " - AAF.aaf");
        expectExportImportsAgainAsTheSameStems(import(dir_ / (file + ".aaf")), delivered.filename().string());
        if (HasFailure()) return;
        const auto peer = testing::runWithPyAAF2(*pyaaf2,
                                                 "import sys, aaf2\n"
                                                 "lines = rising = 0\n"
                                                 "with aaf2.open(sys.argv[1], 'r') as f:\n"
                                                 "    for value, _ in f.content.walk_references():\n"
                                                 "        if isinstance(value, aaf2.misc.VaryingValue):\n"
                                                 "            times = [float(p.time) for p in value.pointlist]\n"
                                                 "            lines += 1\n"
                                                 "            rising += all(a < b for a, b in zip(times, times[1:]))\n"
                                                 "print(lines, rising)\n",
                                                 {delivered.string()});
        ASSERT_EQ(peer.exitCode, 0) << peer.output;
        std::istringstream counts(peer.output);
        int lines = 0, rising = -1;
        counts >> lines >> rising;
        EXPECT_GT(lines, 0) << peer.output;
        EXPECT_EQ(rising, lines) << peer.output;

        const auto& aaftool = testing::aaftool();
        if (!aaftool.program) continue;
        const auto run = testing::runTool({aaftool.program->string(), "--aaf-clips", "--pos-format", "samples", "--verb", "0",
                                           "--no-color", delivered.string()},
                                          std::chrono::seconds(60));
        ASSERT_EQ(run.exitCode, 0) << run.output;
        static const std::regex clip(R"(Clip \(\d+\):\s+Start: \d+\s+Len: (\d+)(.*))"), fadeIn(R"(FadeIn: \S+ \((\d+)\))"),
            fadeOut(R"(FadeOut: \S+ \((\d+)\))");
        int clips = 0;
        std::istringstream listed(run.output);
        std::smatch m;
        for (std::string line; std::getline(listed, line);) {
            if (!std::regex_search(line, m, clip)) continue;
            ++clips;
            const std::int64_t length = std::stoll(m[1]);
            const std::string rest = m[2];
            std::int64_t fades = 0;
            if (std::regex_search(rest, m, fadeIn)) fades += std::stoll(m[1]);
            if (std::regex_search(rest, m, fadeOut)) fades += std::stoll(m[1]);
            EXPECT_LE(fades, length) << line;
        }
        EXPECT_GT(clips, 0) << run.output;
    }
}

// A project whose own mixer silences every clip is refused saying what silenced
// each track: its mute, the solo of another track (one that holds no clip), the
// mute of every clip on it, or the mixer of the nested composition it plays.
TEST_F(AAFImportRun, AProjectWhoseMixerSilencesEveryClipSaysWhatSilencedIt) {
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    const auto made = testing::runTool({"/usr/bin/python3", (fs::path(root ? root : ".") / "tests/AAFTool/silenced_fixtures.py").string(),
                                        pyaaf2->string(), dir_.path().string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    using Silenced = AAFImportError::Silenced;
    using Why = Silenced::Why;
    const std::pair<const char*, std::vector<Silenced>> cases[] = {
        {"muted.aaf", {{Why::trackMuted, "1 \u201CDialog\u201D", {}}, {Why::trackMuted, "2 \u201CMusic\u201D", {}}}},
        {"soloed.aaf", {{Why::bySolo, "1 \u201CDialog\u201D", {"3 \u201CFX\u201D"}}, {Why::trackMuted, "2 \u201CMusic\u201D", {}}}},
        {"muted-clips.aaf", {{Why::clipsMuted, "1 \u201CDialog\u201D", {}}, {Why::trackMuted, "2 \u201CMusic\u201D", {}}}},
        // No clip is muted: the nests' own mixers silence what the tracks play.
        {"nest-silenced.aaf",
         {{Why::inNest, "1 \u201CDialog\u201D",
           {"the track \u201CMic\u201D of \u201CBooth\u201D that the clips play is muted by that composition's own mixer"}},
          {Why::inNest, "2 \u201CMusic\u201D",
           {"the track \u201CBass\u201D of \u201CBand\u201D that the clips play is left out by that composition's own mixer "
            "for the solo of track \u201CDrums\u201D"}}}},
    };
    for (const auto& [file, silenced] : cases) {
        SCOPED_TRACE(file);
        if (!work_.empty()) AAFImportEngine::removeWorkDirectory(std::exchange(work_, {}));
        try {
            import(dir_ / file);
            ADD_FAILURE() << "imported";
        } catch (const AAFImportError& error) {
            EXPECT_EQ(error.failureCase(), AAFImportError::Case::nothingAudible) << error.diagnosticDescription();
            EXPECT_EQ(error.localizationKey(), "aaf.error.nothingAudible");
            EXPECT_EQ(error.silenced(), silenced);
            // Each track's reason in the user's words, by its own text.
            std::vector<std::string> reasons;
            for (const Silenced& track : silenced)
                reasons.push_back(track.why == Why::trackMuted ? localizedFormat("aaf.silenced.trackMuted", {track.track})
                                  : track.why == Why::bySolo ? localizedFormat("aaf.silenced.bySolo", {track.track, track.soloed.front()})
                                  : track.why == Why::inNest ? localizedFormat("aaf.silenced.inNest", {track.track, track.soloed.front()})
                                                             : localizedFormat("aaf.silenced.clipsMuted", {track.track}));
            EXPECT_EQ(error.arguments(), (std::vector<FormatArgument>{reasons[0] + "; " + reasons[1]}));
        }
    }
}

// With a cleanup switched on the run analyses before it renders, and the
// decision it made is described in the diagnostics.
TEST_F(AAFImportRun, AnActiveCleanupRunsBeforeTheRender) {
    const std::string suite = "de.morvane.Tarvello.tests.aafcleanup." + makeUUIDString();
    auto defaults = Defaults::suite(suite);
    defaults->set("aafCleanup.mixdowns", std::string("remove"));
    const fs::path project = dir_ / "Reel.aaf";
    testing::writeAAFProject(project, *material_, {{"Music", "music"}, {"Dialog", "speech"}, {"Mixdown", "effects"}});
    Progress progress;
    const AAFImportResult result =
        import(project, std::nullopt, &progress, {}, {.runtime = nullptr, .defaults = defaults, .preparedProjectRoot = {}});
    Defaults::removeSuite(suite);
    // The cleanup is part of the analysis: the bar shows it there and never goes back.
    const auto rendering = std::find_if(progress.seen.begin(), progress.seen.end(),
                                        [](const auto& seen) { return seen.first == AAFImportPhase::rendering; });
    ASSERT_NE(rendering, progress.seen.end());
    EXPECT_TRUE(std::none_of(rendering, progress.seen.end(),
                             [](const auto& seen) { return seen.first == AAFImportPhase::analyzing; }));
    for (std::size_t i = 1; i < progress.seen.size(); ++i)
        EXPECT_GE(progress.seen[i].second, progress.seen[i - 1].second) << "the bar went back at report " << i;
    EXPECT_EQ(result.diagnostics.cleanupMixdownCount, 1);
    ASSERT_EQ(result.diagnostics.cleanupDescriptions.size(), 1u);
    EXPECT_TRUE(result.diagnostics.cleanupDescriptions[0].ends_with(" matches mixdown pattern mixdown \u2192 remove"))
        << result.diagnostics.cleanupDescriptions[0];
    std::vector<fs::path> stems;
    for (const auto& [role, url] : result.stems) stems.push_back(url);
    EXPECT_LT(testing::nullResidual(result.fullMixURL, stems), std::pow(10.0, -110.0 / 20.0));
}

TEST_F(AAFImportRun, AnOMFProjectTakesTheSameRoad) {
    const fs::path project = dir_ / "mix.final.omf";
    testing::writeOMFProject(project, *material_, threeStems);
    expectStemsOfTheProject(import(project), "mix.final");
}

// Projects named in bytes that are not UTF-8, in a folder named so, with
// their dialogue found in a chosen folder named so too and the temporary
// folder named so: their stems sum to their mixes and take the project's own
// bytes for their names, as under UTF-8 names.
TEST_F(AAFImportRun, ProjectsAndMediaNamedInBytesThatAreNotUTF8Import) {
    const fs::path folder = dir_ / "take\xc3(", media = folder / "Media\xfe";
    fs::create_directories(media);
    fs::create_directories(dir_ / "tmp\xfd");
    environment_.set("TMPDIR", (dir_ / "tmp\xfd").string());
    fs::copy_file(material_->path("speech"), media / "Line\xff.wav");
    const fs::path aaf = folder / "Proj\xff.aaf", omf = folder / "Proj\xfe.omf";
    testing::writeAAFProject(aaf, *material_,
                             {{"Music", "music"}, {"SFX", "effects"}, {"Dialog", "speech", true, "file:///Volumes/Gone/Line%FF.wav"}});
    testing::writeOMFProject(omf, *material_, threeStems);
    for (const auto& [project, chosen] : {std::pair{aaf, std::optional<fs::path>(media)}, std::pair{omf, std::optional<fs::path>()}}) {
        SCOPED_TRACE(project.filename().string());
        if (!work_.empty()) AAFImportEngine::removeWorkDirectory(std::exchange(work_, {}));
        const AAFImportResult result = import(project, chosen);
        expectStemsOfTheProject(result, project.stem().string());
        EXPECT_NE(result.workDirectory.string().find("/tmp\xfd/"), std::string::npos) << result.workDirectory;
        const AAFPreparedProjectStore store(dir_.path() / "Prepared");
        EXPECT_NO_THROW(store.loadProject(result.preparedProject->reference()));
    }
}

TEST_F(AAFImportRun, MediaElsewhereAreNamedAndFoundInTheChosenFolder) {
    testing::TempDir elsewhere;
    const fs::path media = elsewhere / "Media";
    fs::create_directories(media);
    fs::copy_file(material_->path("speech"), media / "Line.wav");
    const fs::path project = dir_ / "Reel.aaf";
    testing::writeAAFProject(project, *material_,
                             {{"Music", "music"}, {"Dialog", "speech", true, "file:///Volumes/Gone/Line.wav"}});
    try {
        import(project);
        FAIL() << "the import found media that are not there";
    } catch (const AAFImportError& error) {
        EXPECT_EQ(error.failureCase(), AAFImportError::Case::externalMediaMissing);
        EXPECT_EQ(error.texts(), std::vector<std::string>{"Line.wav"});
    }
    AAFImportEngine::removeWorkDirectory(work_);
    const AAFImportResult result = import(project, media);
    ASSERT_EQ(result.stems.size(), 2u);
    EXPECT_EQ(result.stems[0].first, AAFStemRole::music);
    EXPECT_EQ(result.stems[1].first, AAFStemRole::voice);
}

// The chosen folder holds the dialogue at 48 kHz where the project declares its
// 32 kHz recording: it is read at its own rate, the whole clip in its place.
TEST_F(AAFImportRun, MediaAtAnotherRateInTheChosenFolderIsReadAtItsOwnRate) {
    testing::TempDir elsewhere;
    testing::writeResampled(material_->path("speech"), elsewhere / "Line.wav", 48000, 1);
    if (HasFatalFailure()) return;
    const fs::path project = dir_ / "Reel.aaf";
    testing::writeAAFProject(project, *material_,
                             {{"Music", "music"}, {"Dialog", "speech", true, "file:///Volumes/Gone/Line.wav"}});
    const AAFImportResult result = import(project, elsewhere.path());
    const auto& notes = result.diagnostics.notes;
    EXPECT_NE(std::find(notes.begin(), notes.end(), "external media read at its own rate: Line.wav: 48000 Hz where 32000 Hz is declared"),
              notes.end());
    for (const auto& note : notes) EXPECT_FALSE(note.starts_with("external media candidate rejected")) << note;
    ASSERT_EQ(result.stems.size(), 2u);
    ASSERT_EQ(result.stems[1].first, AAFStemRole::voice);
    const int rate = result.diagnostics.renderTargetSampleRate;
    EXPECT_EQ(rate, 48000);
    // The line sounds from the clip's start to its end, nine seconds later.
    const auto voice = testing::stereoChannel(testing::readAllSamples(result.stems[1].second), 0);
    std::int64_t first = -1, last = -1;
    for (std::size_t i = 0; i < voice.size(); ++i)
        if (std::fabs(voice[i]) > 1e-4f) {
            if (first < 0) first = static_cast<std::int64_t>(i);
            last = static_cast<std::int64_t>(i);
        }
    ASSERT_GE(first, 0) << "the line is silent";
    EXPECT_LT(first, rate / 10);
    EXPECT_GT(last, 9 * rate - rate / 10);
    EXPECT_LE(last, 9 * rate);
    EXPECT_LT(testing::nullResidual(result.fullMixURL, {result.stems[0].second, result.stems[1].second}), 1e-5);
}

// The sandbox binds a project's folder by its real path: a project reached
// through a link (a mounted volume's alias, a shared folder) is read all the same.
TEST_F(AAFImportRun, AProjectReachedThroughALinkIsRead) {
    fs::create_directories(dir_ / "real");
    testing::writeAAFProject(dir_ / "real" / "Reel.aaf", *material_, {{"Music", "music"}});
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    const AAFImportResult result = import(dir_ / "link" / "Reel.aaf");
    ASSERT_EQ(result.stems.size(), 1u);
    EXPECT_EQ(result.stems[0].first, AAFStemRole::music);
}

TEST_F(AAFImportRun, AModelInShadowModeEndsTheImportAfterTheReader) {
    testing::TempDir resources;
    fs::copy(Bundle::resourceDirectory() / "LocalIntelligence", resources / "LocalIntelligence", fs::copy_options::recursive);
    const fs::path manifestFile = resources / "LocalIntelligence" / "EfficientATMN04.json";
    nlohmann::json manifest;
    std::ifstream(manifestFile) >> manifest;
    manifest["shippingMode"] = "shadow";
    std::ofstream(manifestFile) << manifest.dump();
    LocalIntelligenceRuntime shadow(resources.path());

    const fs::path project = dir_ / "Reel.aaf";
    testing::writeAAFProject(project, *material_, threeStems);
    Progress progress;
    try {
        import(project, std::nullopt, &progress, {}, {.runtime = &shadow, .defaults = {}, .preparedProjectRoot = {}});
        FAIL() << "a shadow model classified";
    } catch (const AAFImportError& error) {
        EXPECT_EQ(error.failureCase(), AAFImportError::Case::classificationUnavailable);
    }
    EXPECT_EQ(progress.seen.back().first, AAFImportPhase::analyzing);
    EXPECT_FALSE(fs::exists(work_ / "stems"));
}

// The reader tool may write anything into the work folder: an entry called
// "stems" that is already there must end the import, never be written through.
TEST_F(AAFImportRun, APlantedStemsEntryFailsTheImport) {
    const fs::path project = dir_ / "Reel.aaf";
    testing::writeAAFProject(project, *material_, {{"Music", "music"}});
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    for (int planted = 0; planted < 2; ++planted) {
        fs::path work = AAFImportEngine::makeWorkDirectory();
        if (planted == 0)
            fs::create_directory_symlink(elsewhere, work / "stems");
        else
            fs::create_directory(work / "stems");
        EXPECT_THROW(AAFImportEngine::run(project, work, std::nullopt, {}, {},
                                          {.runtime = nullptr, .defaults = {}, .preparedProjectRoot = dir_.path() / "Prepared"}),
                     FileOperationError)
            << planted;
        AAFImportEngine::removeWorkDirectory(work);
        EXPECT_FALSE(fs::exists(work)) << planted;
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(AAFImportRun, CancellingWhileRenderingEndsWithTheCancellation) {
    const fs::path project = dir_ / "Reel.aaf";
    testing::writeAAFProject(project, *material_, threeStems);
    std::stop_source stop;
    bool threw = false;
    try {
        work_ = AAFImportEngine::makeWorkDirectory();
        AAFImportEngine::run(
            project, work_, std::nullopt,
            [&](AAFImportPhase phase, double) {
                if (phase == AAFImportPhase::rendering) stop.request_stop();
            },
            stop.get_token(), {.runtime = nullptr, .defaults = {}, .preparedProjectRoot = dir_.path() / "Prepared"});
    } catch (const CancellationError&) {
        threw = true;
    } catch (const AAFStemRenderError& error) {
        threw = error.failureCase() == AAFStemRenderError::Case::cancelled;
    }
    EXPECT_TRUE(threw);
    EXPECT_TRUE(!fs::exists(dir_.path() / "Prepared") || fs::is_empty(dir_.path() / "Prepared"));
}


}  // namespace
}  // namespace tarvello
