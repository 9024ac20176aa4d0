#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../AAFTool/AAFBuilder.h"
#include "../OMF/OMFBuilder.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/AAF/ExportPlan/AAFExportPlanBuild.h"
#include "Tarvello/AAF/Import/AAFImportResult.h"
#include "Tarvello/AAF/Worker/AAFExportPipelineRun.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "Tarvello/Jobs/OutputDelivery/AAFExportNaming.h"
#include "Platform/Media/SampleReader.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello::testing {

// Sound of each kind the shipped classifier was calibrated on: three held-out
// clips of a kind joined into one 9-second, 32 kHz mono file.
class ImportMaterial {
public:
    static constexpr int rate = 32000;
    static constexpr int seconds = 9;

    explicit ImportMaterial(const std::filesystem::path& folder) : folder_(folder) {
        const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
        const auto clips = folder / "clips";
        const auto made = runTool({"/usr/bin/python3",
                                   (std::filesystem::path(root ? root : ".") / "tools/localintelligence/audio_classifier.py").string(),
                                   "heldout", clips.string()},
                                  std::chrono::seconds(120));
        ok_ = made.exitCode == 0;
        for (const char* kind : {"music", "speech", "effects"}) {
            std::vector<std::string> argv = {"/usr/bin/sox"};
            // One effects clip the classifier tells clearly, three times: the
            // others of the set include ambiguous ones.
            for (int i = 1; i <= 3; ++i)
                argv.push_back((clips / (std::string(kind) + "-" + std::to_string(kind == std::string("effects") ? 1 : i) + ".wav")).string());
            argv.push_back(path(kind).string());
            ok_ = ok_ && runTool(argv, std::chrono::seconds(60)).exitCode == 0;
        }
    }
    bool ok() const { return ok_; }
    std::filesystem::path path(const std::string& kind) const { return folder_ / (kind + ".wav"); }
    std::string bytes(const std::string& kind) const {
        std::ifstream in(path(kind), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    std::filesystem::path folder_;
    bool ok_ = false;
};

// The material, made once for the whole test program.
inline const ImportMaterial& sharedImportMaterial() {
    static TempDir folder;
    static ImportMaterial material(folder.path());
    return material;
}

struct ProjectTrack {
    std::string name;
    std::string kind;        // the material's file
    bool external = false;   // a locator to `locator` instead of embedded bytes
    std::string locator = {};
};

// An AAF composition with one 9-second clip per track, each over its own file mob.
inline void writeAAFProject(const std::filesystem::path& path, const ImportMaterial& material,
                            const std::vector<ProjectTrack>& tracks) {
    AAFBuilder aaf;
    std::vector<AAFBuilder::Track> composition;
    std::uint8_t n = 0;
    for (const auto& t : tracks) {
        ++n;
        const auto file = AAFBuilder::mobID(std::uint8_t(40 + n));
        const auto master = AAFBuilder::mobID(std::uint8_t(80 + n));
        AAFBuilder::FileMob mob{file, t.kind, AAFBuilder::Media::wave, ImportMaterial::rate, 1, 16, {}, {}, {}, {}, {}};
        if (t.external)
            mob.locator = t.locator;
        else
            mob.embedded = material.bytes(t.kind);
        aaf.addFileMob(mob);
        aaf.addMasterMob(master, t.kind, file, std::int64_t(ImportMaterial::rate) * ImportMaterial::seconds);
        composition.push_back({t.name, {25, 1}, AAFBuilder::sequence({AAFBuilder::clip(master, 25 * ImportMaterial::seconds)}),
                               std::int64_t(n)});
    }
    aaf.addComposition(AAFBuilder::mobID(1), "Reel", std::move(composition));
    aaf.write(path);
}

// The same as an OMF composition with embedded audio.
inline void writeOMFProject(const std::filesystem::path& path, const ImportMaterial& material,
                            const std::vector<ProjectTrack>& tracks) {
    omftest::OMFBuilder omf;
    std::vector<std::uint32_t> slots;
    std::uint32_t n = 0;
    for (const auto& t : tracks) {
        ++n;
        const omftest::UID source{0x100 + n, 0x200, 0x300};
        const std::string bytes = material.bytes(t.kind);
        omf.sourceMob(source, t.kind, ImportMaterial::rate, omftest::Bytes(bytes.begin(), bytes.end()));
        const std::uint32_t clip = omf.clip(25 * ImportMaterial::seconds, source, 1, 0);
        slots.push_back(omf.slot(omf.sequence({clip}), 25, 1, omf.trackDescription(n, t.name)));
    }
    omf.composition("Reel", {1, 2, 3}, slots);
    omftest::writeBytes(path, omf.build());
}

// Interleaved float frames of a file, read through the media layer.
inline std::vector<float> readAllSamples(const std::filesystem::path& file) {
    SampleReader reader(file);
    return reader.readAll();
}

// `source` at another rate and channel count, as sox converts it.
inline void writeResampled(const std::filesystem::path& source, const std::filesystem::path& target, int rate,
                           int channels) {
    std::filesystem::create_directories(target.parent_path());
    const auto made = runTool({"/usr/bin/sox", source.string(), "-r", std::to_string(rate), "-c",
                               std::to_string(channels), target.string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
}

// One channel of an interleaved stereo file.
inline std::vector<float> stereoChannel(const std::vector<float>& frames, int channel) {
    std::vector<float> out(frames.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = frames[2 * i + static_cast<std::size_t>(channel)];
    return out;
}

// The amplitude of a sine of `frequency` in `count` samples from `start`.
inline double toneAmplitude(const std::vector<float>& samples, std::int64_t start, std::int64_t count, double frequency,
                            int rate) {
    double re = 0, im = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const double phase = 2 * M_PI * frequency * static_cast<double>(i) / rate;
        re += samples[static_cast<std::size_t>(start + i)] * std::cos(phase);
        im += samples[static_cast<std::size_t>(start + i)] * std::sin(phase);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(count);
}

// Channels of sines, one frequency each, at `amplitude` of full scale.
inline void writeTones(const std::filesystem::path& file, int rate, std::int64_t frames,
                       const std::vector<double>& frequencies, double amplitude) {
    const auto channels = static_cast<std::int64_t>(frequencies.size());
    std::vector<std::int32_t> samples(static_cast<std::size_t>(frames * channels));
    for (std::int64_t n = 0; n < frames; ++n)
        for (std::int64_t c = 0; c < channels; ++c)
            samples[static_cast<std::size_t>(n * channels + c)] = static_cast<std::int32_t>(
                std::lround(amplitude * 32767 * std::sin(2 * M_PI * frequencies[static_cast<std::size_t>(c)] * n / rate)));
    writePCMWav(file, rate, static_cast<int>(channels), 16, samples);
}

// The largest absolute difference between the full mix and the sum of the stems.
inline double nullResidual(const std::filesystem::path& fullMix, const std::vector<std::filesystem::path>& stems) {
    std::vector<double> sum;
    for (const auto& stem : stems) {
        const auto samples = readAllSamples(stem);
        if (sum.empty()) sum.assign(samples.size(), 0.0);
        if (samples.size() != sum.size()) return INFINITY;
        for (std::size_t i = 0; i < samples.size(); ++i) sum[i] += samples[i];
    }
    const auto mix = readAllSamples(fullMix);
    if (mix.size() != sum.size()) return INFINITY;
    double worst = 0;
    for (std::size_t i = 0; i < mix.size(); ++i) worst = std::max(worst, std::fabs(double(mix[i]) - sum[i]));
    return worst;
}

// Exports an imported project (the `kept` categories alone, with a set) through our
// writer to `destination`, as the export job does, and checks that the writer and its
// read-back succeeded.
inline void exportImportedProject(const AAFImportResult& imported, const std::filesystem::path& preparedRoot,
                                  const std::filesystem::path& destination,
                                  const std::optional<std::set<AAFStemRole>>& kept = std::nullopt) {
    const std::string suite = "de.morvane.Tarvello.tests.aafroundtrip." + makeUUIDString();
    const std::shared_ptr<Defaults> defaults = Defaults::suite(suite);
    const AAFPreparedProjectStore store(preparedRoot);
    const auto access = AAFExportMediaAccess::resolve(
        AAFExportMediaAccess::resolveSources(imported.preparedProject->reference(), store, {}, kept), {});
    AAFExportWorkerClient client;
    AAFExportPipeline::Run run;
    run.document = AAFExportPlanBuilder::build(access, kept, AAFExportPlanBuilder::KategorienInBlenden::abbrechen,
                                               *defaults, OutputPlanner::aafExportNaming())
                       .document;
    run.played = std::make_shared<const AAFExportPlayback::Played>(AAFExportPlayback::Played{access.project.preparation, kept});
    std::filesystem::create_directories(destination.parent_path());
    run.destination = destination;
    run.client = &client;
    run.maximumWorkerDuration = 120;
    run.maximumReadbackBytes = 64 << 20;
    run.defaults = defaults;
    try {
        AAFExportPipeline::run(run);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the export failed: " << error.what();
    }
    Defaults::removeSuite(suite);
    EXPECT_TRUE(std::filesystem::is_regular_file(destination));
}

// Stems of a second import equal those of the first: same roles, same samples.
inline void expectSameStems(const AAFImportResult& again, const AAFImportResult& first,
                            const std::vector<std::vector<float>>& before) {
    ASSERT_EQ(again.stems.size(), first.stems.size());
    for (std::size_t i = 0; i < again.stems.size(); ++i) {
        SCOPED_TRACE(again.stems[i].second.filename().string());
        EXPECT_EQ(again.stems[i].first, first.stems[i].first);
        const auto after = readAllSamples(again.stems[i].second);
        ASSERT_EQ(after.size(), before[i].size());
        float worst = 0;
        for (std::size_t n = 0; n < after.size(); ++n) worst = std::max(worst, std::abs(after[n] - before[i][n]));
        EXPECT_LE(worst, 1e-6f);
    }
}

}  // namespace tarvello::testing
