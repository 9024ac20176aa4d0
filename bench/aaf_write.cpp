// The AAF writer writing a 500-clip plan whose ten 200 MiB media files (2 GB)
// are embedded, run as its tool, against cp copying the same media files: the
// writer's cost beyond moving the bytes once.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "BenchSupport.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Crypto/Digest.h"
#include "Tarvello/AAF/Export/AAFExportDocument.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "ToolBenchFolder.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Doc = AAFExportDocument;

constexpr int mediaCount = 10;
constexpr std::uint32_t mediaBytes = 200u << 20;

void writeWave(const fs::path& path, int seed) {
    std::string header = "RIFF";
    auto le = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) header += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le(36 + mediaBytes, 4);
    header += "WAVEfmt ";
    le(16, 4), le(1, 2), le(2, 2), le(48000, 4), le(48000 * 6, 4), le(6, 2), le(24, 2);
    header += "data";
    le(mediaBytes, 4);
    std::ofstream out(path, std::ios::binary);
    out << header;
    std::vector<char> block(1 << 20);
    for (std::uint32_t done = 0; done < mediaBytes; done += block.size()) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((done + i) * 31 + seed);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

struct WriteFixture {
    bench::ToolBenchFolder folder{"aafwrite"};
    std::vector<std::string> media;
    std::string request;

    WriteFixture() {
        fs::create_directories(folder.dir / "media");
        Doc plan;
        plan.projectID = "7F2C1E84-3B6D-4C8A-9E21-5D0B7A4F9C13";
        plan.title = "Reel";
        plan.editRate = 48000;
        plan.timecode = {{25, 1}, 25, 90000, 0, false};
        const std::int64_t frames = mediaBytes / 6;
        for (int f = 0; f < mediaCount; ++f) {
            const fs::path path = folder.dir / "media" / ("take" + std::to_string(f) + ".wav");
            writeWave(path, f);
            media.push_back(path.string());
            Doc::Media m;
            m.id = m.name = "take" + std::to_string(f);
            m.path = path.string();
            m.version = AAFMediaVersion::capture(path);
            m.sampleRate = 48000;
            m.channels = 2;
            m.frames = frames;
            plan.media.push_back(m);
        }
        // Ten tracks of fifty one-second clips each, every clip on a media of its own track.
        for (int t = 0; t < mediaCount; ++t) {
            Doc::Track track{"t" + std::to_string(t), "Track " + std::to_string(t + 1), {}, AAFExportRational{1, 1}};
            for (int c = 0; c < 50; ++c) {
                Doc::Clip clip;
                clip.id = "c" + std::to_string(t) + "-" + std::to_string(c);
                clip.sourceEventIDs = {clip.id};
                clip.mediaID = plan.media[t].id;
                clip.start = c * 48000;
                clip.length = 48000;
                clip.sourceStart = c * 48000;
                clip.gain = AAFExportRational{1, 2};
                track.clips.push_back(clip);
            }
            plan.tracks.push_back(track);
        }
        plan.length = 50 * 48000;
        plan.timecode.length = 50 * 25;
        const std::string bytes = plan.canonicalJSON();
        std::ofstream(folder.dir / "plan.json", std::ios::binary) << bytes;
        request = nlohmann::json{{"schemaVersion", 1},
                                 {"operation", "write"},
                                 {"planPath", (folder.dir / "plan.json").string()},
                                 {"planSHA256", sha256Hex(bytes)},
                                 {"outputPath", (folder.work / "output.aaf").string()}}
                      .dump();
    }
};

WriteFixture& writeFixture() {
    static WriteFixture made;
    return made;
}

void BM_AAFWriteEmbedded(benchmark::State& state) {
    auto& f = writeFixture();
    AAFExportWorkerClient::Execution run;
    run.tool = Bundle::toolPath("tarvello-aaf-writer");
    run.request = f.request;
    run.workDirectory = f.folder.work;
    run.maximumDuration = 600;
    run.maximumResultBytes = 1048576;
    run.format = AAFExportWorkerClient::WireFormat::writer;
    run.defaults = f.folder.defaults;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(f.folder.work / "output.aaf");
        state.ResumeTiming();
        auto result = AAFExportWorkerClient::execute(run);
        if (result.status != 0) state.SkipWithError(result.data.c_str());
    }
    fs::remove(f.folder.work / "output.aaf");
}

void BM_CpMedia(benchmark::State& state) {
    auto& f = writeFixture();
    const fs::path into = f.folder.dir / "copies";
    std::vector<std::string> command{"/bin/cp"};
    command.insert(command.end(), f.media.begin(), f.media.end());
    command.push_back(into.string());
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(into);
        fs::create_directories(into);
        state.ResumeTiming();
        if (!bench::runProgram(command, {"", "/dev/null", ""})) state.SkipWithError("cp failed");
    }
    fs::remove_all(into);
}

BENCHMARK(BM_AAFWriteEmbedded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpMedia)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tarvello

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_CpMedia/real_time", "BM_AAFWriteEmbedded/real_time",
                        "500-clip plan, 2 GB embedded: writer vs cp of the media");
    benchmark::Shutdown();
    return 0;
}
