// Media facts of real files made by sox and ffmpeg, checked against what
// ffprobe reports of the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftMediaFacts.h"
#include "Tarvello/NameShift/NameShiftSpelling.h"
#include "support/MediaFixtures.h"
#include "support/NameShiftFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// The fixtures, made once for the suite.
class NameShiftMediaFacts_ : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testing::TempDir();
        const fs::path dir = folder_->path();
        auto sox = [](std::vector<std::string> arguments) {
            arguments.insert(arguments.begin(), "/usr/bin/sox");
            const auto run = testing::runTool(arguments);
            ASSERT_EQ(run.exitCode, 0) << run.output;
        };
        sox({"-n", "-r", "44100", "-c", "2", "-b", "16", (dir / "sox-stereo.wav").string(), "synth", "1.234", "sine", "440"});
        sox({"-n", "-r", "48000", "-c", "6", "-b", "24", (dir / "sox-six.wav").string(), "synth", "0.5", "sine", "440"});
        const std::string six = "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0";
        testing::runFFmpeg({"-f", "lavfi", "-i", "sine=f=440:d=0.7:r=48000", "-ac", "1", "-c:a", "pcm_s16le",
                            (dir / "ffmpeg-mono.wav").string()});
        testing::runFFmpeg({"-f", "lavfi", "-i", "sine=f=440:d=0.35:r=48000", "-af", six, "-c:a", "pcm_s24le",
                            (dir / "ffmpeg-51.wav").string()});
        testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=s=64x48:r=25:d=0.8", "-f", "lavfi", "-i",
                            "sine=f=440:d=0.8:r=48000", "-filter_complex", "[1:a]" + six + "[a]", "-map", "0:v", "-map",
                            "[a]", "-c:v", "mjpeg", "-c:a", "pcm_s16le", (dir / "surround.mov").string()});
        testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=s=64x48:r=24000/1001:d=0.6", "-c:v", "mjpeg",
                            (dir / "picture-23976.mov").string()});
        testing::runFFmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", (dir / "still.png").string()});
        testing::writeText(dir / "notes.txt", "not media\n");
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static fs::path file(const char* name) { return folder_->path() / name; }

private:
    static testing::TempDir* folder_;
};
testing::TempDir* NameShiftMediaFacts_::folder_ = nullptr;

// The label ffprobe's layout stands for.
std::string ffprobeChannelLabel(const std::string& layout, int channels) {
    if (channels == 1) return "Mono";
    if (channels == 2) return "Stereo";
    if (layout == "5.1" || layout == "5.1(side)") return "5.1";
    if (layout == "7.1" || layout == "7.1(wide)") return "7.1";
    return std::to_string(channels) + "ch";
}

double ffprobeRate(const std::string& rate) {
    const auto slash = rate.find('/');
    if (slash == std::string::npos) return std::stod(rate);
    const double den = std::stod(rate.substr(slash + 1));
    return den > 0 ? std::stod(rate.substr(0, slash)) / den : 0;
}

// {length}, {length-tc} and {channels} of the file under rebuild rules.
std::string tokenName(const fs::path& url, const NameShiftMediaFacts& facts) {
    NameShiftContext context = testing::fixedContext();
    context.media = facts;
    context.sourceAudio = url;
    NameShiftRules rules;
    rules.mode = NameShiftNamingMode::rebuild;
    rules.pattern = "{length} {length-tc} {channels}";
    static auto spelling = testing::tableSpelling({});
    return NameShiftEngine::applyRules(rules, "x", context, *spelling).name;
}

TEST_F(NameShiftMediaFacts_, TokensEqualFFprobesValues) {
    for (const char* name : {"sox-stereo.wav", "sox-six.wav", "ffmpeg-mono.wav", "ffmpeg-51.wav", "surround.mov",
                             "picture-23976.mov"}) {
        SCOPED_TRACE(name);
        const fs::path url = file(name);
        const nlohmann::json probe = testing::probeMedia(url);
        const bool hasAudio = !testing::streamField(probe, "audio", 0, "codec_type").empty();
        const bool hasVideo = !testing::streamField(probe, "video", 0, "codec_type").empty();
        const double duration = std::stod(hasAudio ? testing::streamField(probe, "audio", 0, "duration")
                                                   : probe["format"]["duration"].get<std::string>());
        std::optional<double> rate;
        if (hasVideo) rate = ffprobeRate(testing::streamField(probe, "video", 0, "r_frame_rate"));

        const auto facts = NameShiftMediaFacts::load(url);
        ASSERT_TRUE(facts);
        ASSERT_TRUE(facts->durationSeconds);
        EXPECT_NEAR(*facts->durationSeconds, duration, 1e-6);
        EXPECT_EQ(facts->frameRate.has_value(), hasVideo);
        if (rate) {
            EXPECT_NEAR(*facts->frameRate, *rate, 1e-9);
        }

        NameShiftContext expectedContext = testing::fixedContext();
        std::string expected = NameShiftToken::lengthText(duration) + " " +
                               NameShiftToken::lengthTimecodeText(duration, rate, expectedContext);
        if (hasAudio) {
            const int channels = std::stoi(testing::streamField(probe, "audio", 0, "channels"));
            const std::string label = ffprobeChannelLabel(testing::streamField(probe, "audio", 0, "channel_layout"), channels);
            EXPECT_EQ(facts->channelLabel, label);
            expected += " " + label;
            // An output carries more than two channels downmixed.
            const auto source = NameShiftMediaFacts::forSourceAudio(url);
            ASSERT_TRUE(source);
            EXPECT_EQ(source->channelLabel, channels > 2 ? "Stereo" : label);
            EXPECT_EQ(source->durationSeconds, facts->durationSeconds);
            EXPECT_EQ(source->frameRate, std::nullopt);
        } else {
            EXPECT_EQ(facts->channelLabel, std::nullopt);
            EXPECT_EQ(NameShiftMediaFacts::forSourceAudio(url), std::nullopt);
        }
        EXPECT_EQ(tokenName(url, *facts), hasAudio ? expected : "x");
    }
}

TEST_F(NameShiftMediaFacts_, WhatIsNoMediaGivesNoFacts) {
    for (const char* name : {"still.png", "notes.txt", "missing.wav"}) {
        EXPECT_EQ(NameShiftMediaFacts::load(file(name)), std::nullopt) << name;
        EXPECT_EQ(NameShiftMediaFacts::forSourceAudio(file(name)), std::nullopt) << name;
        EXPECT_EQ(NameShiftMediaFacts::probeAudioFile(file(name)), std::nullopt) << name;
    }
    // A picture without sound: its length tokens count, its channels token is missing.
    NameShiftContext context = testing::fixedContext();
    context.media = NameShiftMediaFacts::load(file("picture-23976.mov"));
    EXPECT_EQ(NameShiftToken(NameShiftToken::channels).value(context), std::nullopt);
    EXPECT_EQ(NameShiftToken(NameShiftToken::lengthTimecode).value(context), "00-15");
}

TEST(NameShiftChannelLabel, LayoutsAndCounts) {
    EXPECT_EQ(NameShiftMediaFacts::channelLabelOf(std::nullopt, 1), "Mono");
    EXPECT_EQ(NameShiftMediaFacts::channelLabelOf(std::nullopt, 2), "Stereo");
    EXPECT_EQ(NameShiftMediaFacts::channelLabelOf(std::nullopt, 6), "6ch");
    EXPECT_EQ(NameShiftMediaFacts::channelLabelOf(std::nullopt, 10), "10ch");
    EXPECT_EQ(NameShiftMediaFacts::channelLabelOf(ChannelLayoutRecord{ChannelLayoutTag::useChannelBitmap, 0x3F, {}}, 6), "5.1");
    EXPECT_EQ(NameShiftMediaFacts::channelLabelOf(ChannelLayoutRecord{ChannelLayoutTag::useChannelBitmap, 0x3F, {}}, 4), "4ch");
}

}  // namespace
}  // namespace tarvello
