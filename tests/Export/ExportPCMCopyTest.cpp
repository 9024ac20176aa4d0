/*
 * Checks the path that turns a sound track into a WAV with an extensible header, from the pure
 * helpers up to whole copies. The first two tests need no files: they pin the speaker mask and
 * channel order derived from a layout, then the header bytes and the in-place sample helpers. The
 * fixture tests write a source into a temporary folder, probe it for copy parameters, adjust these
 * where needed and run the copy. Results are read back as raw bytes and through outside tools, so
 * a wrong mask or order shows up even if the copy agrees with itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stop_token>

#include "Media/DownmixFixtures.h"
#include "Media/ExportWriterSupport.h"
#include "Media/WavTestFixtures.h"
#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Media/Export/AudioConversion.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/PCMCopyToWAV.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
using namespace tarvello::testing;
using namespace tarvello::AudioTrackExtractor;

ChannelLayoutRecord described(std::vector<std::uint32_t> labels) {
    return ChannelLayoutRecord{ChannelLayoutTag::useChannelDescriptions, 0, std::move(labels)};
}

TEST(WaveChannelMask, LayoutsGiveMaskAndOrder) {
    using Order = std::optional<std::vector<int>>;
    // In the expected order, entry w names the source channel that lands at output position w. No
    // order means the channels stay as they are, which also goes with a mask of 0 when the layout
    // can't be expressed.
    struct Case { const char* what; std::optional<ChannelLayoutRecord> layout; int channels; ChannelMaskAndOrder expected; };
    // Labels 5 and 6 depend on their company. Alone they take bits 4 and 5, giving 0x3F; beside 33
    // and 34 they move to bits 9 and 10, giving 0x63F, and the rears at source indices 6 and 7
    // come out ahead of them. The tag row takes its expectation from the same function, so it
    // proves only that a tag and its expanded labels agree.
    const std::vector<Case> cases{
        {"no layout", std::nullopt, 2, {0, std::nullopt}},
        {"5.1 in WAVE order", described({1, 2, 3, 4, 5, 6}), 6, {0x3F, std::nullopt}},
        {"5.1 in film order", described({1, 3, 2, 5, 6, 4}), 6, {0x3F, Order({0, 2, 1, 5, 3, 4})}},
        {"7.1 with rears", described({1, 2, 3, 4, 5, 6, 33, 34}), 8, {0x63F, Order({0, 1, 2, 3, 6, 7, 4, 5})}},
        {"label without a bit", described({1, 2, 42}), 3, {0, std::nullopt}},
        {"duplicate label", described({1, 1, 3}), 3, {0, std::nullopt}},
        {"count mismatch", described({1, 2, 3}), 4, {0, std::nullopt}},
        {"bitmap", ChannelLayoutRecord{ChannelLayoutTag::useChannelBitmap, 0x60F, {}}, 6, {0x60F, std::nullopt}},
        {"bitmap of other count", ChannelLayoutRecord{ChannelLayoutTag::useChannelBitmap, 0x3F, {}}, 4, {0, std::nullopt}},
        {"published 5.1 tag", ChannelLayoutRecord{ChannelLayoutTag::make(121, 6), 0, {}}, 6,
         waveChannelMaskAndOrder(described(*expandChannelLayoutTag(ChannelLayoutTag::make(121, 6))), 6)},
        {"unknown tag", ChannelLayoutRecord{ChannelLayoutTag::make(ChannelLayoutTag::unknownNumber, 2), 0, {}}, 2,
         {0, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(waveChannelMaskAndOrder(c.layout, c.channels), c.expected) << c.what;
}

TEST(ExtensibleWAVHeader, BytesAndBlockHelpers) {
    // The RIFF size leaves out its own first 8 bytes: a 68-byte header gives 60, plus 12 data
    // bytes. A frame is 6 channels of 3 bytes, hence 18.
    ByteVector expected = Bytes()
                              .ascii("RIFF").le32(60 + 12).ascii("WAVE").ascii("fmt ").le32(40)
                              .le16(0xFFFE).le16(6).le32(48000).le32(48000 * 18).le16(18).le16(24)
                              .le16(22).le16(24).le32(0x3F)
                              .le32(1).le16(0).le16(0x10).u8(0x80).u8(0).u8(0).u8(0xAA).u8(0).u8(0x38).u8(0x9B).u8(0x71)
                              .ascii("data").le32(12);
    EXPECT_EQ(extensibleWAVHeader(6, 48000, 24, false, 0x3F, 12), expected);
    // Offset 44 is where the sub-format GUID begins; its first byte is 3 for float and 1 for
    // integer PCM.
    EXPECT_EQ(extensibleWAVHeader(1, 44100, 32, true, 0, 0)[44], 3);
    // 32 channels of 2048 bytes make a 65536-byte frame, one more than the 16-bit block align
    // field can hold.
    EXPECT_THROW(extensibleWAVHeader(32, 48000, 16384, false, 0, 0), std::invalid_argument);

    ByteVector block{1, 2, 3, 4, 5, 6};
    swapSampleBytes(block, 3);
    EXPECT_EQ(block, (ByteVector{3, 2, 1, 6, 5, 4}));
    ByteVector frames{0, 1, 2, 3, 10, 11, 12, 13};  // two frames of two 2-byte channels
    EXPECT_EQ(reorderChannels(frames, {1, 0}, 2), (ByteVector{2, 3, 0, 1, 12, 13, 10, 11}));
}

class PCMCopyTest : public ::testing::Test {
protected:
    // Copies the first sound track the way the conversion and the extraction do.
    AudioTrackExtractor::PCMCopyParameters copyOf(const std::filesystem::path& source, const std::string& out) {
        // The source must hold a sound track, since the result is dereferenced unchecked.
        MediaAsset asset = MediaAsset::probe(source);
        return AudioExporter::pcmCopyParameters(*asset.firstTrack(TrackKind::audio), source, dir_ / out);
    }
    TempDir dir_;
};

// 3 to 32 channels are copied sample for sample with their speaker mask, which
// ffprobe and mediainfo read as the same speakers.
TEST_F(PCMCopyTest, ManyChannelsKeepSamplesAndSpeakers) {
    struct Case { int channels; std::uint32_t mask; const char* ffprobeLayout; const char* mediainfo; };
    for (const Case& c : {Case{3, 0x7, "3.0", "L R C"}, Case{6, 0x60F, "5.1(side)", "L R C LFE Ls Rs"},
                          Case{8, 0x63F, "7.1", "L R C LFE Lb Rb Ls Rs"}, Case{16, 0, "", ""}, Case{32, 0, "", ""}}) {
        SCOPED_TRACE(c.channels);
        std::vector<float> samples(std::size_t(c.channels) * 1000);
        // Multiples of 1/64 from -0.75 to 0.75 are exact in float, so the copy can be compared
        // byte for byte. The period of 97 shares no factor with the channel counts, so shifted
        // channels don't match by chance.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(int(i % 97) - 48) / 64.0f;
        auto source = dir_ / ("in" + std::to_string(c.channels) + ".wav");
        writeFloatWav(source, 48000, c.channels, samples, c.mask);
        auto p = copyOf(source, "out" + std::to_string(c.channels) + ".wav");
        EXPECT_TRUE(p.native);
        EXPECT_EQ(p.channelMask, c.mask);
        copyPCMToWAV(p);
        auto bytes = fileBytes(p.url);
        ASSERT_EQ(bytes.size(), 68 + samples.size() * 4);
        EXPECT_EQ(std::memcmp(bytes.data() + 68, samples.data(), samples.size() * 4), 0);
        EXPECT_EQ(le32At(bytes, 40), c.mask);
        auto probe = probeMedia(p.url);
        EXPECT_EQ(streamField(probe, "audio", 0, "channels"), std::to_string(c.channels));
        if (c.mask) {
            EXPECT_EQ(streamField(probe, "audio", 0, "channel_layout"), c.ffprobeLayout);
            EXPECT_EQ(mediainfoChannelLayout(p.url), c.mediainfo);
        }
    }
}

// A film-order QuickTime (big-endian float, L C R Ls Rs LFE) comes out in WAVE
// order, little-endian, named 5.1 by both tools.
TEST_F(PCMCopyTest, FilmOrderMovieIsReordered) {
    std::vector<std::function<float(std::int64_t)>> channels;
    // The tenths identify the film channel and the tiny slope the frame.
    for (int c = 0; c < 6; ++c) channels.push_back([c](std::int64_t i) { return 0.1f * float(c + 1) + 1e-6f * float(i); });
    auto wav = dir_ / "film.wav";
    writeFloatWav(wav, 48000, 6, makeChannels(2400, 6, channels));
    auto mov = dir_ / "film.mov";
    makeMovWithLayout(wav, mov, described({1, 3, 2, 5, 6, 4}));
    auto p = copyOf(mov, "wave.wav");
    ASSERT_TRUE(p.order);
    copyPCMToWAV(p);
    auto out = decodeWithFFmpeg(p.url);
    ASSERT_EQ(out.size(), 6u * 2400);
    // Film channel k sits at WAVE position: L0 C1 R2 Ls3 Rs4 LFE5 → L R C LFE Ls Rs.
    const int fromFilm[6] = {0, 2, 1, 5, 3, 4};
    // Frame 10 adds 1e-5. At w = 3 the LFE is expected, film channel 5, so the value is 0.60001.
    for (int w = 0; w < 6; ++w) EXPECT_FLOAT_EQ(out[std::size_t(6 * 10 + w)], 0.1f * float(fromFilm[w] + 1) + 1e-5f);
    EXPECT_EQ(streamField(probeMedia(p.url), "audio", 0, "channel_layout"), "5.1");
    EXPECT_EQ(mediainfoChannelLayout(p.url), "L R C LFE Lb Rb");
}

// An empty stream gives a 68-byte file; the size guard leaves the set-up
// header; a stop between blocks is a cancellation.
TEST_F(PCMCopyTest, EmptyTooLargeAndCancelled) {
    auto empty = dir_ / "empty.wav";
    writePCMWav(empty, 48000, 3, 24, {});
    auto p = copyOf(empty, "e.wav");
    copyPCMToWAV(p);
    EXPECT_EQ(fileBytes(p.url), extensibleWAVHeader(3, 48000, 24, false, p.channelMask, 0));

    auto source = dir_ / "ramp.wav";
    writePCMWav(source, 48000, 3, 24, rampSamples(48000, 3, 24));
    p = copyOf(source, "big.wav");
    // The ramp holds 48000 frames of 9 bytes, 432000 in all, far past this limit.
    p.dataLimit = 1000;
    try {
        copyPCMToWAV(p);
        ADD_FAILURE() << "the size guard let it pass";
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.errorCase(), AudioExportError::Case::fileTooLarge);
    }
    auto bytes = fileBytes(p.url);
    ASSERT_GE(bytes.size(), 68u);
    // Offset 64 is the data size field, still 0 because the copy failed before filling it in.
    EXPECT_EQ(le32At(bytes, 64), 0u);

    std::stop_source stop;
    // Fresh parameters keep the limit of 1000 from carrying over and failing this copy first.
    p = copyOf(source, "stopped.wav");
    p.stop = stop.get_token();
    p.progress = [&](double) { stop.request_stop(); };
    try {
        copyPCMToWAV(p);
        ADD_FAILURE() << "the stop was ignored";
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.errorCase(), AudioExportError::Case::cancelled);
    }
}

}  // namespace
}  // namespace tarvello
