/*
 * Tests the music bed laid under a picture, from the renderer that cuts, fades and pads the music
 * to ZizurOrerBed, which finds the picture's active window, plans the music and renders it. The
 * renderer tests use music of constant level 0.5, so each expected sample can be worked out by
 * hand. The full runs use generated pictures with a black head and compare beds sample by sample.
 * Beds above a memory limit become files in the shared temporary folder, and the test that makes
 * one removes it.
 */
#include <cmath>
#include <regex>

#include <gtest/gtest.h>

#include "MusicFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Matching/ZizurOrerBed.h"
#include "Tarvello/Matching/ZizurOrerRenderer.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
namespace Renderer = ZizurOrerRenderer;

// A mono file of `seconds` at 48 kHz holding 0.5 throughout.
fs::path halfLevelMusic(const fs::path& dir, double seconds, int channels = 1, const std::string& name = "half.wav") {
    // 16384 of 32768 is exactly 0.5 as a float, so samples can be compared without a tolerance.
    // The count covers all channels: one second in stereo needs 96000 values.
    const auto frames = std::int64_t(std::llround(seconds * 48000));
    testing::writePCMWav(dir / name, 48000, channels, 16,
                         std::vector<std::int32_t>(std::size_t(frames * channels), 16384));
    return dir / name;
}

// Leaves the fades at their defaults, which the tests below read as full level from the first
// music frame to the last.
ZizurOrerPlan unfaded(double start = 0) {
    ZizurOrerPlan plan;
    plan.startTime = start;
    return plan;
}

// Renders without progress and without a way to cancel; with no limit given, the renderer gets an
// empty memoryBytes.
Renderer::MusicBedProduct render(const fs::path& music, const ZizurOrerPlan& plan, const fs::path& out, double video,
                                 double leadIn, double active, std::optional<std::uint64_t> limit = {}) {
    return Renderer::renderMusicBed(music, plan, out, video, leadIn, active, [] { return false; }, nullptr,
                                    {.memoryBytes = limit});
}

std::vector<float> readBack(const fs::path& file) { return SampleReader(file).readAll(); }

// The folder is shared, so leftovers of other runs can be in it; compare with a list taken before,
// unless it has to be empty.
std::vector<fs::path> temporaryItems(std::string_view prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(TarvelloTemporaryWorkspace::directory()))
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    return found;
}

TEST(MusicBedRender, MemoryLimitDecidesBetweenArrayAndFile) {
    testing::TempDir dir;
    const auto music = halfLevelMusic(dir.path(), 1.0);
    // 0.25 s of lead-in, then the music; the picture lasts 1 s: 48000 frames, 192000 bytes.
    const auto inMemory = render(music, unfaded(), dir / "bed.wav", 1.0, 0.25, 0.75, 192000);
    ASSERT_TRUE(inMemory.samples);
    EXPECT_EQ(inMemory.frames, 48000);
    EXPECT_FALSE(fs::exists(dir / "bed.wav"));
    const auto& samples = *inMemory.samples;
    EXPECT_EQ(samples[0], 0.0f);
    // 0.25 s of lead-in is 12000 frames, so 11999 is the last silent frame and 12000 the first
    // with music.
    EXPECT_EQ(samples[11999], 0.0f);
    EXPECT_EQ(samples[12000], 0.5f);
    EXPECT_EQ(samples[47999], 0.5f);

    const auto onDisk = render(music, unfaded(), dir / "bed.wav", 1.0, 0.25, 0.75, 191999);
    EXPECT_FALSE(onDisk.samples);
    EXPECT_EQ(onDisk.frames, 48000);
    // Both ways must deliver the same samples, the silent lead-in included.
    EXPECT_EQ(readBack(dir / "bed.wav"), samples);

    // Music shorter than the picture: silence after it, in both modes.
    const auto tail = render(music, unfaded(0.5), dir / "tail.wav", 1.0, 0, 1.0, 0);
    const auto tailSamples = readBack(dir / "tail.wav");
    ASSERT_EQ(tailSamples.size(), 48000u);
    EXPECT_EQ(tailSamples[23999], 0.5f);
    EXPECT_EQ(tailSamples[24000], 0.0f);
    EXPECT_EQ(tail.channels, 1);
}

TEST(MusicBedRender, FadesAndEdges) {
    testing::TempDir dir;
    const auto music = halfLevelMusic(dir.path(), 1.0);
    auto plan = unfaded();
    plan.fadeInDuration = 0.01;              // 480 frames
    plan.fadeOutDuration = 1.0 / 48000;      // one frame
    // The samples are moved out into a vector of their own, because the product they belong to is
    // gone after this statement.
    const auto faded = *render(music, plan, dir / "x.wav", 1.0, 0, 1.0).samples;
    EXPECT_EQ(faded[0], 0.0f);  // the first frame is silent
    // Frame 240 of 480 has gain 0.5, so the level is 0.25; full level is reached at frame 480,
    // just after the fade.
    EXPECT_NEAR(faded[240], 0.25f, 1e-6);
    EXPECT_EQ(faded[480], 0.5f);
    EXPECT_EQ(faded[47998], 0.5f);
    EXPECT_EQ(faded[47999], 0.0f);  // a one-frame fade-out silences only the last frame
    plan.fadeOutDuration = 0.1;  // 4800 frames: full level first, silent last
    const auto out = *render(music, plan, dir / "x.wav", 1.0, 0, 1.0).samples;
    EXPECT_EQ(out[48000 - 4800], 0.5f);
    // The fade-out runs over 4799 steps, so its first frame has gain 1 and its last gain 0. At
    // frame 2400 of the fade, 2399 steps remain. For a single frame the span would be 0, which the
    // case above covers.
    EXPECT_NEAR(out[48000 - 2400], 0.5f * 2399.0f / 4799.0f, 1e-6);
    EXPECT_EQ(out[47999], 0.0f);

    // A lead-in as long as the picture places no music.
    EXPECT_EQ(*render(music, unfaded(), dir / "x.wav", 1.0, 1.0, 1.0).samples, std::vector<float>(48000, 0.0f));

    // A start beyond the music, and a window of 0.05 s.
    for (const auto& [start, active] : {std::pair{1.5, 1.0}, std::pair{0.0, 0.05}}) {
        try {
            render(music, unfaded(start), dir / "x.wav", 1.0, 0, active);
            ADD_FAILURE() << start;
        } catch (const ZizurOrerError& error) {
            EXPECT_EQ(error.errorCase(), ZizurOrerError::Case::renderFailed);
            EXPECT_EQ(error.message(), localized("error.zizurOrer.musicWindowEmpty")) << start;
        }
    }
}

TEST(MusicBedRender, SurroundMusicBecomesAStereoBedAndItsDownmixGoes) {
    testing::TempDir dir;
    testing::FixtureRecipe recipe;
    recipe.channels = 6;
    recipe.frames = 48000;
    testing::makeMediaFixture(dir / "surround.wav", recipe);
    // Taken before rendering, so only a downmix left behind by this render makes the lists differ.
    const auto before = temporaryItems("tarvello-downmix-");
    const auto bed = render(dir / "surround.wav", unfaded(), dir / "x.wav", 1.0, 0, 1.0);
    EXPECT_EQ(bed.channels, 2);
    ASSERT_TRUE(bed.samples);
    // 48000 frames in two interleaved channels.
    EXPECT_EQ(bed.samples->size(), 96000u);
    EXPECT_EQ(temporaryItems("tarvello-downmix-"), before);
}

TEST(MusicBedRender, AStopAfterTheBodyStillCancels) {
    const auto stop = std::make_unique<std::stop_source>();
    try {
        Renderer::renderBed(
            [&](const Renderer::IsCancelled&) {
                // The body asks for the stop itself and still returns a product, so only a check
                // after the body can turn this into a cancellation.
                stop->request_stop();
                return Renderer::MusicBedProduct{1, 48000, 1, std::vector<float>(1, 0.0f)};
            },
            stop->get_token());
        ADD_FAILURE() << "a stopped render delivered its product";
    } catch (const ZizurOrerError& error) {
        EXPECT_EQ(error.errorCase(), ZizurOrerError::Case::cancelled);
    }
    std::stop_source early;
    early.request_stop();
    // With the stop requested beforehand, the render must throw instead of handing out the empty
    // product.
    EXPECT_THROW(Renderer::renderBed([](const Renderer::IsCancelled&) { return Renderer::MusicBedProduct{}; },
                                     early.get_token()),
                 ZizurOrerError);
}

TEST(MusicBedRender, CancelledBetweenChunks) {
    testing::TempDir dir;
    const auto music = halfLevelMusic(dir.path(), 8.0);  // two chunks of reading
    int asked = 0;
    try {
        // The first two questions are answered with no, the third with yes. The count of 3 below
        // shows that rendering stops at that answer and does not ask again.
        Renderer::renderMusicBed(music, unfaded(), dir / "x.wav", 8.0, 0, 8.0, [&] { return ++asked > 2; }, nullptr,
                                 {.memoryBytes = 0});
        ADD_FAILURE() << "a cancelled render finished";
    } catch (const ZizurOrerError& error) {
        EXPECT_EQ(error.errorCase(), ZizurOrerError::Case::cancelled);
    }
    EXPECT_EQ(asked, 3);
}

TEST(MusicBed, ActiveWindowAndCutsFromTheActiveStart) {
    struct Case {
        double video;
        std::optional<double> head, tail;
        ZizurOrerBed::ActiveWindow expected;
    };
    // Black at head and tail is taken off the picture: 30 - 1 - 0.5 leaves 28.5 s after a lead-in
    // of 1 s. If too little would remain, as with 0.8 s, the whole picture is used and applied
    // stays false, as it does without any black.
    const Case cases[] = {
        {30, 1.0, 0.5, {28.5, 1.0, true}},
        {30, 0.0, 0.0, {30, 0, false}},
        {30, 0.0, 0.5, {29.5, 0, true}},
        {1.5, 0.4, 0.3, {1.5, 0, false}},  // black but for 0.8 s
        {30, std::nullopt, std::nullopt, {30, 0, false}},
    };
    for (const auto& c : cases) {
        const auto window = ZizurOrerBed::activeWindow(c.video, c.head, c.tail);
        EXPECT_DOUBLE_EQ(window.target, c.expected.target) << c.video;
        EXPECT_DOUBLE_EQ(window.leadIn, c.expected.leadIn) << c.video;
        EXPECT_EQ(window.applied, c.expected.applied) << c.video;
    }
    // The window runs from 1.0 to 29.5 s. Cuts 0.04 s from either edge are dropped (1.04 and
    // 29.46), those 0.06 s away stay (1.06 and 29.44), and the rest are counted from the window's
    // start. The expected values are written as subtractions so that they match to the last bit.
    EXPECT_EQ(ZizurOrerBed::activeCuts({1.04, 1.06, 5.0, 29.46, 29.44}, 1.0, 28.5),
              (std::vector<double>{1.06 - 1.0, 4.0, 29.44 - 1.0}));
}

// ffprobe is told to leave out section and key names, so its output is a bare number; anything
// else makes stod throw.
double probedDuration(const fs::path& file) {
    const auto run = testing::runTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                       "default=nw=1:nk=1", file.string()});
    return std::stod(run.output);
}

// 1.48 s of black, then four shots: three cuts. `outputOptions` may time its stream otherwise.
fs::path blackHeadedPicture(const fs::path& dir, const std::vector<std::string>& outputOptions = {},
                            const std::string& name = "picture.mp4") {
    // The four shots last 2 s each, so the picture is 1.48 + 8 = 9.48 s long and its cuts lie at
    // 3.48, 5.48 and 7.48 s.
    const std::string clip = "=s=160x90:r=25:d=2";
    const auto path = dir / name;
    std::vector<std::string> arguments = {
        "-f", "lavfi", "-i", "color=c=black:s=160x90:r=25:d=1.48", "-f", "lavfi", "-i", "testsrc" + clip, "-f",
        "lavfi", "-i", "smptebars" + clip, "-f", "lavfi", "-i", "color=c=navy:s=160x90:r=25:d=2", "-f", "lavfi", "-i",
        "testsrc2" + clip, "-filter_complex", "[0][1][2][3][4]concat=n=5:v=1:a=0,format=yuv420p", "-c:v", "libx264",
        "-g", "25"};
    // Output options must come before the output path, since ffmpeg applies them to the next file
    // named.
    arguments.insert(arguments.end(), outputOptions.begin(), outputOptions.end());
    arguments.push_back(path.string());
    EXPECT_TRUE(testing::runFFmpeg(arguments));
    return path;
}

TEST(MusicBed, FittedToAPictureWithABlackHeadAndCuts) {
    testing::TempDir dir;
    const auto picture = blackHeadedPicture(dir.path());
    const auto music = testing::soxMusic(dir.path(), 120, 30);
    std::vector<double> reported;
    const auto bed = ZizurOrerBed::prepare(picture, music, ZizurOrerQuality::precise,
                                           [&](double v) { reported.push_back(v); });
    ASSERT_TRUE(bed.samples);
    EXPECT_FALSE(bed.url);
    EXPECT_TRUE(bed.activeRangeApplied);
    EXPECT_EQ(bed.channels, 1);
    EXPECT_EQ(bed.sampleRate, 48000);
    const double duration = probedDuration(picture);
    EXPECT_EQ(std::int64_t(bed.samples->size()), std::llround(duration * 48000));
    const auto& s = *bed.samples;
    const auto leadIn = std::size_t(1.48 * 48000);
    // The last 480 frames of the lead-in, 10 ms, are left out to allow for a slightly earlier
    // start of the music.
    EXPECT_TRUE(std::all_of(s.begin(), s.begin() + std::ptrdiff_t(leadIn) - 480, [](float v) { return v == 0; }));
    // The hook inside the planned window, the music faded at both ends.
    const double target = duration - 1.48;
    EXPECT_GE(bed.plan.anchorTime, bed.plan.startTime);
    EXPECT_LE(bed.plan.anchorTime, bed.plan.startTime + target);
    EXPECT_GT(bed.plan.fadeInDuration, 0);
    EXPECT_GT(bed.plan.fadeOutDuration, 0);
    EXPECT_EQ(s.back(), 0.0f);
    // Three cuts: the step from black to the first shot is the window's start and not counted.
    EXPECT_NE(bed.plan.diagnostics.find(" · Schnitte 3"), std::string::npos) << bed.plan.diagnostics;
    ASSERT_FALSE(reported.empty());
    EXPECT_DOUBLE_EQ(reported.back(), 1.0);
    // A bed held in memory leaves no file. This needs the folder free of earlier beds, so a test
    // that makes a file must remove it.
    EXPECT_TRUE(temporaryItems("ZizurOrerBed-").empty());
}

// The bed follows the movie as it plays, not its stream's own times.
TEST(MusicBed, APictureWhoseStreamStartsLateGetsTheSameBed) {
    testing::TempDir dir;
    const auto music = testing::soxMusic(dir.path(), 120, 30);
    const auto onTime = ZizurOrerBed::prepare(blackHeadedPicture(dir.path()), music, ZizurOrerQuality::fast, nullptr);
    // One offset equals the length of the black head, the other exceeds the whole picture of 9.48
    // s, so a bed placed by stream times would differ clearly.
    for (const std::string offset : {"1.48", "10"}) {
        SCOPED_TRACE(offset);
        const auto late = ZizurOrerBed::prepare(
            blackHeadedPicture(dir.path(), {"-output_ts_offset", offset}, "late-" + offset + ".mp4"), music,
            ZizurOrerQuality::fast, nullptr);
        ASSERT_TRUE(onTime.samples && late.samples);
        EXPECT_TRUE(late.activeRangeApplied);
        EXPECT_DOUBLE_EQ(late.videoDuration, onTime.videoDuration);
        EXPECT_EQ(late.plan.diagnostics, onTime.plan.diagnostics);
        EXPECT_EQ(*late.samples, *onTime.samples);
    }
}

// Sound that starts before the picture, or runs past it, plays over no
// picture: the bed waits for the picture's content and ends with it, as on
// the picture alone, the time without picture silent.
TEST(MusicBed, SoundBeforeOrPastThePictureHearsNoBed) {
    testing::TempDir dir;
    const auto music = testing::soxMusic(dir.path(), 120, 30);
    const auto picture = blackHeadedPicture(dir.path());
    const auto alone = ZizurOrerBed::prepare(picture, music, ZizurOrerQuality::precise, nullptr);
    ASSERT_TRUE(alone.samples);
    struct Case {
        // The sound leads by less than the black head, by exactly its length and by more, then
        // runs past the end.
        double lead, past;
    } cases[] = {{0.6, 0}, {1.48, 0}, {3, 0}, {0, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "lead " << c.lead << ", past " << c.past);
        const auto movie = testing::withSoundAround(picture, dir / "movie.mov", c.lead, c.past);
        const auto bed = ZizurOrerBed::prepare(movie, music, ZizurOrerQuality::precise, nullptr);
        ASSERT_TRUE(bed.samples);
        EXPECT_NEAR(bed.videoDuration, alone.videoDuration + c.lead + c.past, 1e-3);
        EXPECT_EQ(bed.plan.diagnostics, alone.plan.diagnostics);
        const auto lead = std::size_t(std::llround(c.lead * 48000));
        const auto& s = *bed.samples;
        // The bed is the lead in silence, the bed of the picture alone, then the time past it in
        // silence. With a lead of 0.6 s the first 28800 frames are zero.
        ASSERT_EQ(s.size(), lead + alone.samples->size() + std::size_t(std::llround(c.past * 48000)));
        EXPECT_TRUE(std::all_of(s.begin(), s.begin() + std::ptrdiff_t(lead), [](float v) { return v == 0; }));
        EXPECT_TRUE(std::equal(alone.samples->begin(), alone.samples->end(), s.begin() + std::ptrdiff_t(lead)));
        EXPECT_TRUE(std::all_of(s.begin() + std::ptrdiff_t(lead + alone.samples->size()), s.end(),
                                [](float v) { return v == 0; }));
        // Each round writes the same name, so the movie goes before the next one is made.
        fs::remove(movie);
    }
}

TEST(MusicBed, ALargeBedIsAFileInTheTemporaryFolder) {
    testing::TempDir dir;
    const auto picture = blackHeadedPicture(dir.path());
    const auto music = testing::soxMusic(dir.path(), 128, 20);
    // A limit of 0 bytes turns even this short bed into a file.
    const auto bed = ZizurOrerBed::prepare(picture, music, ZizurOrerQuality::fast, nullptr, {},
                                           {.duplicateLease = {}, .limits = {.memoryBytes = 0}});
    EXPECT_FALSE(bed.samples);
    ASSERT_TRUE(bed.url);
    EXPECT_EQ(bed.url->parent_path(), TarvelloTemporaryWorkspace::directory());
    EXPECT_TRUE(std::regex_match(bed.url->filename().string(),
                                 std::regex("ZizurOrerBed-[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-"
                                            "[0-9A-Fa-f]{12}\\.wav")));
    // The bed has one channel, so the number of samples read equals the number of frames.
    EXPECT_EQ(std::int64_t(readBack(*bed.url).size()), std::llround(bed.videoDuration * 48000));
    EXPECT_NE(bed.plan.diagnostics.find("Anchor"), std::string::npos);
    // The file belongs to whoever asked for the bed; left here, it would fail the check for an
    // empty folder above.
    fs::remove(*bed.url);

    // A picture without pictures.
    try {
        // The music file stands in for the picture and has no video track, which is reported as a
        // case of its own.
        ZizurOrerBed::prepare(music, music, ZizurOrerQuality::fast, nullptr);
        ADD_FAILURE() << "a sound file taken as picture";
    } catch (const ZizurOrerError& error) {
        EXPECT_EQ(error.errorCase(), ZizurOrerError::Case::noVideoTrack);
    }
}

}  // namespace
}  // namespace tarvello
