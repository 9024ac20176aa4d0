// The multichannel pre-stage: what passes through, what is folded to a stereo
// work file, and that no work file outlives a failure.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <numbers>
#include <thread>

#include <sys/stat.h>

#include "DownmixFixtures.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Multichannel/MehrkanalVorstufe.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace tarvello::testing;
namespace V = MehrkanalVorstufe;
constexpr double vorstufePi = std::numbers::pi;

// The generator captures its arguments by value, so it can be kept after this call returns. The
// rate is fixed at 48000, so hz holds only in files written at 48 kHz: 12000 Hz at frame 1 gives
// sin(pi/2), the full amplitude.
std::function<float(std::int64_t)> testTone(double hz, double amplitude) {
    return [=](std::int64_t i) { return float(amplitude * std::sin(2 * vorstufePi * hz * double(i) / 48000)); };
}

// Looks at names only, by prefix, in the workspace directory the pre-stage writes to. The
// directory must exist, because the iterator throws when it cannot open it.
std::vector<std::filesystem::path> workFiles() {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(TarvelloTemporaryWorkspace::directory()))
        if (entry.path().filename().string().rfind("tarvello-downmix-", 0) == 0) found.push_back(entry.path());
    return found;
}

// Rewrites the size of a WAV's data chunk, whose size field sits at `at`.
void promiseBytes(const std::filesystem::path& wav, std::streamoff at, std::uint32_t bytes) {
    // Opening for both reading and writing keeps the existing contents; output mode alone would
    // cut the file to nothing.
    std::fstream file(wav, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(at);
    // Lowest byte first, as RIFF stores numbers: 230400 is 0x00038400 and goes out as 00 84 03 00.
    for (int i = 0; i < 4; ++i) file.put(char((bytes >> (8 * i)) & 0xFF));
}

class MehrkanalVorstufeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare note texts with English wording, so the language must not depend on
        // the machine.
        setLanguageOverride("en");
        // Leftovers of an earlier run would otherwise be blamed on this test in TearDown.
        for (const auto& left : workFiles()) std::filesystem::remove(left);
    }
    // Runs after every test of the fixture, so a test that receives a converted result has to call
    // removeTemporaryFile itself.
    void TearDown() override { EXPECT_TRUE(workFiles().empty()) << "a work file was left behind"; }

    template <class Run>
    void expectError(Run run, const std::string& key) {
        try {
            run();
            ADD_FAILURE() << "no error";
        } catch (const LocalizedError& error) {
            EXPECT_EQ(error.localizedDescription(), localized(key)) << error.what();
        }
    }

    // Holds the inputs, apart from the workspace directory that workFiles() searches.
    TempDir dir;
};

TEST_F(MehrkanalVorstufeTest, TwoChannelsOrFewerAndUnreadableFilesPassThrough) {
    const auto stereo = dir / "stereo.wav";
    writeFloatWav(stereo, 48000, 2, makeChannels(480, 2, {testTone(440, 0.1), testTone(440, 0.1)}));
    const auto mono = dir / "mono.wav";
    writeFloatWav(mono, 48000, 1, makeChannels(480, 1, {testTone(440, 0.1)}));
    const auto garbage = dir / "garbage.wav";
    writeText(garbage, "not a sound file");
    const auto pipe = dir / "pipe.wav";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);  // a reader must never wait on it
    const auto empty = dir / "empty.wav";
    // Six channels but not one frame: the channel count alone does not cause a fold.
    writeFloatWav(empty, 48000, 6, {}, 0x3F);
    // missing.wav is never created, so it stands for a path that cannot be opened at all.
    for (const auto& source : {stereo, mono, garbage, pipe, dir / "missing.wav", empty}) {
        SCOPED_TRACE(source.filename().string());
        const auto result = V::prepare(source, DownmixEinstellungen::standard(), {});
        EXPECT_EQ(result.url, source);
        EXPECT_FALSE(result.umgerechnet);
        EXPECT_FALSE(result.bericht);
        EXPECT_FALSE(result.temporaer);
    }
}

TEST_F(MehrkanalVorstufeTest, SixChannelsWithoutLayoutAreFoldedWithTheAssumptionNotedFirst) {
    // One second of sound. The same count is expected back from ffprobe and sox below, so the fold
    // neither drops nor adds frames.
    const std::int64_t n = 48000;
    const auto source = dir / "unlabelled.wav";
    // A loud LFE of its own, so the downmix adds a note of its own after the assumption.
    writeFloatWav(source, 48000, 6,
                  makeChannels(n, 6, {testTone(440, 0.2), testTone(550, 0.2), testTone(660, 0.2), testTone(40, 0.5), {}, {}}));
    const auto result = V::prepare(source, DownmixEinstellungen::standard(), {});
    ASSERT_TRUE(result.umgerechnet);
    // The lines below dereference both, so the test has to stop here if either is absent.
    ASSERT_TRUE(result.bericht && result.temporaer);
    EXPECT_EQ(result.url, *result.temporaer);
    EXPECT_EQ(result.url.parent_path(), TarvelloTemporaryWorkspace::directory());
    const std::string name = result.url.filename().string();
    EXPECT_EQ(name.rfind("tarvello-downmix-", 0), 0u);
    // The prefix takes 17 characters and the UUID 36, which puts the extension at 17 + 36 = 53.
    EXPECT_TRUE(isUUIDString(name.substr(17, 36))) << name;
    EXPECT_EQ(name.substr(53), ".wav");

    const auto& notes = result.bericht->hinweise;
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[0], "The file does not state its channel layout; it was taken as 5.1 (L R C LFE Ls Rs).");
    // The expected text is built from the report's own figure, so this checks that note and report
    // agree, not a fixed level.
    EXPECT_EQ(notes[1], localizedFormat("downmix.note.lfeUnique", {*result.bericht->lfeEigenanteilDB}));
    EXPECT_EQ(result.bericht->belegung, Kanalbelegung::fuenfEinsWave());

    // Two outside programs read the work file, so its header is judged by more than the project's
    // own reader.
    ToolRun probe = runTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=channels,sample_fmt,duration_ts",
                             "-of", "default=nw=1", result.url.string()});
    EXPECT_NE(probe.output.find("channels=2"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("sample_fmt=flt"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("duration_ts=48000"), std::string::npos) << probe.output;
    ToolRun sox = runTool({"/usr/bin/sox", "--i", "-s", result.url.string()}, std::chrono::seconds(30));
    EXPECT_EQ(sox.output, "48000\n");
    ToolRun soxChannels = runTool({"/usr/bin/sox", "--i", "-c", result.url.string()}, std::chrono::seconds(30));
    EXPECT_EQ(soxChannels.output, "2\n");

    result.removeTemporaryFile();
    EXPECT_FALSE(std::filesystem::exists(result.url));
    result.removeTemporaryFile();  // a second time does nothing
}

// In the WAV order L R C LFE Ls Rs, channel 1 would be the right side. Equal sides therefore show
// that the movie's own layout was used.
TEST_F(MehrkanalVorstufeTest, CentreOfAFilmOrderMovieLandsInTheMiddle) {
    const auto wav = dir / "centre.wav";
    // Film order: L C R Ls Rs LFE; only channel 1, the centre, sounds.
    writeFloatWav(wav, 48000, 6, makeChannels(9600, 6, {{}, testTone(1000, 0.3), {}, {}, {}, {}}), 0x3F);
    const auto mov = dir / "film.mov";
    makeMovWithLayout(wav, mov, {ChannelLayoutTag::make(123, 6), 0, {}});
    const auto result = V::prepareSync(mov, DownmixEinstellungen::standard());
    ASSERT_TRUE(result.umgerechnet);
    EXPECT_EQ(result.bericht->belegung, Kanalbelegung::fuenfEinsFilm());
    EXPECT_TRUE(result.bericht->hinweise.empty());
    const auto file = readStereoWorkFile(result.url);
    ASSERT_EQ(file.left.size(), 9600u);
    EXPECT_EQ(file.left, file.right);
    // Two silent sides would also be equal, so the peak shows that the centre did arrive.
    EXPECT_GT(*std::max_element(file.left.begin(), file.left.end()), 0.1f);
    result.removeTemporaryFile();
}

TEST_F(MehrkanalVorstufeTest, FailuresRemoveTheWorkFile) {
    // A header that promises more than the file holds (a cut copy): folded in
    // the whole frames it holds, as every road reads it.
    const auto cut = dir / "cut.wav";
    // Holds 4800 frames of 6 floats, 115200 bytes; the header is then changed to promise twice
    // that.
    writeFloatWav(cut, 48000, 6, makeChannels(4800, 6, {testTone(440, 0.2)}));
    // Offset 42 is 12 bytes of RIFF header, 8 + 18 of fmt chunk and 4 of the data chunk's name.
    promiseBytes(cut, 42, 9600 * 6 * 4);  // the plain float header
    const auto folded = V::prepare(cut, DownmixEinstellungen::standard(), {});
    ASSERT_TRUE(folded.umgerechnet);
    EXPECT_EQ(readStereoWorkFile(folded.url).left.size(), 4800u);
    folded.removeTemporaryFile();

    // A file more than a WAV work file can hold (8-bit frames of 6 bytes, its
    // sound data of no blocks on the disk): refused before writing.
    const auto huge = dir / "huge.wav";
    writePCMWav(huge, 48000, 6, 8, std::vector<std::int32_t>(6 * 4800, 0));
    // 0xFFFFFFF0 bytes are 715827880 frames of 6 bytes. As stereo floats of 8 bytes they would
    // need 5726623040 bytes, beyond a 32-bit WAV size.
    promiseBytes(huge, 40, 0xFFFFFFF0u);
    // Growing the file makes its length match the header without writing the samples, so this is
    // not taken for a cut copy. The sound starts at byte 44.
    std::filesystem::resize_file(huge, 44 + 0xFFFFFFF0ull);
    try {
        V::prepare(huge, DownmixEinstellungen::standard(), {});
        ADD_FAILURE() << "no error";
    } catch (const AudioExportError& error) {
        EXPECT_EQ(error.errorCase(), AudioExportError::Case::fileTooLarge);
    }

    // Ten channels without a layout have no places.
    const auto ten = dir / "ten.wav";
    writeFloatWav(ten, 48000, 10, makeChannels(4800, 10, {testTone(440, 0.2)}));
    EXPECT_THROW(V::prepare(ten, DownmixEinstellungen::standard(), {}), MehrkanalDownmix::Fehler);

    // A stop before the start.
    std::stop_source stopped;
    stopped.request_stop();
    // The ten-channel file would fail with Fehler if it were examined, so CancellationError shows
    // that the stop is noticed first.
    EXPECT_THROW(V::prepare(ten, DownmixEinstellungen::standard(), stopped.get_token()), CancellationError);
}

TEST_F(MehrkanalVorstufeTest, CancelledWhileWritingLeavesNoWorkFile) {
    const auto source = dir / "long.wav";
    // Fifteen seconds of sound give the polling loop below time to catch the writing pass.
    writeFloatWav(source, 48000, 6, makeChannels(48000 * 15, 6, {testTone(440, 0.2), testTone(550, 0.2), testTone(660, 0.2)}), 0x3F);
    std::stop_source stop;
    // The lambda refers to source and stop. Both are declared before the future, whose destructor
    // waits for the task, so they outlive it even when an assertion leaves early.
    auto running = std::async(std::launch::async, [&] {
        return V::prepare(source, DownmixEinstellungen::standard(), stop.get_token());
    });
    // The work file appears with the writing pass; stop then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Ends when a work file shows up, when time runs out or when the run finishes early. The
    // one-millisecond wait also paces the polling.
    while (workFiles().empty() && std::chrono::steady_clock::now() < deadline &&
           running.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
    }
    ASSERT_FALSE(workFiles().empty()) << "the writing pass was not seen";
    stop.request_stop();
    // Bounds the wait, so a stop that goes unheeded fails here and does not block in get().
    ASSERT_EQ(running.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_THROW(running.get(), CancellationError);
}

// Both runs fold the same source at the same time; a shared file name would let one overwrite or
// delete the other's result.
TEST_F(MehrkanalVorstufeTest, ConcurrentRunsWriteTheirOwnFiles) {
    const auto source = dir / "five.wav";
    writeFloatWav(source, 48000, 6, makeChannels(24000, 6, {testTone(440, 0.2), testTone(550, 0.2), testTone(660, 0.2)}), 0x3F);
    auto run = [&] { return V::prepare(source, DownmixEinstellungen::standard(), {}); };
    auto a = std::async(std::launch::async, run);
    auto b = std::async(std::launch::async, run);
    const auto first = a.get(), second = b.get();
    EXPECT_NE(first.url, second.url);
    // Equal samples show that neither run disturbed the other's output.
    EXPECT_EQ(readStereoWorkFile(first.url).left, readStereoWorkFile(second.url).left);
    first.removeTemporaryFile();
    second.removeTemporaryFile();
}

}  // namespace
}  // namespace tarvello
