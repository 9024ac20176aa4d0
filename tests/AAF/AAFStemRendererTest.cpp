/*
 * Renders small AAF timelines to a full mix and stem files, then compares the decoded samples with
 * values computed from the same tones. RenderFixture builds the plan in a fixed order: essences
 * and events are added, prepare() puts them on the frame grid, and only then are prepared events
 * adjusted. The tests cover gains, pans and fades, the linked limiter, rate conversion, unusable
 * source samples, file reuse, block-wise failure and cancellation, category routing and the checks
 * made before output. Several renders in one test usually write to the same paths, so a result has
 * to be decoded before the next render replaces it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <fstream>
#include <cmath>
#include <filesystem>
#include <future>

#include "Platform/Media/PlanarSoundFile.h"
#include "Tarvello/AAF/Render/AAFStemRenderer.h"
#include "TimelineFixtures.h"
#include "support/MediaFixtures.h"
#include "Media/WavTestFixtures.h"
#include "Media/LoudnessSupport.h"
#include "Vadezi/HostileSignals.h"
#include "support/Await.h"
#include "support/TempDir.h"
#include "support/ThreadCount.h"

namespace tarvello {
namespace {

// This is 1/√2, the cosine and sine of π/4: the gain a centred mono event gets on each side.
// Expected values for events without a pan of their own carry this factor.
constexpr double kRoot2 = 0.7071067811865476;

// A mono 16-bit sine: sample i is round(amplitude × 32767 × sin(2π f i / rate)).
std::vector<double> writeRenderTone(const std::filesystem::path& path, int rate, std::int64_t frames, double amplitude,
                                    double hz, int channels = 1) {
    std::vector<std::int32_t> samples(static_cast<std::size_t>(frames * channels));
    std::vector<double> values(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int32_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
        // The returned values are the rounded integers divided by 32768, as a 16-bit decode gives
        // them, so tests can compare far more tightly than against an ideal sine. They describe
        // channel 0 only; a further channel c holds v / (c + 1), truncated toward zero, so a
        // mixed-up source channel shows as a wrong level.
        values[static_cast<std::size_t>(i)] = v / 32768.0;
        for (int c = 0; c < channels; ++c)
            samples[static_cast<std::size_t>(i * channels + c)] = c == 0 ? v : v / (c + 1);
    }
    testing::writePCMWav(path, rate, channels, 16, samples);
    return values;
}

// A plan over the given events, each prepared on the render grid.
struct RenderFixture {
    AAFPreparedRenderPlan plan;

    // Keeps the tracks of the small timeline but none of its media or clips, so the ids "t1" and
    // "t2" work at once and each test adds just the sources it needs.
    RenderFixture() {
        plan.timeline = testing::smallTimeline();
        plan.timeline.essences.clear();
        plan.timeline.events.clear();
    }
    // The returned reference points into a vector and holds only until the next essence is added.
    // The rate is the declared one, which a test may set different from the file's.
    AAFSourceEssence& essence(std::string id, const std::filesystem::path& file, std::int64_t rate = 48000,
                              std::int64_t channels = 1) {
        AAFSourceEssence e;
        e.id = std::move(id);
        e.fileURL = file;
        e.sampleRate = AAFRational(rate);
        e.channelCount = channels;
        plan.timeline.essences.push_back(e);
        return plan.timeline.essences.back();
    }
    // Fields such as gain, pan and source start are set through the returned reference, which a
    // later call may invalidate when the vector grows. Finish one event before adding the next.
    AAFClipEvent& event(std::string id, std::string essence, AAFRational start, AAFRational duration,
                        std::string track = "t1") {
        AAFClipEvent e;
        e.id = std::move(id);
        e.trackID = std::move(track);
        e.essenceID = std::move(essence);
        e.timelineStart = start;
        e.duration = duration;
        plan.timeline.events.push_back(e);
        return plan.timeline.events.back();
    }
    // Derives the grid; `roles` by event, voice when not given.
    void prepare(const std::map<std::string, AAFStemRole>& roles = {}) {
        plan.renderPlan = AAFRenderPlan::derive(plan.timeline, true);
        const AAFRational rate(plan.renderPlan.targetSampleRate);
        plan.events.clear();
        for (const AAFClipEvent& clip : plan.timeline.events) {
            if (!plan.timeline.isEventAudible(clip)) continue;
            AAFPreparedRenderPlan::Event e;
            e.eventID = clip.id;
            const auto role = roles.find(clip.id);
            e.role = role == roles.end() ? AAFStemRole::voice : role->second;
            const AAFRational offset = clip.timelineStart - plan.renderPlan.renderStart;
            e.startFrame = (offset * rate).roundedInt64();
            // The end is rounded as a position and the start subtracted, instead of rounding the
            // duration. A clip from frame 10.4 to 15.7 starts at 10 and gets 6 frames; the next
            // clip, starting at 15.7, begins at 16, so neighbours meet without a gap or overlap.
            // Rounding the length 5.3 would give 5 and leave a hole.
            e.frameCount = ((offset + clip.duration) * rate).roundedInt64() - e.startFrame;
            plan.events.push_back(e);
        }
        // Orders by start frame, since the timeline may list clips in another order; the stable
        // sort keeps the timeline's order among clips that start together.
        std::stable_sort(plan.events.begin(), plan.events.end(),
                         [](const auto& a, const auto& b) { return a.startFrame < b.startFrame; });
    }
    // The id must belong to an event that prepare() kept, because the search result is
    // dereferenced without a test for the end. The reference is lost at the next prepare().
    AAFPreparedRenderPlan::Event& prepared(const std::string& id) {
        return *std::find_if(plan.events.begin(), plan.events.end(), [&](const auto& e) { return e.eventID == id; });
    }
};

struct Decoded {
    std::vector<float> left, right;
};

Decoded decodeStem(const std::filesystem::path& path) {
    PlanarSoundFile file(path);
    PlanarSoundFile::Block block;
    Decoded decoded;
    // Reads until a block comes back with no frames, and takes block.frames values from each
    // buffer rather than the buffer's full length. Both channels are read, so the file must be
    // stereo.
    while (file.read(65536, block) > 0) {
        decoded.left.insert(decoded.left.end(), block.floats[0].begin(), block.floats[0].begin() + block.frames);
        decoded.right.insert(decoded.right.end(), block.floats[1].begin(), block.floats[1].begin() + block.frames);
    }
    return decoded;
}

AAFStemRenderer::Output renderOutput(const testing::TempDir& dir, std::vector<AAFStemRole> roles = {AAFStemRole::music, AAFStemRole::sounds, AAFStemRole::voice, AAFStemRole::other}) {
    AAFStemRenderer::Output output;
    output.fullMix = dir / "full.wav";
    // Stem files are named after the role's raw value, which is why the tests open "voice.wav",
    // "music.wav" and "sounds.wav". Every prepared role needs an entry here, or the render is
    // refused.
    for (AAFStemRole role : roles) output.stems[role] = dir / (std::string(rawValue(role)) + ".wav");
    return output;
}

AAFStemRenderResult renderNow(const AAFPreparedRenderPlan& plan, const AAFStemRenderer::Output& output) {
    return AAFStemRenderer::render(plan, output, nullptr, nullptr);
}

// Turns the outcome into one string: the error's description, or "rendered" when nothing was
// thrown. Only AAFStemRenderError is caught, so another kind of exception still fails the calling
// test.
std::string renderFailure(const AAFPreparedRenderPlan& plan, const AAFStemRenderer::Output& output,
                          std::function<bool()> cancelled = nullptr) {
    try {
        AAFStemRenderer::render(plan, output, nullptr, cancelled);
    } catch (const AAFStemRenderError& error) {
        return error.description();
    }
    return "rendered";
}

TEST(AAFStemRendererMix, GainsPanFadesGroupsAndPairsAddUp) {
    testing::TempDir dir;
    const auto tone = writeRenderTone(dir / "tone.wav", 48000, 48000, 0.5, 440);
    writeRenderTone(dir / "six.wav", 48000, 48000, 0.5, 440, 6);
    RenderFixture f;
    f.essence("s1", dir / "tone.wav");
    f.essence("s6", dir / "six.wav", 48000, 6);
    // The fixed gain on the first track multiplies the clip's own 0.5, so the dialog reaches 0.25
    // once its fade-in is over.
    f.plan.timeline.tracks[0].fixedGain = 0.5;
    AAFTrackState surround;
    surround.id = "t3";
    surround.index = 2;
    f.plan.timeline.tracks.push_back(surround);
    // Clip and track gain, a fixed pan and a linear fade-in of 0.1 s.
    AAFClipEvent& dialog = f.event("dx", "s1", AAFRational(0), AAFRational(1));
    dialog.fixedClipGain = 0.5;
    dialog.fixedClipPan = 0.25;
    dialog.fadeIn = AAFFade{AAFFade::Direction::fadeIn, AAFRational(1, 10), {}, {}, std::nullopt};
    // A 5.1 group on its own track: centre, LFE and left surround.
    const std::array<AAFChannelRole, 6> roles{AAFChannelRole::left, AAFChannelRole::right, AAFChannelRole::center,
                                              AAFChannelRole::lfe, AAFChannelRole::leftSurround, AAFChannelRole::rightSurround};
    for (int c = 2; c < 5; ++c) {
        // Each event reads one channel of the six-channel file and plays in the second second, so
        // the group does not overlap the dialog or the split pair and can be checked alone.
        AAFClipEvent& channel = f.event("m" + std::to_string(c), "s6", AAFRational(1), AAFRational(1), "t3");
        channel.sourceChannel = c;
        channel.channelRole = roles[static_cast<std::size_t>(c)];
        channel.nativeChannelGroup = AAFClipEvent::NativeChannelGroup{"g", c, 6};
    }
    // A split stereo pair on track 2, hard left and right, with track gain automation from 1 to 0.5.
    f.plan.timeline.tracks[1].gainAutomation =
        AAFAutomationEnvelope{AAFAutomationInterpolation::linear(), {{AAFRational(0), 1.0}, {AAFRational(1), 0.5}}};
    // The envelope's points lie at fractions of the owner's duration, here 4 s. The pair plays
    // from 2 s to 3 s and so hears the gain fall from 0.75 to 0.625, not from 1 to 0.5.
    f.plan.timeline.tracks[1].gainAutomationOwnerDuration = AAFRational(4);
    f.event("fxL", "s1", AAFRational(2), AAFRational(1), "t2");
    f.event("fxR", "s1", AAFRational(2), AAFRational(1), "t2");
    f.prepare({{"m2", AAFStemRole::music}, {"m3", AAFStemRole::music}, {"m4", AAFStemRole::music},
               {"fxL", AAFStemRole::sounds}, {"fxR", AAFStemRole::sounds}});
    // The pans are set after prepare(), which would have rebuilt the events without them. Pan 0
    // gives cos 0 = 1 on the left and nothing on the right, pan 1 the reverse, so each side holds
    // the tone at the track's gain.
    f.prepared("fxL").panOverride = 0.0;
    f.prepared("fxR").panOverride = 1.0;
    f.plan.notes = {"prepared"};
    f.plan.skippedEvents = 2;

    const AAFStemRenderResult result = renderNow(f.plan, renderOutput(dir));
    // One dialog clip, three group channels and two halves of the pair make six. The silent LFE
    // event counts as rendered too, while the 2 below is the number the plan already carried.
    EXPECT_EQ(result.renderedEvents, 6);
    EXPECT_EQ(result.skippedInaudibleEvents, 2);
    EXPECT_EQ(result.notes, std::vector<std::string>{"prepared"}) << "no limiter note below the ceiling";
    // Three seconds at 48000 frames with two channels each: 288000 compared values.
    EXPECT_EQ(result.numericValueCount, 3 * 48000 * 2);
    EXPECT_LT(result.numericMaxError, 1e-6f);

    const Decoded full = decodeStem(dir / "full.wav");
    const Decoded voice = decodeStem(dir / "voice.wav");
    const Decoded music = decodeStem(dir / "music.wav");
    const Decoded sounds = decodeStem(dir / "sounds.wav");
    ASSERT_EQ(full.left.size(), 144000u);
    double worst = 0;
    // Collects the largest deviation instead of one expectation per sample, so the loop leaves a
    // single number to judge for all three seconds.
    auto gap = [&worst](float actual, double expected) {
        worst = std::max(worst, std::abs(static_cast<double>(actual) - expected));
    };
    for (std::size_t n = 0; n < 48000; ++n) {
        const double x = tone[n];
        // Clip gain times track gain times the fade, which rises over 4800 frames: frame 2400 has
        // 0.25 × 0.5 = 0.125 and everything from frame 4800 on has 0.25. The pan of 0.25 becomes
        // the angle 0.25 × π/2 = π/8.
        const double g = 0.5 * 0.5 * std::min(1.0, static_cast<double>(n) / 4800.0);
        gap(full.left[n], g * x * std::cos(M_PI / 8));
        gap(full.right[n], g * x * std::sin(M_PI / 8));
        gap(voice.left[n], full.left[n]);
        // Centre at -3 dB both sides, LFE silent, left surround at -3 dB on the left only
        // (channel c of the fixture holds the tone's integers divided by c + 1).
        const std::size_t m = 48000 + n;
        // Repeats the fixture's integer division: source channel 2 holds the tone's integer
        // divided by 3 and channel 4 the same divided by 5, both cut toward zero. Without the
        // truncation the expected value could be off by nearly one 16-bit step, far more than the
        // tolerance.
        const double centre = std::trunc(x * 32768 / 3) / 32768;
        const double leftSurround = std::trunc(x * 32768 / 5) / 32768;
        gap(music.left[m], centre * std::cos(M_PI / 4) + leftSurround * kRoot2);
        gap(music.right[m], centre * std::sin(M_PI / 4));
        // Hard left and right under the track's gain ramp (owner 4 s: 1 at 0 s, 0.5 at 4 s).
        const std::size_t p = 96000 + n;
        const double ramp = 1.0 - 0.5 * (2.0 + static_cast<double>(n) / 48000.0) / 4.0;
        gap(sounds.left[p], ramp * x);
        gap(sounds.right[p], ramp * x);
    }
    EXPECT_LT(worst, 2e-7);
    for (std::size_t n = 0; n < full.left.size(); n += 997) {
        EXPECT_NEAR(full.left[n], voice.left[n] + music.left[n] + sounds.left[n], 2e-7);
        EXPECT_NEAR(full.right[n], voice.right[n] + music.right[n] + sounds.right[n], 2e-7);
    }
}

TEST(AAFStemRendererMix, LimiterEngagesOnlyAboveTheCeiling) {
    testing::TempDir dir;
    writeRenderTone(dir / "tone.wav", 48000, 24000, 0.9, 997);
    RenderFixture f;
    f.essence("s1", dir / "tone.wav");
    AAFClipEvent& loud = f.event("a", "s1", AAFRational(0), AAFRational(1, 2));
    loud.fixedClipGain = 2.0;
    // Hard left keeps the whole level on one side: 0.9 × 2.0 = 1.8, or +5.1 dB, the peak named in
    // the note. A centred clip would reach only 1.27, about +2.1 dB.
    loud.fixedClipPan = 0.0;
    f.prepare();
    const AAFStemRenderResult result = renderNow(f.plan, renderOutput(dir, {AAFStemRole::voice}));
    ASSERT_EQ(result.notes.size(), 1u);
    EXPECT_EQ(result.notes[0].rfind("safety limiter engaged: ", 0), 0u);
    EXPECT_NE(result.notes[0].find("above -1.0 dBTP ceiling, pre-limit peak +5.1"), std::string::npos) << result.notes[0];
    EXPECT_LT(result.numericMaxError, 1e-6f) << "one gain for every output";

    const testing::ToolRun run = testing::runTool({testing::ffmpegTool().string(), "-hide_banner", "-nostats", "-i",
                                                   (dir / "full.wav").string(), "-af", "ebur128=peak=true", "-f", "null", "-"});
    // The last "Peak:" in the tool's output belongs to its closing summary. The number starts 5
    // characters later, and stod skips the blanks before it. The limit of -0.9 leaves 0.1 dB
    // around the -1.0 ceiling for the measurement.
    const std::size_t at = run.output.rfind("Peak:");
    ASSERT_NE(at, std::string::npos) << run.output;
    EXPECT_LE(std::stod(run.output.substr(at + 5)), -0.9) << run.output.substr(at);

    // A stem that stays silent does not change the limiting of the others.
    const Decoded alone = decodeStem(dir / "full.wav");
    f.event("quiet", "s1", AAFRational(0), AAFRational(1, 2), "t2").fixedClipGain = 0;
    f.prepare({{"quiet", AAFStemRole::music}});
    renderNow(f.plan, renderOutput(dir, {AAFStemRole::voice, AAFStemRole::music}));
    const Decoded withSilentStem = decodeStem(dir / "full.wav");
    EXPECT_EQ(alone.left, withSilentStem.left);
    EXPECT_EQ(alone.right, withSilentStem.right);

    // Goes through the vector, since adding the "quiet" event may have moved the elements and left
    // the earlier reference dangling. The renderer takes the clip gain from the timeline, so no
    // new prepare() is needed: 0.9 × 0.5 = 0.45 lies well below the ceiling and no note appears.
    f.plan.timeline.events[0].fixedClipGain = 0.5;
    EXPECT_TRUE(renderNow(f.plan, renderOutput(dir, {AAFStemRole::voice, AAFStemRole::music})).notes.empty());
}

// Loud broadband stems held by the linked limiter: every written file holds
// the ceiling on an ideal reconstruction, and the stems still sum to the mix.
TEST(AAFStemRendererMix, WrittenFilesHoldTheCeilingOnAnIdealReconstruction) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        testing::Hostile material;
        double gain;
    };
    const Case cases[] = {{"white noise", testing::Hostile::whiteNoise, 2.0},
                          {"white noise at +6 dB", testing::Hostile::whiteNoise, 4.0},
                          {"pink noise", testing::Hostile::pinkNoise, 2.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::uint32_t seed : {1u, 2u}) {
            auto samples = testing::hostileSignal(c.material, 1, 48000, 1.0, seed);
            // The two seeds give different noise, so voice and music are not copies of each other.
            // Scaled by 0.35, the files themselves stay below full scale, and the clip gains of 2
            // and 4 drive the mix into the limiter.
            for (auto& x : samples) x *= 0.35f;
            testing::writePCMWav(dir / ("noise" + std::to_string(seed) + ".wav"), 48000, 1, 24,
                                 testing::toPCM24(samples));
        }
        RenderFixture f;
        f.essence("s1", dir / "noise1.wav");
        f.essence("s2", dir / "noise2.wav");
        f.event("a", "s1", AAFRational(0), AAFRational(1)).fixedClipGain = c.gain;
        f.event("b", "s2", AAFRational(0), AAFRational(1), "t2").fixedClipGain = c.gain;
        f.prepare({{"b", AAFStemRole::music}});
        const AAFStemRenderResult result = renderNow(f.plan, renderOutput(dir, {AAFStemRole::voice, AAFStemRole::music}));
        ASSERT_FALSE(result.notes.empty());
        EXPECT_EQ(result.notes[0].rfind("safety limiter engaged: ", 0), 0u);
        // The second note is required for the white noise cases only; for pink noise the test asks
        // just for the limiter's note.
        if (c.material == testing::Hostile::whiteNoise) {
            ASSERT_EQ(result.notes.size(), 2u) << "the trim that holds the ceiling is told";
            EXPECT_EQ(result.notes[1].rfind("written files trimmed by ", 0), 0u) << result.notes[1];
        }
        const Decoded full = decodeStem(dir / "full.wav");
        const Decoded voice = decodeStem(dir / "voice.wav");
        const Decoded music = decodeStem(dir / "music.wav");
        for (const auto* file : {&full, &voice, &music}) {
            std::vector<float> interleaved;
            for (std::size_t n = 0; n < file->left.size(); ++n) interleaved.insert(interleaved.end(), {file->left[n], file->right[n]});
            // Interpolated 32 times: the noise reaches the Nyquist frequency, where 16 reads low.
            EXPECT_LE(testing::idealPeakDB(interleaved, 2, 32), -1.0);
        }
        ASSERT_EQ(full.left.size(), voice.left.size());
        // The sum holds only if limiting and trimming use the same gain for the mix and each stem.
        // A gain chosen per file would keep every ceiling and still fail here.
        for (std::size_t n = 0; n < full.left.size(); ++n)
            ASSERT_NEAR(full.left[n], voice.left[n] + music.left[n], 5e-7) << n;
    }
}

TEST(AAFStemRendererSources, ResampledShortAndMismatchedSources) {
    testing::TempDir dir;
    // 44.1 kHz under a 48 kHz render: the converted sine keeps its phase from the first frame on.
    writeRenderTone(dir / "low.wav", 44100, 44100, 0.5, 1000);
    writeRenderTone(dir / "main.wav", 48000, 48000, 0.5, 1000);
    RenderFixture f;
    f.essence("main", dir / "main.wav");
    // A second essence over the same file, so two of the three essences declare 48 kHz.
    f.essence("main2", dir / "main.wav");
    f.essence("low", dir / "low.wav", 44100);
    f.event("a", "main", AAFRational(0), AAFRational(1, 2));
    f.event("b", "main2", AAFRational(1, 2), AAFRational(1, 2));
    AAFClipEvent& low = f.event("c", "low", AAFRational(1), AAFRational(1, 2), "t2");
    // The source start counts in the source's own rate: 4410 samples at 44100 Hz are 0.1 s, the
    // phase offset in the expected sine below. Read as 48 kHz frames it would be 0.092 s and the
    // sine would be out of step.
    low.sourceStartSample = 4410;
    f.prepare();
    const AAFStemRenderResult result = renderNow(f.plan, renderOutput(dir, {AAFStemRole::voice}));
    EXPECT_EQ(result.beyondSourceEvents, 0);
    const Decoded full = decodeStem(dir / "full.wav");
    double worst = 0;
    // The clip has 24000 frames; the first and last 200 are left out so that its edges do not
    // enter the worst case. The comparison is with an ideal sine, not the stored integers, hence
    // the wider tolerance.
    for (std::size_t n = 200; n < 23800; ++n) {
        const double expected = 0.5 * std::sin(2 * M_PI * 1000.0 * (0.1 + static_cast<double>(n) / 48000.0)) * kRoot2;
        worst = std::max(worst, std::abs(full.left[48000 + n] - expected));
    }
    EXPECT_LT(worst, 2e-3);

    // Media that ends early: silence, one count over two blocks, and the note.
    RenderFixture early;
    early.essence("s", dir / "main.wav");
    // Six seconds asked of a one-second file. A render block is shorter than 6 s, so the clip runs
    // short in two blocks and must still count as one event.
    early.event("long", "s", AAFRational(0), AAFRational(6));
    early.prepare();
    const AAFStemRenderResult shortResult = renderNow(early.plan, renderOutput(dir, {AAFStemRole::voice}));
    EXPECT_EQ(shortResult.beyondSourceEvents, 1);
    EXPECT_EQ(shortResult.notes.back(), "1 event(s) read beyond their source media; missing tail rendered as silence");
    const Decoded tail = decodeStem(dir / "full.wav");
    // Frame 100000 is about 2.08 s, well past the last source sample at frame 47999.
    EXPECT_EQ(tail.left[100000], 0.0f);

    RenderFixture mismatch;
    // Declares 44100 Hz for a 48000 Hz file. The render fails with both numbers in the message
    // instead of playing the clip at a wrong speed.
    mismatch.essence("s", dir / "main.wav", 44100);
    mismatch.event("a", "s", AAFRational(0), AAFRational(1, 2));
    mismatch.prepare();
    EXPECT_EQ(renderFailure(mismatch.plan, renderOutput(dir, {AAFStemRole::voice})),
              "essence unreadable: s (file rate 48000 != declared 44100)");
}

// Float media whose samples hold no sound (NaN, infinite, far beyond full
// scale) render them as silence, at the render's rate and through the rate
// conversion, each alone, and the result says how many: the mix as ffmpeg
// decodes it holds the tones and nothing louder.
TEST(AAFStemRendererSources, SamplesThatHoldNoSoundRenderAsSilence) {
    testing::TempDir dir;
    const float bad[] = {std::nanf(""), INFINITY, -INFINITY, 1e30f, -3e38f};
    RenderFixture f;
    for (const int rate : {48000, 44100}) {
        std::vector<float> samples(static_cast<std::size_t>(rate));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(0.25 * std::sin(2 * M_PI * 440 * double(i) / rate));
        // Spaces the five values an eighth of the file apart, from 1/8 to 5/8: samples 6000 to
        // 30000 at 48 kHz, 5512 to 27560 at 44.1 kHz. Each stands alone among good samples, and
        // two files make the 10 that the note reports.
        for (std::size_t k = 0; k < std::size(bad); ++k) samples[std::size_t(rate / 8) * (k + 1)] = bad[k];
        testing::Bytes data;
        // Stores the float's bit pattern unchanged. Converting the value itself to an integer
        // would be undefined for NaN and infinity.
        for (const float x : samples) data.le32(std::bit_cast<std::uint32_t>(x));
        const auto name = "bad-" + std::to_string(rate);
        testing::writeBytes(dir / (name + ".wav"),
                            testing::wavFile({testing::riffChunk("fmt ", testing::fmtBody(3, 1, std::uint32_t(rate), 32)),
                                              testing::riffChunk("data", data)}));
        f.essence(name, dir / (name + ".wav"), rate);
        f.event(name, name, AAFRational(rate == 48000 ? 0 : 1), AAFRational(1), rate == 48000 ? "t1" : "t2");
    }
    f.prepare();
    const AAFStemRenderResult result = renderNow(f.plan, renderOutput(dir, {AAFStemRole::voice}));
    EXPECT_EQ(std::count(result.notes.begin(), result.notes.end(),
                         "10 source sample(s) held no sound (NaN, infinite or far beyond full scale) and were rendered as silence"),
              1)
        << ::testing::PrintToString(result.notes);
    const auto raw = dir / "full.f32";
    ASSERT_TRUE(testing::runFFmpeg({"-i", (dir / "full.wav").string(), "-c:a", "pcm_f32le", "-f", "f32le", raw.string()}));
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> mix;
    for (float x; in.read(reinterpret_cast<char*>(&x), sizeof x);) mix.push_back(x);
    // Two seconds, two channels, 48000 frames: 192000 interleaved values, with 200 allowed to be
    // missing at the end.
    ASSERT_GE(mix.size(), std::size_t(2 * 2 * 48000 - 200));
    float loudest = 0;
    std::size_t silent = 0;
    for (std::size_t i = 400; i + 400 < mix.size(); ++i) {
        EXPECT_TRUE(std::isfinite(mix[i])) << i;
        loudest = std::max(loudest, std::fabs(mix[i]));
        silent += mix[i] == 0.0f ? 1 : 0;
    }
    // The tones peak at 0.25 / √2, about 0.177, so anything from 0.2 up comes from a bad sample or
    // from the conversion spreading it to its neighbours.
    EXPECT_LT(loudest, 0.2f) << "a click";
    // A 440 Hz tone crosses zero now and then; a silenced stretch would be hundreds of samples.
    EXPECT_LT(silent, 80u);
}

TEST(AAFStemRendererSources, ManyOverlappingClipsAndEqualPowerCrossfades) {
    testing::TempDir dir;
    const auto tone = writeRenderTone(dir / "tone.wav", 48000, 48000, 0.5, 440);
    RenderFixture many;
    for (int i = 0; i < 50; ++i) {
        many.essence("s" + std::to_string(i), dir / "tone.wav");
        // Fifty copies at gain 0.01 add up to half the tone, so a lost or doubled copy shifts the
        // sum by 2 percent, far beyond the tolerance.
        many.event("e" + std::to_string(i), "s" + std::to_string(i), AAFRational(0), AAFRational(1)).fixedClipGain = 0.01;
    }
    many.prepare();
    renderNow(many.plan, renderOutput(dir, {AAFStemRole::voice}));
    const Decoded sum = decodeStem(dir / "full.wav");
    for (std::size_t n = 0; n < 48000; n += 331) EXPECT_NEAR(sum.left[n], 50 * 0.01 * tone[n] * kRoot2, 1e-6);

    // Converted sources past the open-file budget reopen where they stopped: 50 quiet copies sum to one
    // loud one. Two silent 48 kHz essences make 48 kHz the render rate.
    writeRenderTone(dir / "low.wav", 44100, 44100, 0.5, 440);
    auto convertedFixture = [&](int copies, double gain) {
        RenderFixture fixture;
        fixture.essence("low", dir / "low.wav", 44100);
        for (const char* id : {"z1", "z2"}) {
            fixture.essence(id, dir / "tone.wav");
            fixture.event(std::string("mute-") + id, id, AAFRational(0), AAFRational(1), "t2").fixedClipGain = 0;
        }
        for (int i = 0; i < copies; ++i)
            fixture.event("c" + std::to_string(i), "low", AAFRational(0), AAFRational(1)).fixedClipGain = gain;
        fixture.prepare();
        return fixture;
    };
    // The fixture returned by the lambda is a temporary that lives until the end of the full
    // statement, so its plan stays valid for the whole render.
    renderNow(convertedFixture(1, 1.0).plan, renderOutput(dir, {AAFStemRole::voice}));
    const Decoded single = decodeStem(dir / "full.wav");
    // 50 × 0.02 = 1, so this sum must equal the single clip at full gain. A source reopened at a
    // wrong position or with a fresh converter state would break the match near a reopening.
    renderNow(convertedFixture(50, 0.02).plan, renderOutput(dir, {AAFStemRole::voice}));
    const Decoded summed = decodeStem(dir / "full.wav");
    ASSERT_EQ(single.left.size(), 48000u);
    ASSERT_EQ(summed.left.size(), 48000u);
    for (std::size_t n = 0; n < 48000; n += 97) EXPECT_NEAR(summed.left[n], single.left[n], 1e-5) << n;

    // Two clips of one source meeting at 0.5 s with 240-frame crossfades: cos² + sin² = 1 keeps the level.
    RenderFixture cross;
    cross.essence("s", dir / "tone.wav");
    cross.event("a", "s", AAFRational(0), AAFRational(1, 2));
    cross.event("b", "s", AAFRational(1, 2), AAFRational(1, 2)).sourceStartSample = 24000;
    cross.prepare();
    // The outgoing clip plays on for 240 frames past its end at 24000 while the next fades in, so
    // the overlap is frames 24000 to 24239.
    cross.prepared("a").crossfadeOutFrames = 240;
    cross.prepared("b").crossfadeInFrames = 240;
    renderNow(cross.plan, renderOutput(dir, {AAFStemRole::voice}));
    const Decoded joined = decodeStem(dir / "full.wav");
    for (std::size_t n = 24000; n < 24240; ++n) {
        // The fade position runs from 1/240 on the first frame to exactly 1 on the last, where the
        // outgoing clip is silent. Both clips deliver the same tone[n] here, so their amplitudes
        // add: at k = 0.5 the factor is 0.707 + 0.707 = 1.414. The power law keeps the level for
        // unrelated material.
        const double k = static_cast<double>(n - 24000 + 1) / 240.0;
        const double expected = tone[n] * (std::cos(M_PI / 2 * k) + std::sin(M_PI / 2 * k)) * kRoot2;
        EXPECT_NEAR(joined.left[n], expected, 1e-6) << n;
    }
}

// A clip that starts after another clip of its file has ended reads the file
// the ended clip had open: what it reads is what a file of its own gives,
// resampled or not, past a render block.
TEST(AAFStemRendererSources, ALaterClipOfAFileReadsAsFromAFileOfItsOwn) {
    testing::TempDir dir;
    writeRenderTone(dir / "low.wav", 44100, 44100 * 12, 0.5, 440);
    writeRenderTone(dir / "main.wav", 48000, 48000 * 12, 0.5, 1000);
    std::filesystem::copy_file(dir / "low.wav", dir / "low-copy.wav");
    std::filesystem::copy_file(dir / "main.wav", dir / "main-copy.wav");
    auto render = [&](bool ownFiles) {
        RenderFixture f;
        f.essence("low", dir / "low.wav", 44100);
        f.essence("main", dir / "main.wav");
        f.essence("low2", dir / (ownFiles ? "low-copy.wav" : "low.wav"), 44100);
        f.essence("main2", dir / (ownFiles ? "main-copy.wav" : "main.wav"));
        // The first clips end before the second block, the later ones start in it.
        f.event("a", "low", AAFRational(0), AAFRational(5));
        // Starts near 3 s of the source, although the earlier clip had read to 5 s, so a reused
        // file has to move backwards. The odd 17 samples keep the start off any round position,
        // and a leftover converter state would show in the comparison.
        f.event("b", "low2", AAFRational(6), AAFRational(5)).sourceStartSample = 3 * 44100 + 17;
        f.event("c", "main", AAFRational(0), AAFRational(5), "t2");
        f.event("d", "main2", AAFRational(6), AAFRational(5), "t2").sourceStartSample = 123;
        f.prepare({{"a", AAFStemRole::music}, {"b", AAFStemRole::music}});
        renderNow(f.plan, renderOutput(dir, {AAFStemRole::music, AAFStemRole::voice}));
        return std::pair{decodeStem(dir / "music.wav").left, decodeStem(dir / "voice.wav").left};
    };
    // The two limits place the end of the first clips at 5 s inside the first block and the start
    // of the later ones at 6 s behind it. Change the block length and these times must move too.
    ASSERT_GT(AAFStemRenderer::blockFrames, 5 * 48000);
    ASSERT_LT(AAFStemRenderer::blockFrames, 6 * 48000);
    const auto own = render(true);
    const auto shared = render(false);
    ASSERT_EQ(own.first.size(), 11u * 48000);
    // Makes sure the later clip is audible, since two silent renders would also compare equal. Its
    // level is 0.5 / √2, about 0.35.
    EXPECT_GT(*std::max_element(own.first.begin() + 7 * 48000, own.first.end()), 0.3f);
    EXPECT_TRUE(own.first == shared.first);
    EXPECT_TRUE(own.second == shared.second);
}

// The next block is read while the current one is written: a failure or the
// job's stop in a later block leaves after the blocks before it were written,
// never ahead of them, and nothing is read past the stop.
TEST(AAFStemRendererSources, ALaterBlocksFailureOrStopComesAfterTheBlocksBeforeIt) {
    testing::TempDir dir;
    writeRenderTone(dir / "main.wav", 48000, 48000 * 13, 0.5, 1000);
    auto fixture = [&](bool unreadableLater) {
        RenderFixture f;
        f.essence("main", dir / "main.wav");
        // Declaring 44100 Hz makes this essence unreadable, but only when its file is opened for
        // the clip at 12 s.
        f.essence("late", dir / "main.wav", unreadableLater ? 44100 : 48000);
        f.event("a", "main", AAFRational(0), AAFRational(12));
        f.event("b", "late", AAFRational(12), AAFRational(1), "t2");
        f.prepare();
        return f;
    };
    // Two blocks end before 12 s and three reach past 13 s, so the late clip lies wholly in the
    // third and last block.
    ASSERT_LT(2 * AAFStemRenderer::blockFrames, 12 * 48000);
    ASSERT_GT(3 * AAFStemRenderer::blockFrames, 13 * 48000);
    struct Case {
        bool unreadableLater;
        int stopAfter;  // progress calls before the stop; 0 never
        std::string outcome;
        std::size_t progressCalls;
    };
    // The unreadable clip in block three lets two progress calls happen first, a stop after one or
    // two calls allows no further call, and a full render makes three. The full render must stay
    // last, because the file it leaves is decoded after the loop.
    for (const Case& c : std::vector<Case>{{true, 0, "essence unreadable: late (file rate 48000 != declared 44100)", 2},
                                           {false, 1, "cancelled", 1},
                                           {false, 2, "cancelled", 2},
                                           {false, 0, "rendered", 3}}) {
        const RenderFixture f = fixture(c.unreadableLater);
        std::vector<double> progress;
        std::string outcome = "rendered";
        try {
            AAFStemRenderer::render(f.plan, renderOutput(dir, {AAFStemRole::voice}),
                                    [&](double done) { progress.push_back(done); },
                                    [&] { return c.stopAfter > 0 && static_cast<int>(progress.size()) >= c.stopAfter; });
        } catch (const AAFStemRenderError& error) {
            outcome = error.description();
        }
        EXPECT_EQ(outcome, c.outcome) << c.unreadableLater << " " << c.stopAfter;
        ASSERT_EQ(progress.size(), c.progressCalls) << c.unreadableLater << " " << c.stopAfter;
        // Each call reports the frames written so far as a share of 13 s. The third block would
        // pass the end, so its value is held at 1.
        for (std::size_t i = 0; i < progress.size(); ++i)
            EXPECT_DOUBLE_EQ(progress[i], std::min(1.0, static_cast<double>((i + 1) * AAFStemRenderer::blockFrames) / (13 * 48000)));
    }
    const Decoded full = decodeStem(dir / "full.wav");
    ASSERT_EQ(full.left.size(), 13u * 48000);
    // The long clip ends at 12 s, so sound from there on can only be the late clip's. The first
    // 100 frames are skipped.
    EXPECT_GT(*std::max_element(full.left.begin() + 12 * 48000 + 100, full.left.end()), 0.3f) << "the last block holds the late clip";
}

// A volume that holds a write (here a pipe nobody reads, as the full mix):
// the job's stop ends the render within a bounded wait; the write left
// behind finishes on its own once the volume takes it, and no thread stays.
TEST(AAFStemRendererSources, AStopDoesNotWaitForAWriteItsVolumeHolds) {
    testing::TempDir dir;
    writeRenderTone(dir / "main.wav", 48000, 48000 * 20, 0.5, 1000);
    RenderFixture f;
    f.essence("main", dir / "main.wav");
    f.event("a", "main", AAFRational(0), AAFRational(20));
    f.prepare();
    const AAFStemRenderer::Output output = renderOutput(dir, {AAFStemRole::voice});
    // The pipe takes the place of the full mix and has no reader yet. Twenty seconds of stereo
    // float are about 7.7 MB, far more than a pipe buffers, so a write to it blocks.
    ASSERT_EQ(::mkfifo(output.fullMix.c_str(), 0644), 0);
    // Counted before the async call, so the render's own thread must be gone as well when the
    // count is compared at the end.
    const std::size_t threadsBefore = testing::threadCount();

    // Atomic, because the render asks on another thread while the test reads the count. It is
    // declared before the future and so outlives the task that refers to it.
    std::atomic<int> asked = 0;
    auto rendered = std::async(std::launch::async, [&] {
        return renderFailure(f.plan, output, [&] { return ++asked >= 4; });
    });
    // Reads whatever was written into the pipe until its last writer closes it.
    auto drain = [&] {
        const int fd = ::open(output.fullMix.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        char buffer[65536];
        // While a writer still holds the pipe, a non-blocking read with no data returns -1 and the
        // poll goes on; 0 comes only once the last writer has closed its end.
        const bool closed = testing::pollUntil([&] { return ::read(fd, buffer, sizeof buffer) == 0; },
                                               std::chrono::seconds(20));
        ::close(fd);
        return closed;
    };
    if (rendered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // The pipe has to be emptied before waiting. The future of an async task joins its thread
        // when destroyed, so returning with the write still stuck would hang the test instead of
        // failing it.
        drain();
        rendered.wait();
        FAIL() << "the stop waited for the write the pipe held";
    }
    EXPECT_EQ(rendered.get(), "cancelled");
    EXPECT_GE(asked.load(), 4) << "the stop came while the first piece was being written";
    EXPECT_TRUE(drain()) << "the write left behind ends and closes its files";
    EXPECT_EQ(testing::settledThreadCount(std::chrono::seconds(20), threadsBefore), threadsBefore);
}

TEST(AAFStemRendererSources, AnEventBeforeTheRenderStartPlaysFromFrameZero) {
    testing::TempDir dir;
    const auto tone = writeRenderTone(dir / "tone.wav", 48000, 96000, 0.5, 440);
    writeRenderTone(dir / "low.wav", 44100, 88200, 0.5, 440);
    RenderFixture f;
    f.essence("s", dir / "tone.wav");
    f.essence("low", dir / "low.wav", 44100);
    f.event("a", "s", AAFRational(0), AAFRational(1));
    f.event("b", "low", AAFRational(0), AAFRational(1), "t2");
    f.prepare({{"b", AAFStemRole::music}});
    // Half a second of each event lies before output frame 0.
    for (auto& event : f.plan.events) event.startFrame = -24000, event.frameCount = 72000;
    f.plan.renderPlan.outputFrames = 48000;
    renderNow(f.plan, renderOutput(dir, {AAFStemRole::voice, AAFStemRole::music}));
    const Decoded voice = decodeStem(dir / "voice.wav");
    const Decoded music = decodeStem(dir / "music.wav");
    for (std::size_t n = 0; n < 48000; n += 487) {
        // The 48 kHz stem is compared with the stored samples and matches closely. The converted
        // one is held against an ideal sine half a second in, with the tolerance a rate conversion
        // needs.
        EXPECT_NEAR(voice.left[n], tone[24000 + n] * kRoot2, 1e-7) << n;
        EXPECT_NEAR(music.left[n], 0.5 * std::sin(2 * M_PI * 440 * (0.5 + static_cast<double>(n) / 48000)) * kRoot2, 2e-3) << n;
    }
}

TEST(AAFStemRendererRouting, CategoryChangeMidClipKeepsTheSum) {
    testing::TempDir dir;
    writeRenderTone(dir / "tone.wav", 48000, 48000, 0.5, 440);
    RenderFixture f;
    f.essence("s", dir / "tone.wav");
    f.event("a", "s", AAFRational(0), AAFRational(1));
    f.prepare();
    f.plan.categoryRouting["a"] = {AAFCategorySegment{AAFRational(0), {AAFStemRole::voice, 0.9, "x"}},
                                   AAFCategorySegment{AAFRational(1, 2), {AAFStemRole::music, 0.9, "x"}}};
    // The change is given twice: in seconds in the routing above and in render frames on the
    // prepared event. The two must agree, here 1/2 s × 48000 = 24000. Set after prepare(), which
    // would drop it.
    f.prepared("a").categorySegments = {{0, AAFStemRole::voice}, {24000, AAFStemRole::music}};
    const AAFStemRenderResult result = renderNow(f.plan, renderOutput(dir));
    EXPECT_LT(result.numericMaxError, 1e-6f);
    const Decoded voice = decodeStem(dir / "voice.wav");
    const Decoded music = decodeStem(dir / "music.wav");
    const Decoded full = decodeStem(dir / "full.wav");
    // The 5 ms transition is 240 frames centred on 24000, from 23880 to 24120. Music is exactly
    // silent one frame before it and voice from its end on, while the full mix does not depend on
    // the split.
    EXPECT_EQ(music.left[23879], 0.0f);
    EXPECT_EQ(voice.left[24120], 0.0f);
    EXPECT_NEAR(voice.left[24000] , 0.5 * full.left[24000], 1e-7) << "the middle of the 5 ms transition";
    EXPECT_EQ(voice.left[10000], full.left[10000]);
}

TEST(AAFStemRendererChecks, RefusalsBeforeAnyFile) {
    testing::TempDir dir;
    writeRenderTone(dir / "tone.wav", 48000, 480, 0.5, 440);
    RenderFixture f;
    f.essence("s", dir / "tone.wav");
    f.event("a", "s", AAFRational(0), AAFRational(1, 100));
    f.prepare();
    // Each refusal works on its own copy of the plan, so one changed field is the only possible
    // cause of the message.
    AAFPreparedRenderPlan version = f.plan;
    version.schemaVersion = 3;
    EXPECT_EQ(renderFailure(version, renderOutput(dir)), "invalid timeline: unsupported preparation version");
    // The clip is prepared as voice, but only a music file is offered; the render refuses rather
    // than leave its sound out of the stems.
    EXPECT_EQ(renderFailure(f.plan, renderOutput(dir, {AAFStemRole::music})),
              "invalid timeline: prepared category without output target");
    AAFPreparedRenderPlan huge = f.plan;
    // A frame takes 8 bytes and the header 668. 536870829 frames give 4294967300 bytes, just over
    // 2^32 = 4294967296; one frame fewer gives 4294967292 and fits.
    huge.renderPlan.outputFrames = 536'870'829;
    EXPECT_EQ(renderFailure(huge, renderOutput(dir)), "output failed: output exceeds the 4 GiB WAV limit");
    // Covers all refusals so far, and has to stand before the next render, which does create the
    // file.
    EXPECT_FALSE(std::filesystem::exists(dir / "full.wav"));
    huge.renderPlan.outputFrames = 536'870'828;
    // The stop is answered with true from the first call, so the plan passes the size check and
    // creates its files without rendering hours of audio.
    EXPECT_EQ(renderFailure(huge, renderOutput(dir), [] { return true; }), "cancelled");
    EXPECT_TRUE(std::filesystem::exists(dir / "full.wav")) << "the largest length passes the size check";
    AAFPreparedRenderPlan lost = f.plan;
    lost.timeline.essences[0].fileURL.reset();
    EXPECT_EQ(renderFailure(lost, renderOutput(dir)), "invalid timeline: prepared event reference unavailable");
}

}  // namespace
}  // namespace tarvello
