/*
 * Pins down how an output movie path is derived from a picture file and an audio source: folder,
 * naming scheme, extension, counter for taken names, and the context handed to renaming.
 * PairFolders supplies real folders and short WAV files, and its pair() gives a baseline that the
 * tests alter before calling outputURL or plan. The planner looks at the disk, so an expected name
 * also depends on what has been written to the sound folder by then. The closing tests cover the
 * container choice and the stop and lease checks that JobManager puts in front of the same
 * planning.
 */
#include <cstdio>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "JobManager/ManagerFixtures.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Tarvello/Media/CommonVideoFrameRate.h"
#include "Tarvello/Jobs/OutputDelivery/MatchedPairNaming.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "support/MediaFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using MatchedPairNaming::Pair;

// The stream is a temporary, closed at the end of the statement, so the file is on disk before the
// next path is planned. An existing file would be cut down to this one byte.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

struct PairFolders {
    PairFolders() {
        fs::create_directories(pictures);
        fs::create_directories(sounds);
        // The sample count is channels times 480, so 960 here and 2880 for the six-channel file:
        // 10 ms of silence at 48 kHz in both.
        testing::writePCMWav(stereo, 48000, 2, 16, std::vector<std::int32_t>(2 * 480, 0));
        testing::writePCMWav(surround, 48000, 6, 16, std::vector<std::int32_t>(6 * 480, 0));
    }
    // Film.mov is not created on disk, so the picture contributes its path alone. The source is
    // the part that exists and can be read.
    Pair pair(const fs::path& source) const {
        Pair made;
        made.picture = pictures / "Film.mov";
        made.source = source;
        return made;
    }
    // Must stay the first member: the initialisers below build on dir, and members are initialised
    // in declaration order, all before the constructor body writes the files.
    testing::TempDir dir;
    fs::path pictures = dir / "Picture";
    fs::path sounds = dir / "Sound";
    fs::path stereo = sounds / "Mix.wav";
    fs::path surround = sounds / "Atmo.wav";
};

TEST(MatchedPairNaming, ThreeSchemesOnRealFolders) {
    PairFolders f;
    struct Case {
        const char* label;
        std::function<void(Pair&)> setUp;
        fs::path expected;
    };
    // The rows fix the precedence: the joined scheme beats the version scheme, which beats the
    // plain audio name. A version already in the picture's name is matched without regard to case,
    // so "Film_Final_V2" with "v2" stays as it is, while "Film_v2" with "v3" becomes "Film_v2_v3".
    const std::vector<Case> cases = {
        {"after the audio, beside it", [](Pair&) {}, f.sounds / "Mix.mov"},
        {"picture and audio joined", [](Pair& p) { p.namesAfterPictureAndAudio = true; }, f.sounds / "Film — Mix.mov"},
        {"picture with the audio's version", [](Pair& p) { p.usesVersionName = true; p.audioVersion = "V2"; },
         f.sounds / "Film_V2.mov"},
        {"picture alone for an empty version", [](Pair& p) { p.usesVersionName = true; p.audioVersion = ""; },
         f.sounds / "Film.mov"},
        {"picture alone without a version", [](Pair& p) { p.usesVersionName = true; }, f.sounds / "Film.mov"},
        {"the joined scheme wins over the version",
         [](Pair& p) { p.namesAfterPictureAndAudio = true; p.usesVersionName = true; p.audioVersion = "V2"; },
         f.sounds / "Film — Mix.mov"},
        {"a picture that names the mix's version keeps its name",
         [&](Pair& p) { p.picture = f.pictures / "Film_Final_V2.mov"; p.usesVersionName = true; p.audioVersion = "v2"; },
         f.sounds / "Film_Final_V2.mov"},
        {"a picture of another version gets the mix's",
         [&](Pair& p) { p.picture = f.pictures / "Film_v2.mov"; p.usesVersionName = true; p.audioVersion = "v3"; },
         f.sounds / "Film_v2_v3.mov"},
        {"a custom folder wins", [&](Pair& p) { p.outputFolder = f.pictures; }, f.pictures / "Mix.mov"},
        {"prefix and suffix decorate the version name",
         [](Pair& p) { p.usesVersionName = true; p.audioVersion = "v3"; p.nameOptions.prefix = "A_"; p.nameOptions.suffix = "_Z"; },
         f.sounds / "A_Film_v3_Z.mov"},
    };
    // A fresh pair per row keeps one row's settings out of the next. Two rows may expect the same
    // path, such as Film.mov, because planning writes no file that would push the second one to a
    // counter.
    for (const auto& c : cases) {
        Pair p = f.pair(f.stereo);
        c.setUp(p);
        EXPECT_EQ(MatchedPairNaming::outputURL(p), c.expected) << c.label;
    }

    // A taken name is counted on; the planning itself creates nothing.
    touch(f.sounds / "Mix.mov");
    // The unnumbered name counts as the first, so the counter starts at 2. With "Mix 2.mov" taken
    // as well, the next plan gives 3.
    EXPECT_EQ(MatchedPairNaming::outputURL(f.pair(f.stereo)), f.sounds / "Mix 2.mov");
    touch(f.sounds / "Mix 2.mov");
    EXPECT_EQ(MatchedPairNaming::outputURL(f.pair(f.stereo)), f.sounds / "Mix 3.mov");
    // The planned name is not reserved on disk. Until the movie is written, planning again can
    // return the same path.
    EXPECT_FALSE(fs::exists(f.sounds / "Mix 3.mov"));
}

// The six-channel source yields the token "51-LoRo", which goes last in whichever scheme is
// active: after the audio name, after the joined name, and after the version in "Film_V1_51-LoRo".
TEST(MatchedPairNaming, TechnicalTokenOfTheSourceInEveryScheme) {
    PairFolders f;
    Pair p = f.pair(f.surround);
    p.nameOptions.technical = true;
    EXPECT_EQ(MatchedPairNaming::outputURL(p), f.sounds / "Atmo_51-LoRo.mov");
    p.namesAfterPictureAndAudio = true;
    EXPECT_EQ(MatchedPairNaming::outputURL(p), f.sounds / "Film — Atmo_51-LoRo.mov");
    // The same pair is reused, and the joined scheme would win over the version, so it has to be
    // switched off first.
    p.namesAfterPictureAndAudio = false;
    p.usesVersionName = true;
    p.audioVersion = "V1";
    EXPECT_EQ(MatchedPairNaming::outputURL(p), f.sounds / "Film_V1_51-LoRo.mov");
    p.nameOptions.technical = false;
    EXPECT_EQ(MatchedPairNaming::outputURL(p), f.sounds / "Film_V1.mov");
}

// Mixes whose names run to 251 bytes, told apart by their scene numbers near
// the end: each movie named after its mix is cut out of the middle of the
// name, keeps its scene number, fits the file system and needs no counter
// beside the movies already written.
TEST(MatchedPairNaming, MoviesOfLongNamesKeepWhatTellsThemApart) {
    PairFolders f;
    const std::string title = std::string(200, 'L') + "_Campaign_Spring";
    std::set<fs::path> written;
    for (const int scene : {1, 17, 33}) {
        char tail[32];
        std::snprintf(tail, sizeof tail, "_Scene_%03d_mix", scene);
        std::string name = title + tail;
        // The title has 216 characters and the tail 14, so 21 letters are put in front to reach
        // 251; with ".wav" the mix's file name is exactly 255 bytes. A name already longer than
        // 251 would make the unsigned subtraction wrap round.
        name.insert(0, 251 - name.size(), 'A');
        ASSERT_EQ(name.size(), 251u);
        const fs::path mix = f.sounds / (name + ".wav");
        testing::writePCMWav(mix, 48000, 2, 16, std::vector<std::int32_t>(2 * 480, 0));
        const fs::path movie = MatchedPairNaming::outputURL(f.pair(mix));
        SCOPED_TRACE(movie.filename().string());
        EXPECT_LE(movie.filename().string().size(), 255u);
        // Checking both ends shows that whatever is shortened lies between them. A counter added
        // after the scene number would fail here too.
        EXPECT_TRUE(movie.stem().string().ends_with(tail));
        EXPECT_TRUE(movie.stem().string().starts_with("AAAA"));
        EXPECT_TRUE(written.insert(movie).second);
        // Writing the movie makes it a possible collision for the next scene, so names cut to the
        // same text would show up as a counter.
        touch(movie);
    }
}

TEST(MatchedPairNaming, ExtensionFollowsAConvertingPictureFirstThenTheContainer) {
    PairFolders f;
    struct Case {
        const char* picture;
        const char* source;
        AudioFormatOption format;
        std::optional<VideoConversionPlan::Codec> converts;
        const char* extension;
    };
    // A converting codec decides first: ProRes gives mov and DNxHD gives mxf, even with the m4a
    // format. Otherwise the container option decides, and keepOriginal looks at the source, so a
    // wav leads to mov and an m4a to mp4. The first row shows that an mp4 picture alone does not
    // make the output mp4.
    const std::vector<Case> cases = {
        {"Film.mp4", "Mix.wav", AudioFormatOption::keepOriginal, std::nullopt, "mov"},
        {"Film.mp4", "Mix.m4a", AudioFormatOption::keepOriginal, std::nullopt, "mp4"},
        {"Film.mp4", "Mix.wav", AudioFormatOption::keepOriginalAACMP4, std::nullopt, "mp4"},
        {"Film.mp4", "Mix.wav", AudioFormatOption::m4a, VideoConversionPlan::Codec::proRes422, "mov"},
        {"Film.mp4", "Mix.m4a", AudioFormatOption::m4a, VideoConversionPlan::Codec::dnxhdMXF, "mxf"},
        // H.264 keeps the picture's container: no conversion decides it.
        {"Film.mp4", "Mix.m4a", AudioFormatOption::m4a, VideoConversionPlan::Codec::h264, "mp4"},
    };
    for (const auto& c : cases) {
        // Neither the mp4 pictures nor the m4a sources exist on disk, so these extensions follow
        // from paths and options alone.
        Pair p;
        p.picture = f.pictures / c.picture;
        p.source = f.sounds / c.source;
        p.containerFormat = c.format;
        if (c.converts) {
            p.videoPlan = VideoConversionPlan{};
            p.videoPlan->codec = *c.converts;
        }
        EXPECT_EQ(MatchedPairNaming::outputURL(p).extension().string(), std::string(".") + c.extension)
            << c.picture << " " << c.source;
    }
}

TEST(MatchedPairNaming, RenamingContextNamesPictureAudioAndLoudness) {
    PairFolders f;
    // The rate is published outside the pair, yet the planned context carries it. It is shared
    // state that this test has to clear again.
    CommonVideoFrameRate::publish(25.0);
    Pair p = f.pair(f.stereo);
    p.index = 4;
    p.plan = AudioConversionPlan{};
    p.plan->loudness = LoudnessTarget{};
    p.plan->loudness->suffixToken = "-23LUFS";
    auto planned = MatchedPairNaming::plan(p);
    EXPECT_EQ(planned.context.video, "Film");
    EXPECT_EQ(planned.context.audio, "Mix");
    EXPECT_EQ(planned.context.loudness, "-23LUFS");
    EXPECT_EQ(planned.context.fileExtension, "mov");
    // The pair's index of 4 does not turn up as a sequence number.
    EXPECT_EQ(planned.context.sequence, std::nullopt);
    EXPECT_EQ(planned.context.sourceAudio, std::nullopt);
    EXPECT_EQ(planned.context.commonFrameRate, 25.0);
    EXPECT_EQ(planned.context.timeDisplayModeID, "adaptive");
    // The region depends on the environment, so its length is checked and not its value.
    EXPECT_EQ(planned.context.regionCode.size(), 2u);

    TarvelloTestEnvironment::defaults()->set("display.timeMode", std::string("clock"));
    // Dropping the loudness target while keeping the audio plan must empty the loudness in the
    // context, not leave the earlier token behind.
    p.plan->loudness.reset();
    planned = MatchedPairNaming::plan(p);
    // Both shared settings are put back before the checks, since the planned context already holds
    // what it read.
    TarvelloTestEnvironment::defaults()->remove("display.timeMode");
    CommonVideoFrameRate::publish(std::nullopt);
    EXPECT_EQ(planned.context.timeDisplayModeID, "clock");
    EXPECT_EQ(planned.context.loudness, std::nullopt);
}

TEST(MatchedPairNaming, ZizurOrerKeepsTheAudioContainer) {
    const auto zizur = LengthResolution::zizurOrer();
    const auto pcm = std::optional(AudioConversionPlan{});
    // The copy drops the const of pcm, so its codec can be changed without touching the PCM rows.
    auto aac = pcm;
    aac->codec = AudioConversionPlan::Codec::aac(256);
    struct Case {
        const char* source;
        std::optional<LengthResolution> resolution;
        std::optional<AudioConversionPlan> plan;
        AudioFormatOption expected;
    };
    // Under zizurOrer the requested flac is overridden. A wav, aif or caf source keeps its
    // container with a PCM plan, and a wav also does without a plan, in either letter case; an AAC
    // plan or an mp3 source leads to keepOriginalAACMP4. With another resolution, or none, flac
    // comes back unchanged.
    const std::vector<Case> cases = {
        {"a.wav", zizur, pcm, AudioFormatOption::keepOriginal},
        {"a.WAV", zizur, std::nullopt, AudioFormatOption::keepOriginal},
        {"a.aif", zizur, pcm, AudioFormatOption::keepOriginal},
        {"a.caf", zizur, pcm, AudioFormatOption::keepOriginal},
        {"a.wav", zizur, aac, AudioFormatOption::keepOriginalAACMP4},
        {"a.mp3", zizur, std::nullopt, AudioFormatOption::keepOriginalAACMP4},
        {"a.wav", LengthResolution::freezeLastFrame(), aac, AudioFormatOption::flac},
        {"a.wav", std::nullopt, pcm, AudioFormatOption::flac},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchedPairNaming::effectiveContainerFormat(c.source, c.resolution, c.plan, AudioFormatOption::flac),
                  c.expected)
            << c.source;
}

TEST(MatchedPairNaming, PlanningRefusesAStoppedAdmissionAndAVoidLease) {
    PairFolders f;
    auto readers = InputReadRegistry::make();
    auto lease = readers->acquireLease({f.stereo});
    const Pair p = f.pair(f.stereo);
    // The callback answers whether admission has stopped. True ends the planning with a
    // cancellation although the lease is still valid.
    EXPECT_THROW(JobManager::planMatchedPairOutput([] { return true; }, *lease, p), CancellationError);
    // The refusal above has not used up the lease: the same one now plans normally.
    EXPECT_EQ(JobManager::planMatchedPairOutput([] { return false; }, *lease, p), f.sounds / "Mix.mov");
    lease->release();
    // The error's code matters here, so the exception is caught and inspected. Reaching
    // ADD_FAILURE means that nothing was thrown.
    try {
        JobManager::planMatchedPairOutput([] { return false; }, *lease, p);
        ADD_FAILURE() << "a released lease plans nothing";
    } catch (const FileOperationError& error) {
        EXPECT_EQ(error.code(), FileOperationError::Code::fileReadNoPermission);
    }
}

}  // namespace
}  // namespace tarvello
