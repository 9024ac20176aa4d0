#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Tarvello/Jobs/OutputDelivery/OutputValidation.h"
#include "Tarvello/Jobs/Profiling/MediaJobProfiler.h"
#include "support/Await.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace MediaJobProfiler;
using testing::TempDir;
using testing::writeText;

constexpr std::uint64_t MiB = 1024ull * 1024ull;

AssetInfo picture(std::int64_t width, std::int64_t height, double duration = 10, double rate = 25) {
    AssetInfo info;
    info.hasVideo = true;
    info.width = width;
    info.height = height;
    info.frameRate = rate;
    info.duration = duration;
    info.codecWeight = 2;
    return info;
}

AssetInfo sound(double seconds, std::uint64_t decoded) {
    AssetInfo info;
    info.hasAudio = true;
    info.duration = seconds;
    info.audioDuration = seconds;
    info.decodedAudioBytes = decoded;
    return info;
}

TEST(MediaJobProfile, DemandFollowsKindSizeAndCodec) {
    JobWorkloadDescriptor exportJob;
    exportJob.sourceAudioURL = "/a.wav";
    exportJob.audioPlan = AudioConversionPlan{};
    exportJob.audioPlan->loudness = LoudnessTarget{};
    const auto audio = makeProfile(exportJob, std::nullopt, sound(60, 23'040'000), {}, 60.0);
    EXPECT_EQ(audio.schedulingClass, JobSchedulingClass::audioDominant);
    EXPECT_EQ(audio.peakCPUUnits, 2);
    EXPECT_EQ(audio.cpuUnits, 1);
    EXPECT_EQ(audio.peakIOUnits, 1);
    EXPECT_EQ(audio.ioUnits, 1);
    EXPECT_EQ(audio.memoryBytes, 214'857'728u);
    EXPECT_EQ(audio.expectedDuration, 60.0);

    JobWorkloadDescriptor mux;
    mux.sourceVideoURL = "/p.mov";
    mux.sourceAudioURL = "/a.wav";
    const auto laid = makeProfile(mux, picture(1920, 1080), sound(10, 0), {}, 10.0);
    EXPECT_EQ(laid.schedulingClass, JobSchedulingClass::passthroughMux);
    EXPECT_EQ(laid.memoryBytes, 150'806'528u);
    EXPECT_EQ(laid.peakIOUnits, 2);
    EXPECT_EQ(laid.ioUnits, 1);
    EXPECT_EQ(laid.codecWeight, 2);

    JobWorkloadDescriptor encode;
    encode.sourceVideoURL = "/p.mov";
    encode.videoPlan = VideoConversionPlan{};
    encode.videoPlan->codec = VideoConversionPlan::Codec::proRes422;
    const auto proRes = makeProfile(encode, picture(3840, 2160), std::nullopt, {}, 10.0);
    EXPECT_EQ(proRes.schedulingClass, JobSchedulingClass::videoEncode);
    EXPECT_EQ(proRes.peakCPUUnits, 7);
    EXPECT_EQ(proRes.cpuUnits, 7);
    EXPECT_EQ(proRes.peakIOUnits, 4);
    EXPECT_EQ(proRes.ioUnits, 4);
    EXPECT_EQ(proRes.memoryBytes, 465'993'728u);
    EXPECT_EQ(proRes.codecWeight, 4);

    JobWorkloadDescriptor tracks = mux;
    tracks.additionalTrackURLs = {"/1", "/2", "/3", "/4", "/5"};
    const auto five = makeProfile(tracks, picture(1920, 1080), sound(10, 0), std::vector<AssetInfo>(5), 10.0);
    EXPECT_EQ(five.schedulingClass, JobSchedulingClass::audioDominant);
    EXPECT_EQ(five.peakCPUUnits, laid.peakCPUUnits + 4);
    EXPECT_EQ(five.peakIOUnits, laid.peakIOUnits + 2);

    JobWorkloadDescriptor inserted = exportJob;
    inserted.hasActiveInserts = true;
    inserted.lengthResolution = LengthResolution{LengthResolution::Case::zizurOrer};
    const auto heavy = makeProfile(inserted, std::nullopt, sound(1, 0), {}, 1.0);
    EXPECT_EQ(heavy.peakCPUUnits, 2 + 2 + 2);
    EXPECT_EQ(heavy.memoryBytes, (128 + 192 + 256) * MiB);

    // Decoded sound is capped with everything else at 12 GiB.
    const auto huge = makeProfile(exportJob, std::nullopt, sound(1, 1ull << 40), {}, 1.0);
    EXPECT_EQ(huge.memoryBytes, 12ull * 1024 * MiB);
}

TEST(MediaJobProfile, ContractFollowsTheLengthResolution) {
    auto v = picture(1920, 1080, 10.0, 25);
    v.hasAudio = true;
    v.audioDuration = 9.5;
    const auto a = sound(12.0, 0);

    JobWorkloadDescriptor mux;
    mux.sourceVideoURL = "/p.mov";
    mux.sourceAudioURL = "/a.wav";
    auto plain = makeValidationContract(mux, v, a);
    EXPECT_TRUE(plain.requiresVideo);
    EXPECT_TRUE(plain.requiresAudio);
    EXPECT_EQ(plain.expectedDuration, 10.0);
    EXPECT_EQ(plain.minimumVideoDuration, 10.0);
    EXPECT_EQ(plain.minimumAudioDuration, 10.0);  // the shorter of 12 and 10
    EXPECT_FALSE(plain.allowsLongerDuration);
    EXPECT_DOUBLE_EQ(plain.durationTolerance, 0.25);

    mux.lengthResolution = LengthResolution::freezeLastFrame();
    auto frozen = makeValidationContract(mux, v, a);
    EXPECT_EQ(frozen.expectedDuration, 12.0);
    EXPECT_EQ(frozen.minimumAudioDuration, 12.0);

    mux.lengthResolution = LengthResolution{LengthResolution::Case::fadeOutAudio};
    EXPECT_EQ(makeValidationContract(mux, v, a).minimumAudioDuration, 10.0);

    JobWorkloadDescriptor extraction;
    extraction.sourceVideoURL = "/p.mov";
    extraction.isAudioExtraction = true;
    auto extracted = makeValidationContract(extraction, v, std::nullopt);
    EXPECT_FALSE(extracted.requiresVideo);
    EXPECT_TRUE(extracted.requiresAudio);
    EXPECT_EQ(extracted.expectedDuration, 9.5);
    EXPECT_EQ(extracted.minimumAudioDuration, 9.5);
    EXPECT_TRUE(extracted.allowsLongerDuration);

    auto slow = picture(64, 48, 10.0, 5);
    EXPECT_DOUBLE_EQ(makeValidationContract(extraction, slow, std::nullopt).durationTolerance, 0.4);

    JobWorkloadDescriptor audioOnly;
    audioOnly.sourceAudioURL = "/a.wav";
    auto exported = makeValidationContract(audioOnly, std::nullopt, a);
    EXPECT_EQ(exported.expectedDuration, 12.0);
    EXPECT_EQ(exported.minimumAudioDuration, 12.0);
    EXPECT_FALSE(exported.minimumVideoDuration);
    EXPECT_TRUE(exported.allowsLongerDuration);
}

TEST(MediaJobProfiler, CodecWeights) {
    EXPECT_EQ(codecWeight("AVdn"), 4);
    EXPECT_EQ(codecWeight("AVdh"), 4);
    for (auto code : {"apco", "apcs", "apcn", "apch", "ap4h", "ap4x"}) EXPECT_EQ(codecWeight(code), 3) << code;
    EXPECT_EQ(codecWeight("avc1"), 2);
    EXPECT_EQ(codecWeight("jpeg"), 2);
}

// A probe that counts its calls and can be held until released.
struct HeldProbe {
    std::atomic<int> calls{0};
    std::mutex lock;
    std::condition_variable changed;
    bool released = true;

    AssetInfoCoordinator::Probe function() {
        return [this](const std::filesystem::path&) {
            ++calls;
            std::unique_lock guard(lock);
            changed.wait_for(guard, std::chrono::seconds(20), [this] { return released; });
            return sound(1, 8000 * 4);
        };
    }
};

TEST(MediaJobProfiler, ConcurrentRequestsShareOneProbeAndATouchedFileIsProbedAgain) {
    TempDir dir;
    writeText(dir / "a.wav", "abc");
    HeldProbe probe;
    probe.released = false;
    AssetInfoCoordinator coordinator(probe.function());
    auto first = std::async(std::launch::async, [&] { return assetInfo(dir / "a.wav", coordinator); });
    while (probe.calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto second = std::async(std::launch::async, [&] { return assetInfo(dir / "a.wav", coordinator); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard guard(probe.lock);
        probe.released = true;
    }
    probe.changed.notify_all();
    EXPECT_EQ(testing::awaitOrExit(first, "first request").decodedAudioBytes, 32000u);
    EXPECT_EQ(testing::awaitOrExit(second, "joined request").decodedAudioBytes, 32000u);
    EXPECT_EQ(probe.calls, 1);
    assetInfo(dir / "a.wav", coordinator);
    EXPECT_EQ(probe.calls, 1);

    const auto before = cacheKey(dir / "a.wav");
    std::filesystem::last_write_time(dir / "a.wav", std::filesystem::last_write_time(dir / "a.wav") + std::chrono::seconds(5));
    EXPECT_NE(cacheKey(dir / "a.wav"), before);
    assetInfo(dir / "a.wav", coordinator);
    EXPECT_EQ(probe.calls, 2);
    EXPECT_EQ(cacheKey(dir / "missing").size, 0u);
    EXPECT_FALSE(cacheKey(dir / "missing").modified);
}

TEST(MediaJobProfiler, TheCacheKeepsAtMost128Entries) {
    HeldProbe probe;
    AssetInfoCoordinator coordinator(probe.function());
    for (int i = 0; i < 129; ++i) {
        AssetCacheKey key{"/f" + std::to_string(i), 1, std::nullopt};
        coordinator.info(key, key.path);
        EXPECT_EQ(coordinator.cachedCount(), std::min(i + 1, 128));
    }
    EXPECT_EQ(probe.calls, 129);
}

TEST(MediaJobProfiler, ProbesRealFilesWithoutDecoding) {
    TempDir dir;
    testing::FixtureRecipe stereo;
    stereo.frames = 48000 * 60;
    testing::makeMediaFixture(dir / "stereo.wav", stereo);
    testing::FixtureRecipe mono;
    mono.sampleRate = 22050;
    mono.channels = 1;
    mono.frames = 22050 * 10;
    testing::makeMediaFixture(dir / "mono.wav", mono);
    auto rotated = testing::pictureRecipe("libx264");
    rotated.width = 64;
    rotated.height = 32;
    testing::makeMediaFixture(dir / "rotated.mov", rotated);
    testing::setQuickTimeRotation(dir / "rotated.mov", 90);
    auto xq = testing::pictureRecipe("prores_ks");
    xq.videoExtra = {"-profile:v", "5"};
    xq.pixelFormat = "yuva444p10le";
    testing::makeMediaFixture(dir / "xq.mov", xq);
    writeText(dir / "broken.mxf", "not a movie at all");

    const auto s = probeAsset(dir / "stereo.wav");
    EXPECT_TRUE(s.hasAudio);
    EXPECT_FALSE(s.hasVideo);
    EXPECT_EQ(s.decodedAudioBytes, 23'040'000u);
    EXPECT_EQ(s.codecWeight, 1);
    ASSERT_TRUE(s.audioDuration);
    EXPECT_NEAR(*s.audioDuration, 60.0, 1e-6);
    EXPECT_EQ(probeAsset(dir / "mono.wav").decodedAudioBytes, 882'000u);

    const auto r = probeAsset(dir / "rotated.mov");
    EXPECT_TRUE(r.hasVideo);
    EXPECT_EQ(r.width, 32);
    EXPECT_EQ(r.height, 64);
    EXPECT_EQ(r.codecWeight, 2);
    EXPECT_NEAR(r.frameRate, 25.0, 1e-6);
    EXPECT_EQ(probeAsset(dir / "xq.mov").codecWeight, 3);

    // Neither the DNx probe nor the ordinary one can read it: neutral facts.
    EXPECT_EQ(probeAsset(dir / "broken.mxf"), AssetInfo{});
    EXPECT_EQ(probeAsset(dir / "missing.wav"), AssetInfo{});

    JobWorkloadDescriptor exportJob;
    exportJob.sourceAudioURL = dir / "stereo.wav";
    AssetInfoCoordinator coordinator(probeAsset);
    const auto profile = prepareProfile(exportJob, coordinator);
    EXPECT_EQ(profile.demand.memoryBytes, 128 * MiB + 80'640'000u);
    ASSERT_TRUE(profile.validation.expectedDuration);
    EXPECT_NEAR(*profile.validation.expectedDuration, 60.0, 1e-6);
}

TEST(MediaJobProfiler, AnMXFThatTheDNxProbeCannotReadIsProbedAsAnOrdinaryFile) {
    TempDir dir;
    testing::FixtureRecipe pcm;
    pcm.frames = 48000;
    pcm.channels = 1;
    testing::makeMediaFixture(dir / "sound.wav", pcm);
    ASSERT_TRUE(testing::runFFmpeg({"-i", (dir / "sound.wav").string(), "-c:a", "pcm_s16le", "-f", "mxf_opatom",
                                    (dir / "sound.mxf").string()}));
    const auto facts = probeAsset(dir / "sound.mxf");
    EXPECT_TRUE(facts.hasAudio);
    EXPECT_FALSE(facts.hasVideo);
    EXPECT_GT(facts.decodedAudioBytes, 0u);
}

// The output check of a mix laid into a picture lets no picture through that is
// a frame shorter than its source (a damaged source that lost one), in a movie
// or in MXF; the whole picture passes.
TEST(MediaJobProfiler, AMixLaidIntoAPictureMustKeepEveryPictureOfItsSource) {
    TempDir dir;
    testing::FixtureRecipe mix;
    mix.frames = 48000 * 2;
    testing::makeMediaFixture(dir / "mix.wav", mix);
    auto picture = testing::pictureRecipe("libx264");
    picture.audioCodec.clear();
    picture.videoFrames = 50;
    testing::makeMediaFixture(dir / "picture.mov", picture);
    auto laid = picture;
    laid.audioCodec = "pcm_s16le";
    laid.frames = 48000 * 2;
    testing::makeMediaFixture(dir / "whole.mov", laid);
    laid.videoFrames = 49;
    testing::makeMediaFixture(dir / "short.mov", laid);
    testing::DNxMXFRecipe mxf;
    mxf.frames = 50;
    mxf.channels = 2;
    testing::makeDNxMXF(dir / "picture.mxf", mxf);
    testing::makeDNxMXF(dir / "whole.mxf", mxf);
    mxf.frames = 49;
    testing::makeDNxMXF(dir / "short.mxf", mxf);

    for (const char* source : {"picture.mov", "picture.mxf"}) {
        SCOPED_TRACE(source);
        JobWorkloadDescriptor mux;
        mux.sourceVideoURL = dir / source;
        mux.sourceAudioURL = dir / "mix.wav";
        AssetInfoCoordinator coordinator(probeAsset);
        const auto contract = prepareProfile(mux, coordinator).validation;
        const std::string extension = std::filesystem::path(source).extension().string();
        EXPECT_NO_THROW(OutputTransaction::validateOutput(dir / ("whole" + extension), contract));
        EXPECT_THROW(OutputTransaction::validateOutput(dir / ("short" + extension), contract), FileOperationError);
    }
}

}  // namespace
}  // namespace tarvello
