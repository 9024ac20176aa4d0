/*
 * Checks how the level at the start or end of an audio file is measured and turned into silence
 * answers. The window arithmetic, the running sums and the thresholds are tested first on plain
 * numbers and vectors. The probes then run on WAV files written into a temporary folder, where
 * each second has a known level. An empty optional means that no answer can be given, and the
 * tests keep that apart from false.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Media/LoudnessSupport.h"
#include "Tarvello/Media/EdgeLevels.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace MI = EdgeLevels;

TEST(EdgeLevels, WindowLengthAndStart) {
    // The margin taken off is no fixed share of the window: 0.002 s comes off 1 s, but 0.02 s off
    // both 20 s and 100 s.
    const std::pair<double, double> lengths[] = {{0.006, 0.005}, {1, 0.998}, {20, 19.98}, {0.0045, 0.004}, {100, 99.98}};
    for (auto [window, expected] : lengths) EXPECT_NEAR(MI::measuredEdgeLength(window), expected, 1e-12) << window;
    EXPECT_NEAR(MI::edgeStart(true, 0.998, 10), 9.002, 1e-12);
    EXPECT_EQ(MI::edgeStart(false, 0.998, 10), 0);
    // A window longer than the file, or an unknown duration given as NaN, starts at 0 instead of
    // at a negative or NaN position.
    EXPECT_EQ(MI::edgeStart(true, 0.998, 0.5), 0);
    EXPECT_EQ(MI::edgeStart(true, 0.998, std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(EdgeLevels, SumsAndThresholds) {
    MI::RandpegelSumme silence;
    silence.add(std::vector<float>(480, 0.0f));
    auto level = silence.finish(true);
    EXPECT_EQ(level, (MI::Randpegel{-160, -160, 480, true, true}));
    EXPECT_EQ(MI::isSilence(level), true);
    EXPECT_EQ(MI::isAudioSilent(level, 0.5), true);
    // The same level gives no answer for a window as short as 0.01 s, so the length counts as well
    // as the peak.
    EXPECT_EQ(MI::isAudioSilent(level, 0.01), std::nullopt);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    MI::RandpegelSumme mixed;
    // NaN and infinities are left out of count and sums. The two samples left are ±0.5, so peak
    // and RMS are both 20·log10(0.5) = -6.0206 dB.
    mixed.add(std::vector<float>{nan, 0.5f, -inf, -0.5f, inf});
    level = mixed.finish(true);
    EXPECT_EQ(level.anzahl, 2);
    EXPECT_NEAR(level.peakDB, -6.0206, 1e-3);
    EXPECT_NEAR(level.rmsDB, -6.0206, 1e-3);

    MI::RandpegelSumme nothingFinite;
    nothingFinite.add(std::vector<float>{nan});
    level = nothingFinite.finish(true);
    EXPECT_TRUE(level.sampleGesehen);
    EXPECT_EQ(MI::isSilence(level), std::nullopt);  // nothing counted
    EXPECT_EQ(MI::isAudioSilent(level, 1), true);

    struct Case {
        double peak, rms;
        std::optional<bool> silence, audioSilent;
    };
    // isSilence needs a low peak and a low RMS: a peak of -40 passes and -39.99 fails, an RMS of
    // -55 passes and -53 fails. isAudioSilent follows the peak: -50 passes, -48 does not. Either
    // can therefore be true without the other.
    const Case cases[] = {
        {-40, -55, true, false}, {-45, -48, false, false}, {-50, -53, false, true},
        {-48, -60, true, false}, {-39.99, -70, false, false},
    };
    for (const auto& c : cases) {
        MI::Randpegel l{c.rms, c.peak, 100, true, true};
        EXPECT_EQ(MI::isSilence(l), c.silence) << c.peak << " " << c.rms;
        EXPECT_EQ(MI::isAudioSilent(l, 1), c.audioSilent) << c.peak;
    }
    // Even the lowest level proves nothing when the reader stopped early, because the unread part
    // could hold sound.
    MI::Randpegel incomplete{-160, -160, 100, true, false};
    EXPECT_EQ(MI::isSilence(incomplete), std::nullopt);
}

// Two seconds at 48 kHz: `head` for the first second, then `tail`.
std::filesystem::path twoParts(const std::filesystem::path& file, double headPeakDB, double tailPeakDB) {
    auto head = testing::sineProgramme(48000, 2, 48000, headPeakDB, 1000);
    auto tail = testing::sineProgramme(48000, 2, 48000, tailPeakDB, 1000);
    // A part asked for at -200 dB or less becomes exact zeros, not a very faint sine.
    if (headPeakDB <= -200) std::fill(head.begin(), head.end(), 0.0f);
    if (tailPeakDB <= -200) std::fill(tail.begin(), tail.end(), 0.0f);
    head.insert(head.end(), tail.begin(), tail.end());
    testing::writePCMWav(file, 48000, 2, 24, testing::toPCM24(head));
    return file;
}

TEST(EdgeLevels, ProbesAnswerFromTheFilesEdges) {
    testing::TempDir dir;
    const double off = -300;
    const auto silentStart = twoParts(dir / "start.wav", off, -6);
    EXPECT_EQ(MI::leadInSilence(silentStart, 0.5), (MI::LeadInSilence{true, true}));
    EXPECT_EQ(MI::leadOutSilence(silentStart, 0.5), false);
    auto end = MI::edgeLevel(silentStart, true, 0.5);
    ASSERT_TRUE(end.has_value());
    EXPECT_NEAR(end->peakDB, -6, 0.05);
    EXPECT_NEAR(end->rmsDB, -9.03, 0.05);
    EXPECT_TRUE(end->readerVollstaendig);
    // Both channels count: the 0.5 s window is measured over 0.499 s, so 2 * 48000 * 0.499 = 47904
    // samples.
    EXPECT_NEAR(static_cast<double>(end->anzahl), 2 * 48000 * 0.499, 2);

    // The end window stops short of the tone only while its margin keeps it inside the silence.
    const auto silentEnd = twoParts(dir / "end.wav", -6, off);
    EXPECT_EQ(MI::leadOutSilence(silentEnd, 1.0), true);
    EXPECT_EQ(MI::leadOutSilence(silentEnd, 1.01), false);
    EXPECT_EQ(MI::leadInSilence(silentEnd, 0.5), (MI::LeadInSilence{false, false}));

    // A sine's RMS lies about 3 dB under its peak. At -45 that gives -48, too loud for both
    // answers; at -50 it gives -53, which only the peak rule accepts.
    const auto faint = twoParts(dir / "faint.wav", -45, -45);
    EXPECT_EQ(MI::leadInSilence(faint, 0.5), (MI::LeadInSilence{false, false}));
    const auto fainter = twoParts(dir / "fainter.wav", -50, -50);
    EXPECT_EQ(MI::leadInSilence(fainter, 0.5), (MI::LeadInSilence{false, true}));
    EXPECT_EQ(MI::leadInSilence(fainter, 0.008), (MI::LeadInSilence{false, std::nullopt}));
}

TEST(EdgeLevels, NoAnswerWithoutSoundOrWindow) {
    testing::TempDir dir;
    const auto file = twoParts(dir / "f.wav", -300, -300);
    // The file is all zeros, so only the window length can withhold the answer: 0.005 s is too
    // short and 0.006 s is enough.
    EXPECT_EQ(MI::edgeLevel(file, false, 0.005), std::nullopt);
    EXPECT_EQ(MI::leadInSilence(file, 0.005), MI::LeadInSilence{});
    EXPECT_EQ(MI::leadOutSilence(file, 0.005), std::nullopt);
    EXPECT_TRUE(MI::edgeLevel(file, false, 0.006).has_value());

    testing::FixtureRecipe picture;
    picture.audioCodec = "";
    picture.videoCodec = "mjpeg";
    testing::makeMediaFixture(dir / "picture.mov", picture);
    EXPECT_EQ(MI::edgeLevel(dir / "picture.mov", false, 1), std::nullopt);
    EXPECT_EQ(MI::leadInSilence(dir / "picture.mov", 1), MI::LeadInSilence{});
    EXPECT_EQ(MI::leadOutSilence(dir / "missing.mov", 1), std::nullopt);

    std::stop_source stop;
    // The stop is requested before the call, on a file and window that could otherwise be
    // measured, so the empty result comes from the token.
    stop.request_stop();
    EXPECT_EQ(MI::edgeLevel(file, false, 1, stop.get_token()), std::nullopt);
}

}  // namespace
}  // namespace tarvello
