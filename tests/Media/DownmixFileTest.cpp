// The file downmix from a multichannel file to the stereo work file, checked
// against ffmpeg's pan and ebur128 filters, ffprobe and sox.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>

#include "DownmixFixtures.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Multichannel/MehrkanalDownmix.h"
#include "Tarvello/Media/Multichannel/MehrkanalStromMischer.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace tarvello::testing;
using K = Kanalbelegung;
using Verfahren = DownmixEinstellungen::Verfahren;
constexpr double pi = std::numbers::pi;

// The value depends on the frame index alone, so frames may be asked for in any order and more
// than once. The rate has to be the one the file is written with: 440 Hz in a 44100 Hz file needs
// 44100 passed here, or the pitch shifts.
std::function<float(std::int64_t)> tone(double hz, double amplitude, double rate = 48000) {
    return [=](std::int64_t i) { return float(amplitude * std::sin(2 * pi * hz * double(i) / rate)); };
}
// The index is ignored: a value is the next draw of a generator held by shared pointer, so copies
// of the function go on in one common sequence. A seed repeats its samples only while the calls
// come in the same order, and asking for a frame twice gives two different values.
std::function<float(std::int64_t)> noise(unsigned seed, double level) {
    auto gen = std::make_shared<std::mt19937>(seed);
    auto d = std::make_shared<std::normal_distribution<float>>(0.0f, float(level));
    return [gen, d](std::int64_t) { return (*d)(*gen); };
}

// Matching and ceiling out of play: the plain matrix.
DownmixEinstellungen plainMatrix() {
    DownmixEinstellungen e;
    e.lautheitAngleichen = false;
    // 100 dBTP is a factor of 100000 over full scale, far above the peaks of these signals, so the
    // ceiling has nothing to do.
    e.deckelDBTP = 100;
    return e;
}

// A failed run is recorded with its output and the lines are returned all the same, so a caller
// needs no check of its own.
std::vector<std::string> soxInfo(const std::filesystem::path& path) {
    ToolRun run = runTool({"/usr/bin/sox", "--i", path.string()}, std::chrono::seconds(30));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::string> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
// rfind with position 0 can match at the start of the line alone, which makes it a prefix test;
// part may then stand anywhere in that same line.
bool hasLine(const std::vector<std::string>& lines, const std::string& start, const std::string& part) {
    for (const auto& line : lines)
        if (line.rfind(start, 0) == 0 && line.find(part) != std::string::npos) return true;
    return false;
}

// The tests build the expected notes and error texts with the localization calls, so the language
// is set before a test body runs and both sides of a comparison come out in one language.
class DownmixFileTest : public ::testing::Test {
protected:
    void SetUp() override { setLanguageOverride("en"); }
    TempDir dir;
};

TEST_F(DownmixFileTest, MatrixEqualsFFmpegPanForBothFiveOneOrdersAndSevenOne) {
    const std::int64_t n = 30000;  // not a whole number of blocks of any kind
    std::vector<std::function<float(std::int64_t)>> channels;
    for (unsigned c = 0; c < 8; ++c) channels.push_back(noise(c + 1, 0.15));
    // The range copies the first six functions, and the copies share their generators: eight goes
    // on where six stopped, so the two files hold different noise. Each file is compared with its
    // own decoding, so the difference does not matter.
    const auto six = makeChannels(n, 6, {channels.begin(), channels.begin() + 6});
    const auto eight = makeChannels(n, 8, channels);
    const auto waveSix = dir / "wave.wav";
    writeFloatWav(waveSix, 48000, 6, six, 0x3F);
    const auto waveEight = dir / "wave8.wav";
    writeFloatWav(waveEight, 48000, 8, eight, 0x63F);
    const auto film = dir / "film.mov";
    // The movie is made from wave.wav and gets another layout record. Its pan below takes the
    // right front from c2 and the centre from c1, where the wave order has them the other way
    // round.
    makeMovWithLayout(waveSix, film, {ChannelLayoutTag::make(123, 6), 0, {}});

    const std::string g = "0.7079457640647888";  // -3 dB as a 32-bit float
    // 0.7079458 × 0.7071068 (the root of one half) = 0.5005932. In the eight-channel case two
    // surrounds meet on each side, and each of them carries this gain.
    const std::string gf = "0.5005932450294495";  // surround gain times the fold factor, in float
    // One matrix told twice: belegung tells the downmix where the channels lie, pan spells out the
    // same sums for ffmpeg by channel number. A change to one needs the same change to the other.
    struct Case {
        std::filesystem::path source;
        K belegung;
        int channels;
        std::string pan;
    };
    // A channel left out of a pan string must stay out of our mix as well: c3 in the two wave
    // orders, c5 in the film order. As that channel carries noise too, a wrong index shows as a
    // large difference.
    const Case cases[] = {
        {waveSix, K::fuenfEinsWave(), 6, "pan=stereo|c0=c0+" + g + "*c2+" + g + "*c4|c1=c1+" + g + "*c2+" + g + "*c5"},
        {film, K::fuenfEinsFilm(), 6, "pan=stereo|c0=c0+" + g + "*c1+" + g + "*c3|c1=c2+" + g + "*c1+" + g + "*c4"},
        {waveEight, K::siebenEinsWave(), 8,
         "pan=stereo|c0=c0+" + g + "*c2+" + gf + "*c4+" + gf + "*c6|c1=c1+" + g + "*c2+" + gf + "*c5+" + gf + "*c7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.filename().string());
        const auto out = dir / ("out-" + c.source.stem().string() + ".wav");
        MehrkanalDownmix::downmixFileSync(c.source, out, c.belegung, c.channels, n, plainMatrix(), 48000);
        const auto ours = readStereoWorkFile(out);
        const auto peer = decodeWithFFmpeg(c.source, c.pan);
        // The lengths are fatal checks because the loop indexes into both results. peer is
        // interleaved: frame i lies at 2i and 2i + 1.
        ASSERT_EQ(ours.left.size(), std::size_t(n));
        ASSERT_EQ(peer.size(), std::size_t(2 * n));
        float worst = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            worst = std::max(worst, std::abs(ours.left[std::size_t(i)] - peer[std::size_t(2 * i)]));
            worst = std::max(worst, std::abs(ours.right[std::size_t(i)] - peer[std::size_t(2 * i + 1)]));
        }
        // The bound leaves room for float rounding, not for a wrong gain: with noise of level
        // 0.15, a gain off by 0.001 already gives errors around 0.00015.
        EXPECT_LT(worst, 1e-6f);
    }
}

TEST_F(DownmixFileTest, WorkFileIsTwoChannelFloatOfTheSourceLength) {
    const std::int64_t n = 4801;
    const auto source = dir / "five.wav";
    // Two functions for six channels: the other four are written as silence.
    writeFloatWav(source, 44100, 6, makeChannels(n, 6, {tone(440, 0.2, 44100), tone(550, 0.2, 44100)}), 0x3F);
    const auto out = dir / "stereo.wav";
    MehrkanalDownmix::downmixFileSync(source, out, K::fuenfEinsWave(), 6, n, DownmixEinstellungen::standard(), 44100);
    // The header takes 58 bytes: 12 for RIFF and WAVE, 26 for the format chunk, 12 for fact and 8
    // for the data header. 4801 frames of two floats make 58 + 38408 = 38466 bytes, and the RIFF
    // size is 8 less, 38458.
    EXPECT_EQ(std::filesystem::file_size(out), 58u + 8u * std::uint64_t(n));
    const auto file = readStereoWorkFile(out);
    EXPECT_EQ(file.factFrames, n);
    EXPECT_EQ(file.riffSize, 8 * n + 50);
    EXPECT_EQ(file.dataBytes, 8 * n);
    EXPECT_EQ(file.sampleRate, 44100);

    ToolRun probe = runTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                             "stream=channels,sample_fmt,sample_rate,duration_ts", "-of", "default=nw=1", out.string()});
    EXPECT_EQ(probe.exitCode, 0) << probe.output;
    for (const std::string line : {"channels=2", "sample_fmt=flt", "sample_rate=44100", "duration_ts=4801"})
        EXPECT_NE(probe.output.find(line), std::string::npos) << line << "\n" << probe.output;
    const auto sox = soxInfo(out);
    EXPECT_TRUE(hasLine(sox, "Channels", "2"));
    EXPECT_TRUE(hasLine(sox, "Sample Encoding", "32-bit Floating Point PCM"));
    EXPECT_TRUE(hasLine(sox, "Duration", "= 4801 samples"));
}

TEST_F(DownmixFileTest, LtRtCarriesTheShiftedSurroundsWithOppositeSigns) {
    const std::int64_t n = 9600;
    // Only the surrounds sound: a tone of period 40 frames, 1200 Hz at 48 kHz.
    const auto source = dir / "surround.wav";
    // The empty functions leave the first four channels at zero, so whatever reaches the output
    // comes from the surrounds. Their amplitudes differ but their phase agrees, so they add up to
    // 0.3.
    writeFloatWav(source, 48000, 6, makeChannels(n, 6, {{}, {}, {}, {}, [](std::int64_t i) {
                                                          return float(0.2 * std::cos(2 * pi * double(i) / 40));
                                                      },
                                                      [](std::int64_t i) {
                                                          return float(0.1 * std::cos(2 * pi * double(i) / 40));
                                                      }}),
                  0x3F);
    auto e = plainMatrix();
    e.verfahren = Verfahren::ltRt;
    const auto out = dir / "ltrt.wav";
    const auto bericht = MehrkanalDownmix::downmixFileSync(source, out, K::fuenfEinsWave(), 6, n, e, 48000);
    const auto file = readStereoWorkFile(out);
    // -3 dB is 0.7079, which puts the expected peak at 0.7079 × 1.001 × 0.3 = 0.2126. At frame
    // 210, 5.25 periods in, the sine is 1: right is near 0.2126 and left is its exact negative.
    const double gs = MehrkanalDownmix::lineareVerstaerkung(-3.0);
    // The ends are left out: the tone starts and stops there, and its Hilbert transform departs
    // from the steady sine.
    for (std::int64_t i = 200; i < n - 200; ++i) {
        const auto k = std::size_t(i);
        ASSERT_EQ(file.left[k], -file.right[k]) << i;
        // H(cos) = 1.001 × sin at this period; the right side carries +gs·H(Ls + Rs).
        ASSERT_NEAR(file.right[k], gs * 1.001 * 0.3 * std::sin(2 * pi * double(i) / 40), 5e-4) << i;
    }
    EXPECT_EQ(bericht.hinweise, std::vector<std::string>{localized("downmix.note.ltrt")});

    // Below 128 frames the Hilbert signal is silence: no surround reaches the output.
    const auto tiny = dir / "tiny.wav";
    writeFloatWav(tiny, 48000, 6, makeChannels(100, 6, {{}, {}, {}, {}, tone(1000, 0.5), tone(1000, 0.5)}), 0x3F);
    MehrkanalDownmix::downmixFileSync(tiny, out, K::fuenfEinsWave(), 6, 100, e, 48000);
    const auto silent = readStereoWorkFile(out);
    EXPECT_EQ(silent.left, std::vector<float>(100, 0.0f));
    EXPECT_EQ(silent.right, std::vector<float>(100, 0.0f));
}

TEST_F(DownmixFileTest, LoudnessMatchedAndUnderTheCeilingAsEbur128MeasuresIt) {
    // A steady programme whose raw fold is quieter than the source: matched up, no ceiling needed.
    const std::int64_t n = 48000 * 5;
    const auto steady = dir / "steady.wav";
    writeFloatWav(steady, 48000, 6,
                  makeChannels(n, 6, {tone(220, 0.1), tone(330, 0.1), tone(440, 0.1), tone(50, 0.3), tone(550, 0.1),
                                      tone(660, 0.1)}),
                  0x3F);
    const auto matched = dir / "matched.wav";
    const auto plain =
        MehrkanalDownmix::downmixFileSync(steady, matched, K::fuenfEinsWave(), 6, n, DownmixEinstellungen::standard(), 48000);
    const auto src = measureWithFFmpeg(steady);
    const auto mix = measureWithFFmpeg(matched);
    ASSERT_TRUE(src && mix);
    EXPECT_NEAR(mix->integratedLUFS, src->integratedLUFS, 0.2);
    EXPECT_LE(mix->truePeakDBTP, -1.0);
    EXPECT_GT(plain.angleichDB, 0.0);
    EXPECT_NEAR(plain.quelleLUFS, src->integratedLUFS, 0.2);
    // Despite its name the field is expected to count the matching gain: angleichDB is above zero
    // here, and rohMixLUFS still equals the loudness of the source.
    EXPECT_NEAR(plain.rohMixLUFS, plain.quelleLUFS, 1e-9);
    EXPECT_EQ(plain.uebersteuerungsschutzDB, 0.0);

    // A hot programme: the ceiling takes the true peak down to -1 dBTP and says so last.
    const auto hot = dir / "hot.wav";
    writeFloatWav(hot, 48000, 6,
                  makeChannels(n, 6, {noise(11, 0.12), noise(12, 0.12), noise(13, 0.2), noise(14, 0.1), noise(15, 0.08),
                                      noise(16, 0.08)}),
                  0x3F);
    const auto limited = dir / "limited.wav";
    const auto bericht =
        MehrkanalDownmix::downmixFileSync(hot, limited, K::fuenfEinsWave(), 6, n, DownmixEinstellungen::standard(), 48000);
    const auto peer = measureWithFFmpeg(limited);
    ASSERT_TRUE(peer);
    EXPECT_LE(peer->truePeakDBTP, -1.0);
    EXPECT_LT(bericht.uebersteuerungsschutzDB, 0.0);
    const auto file = readStereoWorkFile(limited);
    float peak = 0;
    for (std::size_t i = 0; i < file.left.size(); ++i) peak = std::max({peak, std::abs(file.left[i]), std::abs(file.right[i])});
    // endSpitze is the largest sample magnitude after the ceiling, not the true peak. It is
    // compared exactly with the floats read back, so the report has to describe the samples as
    // written.
    EXPECT_EQ(bericht.endSpitze, peak);
    ASSERT_FALSE(bericht.hinweise.empty());
    // The report holds the protection as a negative gain and the note tells it as a positive
    // amount: -2.5 dB reads as 2.5.
    EXPECT_EQ(bericht.hinweise.back(), localizedFormat("downmix.note.headroom", {-bericht.uebersteuerungsschutzDB}));
}

TEST_F(DownmixFileTest, ReportFieldsAndNotesInTheirOrder) {
    // Ten channels, every fold: L R C LFE Ls Rs Lsr Rsr Lc Rc; the LFE has a
    // life of its own, the surrounds echo the fronts a little late, and the
    // programme is hot enough for the ceiling.
    const std::int64_t n = 48000;
    // Frame 100 of the delayed channel holds frame 93 of f, and the first seven frames are zero. f
    // is asked for frames it has already given, so it must answer by index.
    auto late = [](std::function<float(std::int64_t)> f) {
        return [f](std::int64_t i) { return i >= 7 ? f(i - 7) : 0.0f; };
    };
    // The noise is drawn once into a table, because the front channel and its late copy both read
    // it. With noise() the second reader would get fresh draws and the surrounds would be no echo.
    // Valid for indices 0 to n - 1.
    auto front = [n](unsigned seed) {
        std::vector<float> x(static_cast<std::size_t>(n));
        std::mt19937 gen(seed);
        std::normal_distribution<float> d(0, 0.3f);
        for (auto& v : x) v = d(gen);
        return [x](std::int64_t i) { return x[std::size_t(i)]; };
    };
    auto left = front(21), right = front(22);
    const auto source = dir / "ten.wav";
    writeFloatWav(source, 48000, 10,
                  makeChannels(n, 10, {left, right, noise(23, 0.3), noise(24, 0.4), late(left), late(right), noise(25, 0.1),
                                   noise(26, 0.1), noise(27, 0.1), noise(28, 0.1)}));
    const K layout = K::beschrieben({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, "test layout");
    auto e = DownmixEinstellungen::standard();
    e.verfahren = Verfahren::ltRt;
    e.phase.aktiv = true;
    e.bandbilanzBerechnen = true;
    const auto bericht = MehrkanalDownmix::downmixFileSync(source, dir / "ten-out.wav", layout, 10, n, e, 48000);

    EXPECT_EQ(bericht.belegung, layout);
    EXPECT_EQ(bericht.verfahren, Verfahren::ltRt);
    EXPECT_EQ(bericht.centerDB, -3.0);
    EXPECT_FALSE(bericht.lfeEnthalten);
    ASSERT_TRUE(bericht.lfeEigenanteilDB);
    ASSERT_TRUE(bericht.phaseGedrehterAnteil);
    EXPECT_GT(*bericht.phaseGedrehterAnteil, 0.01);
    EXPECT_EQ(bericht.bandbilanzDB.size(), 8u);
    // The numbers in the notes are taken from the report itself: what is tested here is which
    // notes appear, their order and their scaling. The turned share is a fraction and is told in
    // percent, so 0.25 reads as 25.
    const std::vector<std::string> expected = {
        localized("downmix.note.frontWideFolded"),
        localized("downmix.note.sevenOneFolded"),
        localizedFormat("downmix.note.lfeUnique", {*bericht.lfeEigenanteilDB}),
        localizedFormat("downmix.note.phaseAligned", {*bericht.phaseGedrehterAnteil * 100}),
        localized("downmix.note.ltrt"),
        localizedFormat("downmix.note.headroom", {-bericht.uebersteuerungsschutzDB}),
    };
    EXPECT_EQ(bericht.hinweise, expected);

    // The LFE mixed in at a level: no note about its own content, and it is counted.
    e.lfeDB = -10;
    e.phase.aktiv = false;
    const auto withLfe = MehrkanalDownmix::downmixFileSync(source, dir / "ten-lfe.wav", layout, 10, n, e, 48000);
    EXPECT_TRUE(withLfe.lfeEnthalten);
    // With alignment off there is no value at all, unlike the 0.0 that an aligned but silent
    // programme reports.
    EXPECT_EQ(withLfe.phaseGedrehterAnteil, std::nullopt);
    // Of the six notes above, the one on the LFE and the one on the phase drop out; the two folds,
    // Lt/Rt and the ceiling remain.
    EXPECT_EQ(withLfe.hinweise.size(), 4u);
}

TEST_F(DownmixFileTest, SilenceIsNeitherMatchedNorLimited) {
    const auto source = dir / "silence.wav";
    writeFloatWav(source, 48000, 6, std::vector<float>(6 * 6000, 0.0f), 0x3F);
    auto e = DownmixEinstellungen::standard();
    e.phase.aktiv = true;  // 6000 frames: aligned, but silence turns nothing
    const auto bericht = MehrkanalDownmix::downmixFileSync(source, dir / "out.wav", K::fuenfEinsWave(), 6, 6000, e, 48000);
    // Infinity equals itself, so EXPECT_EQ works here; EXPECT_NEAR would form infinity minus
    // infinity, which is NaN.
    EXPECT_EQ(bericht.quelleLUFS, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(bericht.rohMixLUFS, -std::numeric_limits<double>::infinity());
    // The difference of two loudnesses of minus infinity is NaN, so silence needs a case of its
    // own to end up with a gain of exactly 0.
    EXPECT_EQ(bericht.angleichDB, 0.0);
    EXPECT_EQ(bericht.uebersteuerungsschutzDB, 0.0);
    EXPECT_EQ(bericht.endSpitze, 0.0);
    EXPECT_EQ(bericht.lfeEigenanteilDB, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(bericht.phaseGedrehterAnteil, 0.0);
    EXPECT_TRUE(bericht.hinweise.empty());
}

TEST_F(DownmixFileTest, FailuresLeaveNoReport) {
    const auto source = dir / "short.wav";
    writeFloatWav(source, 48000, 6, makeChannels(1000, 6, {tone(440, 0.3)}), 0x3F);
    const auto out = dir / "out.wav";
    // Takes a call that must throw and compares the text of the error with the text under key. An
    // exception of another type is not caught here and fails the test.
    auto expectFailure = [&](auto run, const std::string& key) {
        try {
            run();
            ADD_FAILURE() << "no error";
        } catch (const LocalizedError& error) {
            EXPECT_EQ(error.localizedDescription(), localized(key));
        }
    };
    // More frames promised than the file holds: found in the first pass, before the work file exists.
    expectFailure([&] { MehrkanalDownmix::downmixFileSync(source, out, K::fuenfEinsWave(), 6, 1001, plainMatrix(), 48000); },
                  "error.audioReadFailed");
    EXPECT_FALSE(std::filesystem::exists(out));
    // One frame fewer than the file holds is refused just like one too many: the promised length
    // must be exact.
    expectFailure([&] { MehrkanalDownmix::downmixFileSync(source, out, K::fuenfEinsWave(), 6, 999, plainMatrix(), 48000); },
                  "error.audioReadFailed");
    expectFailure([&] { MehrkanalDownmix::downmixFileSync(dir / "missing.wav", out, K::fuenfEinsWave(), 6, 1000,
                                                          plainMatrix(), 48000); },
                  "error.cannotCreateReader.single");

    // Too long for a WAV work file: refused before anything is read or written.
    writeText(out, "kept");
    // Stands in for the file and counts how often a pass is started. It hands over no blocks, so a
    // count of 0 shows that the refusals below come before reading.
    int reads = 0;
    const auto reader = [&](const MehrkanalDownmix::BlockBody&) { return std::int64_t(++reads); };
    // 8 × 536870906 + 50 = 4294967298, just over the 4294967295 that the 32-bit RIFF size can
    // hold. One frame fewer gives 4294967290 and would fit.
    EXPECT_THROW(MehrkanalDownmix::mixFile(out, K::fuenfEinsWave(), 6, 536870906, plainMatrix(), 48000, reader),
                 AudioExportError);
    EXPECT_EQ(reads, 0);
    std::ifstream kept(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");

    try {
        MehrkanalDownmix::mixFile(out, K::unbekannt(4), 4, 100, plainMatrix(), 48000, reader);
        ADD_FAILURE();
    } catch (const MehrkanalDownmix::Fehler& error) {
        EXPECT_EQ(error, MehrkanalDownmix::Fehler::belegungUnbekannt(4));
    }
    EXPECT_THROW(MehrkanalDownmix::mixFile(out, K::fuenfEinsWave(), 6, 0, plainMatrix(), 48000, reader),
                 MehrkanalDownmix::Fehler);
    EXPECT_EQ(reads, 0);
}

TEST_F(DownmixFileTest, CancellationInEveryPass) {
    const std::int64_t block = 4096;
    const std::int64_t n = 3 * block;
    const auto source = dir / "long.wav";
    writeFloatWav(source, 48000, 6, makeChannels(n, 6, {tone(440, 0.3), tone(660, 0.3)}), 0x3F);
    for (int pass : {1, 2}) {
        SCOPED_TRACE(pass);
        const auto out = dir / ("cancelled" + std::to_string(pass) + ".wav");
        std::stop_source stop;
        // The token needs a name because its address goes to readBlocks, and it has to outlive the
        // calls of the reader.
        const std::stop_token token = stop.get_token();
        int blocks = 0;
        // Stops after the first block of the given pass.
        const auto reader = [&](const MehrkanalDownmix::BlockBody& body) {
            // Worked out when a pass starts, not per block: a full pass has three blocks, so 0 / 3
            // gives pass 1 and 3 / 3 gives pass 2. A length other than three blocks would break
            // this count.
            const int current = 1 + blocks / 3;
            return MehrkanalDownmix::readBlocks(source, -1, block,
                                                [&](const std::vector<std::vector<float>>& block) {
                                                    body(block);
                                                    // The stop is requested after the block was handed
                                                    // on, so that block still counts and the next one
                                                    // must not arrive.
                                                    if (current == pass) stop.request_stop();
                                                    ++blocks;
                                                },
                                                &token);
        };
        EXPECT_THROW(MehrkanalDownmix::mixFile(out, K::fuenfEinsWave(), 6, n, DownmixEinstellungen::standard(), 48000,
                                               reader),
                     CancellationError);
        // One block for a stop in pass 1; for pass 2 the three blocks of the first pass and one
        // more, 4.
        EXPECT_EQ(blocks, 3 * (pass - 1) + 1);
        EXPECT_EQ(std::filesystem::exists(out), pass == 2);  // the work file begins with the writing pass
    }
}

}  // namespace
}  // namespace tarvello
