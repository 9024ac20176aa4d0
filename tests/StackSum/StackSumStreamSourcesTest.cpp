/*
 * Checks how source files become layers of one common format for the staged sum. prepareSources
 * first replaces surround tracks with stereo downmixes, settles channel count and rate, then has
 * the layers conformed, main track first. conform hands back a source that already fits and
 * otherwise writes a new file, while passthrough gives a source a second name or a copy. The files
 * made on the way are listed in TempFiles, and only that list says what may be deleted, since a
 * returned path can be the user's own source.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include "StackSum/StackSumPeer.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/StackSumConformError.h"
#include "Tarvello/StackSum/StackSumStreamSources.h"
#include "support/MediaFixtures.h"
#include "support/ScratchMount.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace S = StackSumStreamRenderer;

// Sources several cases read, made once.
class StackSumStreamSources : public ::testing::Test {
protected:
    // Runs once before the first case. The files are shared by the cases, which must therefore
    // only read them, never change or remove them.
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir;
        testing::makeToneFile(*dir_ / "stereo48.wav", 48000, 2, 4800);
        testing::makeToneFile(*dir_ / "mono44.wav", 44100, 1, 300000);  // more than one chunk
        testing::makeToneFile(*dir_ / "mono48.wav", 48000, 1, 4800);
        testing::makeToneFile(*dir_ / "surround.wav", 48000, 6, 4800);
        testing::makeToneFile(*dir_ / "three.wav", 48000, 3, 480);
        // A plain PCM header names no positions for more than two channels.
        testing::writePCMWav(*dir_ / "three-unplaced.wav", 48000, 3, 16, testing::rampSamples(480, 3, 16));
        testing::writeSineWav(*dir_ / "empty.wav", 48000, 2, 0, -20, 440);
    }
    // The folder lives from SetUpTestSuite to here; at() dereferences the pointer and is valid
    // only in between.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::filesystem::path at(const char* name) { return *dir_ / name; }

    static testing::TempDir* dir_;
};
testing::TempDir* StackSumStreamSources::dir_ = nullptr;

// Returns a copy of the expected error for closer checks. Errors of another type pass through. The
// runtime_error for a quiet run is thrown after the try block, so it cannot be taken for the
// expected one.
template <typename Error>
Error thrownBy(const std::function<void()>& work) {
    try {
        work();
    } catch (const Error& e) {
        return e;
    }
    throw std::runtime_error("nothing thrown");
}

TEST_F(StackSumStreamSources, ConformRewritesOnlyWhatDiffers) {
    S::TempFiles files;
    // Rate and channels already fit, so the source's own path comes back and nothing is listed for
    // removal.
    EXPECT_EQ(S::conform(at("stereo48.wav"), 48000, 2, files), at("stereo48.wav"));
    EXPECT_TRUE(files.urls.empty());

    // Stereo to mono without a converter: the mean of each frame.
    const auto mono = S::conform(at("stereo48.wav"), 48000, 1, files);
    ASSERT_EQ(files.urls, std::vector{mono});
    EXPECT_TRUE(mono.filename().string().starts_with("StackSumStream-conform-"));
    const std::vector<float> stereo = testing::readStageSamples(at("stereo48.wav"));
    const std::vector<float> folded = testing::readStageSamples(mono);
    ASSERT_EQ(folded.size(), 4800u);
    // Exact comparison: with equal rates no filter touches the samples, and the fold is plain
    // arithmetic.
    for (std::size_t f = 0; f < folded.size(); ++f)
        ASSERT_EQ(folded[f], (stereo[2 * f] + stereo[2 * f + 1]) * 0.5f) << f;

    // 44.1 kHz mono to 48 kHz stereo: both sides equal, 3 dB down, the
    // converter's tail drained, the length scaled by the rates.
    const auto widened = S::conform(at("mono44.wav"), 48000, 2, files);
    const std::vector<float> source = testing::readStageSamples(at("mono44.wav"));
    const std::vector<float> out = testing::readStageSamples(widened);
    ASSERT_EQ(out.size(), 2u * 326531u);  // ceil(300000 × 48000 / 44100)
    double sourceSquares = 0, outSquares = 0;
    for (float s : source) sourceSquares += double(s) * s;
    for (std::size_t f = 0; f < out.size() / 2; ++f) {
        ASSERT_EQ(out[2 * f], out[2 * f + 1]) << f;
        outSquares += double(out[2 * f]) * out[2 * f];
    }
    // Mean squares, not sums, because the two lengths differ. One output side is compared with the
    // mono source: half the power is 10 × log10(0.5) = -3.01 dB, a factor of about 0.707 on the
    // samples.
    const double gainDB = 10 * std::log10((outSquares / 326531.0) / (sourceSquares / 300000.0));
    EXPECT_NEAR(gainDB, -3.01, 0.02);
    float tail = 0;  // the converter's delayed last frames made it out
    // The last 200 samples are 100 stereo frames. Had the end been padded with silence to reach
    // the length, the peak here would be near zero.
    for (std::size_t i = out.size() - 200; i < out.size(); ++i) tail = std::max(tail, std::fabs(out[i]));
    EXPECT_GT(tail, 0.01f);
    files.removeAll();
}

TEST_F(StackSumStreamSources, ConformRefusesWhatCannotBeSummed) {
    S::TempFiles files;
    EXPECT_EQ(thrownBy<StackSumConformError>([&] { S::conform(at("three.wav"), 48000, 2, files); }),
              StackSumConformError::unsupportedChannelCount(3));
    EXPECT_ANY_THROW(S::conform(at("missing.wav"), 48000, 2, files));
    // A rate the converter cannot reach.
    EXPECT_EQ(thrownBy<StackSumConformError>([&] { S::conform(at("mono48.wav"), 1e6, 1, files); }).errorCase(),
              StackSumConformError::Case::converterSetupFailed);
    // A refused call may already have listed its output file, so the list is checked for its names
    // and not for being empty.
    EXPECT_TRUE(std::all_of(files.urls.begin(), files.urls.end(),
                            [](const auto& url) { return url.filename().string().starts_with("StackSumStream-conform-"); }));
    files.removeAll();

    std::stop_source stop;
    stop.request_stop();
    // A stop request comes out as CancellationError, not as a conform error, so callers can tell
    // it from a failure.
    EXPECT_THROW(S::conform(at("mono44.wav"), 48000, 2, files, stop.get_token()), CancellationError);
    files.removeAll();
}

TEST_F(StackSumStreamSources, PreparationChoosesTheRenderFormat) {
    struct Case {
        const char* name;
        const char* main;
        std::vector<const char*> additional;
        int channels;
        double rate;
    };
    // One stereo layer makes the whole sum stereo, and the rate is the main track's: with
    // mono44.wav as main, the 48 kHz stem is brought to 44100, not the other way round.
    for (const Case& c : {Case{"mono main, stereo stem", "mono48.wav", {"stereo48.wav"}, 2, 48000},
                          Case{"stereo main, mono stems", "stereo48.wav", {"mono48.wav", "mono44.wav"}, 2, 48000},
                          Case{"all mono", "mono44.wav", {"mono48.wav"}, 1, 44100}}) {
        SCOPED_TRACE(c.name);
        S::TempFiles files;
        std::vector<std::filesystem::path> additional;
        for (const char* name : c.additional) additional.push_back(at(name));
        const S::PreparedSources prepared = S::prepareSources(at(c.main), additional, files);
        EXPECT_EQ(prepared.channels, c.channels);
        EXPECT_EQ(prepared.sampleRate, c.rate);
        // Counted in the main track's own frames, which fits because its rate is also the render
        // rate.
        EXPECT_EQ(prepared.mainLength, S::StageReader(at(c.main)).length());
        // One layer for the main track plus one for each additional track, even where a layer
        // needed no new file.
        ASSERT_EQ(prepared.urls.size(), 1 + additional.size());
        for (const auto& url : prepared.urls) {
            const S::StageReader reader(url);
            EXPECT_EQ(reader.channels(), c.channels) << url;
            EXPECT_EQ(reader.sampleRate(), c.rate) << url;
        }
        files.removeAll();
    }

    // A 5.1 main track is summed from its stereo downmix, listed for removal.
    S::TempFiles files;
    const S::PreparedSources surround = S::prepareSources(at("surround.wav"), {at("mono48.wav")}, files);
    EXPECT_EQ(surround.channels, 2);
    EXPECT_EQ(surround.mainLength, 4800);
    ASSERT_FALSE(files.urls.empty());
    EXPECT_TRUE(files.urls.front().filename().string().starts_with("tarvello-downmix-"));
    EXPECT_EQ(surround.urls.front(), files.urls.front());  // already in the render format
    files.removeAll();
    // Both layers were new files, the downmix and the widened mono stem, so both must be gone. A
    // source path among them would still exist.
    for (const auto& url : surround.urls) EXPECT_FALSE(std::filesystem::exists(url)) << url;

    // A main track without frames has a readable header but nothing to sum, and is told apart from
    // a stack with no track at all.
    EXPECT_EQ(thrownBy<StackSumError>([&] { S::prepareSources(at("empty.wav"), {}, files); }).errorCase(),
              StackSumError::Case::layerFormatMismatch);
    EXPECT_EQ(thrownBy<StackSumError>([&] { S::prepareSources({}, {}, files); }).errorCase(),
              StackSumError::Case::emptyStack);
    // Three channels of no known layout: the pre-stage refuses them before anything is conformed.
    EXPECT_ANY_THROW(S::prepareSources(at("mono48.wav"), {at("three-unplaced.wav")}, files));
    // The list was emptied by removeAll above, so this holds for all three refusals: none of them
    // left a file behind.
    EXPECT_TRUE(files.urls.empty());
}

TEST_F(StackSumStreamSources, PassthroughLinksOrCopies) {
    S::TempFiles files;
    const auto linked = S::passthrough(at("stereo48.wav"), files);
    ASSERT_EQ(files.urls, std::vector{linked});
    EXPECT_TRUE(linked.filename().string().starts_with("StackSumStream-passthrough-"));
    struct stat source {}, link {};
    ASSERT_EQ(::stat(at("stereo48.wav").c_str(), &source), 0);
    // lstat looks at the entry itself; stat would follow a symlink and hide that one was made.
    ASSERT_EQ(::lstat(linked.c_str(), &link), 0);
    EXPECT_TRUE(S_ISREG(link.st_mode));
    const bool sameVolume = source.st_dev == link.st_dev;
    // The work folder may lie on another volume than the source. Only on the same one can both
    // names share an inode.
    if (sameVolume) {
        EXPECT_EQ(source.st_ino, link.st_ino);
    }

    // A symlinked source hands on the sound, not the link.
    testing::TempDir dir;
    std::filesystem::create_symlink(at("stereo48.wav"), dir / "alias.wav");
    // A hard link to the alias itself could be a second symlink, which would break once the
    // alias's target moved.
    const auto viaAlias = S::passthrough(dir / "alias.wav", files);
    ASSERT_EQ(::lstat(viaAlias.c_str(), &link), 0);
    EXPECT_TRUE(S_ISREG(link.st_mode));
    EXPECT_EQ(testing::readStageSamples(viaAlias), testing::readStageSamples(at("stereo48.wav")));

    // From another volume no link can be made: the bytes are copied.
    auto mount = testing::ScratchMount::make(dir / "volume", "1m");
    // Runs only where a scratch volume could be mounted; elsewhere the copying is left out.
    if (mount) {
        std::filesystem::copy_file(at("mono48.wav"), mount->path() / "tone.wav");
        const auto copied = S::passthrough(mount->path() / "tone.wav", files);
        EXPECT_EQ(testing::readStageSamples(copied), testing::readStageSamples(at("mono48.wav")));
        // A count of one shows that the copy has its own inode and shares no data with another
        // name.
        EXPECT_EQ(std::filesystem::hard_link_count(copied), 1u);
    }
    EXPECT_ANY_THROW(S::passthrough(dir / "missing.wav", files));
    files.removeAll();
    // Removing a hard link deletes one name only, so the source keeps its content.
    EXPECT_TRUE(std::filesystem::exists(at("stereo48.wav")));
}

}  // namespace
}  // namespace tarvello
