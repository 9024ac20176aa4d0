/*
 * Tests the step that turns a plan's media into the files an export needs: split into mono
 * channels, converted to another sample rate, or both. prepare works on a whole plan, writes into
 * "prepared-media" and returns a plan whose clips point to the new files; extractChannel and
 * convertSampleRate are also tested directly on single files. The results are checked at byte
 * level for the WAV layout, against sox for the resampled sound, and sample by sample for words
 * that hold no sound. Plans that need no work, or that cannot be converted, must leave no files
 * behind.
 */
#include <cmath>
#include <cstring>
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Files/FileOperationError.h"
#include "Tarvello/AAF/ExportPlan/AAFExportMediaPreparation.h"
#include "Tarvello/Media/WAVPCMInspector.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Preparation = AAFExportDocument::MediaPreparation;
using PrepCase = AAFExportMediaPreparation::FailureCase;

// 1 kHz on the left, 1 kHz at half level on the right, 24-bit, 48 kHz, 0.5 s.
void writeTones(const fs::path& path) {
    // Values are interleaved, left then right. At n = 12 the sine is 1, which gives 4194304 on the
    // left and 2097152 on the right. The different levels make swapped channels show up in the
    // comparison.
    std::vector<std::int32_t> samples;
    for (int n = 0; n < 24000; ++n) {
        const double s = std::sin(2 * M_PI * 1000 * n / 48000.0);
        samples.push_back(static_cast<std::int32_t>(std::lround(s * 0.5 * 8388607)));
        samples.push_back(static_cast<std::int32_t>(std::lround(s * 0.25 * 8388607)));
    }
    testing::writePCMWav(path, 48000, 2, 24, samples);
}

// Builds the smallest plan that prepare can work on: one medium and one clip tied together by the
// ID "m". The file must already exist, because its version is captured here.
AAFExportDocument planFor(const fs::path& file, std::int64_t rate, std::int64_t channels, std::int64_t frames,
                          std::optional<Preparation> preparation, std::int64_t editRate = 96000) {
    AAFExportDocument plan;
    plan.editRate = editRate;
    plan.schemaVersion = 1;
    plan.mediaFolder = "Reel 1 - AAF Audio Files";
    plan.mediaLocatorBase = "file:///somewhere/";
    AAFExportDocument::Media media;
    media.id = "m";
    media.name = "m";
    media.path = file.string();
    media.version = AAFMediaVersion::capture(file);
    media.sampleRate = rate;
    media.channels = channels;
    media.frames = frames;
    media.copyName = "Dialog.wav";
    plan.media.push_back(media);
    AAFExportDocument::Track track;
    track.id = "track-0-0";
    AAFExportDocument::Clip clip;
    clip.id = "c";
    clip.sourceEventIDs = {"ev"};
    clip.mediaID = "m";
    // Positions count in edit units, not in file samples. At the default 96000 the clip lasts 9600
    // units and starts at 960, which is 0.1 s and 0.01 s; at 48000 it is 4800 and 480.
    clip.length = editRate / 10;
    clip.sourceStart = editRate / 100;
    track.clips.push_back(clip);
    plan.tracks.push_back(track);
    plan.mediaPreparation = preparation;
    return plan;
}

// The 32-bit float samples of a WAV file's "data" chunk.
std::vector<float> floats(const fs::path& path) {
    // An unreadable file becomes an empty string, skips the loop and ends in the failure below.
    // The sample format is not checked, so the caller must pass a float file.
    const std::string bytes = readFile(path).value_or("");
    std::vector<float> out;
    // Chunks begin after the 12 bytes of "RIFF", size and "WAVE", and each has an 8-byte header.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            // The stated size is cut to what the file really holds, and an incomplete last word is
            // dropped.
            out.resize(std::min<std::size_t>(size, bytes.size() - at - 8) / 4);
            std::memcpy(out.data(), bytes.data() + at + 8, out.size() * 4);
            return out;
        }
        // Odd chunks are followed by a pad byte that their size leaves out. A format chunk of 18
        // bytes at 12 leads to 12 + 8 + 18 = 38, and a 4-byte chunk there leads to 50.
        at += 8 + size + (size % 2);
    }
    ADD_FAILURE() << "no data chunk in " << path;
    return out;
}

TEST(AAFExportMediaPreparation, SplitAndConvertedChannelsNullAgainstSox) {
    testing::TempDir dir;
    const fs::path source = dir.path() / "Dialog.wav";
    writeTones(source);
    // Asks for both steps at once: splitting, and conversion from 48 to 96 kHz.
    const auto plan = planFor(source, 48000, 2, 24000, Preparation{true, 96000});
    const auto prepared = AAFExportMediaPreparation::prepare(plan, dir.path());
    const fs::path folder = dir.path() / "prepared-media";
    for (const char* name : {"snapshot-0.wav", "converted-0.wav", "source-0-channel-1.wav", "source-0-channel-2.wav"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    ASSERT_EQ(prepared.media.size(), 2u);
    EXPECT_EQ(prepared.media[0].id, "prepared-0-0");
    EXPECT_EQ(prepared.media[1].id, "prepared-0-1");
    EXPECT_EQ(prepared.media[0].copyName, "Dialog_ch1.wav");
    EXPECT_EQ(prepared.media[1].copyName, "Dialog_ch2.wav");
    // 24000 frames at 48 kHz are 48000 at 96 kHz, still half a second.
    EXPECT_EQ(prepared.media[0].frames, 48000);
    EXPECT_EQ(prepared.media[0].channels, 1);
    EXPECT_EQ(prepared.media[0].sampleRate, 96000);
    // The request has been carried out, so the returned plan no longer contains it.
    EXPECT_FALSE(prepared.mediaPreparation);
    EXPECT_FALSE(prepared.mediaLocatorBase);
    const auto& clip = prepared.tracks[0].clips[0];
    EXPECT_EQ(clip.mediaID, "prepared-0-0");
    // Both sides use channel 0, since each now has a mono file of its own. The start stays at 960
    // because edit units do not depend on the file's rate.
    EXPECT_EQ(clip.sourceChannel, 0);
    EXPECT_EQ(clip.sourceStart, 960);
    ASSERT_TRUE(clip.right);
    EXPECT_EQ(clip.right->mediaID, "prepared-0-1");
    EXPECT_EQ(clip.right->sourceChannel, 0);
    EXPECT_EQ(clip.right->sourceEventIDs, std::vector<std::string>{"ev"});

    for (int channel = 1; channel <= 2; ++channel) {
        const fs::path reference = dir.path() / ("sox-" + std::to_string(channel) + ".wav");
        // sox numbers channels from 1, like the file names here. Float output keeps rounding to
        // integers out of the comparison.
        const auto run = testing::runTool({"/usr/bin/sox", source.string(), "-e", "floating-point", "-b", "32", reference.string(),
                                           "remix", std::to_string(channel), "rate", "-v", "96k"});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const auto ours = floats(folder / ("source-0-channel-" + std::to_string(channel) + ".wav"));
        const auto theirs = floats(reference);
        // Both sizes must be right before the loop below indexes the two vectors together.
        ASSERT_EQ(ours.size(), 48000u);
        ASSERT_EQ(theirs.size(), ours.size());
        double peak = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) peak = std::max(peak, std::abs(double(ours[i]) - theirs[i]));
        // -80 dB allows a largest difference of 0.0001 of full scale. The tiny addend keeps the
        // logarithm defined when both files are identical.
        EXPECT_LT(20 * std::log10(peak + 1e-12), -80) << "channel " << channel;
    }
}

TEST(AAFExportMediaPreparation, SplitsBigEndianAIFFIntoLittleEndianWAV) {
    testing::TempDir dir;
    const fs::path wav = dir.path() / "in.wav";
    std::vector<std::int32_t> samples;
    // The two ramps run in opposite directions, so a wrong channel or swapped bytes cannot pass.
    // The right one goes from 200 down to -12800 and covers both signs.
    for (int n = 0; n < 1001; ++n) {
        samples.push_back(n * 7 - 3000);
        samples.push_back(-n * 13 + 200);
    }
    testing::writePCMWav(wav, 48000, 2, 16, samples);
    const fs::path aiff = dir.path() / "in.aiff";
    ASSERT_TRUE(testing::runFFmpeg({"-i", wav.string(), "-c:a", "pcm_s16be", aiff.string()}));
    const fs::path out = dir.path() / "right.wav";
    // Channels are counted from 0 here, so 1 is the right one.
    AAFExportMediaPreparation::extractChannel(aiff, 1, out);
    const std::string bytes = *readFile(out);
    // A 44-byte header and 1001 samples of two bytes.
    ASSERT_EQ(bytes.size(), 44u + 2002u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(bytes[20]), 1);  // integer PCM
    for (int n = 0; n < 1001; ++n) {
        const auto lo = static_cast<unsigned char>(bytes[44 + 2 * n]), hi = static_cast<unsigned char>(bytes[45 + 2 * n]);
        // The cast restores the sign. For n = 1000 the bytes are 00 and CE, which combine to 52736
        // and become -12800 as a 16-bit value.
        ASSERT_EQ(static_cast<std::int16_t>(lo | (hi << 8)), -n * 13 + 200) << n;
    }
    EXPECT_THROW(AAFExportMediaPreparation::extractChannel(aiff, 1, out), FileOperationError);  // never replaced
    // The target is a fresh name, so the refusal can only come from the channel: a stereo file has
    // 0 and 1.
    EXPECT_THROW(AAFExportMediaPreparation::extractChannel(aiff, 2, dir.path() / "none.wav"),
                 AAFExportMediaPreparation::Failure);
}

TEST(AAFExportMediaPreparation, FloatAndOddSizedChannelFilesFollowTheMonoLayout) {
    testing::TempDir dir;
    const fs::path odd = dir.path() / "odd.wav";
    // Three stereo frames of 24 bits, so one channel is 9 bytes, an odd size that needs a pad
    // byte.
    testing::writePCMWav(odd, 44100, 2, 24, {1, 2, 3, 4, 5, 6});
    AAFExportMediaPreparation::extractChannel(odd, 0, dir.path() / "odd-0.wav");
    const std::string o = *readFile(dir.path() / "odd-0.wav");
    ASSERT_EQ(o.size(), 44u + 9u + 1u);
    // The size at byte 4 counts everything after the first 8 bytes, pad included: 54 - 8 = 46. The
    // values are below 256, so the lowest byte is enough to compare.
    EXPECT_EQ(static_cast<unsigned char>(o[4]), 9 + 36 + 1);
    EXPECT_EQ(static_cast<unsigned char>(o[40]), 9);  // the data size leaves the pad byte out
    EXPECT_EQ(o.back(), '\0');

    const fs::path wav = dir.path() / "int.wav";
    testing::writePCMWav(wav, 48000, 2, 16, std::vector<std::int32_t>(200, 1000));
    const fs::path flt = dir.path() / "float.wav";
    ASSERT_TRUE(testing::runFFmpeg({"-i", wav.string(), "-c:a", "pcm_f32le", flt.string()}));
    AAFExportMediaPreparation::extractChannel(flt, 1, dir.path() / "float-1.wav");
    const std::string f = *readFile(dir.path() / "float-1.wav");
    // Float needs the longer layout: a format chunk of 18 bytes with tag 3 puts "fact" at 20 + 18
    // = 38, "data" at 50 and the samples at 58. The 200 values are 100 frames, so one channel
    // takes 400 bytes.
    EXPECT_EQ(static_cast<unsigned char>(f[16]), 18);
    EXPECT_EQ(static_cast<unsigned char>(f[20]), 3);
    EXPECT_EQ(f.substr(38, 4), "fact");
    EXPECT_EQ(f.substr(50, 4), "data");
    EXPECT_EQ(f.size(), 58u + 100u * 4u);
}

// Float media whose words hold no sound (NaN, infinite, far beyond full
// scale) is prepared with those words silent, split or converted, each alone:
// a NaN ahead of the converter silenced tens of milliseconds, and a split
// channel carried a NaN and a 1e30 into the interchange's media.
TEST(AAFExportMediaPreparation, WordsThatHoldNoSoundArePreparedAsSilence) {
    testing::TempDir dir;
    const float bad[] = {std::nanf(""), INFINITY, -INFINITY, 1e30f, -3e38f};
    std::string data;
    std::vector<float> left(48000);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = float(0.25 * std::sin(2 * M_PI * 440 * double(i) / 48000));
        // The five bad words sit at 4000, 12000, 20000, 28000 and 36000. At 44000 the index would
        // be 5, past the end of the array, so the size check leaves the tone there.
        if (i % 8000 == 4000 && i / 8000 < std::size(bad)) left[i] = bad[i / 8000];
        // The right channel is a constant 0.1, so a mix-up of the channels would show.
        for (const float x : {left[i], 0.1f}) data.append(reinterpret_cast<const char*>(&x), sizeof x);
    }
    const fs::path source = dir.path() / "bad.wav";
    {
        // Writes a number with its lowest byte first, as the WAV header requires.
        auto le = [](std::uint32_t v, int bytes) {
            std::string out;
            for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
            return out;
        };
        // The header is written by hand because the integer sample lists used elsewhere cannot
        // hold NaN or infinity. A frame is 8 bytes, two floats, which gives the byte rate 48000 *
        // 8 and the block size 8.
        std::ofstream(source, std::ios::binary)
            << "RIFF" << le(std::uint32_t(36 + data.size()), 4) << "WAVEfmt " << le(16, 4) << le(3, 2) << le(2, 2)
            << le(48000, 4) << le(48000 * 8, 4) << le(8, 2) << le(32, 2) << "data" << le(std::uint32_t(data.size()), 4)
            << data;
    }
    // The length may fall short by 2 samples, and the first and last 100 stay out of the loudness
    // and silence counts. Being finite is required of every sample, ends included.
    const auto expectSilentWhereNoSound = [](const std::vector<float>& written, std::size_t expected) {
        ASSERT_GE(written.size(), expected - 2);
        float loudest = 0;
        std::size_t silent = 0;
        EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](float x) { return std::isfinite(x); }));
        for (std::size_t i = 100; i + 100 < written.size(); ++i) {
            loudest = std::max(loudest, std::fabs(written[i]));
            silent += written[i] == 0.0f ? 1 : 0;
        }
        // The tone peaks at 0.25, so anything from 0.26 up was added by the processing.
        EXPECT_LT(loudest, 0.26f) << "a click";
        // A 440 Hz tone crosses zero now and then; a silenced stretch would be hundreds of samples.
        EXPECT_LT(silent, 40u);
    };
    AAFExportMediaPreparation::extractChannel(source, 0, dir.path() / "left.wav");
    const auto split = floats(dir.path() / "left.wav");
    // Splitting keeps positions, so the silent samples are exactly where the bad words were: k = 2
    // looks at 20000.
    for (std::size_t k = 0; k < std::size(bad); ++k) EXPECT_EQ(split.at(4000 + 8000 * k), 0.0f) << k;
    expectSilentWhereNoSound(split, 48000);
    AAFExportMediaPreparation::convertSampleRate(source, dir.path() / "converted.wav", 44100);
    std::vector<float> converted;
    const auto both = floats(dir.path() / "converted.wav");
    // Conversion keeps both channels interleaved, so every second value from 0 on is the left one.
    // One second of sound gives about 44100 of them.
    for (std::size_t i = 0; i < both.size(); i += 2) converted.push_back(both[i]);
    expectSilentWhereNoSound(converted, 44100);
}

TEST(AAFExportMediaPreparation, NothingToPrepareLeavesThePlanAlone) {
    testing::TempDir dir;
    const fs::path mono = dir.path() / "mono.wav";
    testing::writePCMWav(mono, 48000, 1, 16, std::vector<std::int32_t>(4800, 5));

    auto plan = planFor(mono, 48000, 1, 4800, std::nullopt);
    plan.schemaVersion = 1;
    auto same = AAFExportMediaPreparation::prepare(plan, dir.path());
    EXPECT_EQ(same.mediaLocatorBase, plan.mediaLocatorBase);
    // Takes this field out of the comparison, so that the next line judges the rest of the plan.
    same.mediaPreparation = plan.mediaPreparation;
    EXPECT_EQ(same, plan);
    EXPECT_FALSE(fs::exists(dir.path() / "prepared-media"));

    // Splitting is requested, but a mono file has nothing to split. The folder is created and
    // stays empty, and media and tracks come back unchanged.
    plan.mediaPreparation = Preparation{true, std::nullopt};
    const auto split = AAFExportMediaPreparation::prepare(plan, dir.path());
    EXPECT_EQ(split.media, plan.media);
    EXPECT_EQ(split.tracks, plan.tracks);
    EXPECT_TRUE(fs::is_empty(dir.path() / "prepared-media"));

    // Both pairs ask for a rate that does not go with the plan's edit rate: one edit rate is ten
    // times the target, the other half of it. Even the whole-number ratio is refused.
    for (const auto& [rate, editRate] : {std::pair<std::int64_t, std::int64_t>{88200, 88200 * 10}, {96000, 48000}}) {
        // A new directory per round, because the first one already contains "prepared-media" and
        // the last check would fail there.
        testing::TempDir other;
        const auto bad = planFor(mono, 48000, 1, 4800, Preparation{false, rate}, editRate);
        try {
            AAFExportMediaPreparation::prepare(bad, other.path());
            ADD_FAILURE() << rate;
        } catch (const AAFExportMediaPreparation::Failure& failure) {
            EXPECT_EQ(failure.failureCase(), PrepCase::invalidCoordinates);
        }
        // The refusal must come without leaving a folder behind.
        EXPECT_FALSE(fs::exists(other.path() / "prepared-media"));
    }
}

}  // namespace
}  // namespace tarvello
