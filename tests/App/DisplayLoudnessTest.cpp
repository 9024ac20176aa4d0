#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QThreadPool>

#include "AppStateTestFixture.h"
#include "Media/WavTestFixtures.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::makeState;
using testing::spinUntil;
namespace fs = std::filesystem;

constexpr const char* measureKey = "display.loudnessMeasure";

// An inspected audio row: it has audio facts, but no loudness yet.
MediaFile audioRow(const fs::path& url, bool isLoading = false) {
    MediaFile file = testing::audioMedia(url, isLoading);
    file.audio = AudioInfo{48000, 1, 16, "pcm_s16le", std::nullopt, std::nullopt};
    return file;
}

std::optional<double> lufsOf(AppState& state, const fs::path& url) {
    auto file = state.audioFile(url);
    if (!file || !file->audio) return std::nullopt;
    return file->audio->lufs;
}

class DisplayLoudnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        state = makeState();
        TarvelloTestEnvironment::defaults()->remove(measureKey);
        // A 1 kHz sine at -20 dBFS in one channel reads -23 LUFS integrated.
        testing::writeSineWav(tone, 48000, 1, 48000 * 3, -20.0, 1000.0);
    }
    void TearDown() override { TarvelloTestEnvironment::defaults()->remove(measureKey); }

    bool settled(const fs::path& url) {
        return spinUntil([&] { return !state->displayLoudnessInFlight.contains(url); }, 60s);
    }

    testing::TempDir dir;
    fs::path tone = dir / "Tone 1k #1.wav";
    std::unique_ptr<AppState> state;
};

TEST_F(DisplayLoudnessTest, MeasuresOnceAndWritesTheIntegratedLoudness) {
    state->audioFiles.set({audioRow(dir / "other.wav"), audioRow(tone)});
    state->measureDisplayLoudness(tone);
    EXPECT_TRUE(state->displayLoudnessInFlight.contains(tone));
    ASSERT_TRUE(settled(tone));
    ASSERT_TRUE(lufsOf(*state, tone));
    EXPECT_NEAR(*lufsOf(*state, tone), -23.0, 0.2);
    EXPECT_FALSE(lufsOf(*state, dir / "other.wav"));

    // Attempted: a later call with the value cleared starts nothing.
    state->audioFiles.modify([](auto& files) { files[1].audio->lufs.reset(); });
    state->measureDisplayLoudness(tone);
    EXPECT_FALSE(state->displayLoudnessInFlight.contains(tone));
}

// A finished take leaves the list with its figure; dropped again, it is measured again.
TEST_F(DisplayLoudnessTest, AFinishedTakeDroppedAgainShowsItsLoudness) {
    state->audioFiles.set({audioRow(tone)});
    state->measureDisplayLoudness(tone);
    ASSERT_TRUE(settled(tone));
    ASSERT_TRUE(lufsOf(*state, tone));

    state->pendingCompletedAudio.set({tone});
    state->flushCompletedItems();
    ASSERT_FALSE(state->audioFile(tone)) << "the finished take left the list";

    state->handleDroppedURLs({tone});
    ASSERT_TRUE(spinUntil([&] { return lufsOf(*state, tone).has_value(); }, 60s));
    EXPECT_NEAR(*lufsOf(*state, tone), -23.0, 0.2);
}

TEST_F(DisplayLoudnessTest, WhatStartsAMeasurement) {
    struct Case {
        const char* name;
        std::optional<std::string> setting;
        std::function<MediaFile(const fs::path&)> row;
        bool starts;
    };
    const std::vector<Case> cases{
        {"setting missing", std::nullopt, [](const fs::path& u) { return audioRow(u); }, true},
        {"rms", "rms", [](const fs::path& u) { return audioRow(u); }, true},
        {"unknown value", "loudest", [](const fs::path& u) { return audioRow(u); }, true},
        {"none", "none", [](const fs::path& u) { return audioRow(u); }, false},
        {"still loading", std::nullopt, [](const fs::path& u) { return audioRow(u, true); }, false},
        {"already measured", std::nullopt,
         [](const fs::path& u) {
             MediaFile f = audioRow(u);
             f.audio->lufs = -18.0;
             return f;
         },
         false},
        {"no audio facts yet", std::nullopt, [](const fs::path& u) { return testing::audioMedia(u); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = makeState();
        if (c.setting)
            TarvelloTestEnvironment::defaults()->set(measureKey, *c.setting);
        else
            TarvelloTestEnvironment::defaults()->remove(measureKey);
        fresh->audioFiles.set({c.row(tone)});
        fresh->measureDisplayLoudness(tone);
        EXPECT_EQ(fresh->displayLoudnessAttempted.contains(tone), c.starts);
        fresh->measureDisplayLoudness(dir / "not listed.wav");
        EXPECT_FALSE(fresh->displayLoudnessAttempted.contains(dir / "not listed.wav"));
        EXPECT_TRUE(spinUntil([&] { return fresh->displayLoudnessInFlight.empty(); }, 60s));
    }
}

TEST_F(DisplayLoudnessTest, LargeMatchingBatchesAreNotMeasured) {
    struct Case {
        std::size_t videos, audio;
        bool large;
    };
    for (const Case& c : {Case{1, 47, false}, Case{1, 48, true}, Case{24, 24, false}, Case{25, 24, true},
                          Case{0, 100, false}}) {
        SCOPED_TRACE(std::to_string(c.videos) + " videos, " + std::to_string(c.audio) + " audio files");
        auto fresh = makeState();
        std::vector<MediaFile> videos, audio;
        for (std::size_t i = 0; i < c.videos; ++i) videos.push_back(testing::mediaFile(dir / ("v" + std::to_string(i) + ".mov"), 25.0));
        audio.push_back(audioRow(tone));
        for (std::size_t i = 1; i < c.audio; ++i) audio.push_back(audioRow(dir / ("a" + std::to_string(i) + ".wav")));
        fresh->deduzEzuruVideos.set(std::move(videos));
        fresh->audioFiles.set(std::move(audio));
        EXPECT_EQ(fresh->isLargeDeduzEzuruBatch(), c.large);
        fresh->measureDisplayLoudness(tone);
        EXPECT_EQ(fresh->displayLoudnessAttempted.contains(tone), !c.large);
        EXPECT_TRUE(spinUntil([&] { return fresh->displayLoudnessInFlight.empty(); }, 60s));
    }
}

TEST_F(DisplayLoudnessTest, AFailedMeasurementIsNotRetriedUntilTheFileIsForgotten) {
    const fs::path broken = dir / "not sound.wav";
    std::ofstream(broken) << "this is no RIFF file at all";
    state->audioFiles.set({audioRow(broken)});
    state->measureDisplayLoudness(broken);
    ASSERT_TRUE(settled(broken));
    EXPECT_FALSE(lufsOf(*state, broken));
    EXPECT_TRUE(state->displayLoudnessAttempted.contains(broken));

    state->measureDisplayLoudness(broken);
    EXPECT_FALSE(state->displayLoudnessInFlight.contains(broken));

    state->forgetFiles({broken});
    EXPECT_FALSE(state->displayLoudnessAttempted.contains(broken));
    state->measureDisplayLoudness(broken);
    EXPECT_TRUE(state->displayLoudnessInFlight.contains(broken));
    ASSERT_TRUE(settled(broken));
}

// A float file whose samples hold some that are no number or infinite is
// listed with its level, those samples counted as the deliveries take them:
// as silence. A 5.1 file with an infinity in its LFE and ten NaN in its left
// surround reads as the same file with those samples silent; so does a stereo
// file, which is measured straight from its bytes.
TEST_F(DisplayLoudnessTest, InvalidSamplesCountAsSilenceInTheListedLevel) {
    struct Layout {
        int channels;
        std::uint32_t mask;
        int infinite, notANumber;  // the channels that hold them
    };
    const auto file = [](const Layout& layout, bool broken) {
        testing::Bytes fmt;
        fmt.raw(testing::fmtBody(0xFFFE, std::uint16_t(layout.channels), 48000, 32));
        fmt.le16(22).le16(32).le32(layout.mask).le16(3);  // IEEE float
        fmt.raw({0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
        testing::Bytes data;
        for (std::int64_t i = 0; i < 48000 * 3; ++i)
            for (int c = 0; c < layout.channels; ++c) {
                float x = float(0.1 * std::sin(2 * M_PI * 220 * (c + 1) * double(i) / 48000));
                if ((c == layout.infinite && i == 30000) || (c == layout.notANumber && i % 9000 == 1000 && i < 90000))
                    x = broken ? (c == layout.infinite ? std::numeric_limits<float>::infinity()
                                                       : std::numeric_limits<float>::quiet_NaN())
                               : 0.0f;
                data.le32(std::bit_cast<std::uint32_t>(x));
            }
        return testing::wavFile({testing::riffChunk("fmt ", fmt), testing::riffChunk("data", data)});
    };
    for (const Layout& layout : {Layout{6, 0x3F, 3, 4}, Layout{2, 0x3, 0, 1}}) {
        SCOPED_TRACE(layout.channels);
        const fs::path broken = dir / ("broken " + std::to_string(layout.channels) + ".wav");
        const fs::path clean = dir / ("clean " + std::to_string(layout.channels) + ".wav");
        testing::writeBytes(broken, file(layout, true));
        testing::writeBytes(clean, file(layout, false));
        state->audioFiles.set({audioRow(broken)});
        state->measureDisplayLoudness(broken);
        ASSERT_TRUE(settled(broken));
        ASSERT_TRUE(lufsOf(*state, broken));
        EXPECT_NEAR(*lufsOf(*state, broken), LoudnessAnalyzer::measureFile(clean).integratedLUFS, 0.001);
    }
}

// A float word no sound holds counts as silence in the listed level, as the
// deliveries take it: one 1e30 in a programme of some -19 LUFS is listed at
// the level of the programme without it, where the row listed 560 LUFS. A
// float file in the other byte order, whose words are mostly beyond full
// scale or no number, is listed with a level, where it was listed with none.
TEST_F(DisplayLoudnessTest, WordsNoSoundHoldsCountAsSilenceInTheListedLevel) {
    const auto stereo = [](float word, bool swapped) {
        testing::Bytes data;
        for (std::int64_t i = 0; i < 48000 * 3; ++i)
            for (int c = 0; c < 2; ++c) {
                float x = float(0.15 * std::sin(2 * M_PI * 440 * (c + 1) * double(i) / 48000));
                if (i == 30000 && c == 0) x = word;
                const auto bits = std::bit_cast<std::uint32_t>(x);
                data.le32(swapped ? __builtin_bswap32(bits) : bits);
            }
        return testing::wavFile({testing::riffChunk("fmt ", testing::fmtBody(3, 2, 48000, 32)),
                                 testing::riffChunk("data", data)});
    };
    const fs::path broken = dir / "broken.wav", swapped = dir / "swapped.wav";
    testing::writeBytes(broken, stereo(1e30f, false));
    testing::writeBytes(swapped, stereo(0.0f, true));
    testing::writeBytes(dir / "clean.wav", stereo(0.0f, false));
    state->audioFiles.set({audioRow(broken), audioRow(swapped)});
    for (const fs::path& file : {broken, swapped}) {
        SCOPED_TRACE(file.filename().string());
        state->measureDisplayLoudness(file);
        ASSERT_TRUE(settled(file));
        ASSERT_TRUE(lufsOf(*state, file));
    }
    EXPECT_NEAR(*lufsOf(*state, broken), LoudnessAnalyzer::measureFile(dir / "clean.wav").integratedLUFS, 0.001);
    EXPECT_LT(*lufsOf(*state, swapped), 80);
}

TEST_F(DisplayLoudnessTest, AMeasurementThatLandsInANewSessionIsDropped) {
    state->audioFiles.set({audioRow(tone)});
    state->measureDisplayLoudness(tone);
    const auto task = state->sessionTasks().begin()->second;
    state->resetSessionState();
    // The reset cancelled it; the list, as the reset keeps it, gets no value.
    ASSERT_TRUE(spinUntil([&] { return task->isFinished(); }, 60s));
    EXPECT_FALSE(lufsOf(*state, tone));
    EXPECT_TRUE(state->displayLoudnessInFlight.empty());
    EXPECT_TRUE(state->displayLoudnessAttempted.empty());

    // A fresh measurement in the new session does land.
    state->measureDisplayLoudness(tone);
    ASSERT_TRUE(settled(tone));
    EXPECT_TRUE(lufsOf(*state, tone));
}

TEST_F(DisplayLoudnessTest, QueuedMeasurementsHoldNoWorkerWhileTheyWait) {
    // With the one slot taken, more waiting rows than there are workers must not
    // keep other background work from running.
    TaskLimiter& gate = TaskLimiter::loudnessDisplay();
    ASSERT_TRUE(gate.acquire());
    const int rows = WorkPools::shared().maxThreadCount() + 2;
    std::vector<MediaFile> files;
    for (int i = 0; i < rows; ++i) files.push_back(audioRow(dir / ("row " + std::to_string(i) + ".wav")));
    state->audioFiles.set(files);
    for (const auto& file : files) state->measureDisplayLoudness(file.url());

    bool ran = false;
    const auto other = state->startSessionWork({}, false, [&ran](std::stop_token) -> AppState::Apply {
        ran = true;
        return nullptr;
    });
    const bool otherRan = spinUntil([&] { return other->isFinished(); }, 20s);
    gate.release();
    EXPECT_TRUE(otherRan);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(spinUntil([&] { return state->displayLoudnessInFlight.empty(); }, 60s));
}

// The values measured while the main thread was busy enter the list in one
// change: a large drop's rows are not rebuilt once for every file measured.
TEST_F(DisplayLoudnessTest, ValuesLandingTogetherEnterTheListInOneChange) {
    constexpr int count = 24;
    std::vector<MediaFile> rows;
    for (int i = 0; i < count; ++i) {
        const fs::path take = dir / ("Take " + std::to_string(i) + ".wav");
        testing::writeSineWav(take, 48000, 1, 24000, -20.0, 1000.0);
        rows.push_back(audioRow(take));
    }
    state->audioFiles.set(rows);
    int changes = 0;
    QObject::connect(state.get(), &AppState::propertyChanged, [&](const QString& name) {
        if (name == QLatin1String("audioFiles")) ++changes;
    });
    for (const MediaFile& row : rows) state->measureDisplayLoudness(row.url());
    // Every measurement ends before the main thread turns again: their values wait together.
    WorkPools::waitForDone();
    ASSERT_TRUE(spinUntil([&] { return state->displayLoudnessInFlight.empty(); }, 60s));
    for (const MediaFile& row : rows) {
        ASSERT_TRUE(lufsOf(*state, row.url())) << row.url();
        EXPECT_NEAR(*lufsOf(*state, row.url()), -23.0, 0.3);
    }
    EXPECT_EQ(changes, 1) << "the values entered the list one file at a time";
}

}  // namespace
}  // namespace tarvello
