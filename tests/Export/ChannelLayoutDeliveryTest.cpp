#include <bit>
#include <fstream>
#include <cmath>
#include <numeric>
#include <tuple>

#include <gtest/gtest.h>

#include "Export/ExportConversionSupport.h"
#include "Media/DownmixFixtures.h"
#include "Media/LoudnessSupport.h"
#include "Media/WavTestFixtures.h"
#include "Mux/MuxTestSupport.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Export/AudioTrackExtraction.h"
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "Tarvello/Media/Video/VideoConverter.h"
#include "support/MediaFixtures.h"
#include "Vadezi/Ebur128Reference.h"

namespace tarvello {
namespace {

using namespace tarvello::testing;
namespace AE = AudioExporter;

constexpr double S = 1.41;      // BS.1770 weight of a surround, side or back position
constexpr double H = M_SQRT1_2;  // -3 dB
constexpr int kRate = 48000;

// A layout as a header names it, with what the standard makes of each channel:
// its loudness weight and its share of the left and right of a stereo mix
// (fronts whole, centre and surrounds at -3 dB, a pair folded into another and
// a back centre at -3 dB before that, the LFE left out).
struct NamedLayout {
    const char* name;
    std::uint32_t mask;
    std::vector<double> weights;
    std::vector<std::pair<double, double>> fold;
};

const std::vector<NamedLayout>& namedLayouts() {
    static const std::vector<NamedLayout> layouts = {
        {"2.1", 0xB, {1, 1, 0}, {{1, 0}, {0, 1}, {0, 0}}},
        {"quad", 0x33, {1, 1, S, S}, {{1, 0}, {0, 1}, {H, 0}, {0, H}}},
        {"5.0", 0x37, {1, 1, 1, S, S}, {{1, 0}, {0, 1}, {H, H}, {H, 0}, {0, H}}},
        {"5.0 side", 0x607, {1, 1, 1, S, S}, {{1, 0}, {0, 1}, {H, H}, {H, 0}, {0, H}}},
        {"6.1", 0x70F, {1, 1, 1, 0, S, S, S}, {{1, 0}, {0, 1}, {H, H}, {0, 0}, {0.5, 0.5}, {H, 0}, {0, H}}},
        {"7.1.4",
         0x2D63F,
         {1, 1, 1, 0, S, S, S, S, 1, 1, 1, 1},
         {{1, 0}, {0, 1}, {H, H}, {0, 0}, {0.5, 0}, {0, 0.5}, {0.5, 0}, {0, 0.5}, {H, 0}, {0, H}, {0.5, 0}, {0, 0.5}}},
        // No front pair: the positions are still a layout, not plain mono or stereo.
        {"centre and LFE", 0xC, {1, 0}, {{H, H}, {0, 0}}},
        {"surround pair", 0x30, {S, S}, {{H, 0}, {0, H}}},
        {"centres front, back and top", 0x904, {1, S, 1}, {{H, H}, {0.5, 0.5}, {0.5, 0.5}}},
    };
    return layouts;
}

// A tone of its own for every channel, each at its own level, the LFE as loud as the rest.
std::vector<float> distinctChannels(int channels, double seconds) {
    const auto frames = std::int64_t(seconds * kRate);
    std::vector<float> out(std::size_t(frames * channels));
    for (int c = 0; c < channels; ++c) {
        const double a = std::pow(10.0, (-17.0 - 1.5 * c) / 20.0);
        const double hz = 110.0 + 173.0 * c;
        for (std::int64_t i = 0; i < frames; ++i)
            out[std::size_t(i * channels + c)] = float(a * std::sin(2 * M_PI * hz * double(i) / kRate + c));
    }
    return out;
}

// The stereo mix the standard coefficients make of interleaved channels.
std::vector<float> standardFold(const std::vector<float>& in, const NamedLayout& layout) {
    const auto n = layout.fold.size();
    std::vector<float> out(in.size() / n * 2, 0.0f);
    for (std::size_t f = 0; f < in.size() / n; ++f)
        for (std::size_t c = 0; c < n; ++c) {
            out[2 * f] += float(layout.fold[c].first * in[f * n + c]);
            out[2 * f + 1] += float(layout.fold[c].second * in[f * n + c]);
        }
    return out;
}

// How far `written` lies from `reference` times the one gain that fits it best, in dB of its energy.
double residualDB(const std::vector<float>& written, const std::vector<float>& reference) {
    const std::size_t n = std::min(written.size(), reference.size());
    double cross = 0, energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        cross += double(written[i]) * reference[i];
        energy += double(reference[i]) * reference[i];
    }
    const double g = cross / energy;
    double rest = 0, total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = written[i] - g * reference[i];
        rest += d * d;
        total += double(written[i]) * written[i];
    }
    return 10 * std::log10(std::max(rest, 1e-30) / total);
}

struct CarriedLayout;

class ChannelLayoutDeliveryTest : public ConversionFixture {
protected:
    std::filesystem::path movieCarrying(const CarriedLayout& layout, double seconds, int pictureFrames);
    void SetUp() override {
        ConversionFixture::SetUp();
        setLanguageOverride("en");
    }
    AE::ExportParameters exportParameters(const std::filesystem::path& source, const std::string& out,
                                          AudioFormatOption format) {
        PlanInputs in;
        in.audioFormat = format;
        in.loudness = makeLoudnessTarget({LoudnessOption::euBroadcast, "", "", false}, false);
        AE::ExportParameters p;
        p.source = source;
        p.destination = dir_ / out;
        p.plan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
        p.note = [this](const std::string& text) { notes_.push_back(text); };
        p.threads = LoudnessAnalyzer::ThreadBudget{2, nullptr};
        p.defaults = defaults_;
        p.tagStore.defaults = defaults_;
        return p;
    }
    // The distinct channels as a float WAV, with the positions of `mask` (none for 0).
    std::filesystem::path wavOf(std::size_t channels, std::uint32_t mask) {
        const auto wav = dir_ / "channels.wav";
        writeFloatWav(wav, kRate, int(channels), distinctChannels(int(channels), 3), mask);
        return wav;
    }
    // The file measures as libebur128 measures its decoded sound with these weights.
    static void expectMeasuredAs(const std::filesystem::path& file, const std::vector<double>& weights) {
        EXPECT_NEAR(LoudnessAnalyzer::measureFile(file).integratedLUFS,
                    referenceLoudness(decodeWithFFmpeg(file), int(weights.size()), kRate, weights).integratedLUFS, 0.02);
    }
};

// The intake measures every layout a WAVE mask, a CAF layout or FLAC's
// channel count names by the weights of its positions, as libebur128 does
// with those weights: the LFE left out and the surrounds raised, whatever
// order the channels come in.
TEST_F(ChannelLayoutDeliveryTest, EveryNamedLayoutIsMeasuredByItsPositions) {
    for (const auto& layout : namedLayouts()) {
        SCOPED_TRACE(layout.name);
        const auto wav = wavOf(layout.weights.size(), layout.mask);
        expectMeasuredAs(wav, layout.weights);
        const auto row = MediaInspector::inspect(wav, MediaKind::audio);
        ASSERT_TRUE(row.audio);
        EXPECT_EQ(row.audio->channels, std::int64_t(layout.weights.size()));
    }

    // CAF layouts by tag, in orders of their own: the weights follow the channels.
    struct Tagged {
        const char* name;
        std::uint32_t tag;
        std::vector<double> weights;
    };
    // AIFF-C's 'CHAN' chunk holds the same record.
    for (const Tagged& c : {Tagged{"AAC 6.1 (C L R Ls Rs Cs LFE)", ChannelLayoutTag::make(142, 7), {1, 1, 1, S, S, S, 0}},
                            Tagged{"DVD 18 (L R Ls Rs LFE)", ChannelLayoutTag::make(138, 5), {1, 1, S, S, 0}},
                            Tagged{"quadraphonic", ChannelLayoutTag::make(108, 4), {1, 1, S, S}},
                            Tagged{"5.1 film order", ChannelLayoutTag::make(123, 6), {1, 1, 1, S, S, 0}}}) {
        SCOPED_TRACE(c.name);
        const auto wav = wavOf(c.weights.size(), 0);
        const auto caf = dir_ / "tagged.caf";
        makeCafWithLayout(wav, caf, ChannelLayoutRecord{c.tag, 0, {}});
        expectMeasuredAs(caf, c.weights);
        const auto aiff = dir_ / "tagged.aif";
        makeAiffWithLayout(wav, aiff, ChannelLayoutRecord{c.tag, 0, {}});
        expectMeasuredAs(aiff, c.weights);
    }

    // FLAC names its layout by its channel count.
    struct Counted {
        std::uint32_t mask;
        std::vector<double> weights;
    };
    for (const Counted& c : {Counted{0x33, {1, 1, S, S}}, Counted{0x37, {1, 1, 1, S, S}},
                             Counted{0x70F, {1, 1, 1, 0, S, S, S}}}) {
        SCOPED_TRACE(c.weights.size());
        const auto flac = dir_ / "counted.flac";
        ASSERT_TRUE(runFFmpeg({"-i", wavOf(c.weights.size(), c.mask).string(), "-c:a", "flac", "-sample_fmt", "s32",
                               flac.string()}));
        expectMeasuredAs(flac, c.weights);
    }
}

// Every such layout is delivered as stereo mixed by the standard coefficients,
// at its target as libebur128 reads the written file, on the export's own
// road and on "keep original"'s.
TEST_F(ChannelLayoutDeliveryTest, EveryNamedLayoutIsDeliveredByTheStandardFold) {
    for (const auto& layout : namedLayouts()) {
        SCOPED_TRACE(layout.name);
        const auto wav = wavOf(layout.weights.size(), layout.mask);
        const auto samples = distinctChannels(int(layout.weights.size()), 3);
        for (const auto format : {AudioFormatOption::wav, AudioFormatOption::keepOriginal}) {
            auto p = exportParameters(wav, "stereo.wav", format);
            std::filesystem::remove(p.destination);
            AE::exportAudio(p);
            const auto written = decodeWithFFmpeg(p.destination);
            EXPECT_NEAR(referenceLoudness(written, 2, kRate).integratedLUFS, -23, 0.1);
            EXPECT_LT(residualDB(written, standardFold(samples, layout)), -60);
        }
    }
}

// A single channel is the mono it is, whatever position its mask names (an
// LFE stem, a lone surround): measured as mono and delivered as that one
// channel at its target, not folded away.
TEST_F(ChannelLayoutDeliveryTest, ALoneChannelIsTheMonoItIsWhateverItsMaskNames) {
    for (const std::uint32_t mask : {0x8u, 0x10u}) {
        SCOPED_TRACE(mask);
        const auto wav = wavOf(1, mask);
        expectMeasuredAs(wav, {1});
        auto p = exportParameters(wav, "lone.wav", AudioFormatOption::wav);
        std::filesystem::remove(p.destination);
        AE::exportAudio(p);
        const auto written = decodeWithFFmpeg(p.destination);
        EXPECT_EQ(streamField(probeMedia(p.destination), "audio", 0, "channels"), "1");
        EXPECT_NEAR(referenceLoudness(written, 1, kRate).integratedLUFS, -23, 0.1);
        EXPECT_LT(residualDB(written, distinctChannels(1, 3)), -60);
    }
}

// A layout its CAF or AIFF-C record gives in an order of its own (5.1 in film
// order, L C R Ls Rs LFE) is delivered as the standard fold of its positions:
// AIFF-C's 'CHAN' chunk is read as CAF's 'chan' is.
TEST_F(ChannelLayoutDeliveryTest, ARecordedOrderIsFoldedByItsPositionsInCafAndAiff) {
    const NamedLayout film{"5.1 film order", 0, {1, 1, 1, S, S, 0}, {{1, 0}, {H, H}, {0, 1}, {H, 0}, {0, H}, {0, 0}}};
    const auto wav = wavOf(6, 0);
    const auto samples = distinctChannels(6, 3);
    for (const char* name : {"film.caf", "film.aif"}) {
        SCOPED_TRACE(name);
        const auto source = dir_ / name;
        const ChannelLayoutRecord record{ChannelLayoutTag::make(123, 6), 0, {}};
        if (source.extension() == ".caf") makeCafWithLayout(wav, source, record);
        else makeAiffWithLayout(wav, source, record);
        auto p = exportParameters(source, "film-stereo.wav", AudioFormatOption::wav);
        std::filesystem::remove(p.destination);
        AE::exportAudio(p);
        const auto written = decodeWithFFmpeg(p.destination);
        EXPECT_NEAR(referenceLoudness(written, 2, kRate).integratedLUFS, -23, 0.1);
        // The AIFF-C holds the samples at 16 bits.
        EXPECT_LT(residualDB(written, standardFold(decodeWithFFmpeg(source), film)), -60);
        EXPECT_LT(residualDB(written, standardFold(samples, film)), source.extension() == ".caf" ? -60 : -40);
    }
}

// An AIFF-C whose 'CHAN' chunk announces six descriptions and holds two,
// before its sound, leaves the codec library's reading of the file lost in it
// (no sample read) where the intake's own reading measured it: it is refused
// at the drop naming why, and so is its delivery. After the sound the chunk
// harms nothing and the file is delivered.
TEST_F(ChannelLayoutDeliveryTest, ALayoutChunkHoldingFewerDescriptionsThanItAnnouncesIsRefusedOneWay) {
    for (const std::size_t channels : {std::size_t(2), std::size_t(6)}) {
        SCOPED_TRACE(channels);
        const auto source = dir_ / "announced.aif";
        makeAiffWithLayout(wavOf(channels, 0), source,
                           ChannelLayoutRecord{ChannelLayoutTag::useChannelDescriptions, 0,
                                               {ChannelLabel::left, ChannelLabel::right}});
        std::string bytes;
        {
            std::ifstream in(source, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        const auto chan = bytes.find("CHAN");
        ASSERT_NE(chan, std::string::npos);
        bytes[chan + 19] = 6;  // the description count, big-endian, after the size, the tag and the bitmap
        std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
        const auto row = MediaInspector::inspect(source, MediaKind::audio);
        EXPECT_FALSE(row.audio);
        ASSERT_TRUE(row.refusal);
        EXPECT_EQ(*row.refusal,
                  localizedFormat("error.layoutChunkOverrun", {std::string("announced.aif"), std::int64_t(6), std::int64_t(2)}));
        auto p = exportParameters(source, "announced.wav", AudioFormatOption::wav);
        std::filesystem::remove(p.destination);
        try {
            AE::exportAudio(p);
            ADD_FAILURE() << "delivered";
        } catch (const AudioExportError& e) {
            EXPECT_TRUE(isTextOf(e.failedText(), "error.layoutChunkOverrun")) << e.failedText();
        }
        EXPECT_FALSE(std::filesystem::exists(p.destination));

        // The same chunk after the sound.
        const auto ssnd = bytes.find("SSND");
        ASSERT_NE(ssnd, std::string::npos);
        const std::size_t chanSize = 8 + 12 + 40;
        std::string after = bytes.substr(0, chan) + bytes.substr(chan + chanSize) + bytes.substr(chan, chanSize);
        std::ofstream(source, std::ios::binary | std::ios::trunc) << after;
        EXPECT_FALSE(MediaInspector::inspect(source, MediaKind::audio).refusal);
        EXPECT_NO_THROW(AE::exportAudio(p));
        EXPECT_TRUE(std::filesystem::exists(p.destination));
    }
}

// A CAF or QuickTime layout record that announces more descriptions than its
// box holds is dropped by the codec library, which reads the sound all the
// same: more than two channels are then refused at the drop and on delivery
// naming why (the positions the file gave them are lost), one or two are
// delivered as the plain mono or stereo every player reads. Whole records as
// ffmpeg and sox write them, and every form of the record (tag, bitmap,
// descriptions), are refused nowhere.
TEST_F(ChannelLayoutDeliveryTest, ALayoutRecordRunningPastItsBoxIsRefusedWhereItPlacesChannels) {
    const auto deliver = [&](const std::filesystem::path& source) {
        auto p = exportParameters(source, "record.wav", AudioFormatOption::wav);
        std::filesystem::remove(p.destination);
        AE::exportAudio(p);
        return decodeWithFFmpeg(p.destination);
    };
    const ChannelLayoutRecord described{ChannelLayoutTag::useChannelDescriptions, 0,
                                        {ChannelLabel::left, ChannelLabel::right, ChannelLabel::center,
                                         ChannelLabel::lfeScreen, ChannelLabel::leftSurround, ChannelLabel::rightSurround}};
    // The description count lies 16 bytes after a box's type in QuickTime
    // (version and flags, tag, bitmap) and 20 in CAF (a 64-bit size first).
    for (const char* name : {"over.caf", "over.mov"})
        for (const std::size_t channels : {std::size_t(2), std::size_t(6)}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(channels));
            const auto source = dir_ / name;
            ChannelLayoutRecord record = described;
            record.labels.resize(channels);
            if (source.extension() == ".caf") makeCafWithLayout(wavOf(channels, 0), source, record);
            else makeMovWithLayout(wavOf(channels, 0), source, record);
            std::string bytes;
            {
                std::ifstream in(source, std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), {});
            }
            const auto chan = source.extension() == ".caf" ? bytes.find("chan") : bytes.rfind("chan");
            ASSERT_NE(chan, std::string::npos);
            bytes[chan + (source.extension() == ".caf" ? 23 : 19)] = char(channels + 4);
            std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
            const auto row = MediaInspector::inspect(source, MediaKind::audio);
            if (channels == 2) {
                EXPECT_FALSE(row.refusal) << *row.refusal;
                EXPECT_LT(residualDB(deliver(source), decodeWithFFmpeg(source)), -60);
                continue;
            }
            ASSERT_TRUE(row.refusal);
            EXPECT_EQ(*row.refusal, localizedFormat("error.layoutRecordOverrun",
                                                    {std::string(name), std::int64_t(10), std::int64_t(6), std::int64_t(6)}));
            try {
                deliver(source);
                ADD_FAILURE() << "delivered";
            } catch (const AudioExportError& e) {
                EXPECT_TRUE(isTextOf(e.failedText(), "error.layoutRecordOverrun")) << e.failedText();
            }
        }

    // Whole records: as ffmpeg writes them (a tag in CAF and QuickTime, none
    // in MPEG-4), none as sox writes CAF, libsndfile's, and each form by hand.
    std::vector<std::filesystem::path> whole;
    const auto wav6 = wavOf(6, 0x3F);
    for (const char* name : {"ffmpeg.caf", "ffmpeg.mov", "ffmpeg.m4a"}) {
        whole.push_back(dir_ / name);
        ASSERT_TRUE(runFFmpeg({"-i", wav6.string(), "-c:a", whole.back().extension() == ".m4a" ? "aac" : "pcm_s24le",
                               whole.back().string()}));
    }
    whole.push_back(dir_ / "aac.mov");
    ASSERT_TRUE(runFFmpeg({"-i", wav6.string(), "-c:a", "aac", whole.back().string()}));
    for (const char* channels : {"2", "6"}) {
        whole.push_back(dir_ / ("sox-" + std::string(channels) + ".caf"));
        const auto made = runTool({"/usr/bin/sox", "-q", "-n", "-r", "48000", "-b", "24", "-c", channels,
                                   whole.back().string(), "synth", "2", "sine", "440", "vol", "0.3"});
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }
    // libsndfile gives its CAF the WAVE mask's positions.
    whole.push_back(dir_ / "sndfile.caf");
    const auto converted = runTool({"/usr/bin/sndfile-convert", wav6.string(), whole.back().string()});
    ASSERT_EQ(converted.exitCode, 0) << converted.output;
    for (const auto& [form, record] : {std::pair{"tag", ChannelLayoutRecord{ChannelLayoutTag::make(121, 6), 0, {}}},
                                       std::pair{"bitmap", ChannelLayoutRecord{ChannelLayoutTag::useChannelBitmap, 0x3F, {}}},
                                       std::pair{"descriptions", described}})
        for (const char* extension : {".caf", ".mov"}) {
            whole.push_back(dir_ / (std::string(form) + extension));
            if (std::string(extension) == ".caf") makeCafWithLayout(wav6, whole.back(), record);
            else makeMovWithLayout(wav6, whole.back(), record);
        }
    for (const auto& source : whole) {
        SCOPED_TRACE(source.filename().string());
        const auto row = MediaInspector::inspect(source, MediaKind::audio);
        if (row.refusal) {
            // sox states no positions for six channels: that rule is not this one's.
            EXPECT_FALSE(isTextOf(*row.refusal, "error.layoutRecordOverrun")) << *row.refusal;
            continue;
        }
        EXPECT_NO_THROW(deliver(source));
    }
}

// Eight channels whose mask names a whole 5.1 (a stem with a stereo pair
// beside it) are listed and delivered as that 5.1's standard fold at the
// target, the unplaced pair left out of the mix, its measurement and the
// level, with a note that says so.
TEST_F(ChannelLayoutDeliveryTest, AWhole51BesideAnUnplacedPairIsDeliveredWithoutThePair) {
    const NamedLayout withPair{"5.1 and a pair", 0x3F, {1, 1, 1, 0, S, S, 0, 0},
                               {{1, 0}, {0, 1}, {H, H}, {0, 0}, {H, 0}, {0, H}, {0, 0}, {0, 0}}};
    for (const std::uint32_t mask : {0x3Fu, 0x60Fu}) {
        SCOPED_TRACE(mask);
        const auto source = dir_ / "stem.wav";
        const auto samples = distinctChannels(8, 3);
        writeFloatWav(source, kRate, 8, samples, mask);
        const auto row = MediaInspector::inspect(source, MediaKind::audio);
        EXPECT_TRUE(row.audio);
        EXPECT_FALSE(row.refusal) << *row.refusal;
        expectMeasuredAs(source, withPair.weights);
        notes_.clear();
        auto p = exportParameters(source, "stem-stereo.wav", AudioFormatOption::wav);
        std::filesystem::remove(p.destination);
        AE::exportAudio(p);
        const auto written = decodeWithFFmpeg(p.destination);
        EXPECT_NEAR(referenceLoudness(written, 2, kRate).integratedLUFS, -23, 0.1);
        EXPECT_LT(residualDB(written, standardFold(samples, withPair)), -60);
        EXPECT_EQ(notesOf(notes_, "downmix.note.channelsLeftOut"), 1) << ::testing::PrintToString(notes_);
    }
}

// Channels that name no speaker position (16 discrete channels, a mask of 0)
// have no standard stereo mix: the drop refuses them, naming the layout. So do
// channels of which a mask names some only (six, five of them named), saying so.
TEST_F(ChannelLayoutDeliveryTest, DiscreteChannelsAreRefusedAtTheDropNamingTheirLayout) {
    Bytes fmt;
    fmt.raw(fmtBody(0xFFFE, 16, kRate, 32)).le16(22).le16(32).le32(0).le16(3);
    fmt.raw({0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    Bytes data;
    for (float x : distinctChannels(16, 1)) data.le32(std::bit_cast<std::uint32_t>(x));
    const auto wav = dir_ / "discrete.wav";
    writeBytes(wav, wavFile({riffChunk("fmt ", fmt), riffChunk("data", data)}));
    const auto row = MediaInspector::inspect(wav, MediaKind::audio);
    EXPECT_FALSE(row.audio);
    ASSERT_TRUE(row.refusal);
    EXPECT_EQ(*row.refusal, localizedFormat("error.layoutWithoutPositions",
                                            {std::string("discrete.wav"), localizedFormat("downmix.layout.unknown",
                                                                                          {std::int64_t(16)})}));
    EXPECT_TRUE(isTextOf(*row.refusal, "error.layoutWithoutPositions"));

    const auto five = dir_ / "five-of-six.wav";
    writeFloatWav(five, kRate, 6, distinctChannels(6, 1), 0x37);
    const auto partly = MediaInspector::inspect(five, MediaKind::audio);
    EXPECT_FALSE(partly.audio);
    ASSERT_TRUE(partly.refusal);
    EXPECT_EQ(*partly.refusal, localizedFormat("error.layoutPartlyPlaced",
                                               {std::string("five-of-six.wav"), std::int64_t(5), std::int64_t(6),
                                                localizedFormat("downmix.layout.unplaced",
                                                                {std::int64_t(6), std::string("L R C Ls Rs ?")})}));
    // Not delivered either, had it come another way than the drop.
    auto p = exportParameters(five, "five-stereo.wav", AudioFormatOption::wav);
    EXPECT_THROW(AE::exportAudio(p), std::exception);
    EXPECT_FALSE(std::filesystem::exists(p.destination));

    // The mask's highest bit ("all speakers") and its reserved bits name no
    // position: the file reads as it does without them, never as a wide left.
    std::filesystem::create_directory(dir_ / "all");
    const auto all = dir_ / "all" / "five-of-six.wav";
    writeFloatWav(all, kRate, 6, distinctChannels(6, 1), 0x80000037u);
    const auto allRow = MediaInspector::inspect(all, MediaKind::audio);
    EXPECT_EQ(allRow.audio.has_value(), partly.audio.has_value());
    EXPECT_EQ(allRow.refusal, partly.refusal);
    for (const std::uint32_t mask : {0u, 0x80000000u, 0x40100000u}) {
        const auto three = dir_ / "all" / ("three-" + std::to_string(mask) + ".wav");
        writeFloatWav(three, kRate, 3, distinctChannels(3, 1), mask);
        const auto row = MediaInspector::inspect(three, MediaKind::audio);
        ASSERT_TRUE(row.refusal) << mask;
        EXPECT_TRUE(isTextOf(*row.refusal, "error.layoutWithoutPositions")) << *row.refusal;
    }
}

// A layout as a movie's sound carries it: the positions (as a WAVE mask) and
// the order the movie stores them in, its channel i holding position order[i]
// of the mask's (none: the mask's own order).
struct CarriedLayout {
    const char* name;
    std::uint32_t mask;
    ChannelLayoutRecord record;
    std::vector<int> order;
    // The standard stereo fold of the positions, in the mask's order; empty: none.
    std::vector<std::pair<double, double>> fold;
};

std::vector<CarriedLayout> carriedLayouts() {
    const auto bitmap = [](std::uint32_t mask) { return ChannelLayoutRecord{ChannelLayoutTag::useChannelBitmap, mask, {}}; };
    const auto tag = [](std::uint32_t number, std::uint32_t n) { return ChannelLayoutRecord{ChannelLayoutTag::make(number, n), 0, {}}; };
    std::vector<CarriedLayout> layouts;
    for (const auto& named : namedLayouts())
        layouts.push_back({named.name, named.mask, bitmap(named.mask), {}, named.fold});
    layouts.push_back({"AAC 6.1 tag (C L R Ls Rs Cs LFE)", 0x13F, tag(142, 7), {2, 0, 1, 4, 5, 6, 3},
                       {{1, 0}, {0, 1}, {H, H}, {0, 0}, {H, 0}, {0, H}, {0.5, 0.5}}});
    layouts.push_back({"DVD 18 tag (L R Ls Rs LFE)", 0x3B, tag(138, 5), {0, 1, 3, 4, 2},
                       {{1, 0}, {0, 1}, {0, 0}, {H, 0}, {0, H}}});
    layouts.push_back({"hexagonal tag (L R Ls Rs C Cs)", 0x137, tag(110, 6), {0, 1, 3, 4, 2, 5},
                       {{1, 0}, {0, 1}, {H, H}, {H, 0}, {0, H}, {0.5, 0.5}}});
    layouts.push_back({"described (C L R Ls Rs)", 0x37,
                       ChannelLayoutRecord{ChannelLayoutTag::useChannelDescriptions, 0, {3, 1, 2, 5, 6}}, {2, 0, 1, 3, 4},
                       {{1, 0}, {0, 1}, {H, H}, {H, 0}, {0, H}}});
    layouts.push_back({"16 discrete", 0, ChannelLayoutRecord{ChannelLayoutTag::make(147, 16), 0, {}}, {}, {}});
    return layouts;
}

// The distinct channels of `layout`'s positions, `seconds` long, as a QuickTime
// movie (24-bit PCM) carries them in its own order, with a picture of
// `pictureFrames` frames (none for 0).
std::filesystem::path ChannelLayoutDeliveryTest::movieCarrying(const CarriedLayout& layout, double seconds,
                                                               int pictureFrames) {
    const int n = layout.mask ? std::popcount(layout.mask) : 16;
    const auto positions = distinctChannels(n, seconds);
    std::vector<float> stored(positions.size());
    for (std::size_t f = 0; f < positions.size() / std::size_t(n); ++f)
        for (int i = 0; i < n; ++i)
            stored[f * std::size_t(n) + std::size_t(i)] =
                positions[f * std::size_t(n) + std::size_t(layout.order.empty() ? i : layout.order[std::size_t(i)])];
    const auto plain = dir_ / "stored.wav";
    writeFloatWav(plain, kRate, n, stored, 0);
    const auto movie = dir_ / "carried.mov";
    makeMovWithLayout(plain, movie, layout.record, pictureFrames, "pcm_s24le");
    return movie;
}

// BS.1770's weight of each position of a WAVE mask, in bit order.
std::vector<double> weightsOfMask(std::uint32_t mask) {
    std::vector<double> weights;
    for (int bit = 0; bit < 18; ++bit) {
        if (!(mask & (1u << bit))) continue;
        const std::uint32_t position = 1u << bit;
        weights.push_back(position == 0x8 ? 0 : (position & (0x10 | 0x20 | 0x100 | 0x200 | 0x400)) ? S : 1);
    }
    return weights;
}

// The roads that keep a movie's channels, the extraction of its sound and the
// conversions that copy it, write every channel at its own position, as a
// WAV of those positions holds them, and name the positions as that WAV does,
// also where the movie stores them in an order of its own; each copy
// that names them measures as libebur128 measures the positions. A layout
// that names no positions is copied as it is.
TEST_F(ChannelLayoutDeliveryTest, RoadsThatKeepTheChannelsWriteEachAtItsPosition) {
    MediaIO::Pool pool(2);
    for (const auto& c : carriedLayouts()) {
        SCOPED_TRACE(c.name);
        const int n = c.mask ? std::popcount(c.mask) : 16;
        const auto reference = dir_ / "reference.wav";
        writeFloatWav(reference, kRate, n, distinctChannels(n, 1), c.mask);
        const auto movie = movieCarrying(c, 1, 25);
        const std::string layout = streamField(probeMedia(reference), "audio", 0, "channel_layout");
        const auto expected = decodeWithFFmpeg(reference);

        const auto check = [&](const std::filesystem::path& out, bool namesPositions) {
            SCOPED_TRACE(out.filename().string());
            if (namesPositions) { EXPECT_EQ(streamField(probeMedia(out), "audio", 0, "channel_layout"), layout); }
            const auto written = decodeWithFFmpeg(out);
            ASSERT_EQ(written.size(), expected.size());
            double worst = 0;
            for (std::size_t i = 0; i < written.size(); ++i)
                worst = std::max(worst, double(std::abs(written[i] - expected[i])));
            EXPECT_LT(worst, 1e-6);
            // An MXF file names no positions: its channels come in their order, unnamed.
            if (c.mask && namesPositions) {
                EXPECT_NEAR(LoudnessAnalyzer::measureFile(out).integratedLUFS,
                            referenceLoudness(expected, n, kRate, weightsOfMask(c.mask)).integratedLUFS, 0.05);
            }
        };
        const auto extracted = dir_ / "extracted.wav";
        std::filesystem::remove(extracted);
        AudioTrackExtractor::extract(movie, extracted, {}, {});
        check(extracted, true);
        for (const auto& [option, name, namesPositions] :
             {std::tuple{VideoOption::proRes422Original, "prores.mov", true},
              std::tuple{VideoOption::dnxhdMOVOriginal, "dnx.mov", true},
              std::tuple{VideoOption::dnxhdMXFOriginal, "dnx.mxf", false}}) {
            const auto out = dir_ / name;
            std::filesystem::remove(out);
            VideoConverter::convert(movie, out, *VideoConversionPlan::make(option), {}, {}, pool);
            check(out, namesPositions);
        }
    }
}

// A mix a movie carries in a layout of its own is laid into a picture as the
// stereo the standard coefficients fold its positions to, at its target: the
// positions are read from the movie's own layout record, not from the codec
// library's reading of it.
TEST_F(ChannelLayoutDeliveryTest, AMixAMovieCarriesIsLaidIntoAPictureByTheStandardFoldOfItsPositions) {
    auto recipe = pictureRecipe("mpeg4");
    recipe.videoFrames = 50;
    const auto picture = dir_ / "picture.mov";
    makeMediaFixture(picture, recipe);
    const AudioConversionPlan pcm = plainGainPCMPlan(-23);
    MediaIO::Pool pool(2);
    for (const auto& c : carriedLayouts()) {
        if (c.fold.empty()) continue;
        SCOPED_TRACE(c.name);
        const auto mix = movieCarrying(c, 2, 0);
        const auto out = dir_ / "laid.mov";
        std::filesystem::remove(out);
        PassthroughMuxer::mux(picture, mix, out, pcm, std::nullopt, std::nullopt, 0, {}, {}, {}, pool);
        const auto written = decodeWithFFmpeg(out);
        EXPECT_NEAR(referenceLoudness(written, 2, kRate).integratedLUFS, -23, 0.1);
        NamedLayout folding{c.name, c.mask, {}, c.fold};
        EXPECT_LT(residualDB(written, standardFold(distinctChannels(int(c.fold.size()), 2), folding)), -60);
    }
}

}  // namespace
}  // namespace tarvello
