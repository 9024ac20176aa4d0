/*
 * Checks chunked separation first with a backend whose stems are simple formulas, so that the
 * overlap-add, the chunk starts, progress and cancellation can be judged without a model, and then
 * with a tiny real network. The long comparison hands its mixture to a Python script through files
 * in a temporary folder and reads the expected stems back as doubles. The backend tests take one
 * object through load, separate and unload in that order, and compare error texts word for word.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"
#include "Tarvello/DudarEzedu/DudarEzeduChunkedSeparation.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/Network/MelRoFormer.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "TinyRoFormer.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// Stems that are fixed functions of the chunk, so an independent pass can
// compute every chunk's output itself.
class FormulaBackend : public DudarEzeduBackend {
public:
    explicit FormulaBackend(DudarEzeduInferenceProfile profile) { manifest_.inferenceProfile = profile; }
    const DudarEzeduModelManifest& manifest() const override { return manifest_; }
    void load() override {}
    void unload() override {}
    bool isLoaded() const override { return true; }
    std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer> separateChunk(const DudarEzeduAudioBuffer& chunk,
                                                                      std::stop_token stop) override {
        // The token is checked before the length is recorded, so a cancelled call leaves no entry
        // in chunkLengths.
        throwIfCancelled(stop);
        chunkLengths.push_back(chunk.frameCount());
        if (chunk.frameCount() == 0) return {};
        DudarEzeduAudioBuffer other = chunk, vocals = chunk;
        // The ramp depends on the position inside the chunk, so overlapping chunks disagree about
        // the same sample: at index 1000 it gains 1.0, at index 0 of a later chunk nothing. Wrong
        // fade weights or a shifted chunk therefore change the sum.
        for (auto& channel : other.channels)
            for (std::size_t j = 0; j < channel.size(); ++j) channel[j] = channel[j] * 0.5f + 0.001f * static_cast<float>(j);
        // Squaring depends on the sample value alone, so overlapping chunks agree and weights that
        // sum to one give the plain square back.
        for (auto& channel : vocals.channels)
            for (float& v : channel) v = v * v;
        return {{{"other"}, other}, {{"vocals"}, vocals}};
    }
    // Grows with each non-cancelled call and is not cleared, so a test that expects exact contents
    // needs a fresh backend.
    std::vector<std::int64_t> chunkLengths;

private:
    DudarEzeduModelManifest manifest_;
};

DudarEzeduInferenceProfile profile(std::int64_t chunk, double overlap, DudarEzeduInferenceProfile::Crossfade fade) {
    DudarEzeduInferenceProfile p = DudarEzeduInferenceProfile::vocalModel();
    p.chunkSamples = chunk;
    p.overlap = overlap;
    p.crossfade = fade;
    return p;
}

DudarEzeduAudioBuffer toneAndNoise(std::int64_t frames) {
    DudarEzeduAudioBuffer b = DudarEzeduAudioBuffer::zeros(2, frames);
    std::uint32_t seed = 12345;
    for (std::int64_t i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The shift keeps 24 bits, which a float holds exactly; dividing by 2^24 gives [0, 1), so
        // the noise lies within 0.1 of zero.
        const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.2f;
        b.channels[0][i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 44100.0f) + noise;
        b.channels[1][i] = 0.3f * std::sin(2.0f * 3.14159265f * 1250.0f * i / 44100.0f) - noise;
    }
    return b;
}

TEST(ChunkedSeparation, FiveSecondsMatchAnIndependentOverlapAdd) {
    const auto mixture = toneAndNoise(5 * 44100);
    testing::TempDir dir;
    {
        // The block closes the stream, so the file is complete before the script opens it. Samples
        // go out as raw floats, the whole first channel and then the second.
        std::ofstream out(dir / "mixture.f32", std::ios::binary);
        for (const auto& channel : mixture.channels)
            out.write(reinterpret_cast<const char*>(channel.data()), static_cast<std::streamsize>(channel.size() * 4));
    }
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    const fs::path script = fs::path(root ? root : ".") / "tests/DudarEzedu/chunking_reference.py";
    for (auto fade : {DudarEzeduInferenceProfile::Crossfade::linear, DudarEzeduInferenceProfile::Crossfade::hannSqrt}) {
        FormulaBackend backend(profile(11025, 0.5, fade));
        // The hop comes from the profile and is passed on to the script, so the rounding of 11025
        // * 0.5 = 5512.5 cannot differ between the two sides.
        const std::int64_t hop = backend.manifest().inferenceProfile.hopSamples();
        const std::string fadeName = fade == DudarEzeduInferenceProfile::Crossfade::linear ? "linear" : "hannSqrt";
        const auto run = testing::runTool({"/usr/bin/python3", script.string(), dir.path().string(), "11025",
                                           std::to_string(hop), fadeName});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        std::ifstream in(dir / "expected.f64", std::ios::binary);
        // Two stems of two channels: 4 * 220500 = 882000 doubles. A shorter file sets the stream's
        // fail bit.
        std::vector<double> expected(2 * 2 * mixture.frameCount());
        in.read(reinterpret_cast<char*>(expected.data()), static_cast<std::streamsize>(expected.size() * 8));
        ASSERT_TRUE(in) << "reference too short";

        std::vector<double> reports;
        const auto stems = separateInChunks(backend, mixture, [&](double f) { reports.push_back(f); });
        ASSERT_EQ(stems.size(), 2u);
        double worst = 0;
        // One running index over the whole file, so the loops must follow its order: "other"
        // before "vocals", and the channels in turn within each.
        std::size_t at = 0;
        for (const char* kind : {"other", "vocals"}) {
            const auto& stem = stems.at({kind});
            ASSERT_EQ(stem.channels.size(), 2u);
            for (const auto& channel : stem.channels) {
                ASSERT_EQ(static_cast<std::int64_t>(channel.size()), mixture.frameCount());
                for (float v : channel) worst = std::max(worst, std::abs(v - expected[at++]));
            }
        }
        EXPECT_LE(worst, 1e-5) << fadeName;
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), 1.0);
        for (std::int64_t length : backend.chunkLengths) ASSERT_EQ(length, 11025);
    }
}

TEST(ChunkedSeparation, ChunkStartsAndSinglePass) {
    // A regular fifth start would be 705600, and 705600 + 352800 runs past the end. It is pulled
    // back to 1000000 - 352800 = 647200, so that the chunk ends with the mixture.
    EXPECT_EQ(dudarEzeduChunkStarts(1000000, 352800, 176400),
              (std::vector<std::int64_t>{0, 176400, 352800, 529200, 647200}));
    EXPECT_EQ(dudarEzeduChunkStarts(352801, 352800, 176400), (std::vector<std::int64_t>{0, 1}));

    FormulaBackend backend(profile(100, 0.5, DudarEzeduInferenceProfile::Crossfade::linear));
    std::vector<double> reports;
    const auto whole = separateInChunks(backend, toneAndNoise(100), [&](double f) { reports.push_back(f); });
    EXPECT_EQ(reports, std::vector<double>{1.0});
    EXPECT_EQ(backend.chunkLengths, std::vector<std::int64_t>{100});
    EXPECT_EQ(whole.at({"vocals"}).frameCount(), 100);
    EXPECT_TRUE(separateInChunks(backend, DudarEzeduAudioBuffer{}).empty());

    // No overlap: plain averaging, no fades, the final chunk flush with the end.
    FormulaBackend plain(profile(100, 0.0, DudarEzeduInferenceProfile::Crossfade::linear));
    // With 250 frames the last chunk of 100 starts at 150, so frames 150 to 199 are covered twice.
    // The checks use the vocals because their square is the same in both chunks.
    const auto mixture = toneAndNoise(250);
    const auto stems = separateInChunks(plain, mixture);
    EXPECT_NEAR(stems.at({"vocals"}).channels[0][10], mixture.channels[0][10] * mixture.channels[0][10], 1e-7);
    EXPECT_NEAR(stems.at({"vocals"}).channels[1][249], mixture.channels[1][249] * mixture.channels[1][249], 1e-7);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(separateInChunks(plain, mixture, {}, stop.get_token()), CancellationError);
}

// A real network behind the backend: a tiny configuration with weights written here.
DudarEzeduModelManifest tinyManifest() {
    // The identifier stays that of the vocal model, which is why it heads the load error of the
    // tiny network further down.
    DudarEzeduModelManifest m = DudarEzeduModelManifest::vocalModel();
    m.inferenceProfile.chunkSamples = 2000;
    return m;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a backend reads it.
void writeTinyWeights(const fs::path& path) { std::ofstream(path, std::ios::binary) << testing::tinyRoFormerWeights(); }

TEST(DudarEzeduBackend, LoadsSeparatesAndUnloads) {
    testing::TempDir dir;
    writeTinyWeights(dir / "tiny.safetensors");
    DudarEzeduMLXRoFormerBackend backend(tinyManifest(), testing::tinyRoFormerConfiguration(), dir / "tiny.safetensors", {{"vocals"}});
    const auto chunk = toneAndNoise(500);
    try {
        backend.separateChunk(chunk);
        ADD_FAILURE();
    } catch (const DudarEzeduError& error) {
        EXPECT_EQ(error.logDescription(), "inference failed: Modell nicht geladen");
    }
    backend.load();
    backend.load();  // loaded already: nothing happens
    EXPECT_TRUE(backend.isLoaded());
    const auto stems = backend.separateChunk(chunk);
    ASSERT_EQ(stems.size(), 1u);
    const auto& vocals = stems.at({"vocals"});
    EXPECT_EQ(vocals.channels.size(), 2u);
    EXPECT_EQ(vocals.frameCount(), 500);
    EXPECT_GT(vocals.peak(), 0.0f);
    EXPECT_TRUE(backend.separateChunk(DudarEzeduAudioBuffer::zeros(2, 0)).empty());
    try {
        backend.separateChunk(DudarEzeduAudioBuffer::zeros(1, 10));
        ADD_FAILURE();
    } catch (const DudarEzeduError& error) {
        EXPECT_EQ(error.text(), "erwartet 2 Kanäle, bekam 1");
    }
    // Chunked through the backend over a length of several chunks.
    EXPECT_EQ(separateInChunks(backend, toneAndNoise(4500)).at({"vocals"}).frameCount(), 4500);
    // Two callers at once are served one after the other with the same result.
    std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer> second;
    // The thread writes its result into second, which may be read only after the join.
    std::thread other([&] { second = backend.separateChunk(chunk); });
    const auto first = backend.separateChunk(chunk);
    other.join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, stems);

    backend.unload();
    EXPECT_FALSE(backend.isLoaded());
    EXPECT_THROW(backend.separateChunk(chunk), DudarEzeduError);
}

TEST(DudarEzeduBackend, FactoryAndLoadFailures) {
    // Without a checkpoint path the vocal model can still be made and fails only on load, while
    // the four-stem model already throws in make.
    const auto vocal = DudarEzeduMLXRoFormerBackend::make(DudarEzeduModelManifest::vocalModel(), std::nullopt);
    auto* roformer = dynamic_cast<DudarEzeduMLXRoFormerBackend*>(vocal.get());
    ASSERT_NE(roformer, nullptr);
    EXPECT_EQ(roformer->configuration(), RoFormerConfiguration::vocalModel());
    EXPECT_EQ(roformer->stemOrder(), std::vector<DudarEzeduStemKind>{{"vocals"}});
    // Returns the error's text and checks its case on the way. When nothing is thrown, the
    // substitute text makes the caller's comparison fail; other exception types pass through to
    // the test.
    auto messageOf = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const DudarEzeduError& error) {
            EXPECT_EQ(error.errorCase(), DudarEzeduError::Case::modelUnavailable);
            return error.text();
        }
        return std::string("no error");
    };
    EXPECT_EQ(messageOf([&] { vocal->load(); }), "mel-roformer-vesk-vocal-2-mlx");
    EXPECT_EQ(messageOf([] { DudarEzeduMLXRoFormerBackend::make(DudarEzeduModelManifest::fourStemDevelopmentModel(), std::nullopt); }),
              "mel-roformer-4stem-dev: kein Entwickler-Checkpoint hinterlegt");
    // The path need not exist at this point: make only has to accept it and settle the stem order.
    const auto fourStem =
        DudarEzeduMLXRoFormerBackend::make(DudarEzeduModelManifest::fourStemDevelopmentModel(), fs::path("/nowhere.safetensors"));
    EXPECT_EQ(dynamic_cast<DudarEzeduMLXRoFormerBackend&>(*fourStem).stemOrder(),
              (std::vector<DudarEzeduStemKind>{{"drums"}, {"bass"}, {"other"}, {"vocals"}}));
    EXPECT_EQ(messageOf([] { DudarEzeduMLXRoFormerBackend::make(DudarEzeduModelManifest::catalogue()[2], std::nullopt); }),
              "msr-restoration-slot");

    // A hostile weight file: the loader's text after the model's identifier.
    testing::TempDir dir;
    // Eight 0xff bytes form a header length of 2^64 - 1, followed by two bytes of JSON. A bounds
    // check that first added the 8 bytes of the length field would wrap around to 7 and let it
    // through.
    testing::writeText(dir / "bad.safetensors", std::string("\xff\xff\xff\xff\xff\xff\xff\xff{}", 10));
    DudarEzeduMLXRoFormerBackend bad(tinyManifest(), testing::tinyRoFormerConfiguration(), dir / "bad.safetensors", {{"vocals"}});
    EXPECT_EQ(messageOf([&] { bad.load(); }),
              "mel-roformer-vesk-vocal-2-mlx: Failed to load weights: header length 18446744073709551615 exceeds the file");
    EXPECT_FALSE(bad.isLoaded());
}

}  // namespace
}  // namespace tarvello
