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
#include "Tarvello/AAF/Export/AAFExportComparison.h"
#include "Tarvello/AAF/Timeline/AAFWorkerProtocol.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "ToolBenchFolder.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Doc = AAFExportDocument;

// Also the number of tracks: the fixture lays one track on each media file, fifty clips to a
// track, which gives the 500 clips named in the printed label.
constexpr int mediaCount = 10;
// 209,715,200 bytes, a whole number of the 1 MiB blocks that writeWave writes. Keep it so: the
// loop there writes full blocks, and a remainder would make the data longer than the header says.
constexpr std::uint32_t mediaBytes = 200u << 20;

void writeWave(const fs::path& path, int seed) {
    std::string header = "RIFF";
    // Appends the low n bytes of v, least significant first, as RIFF wants: le(48000, 4) adds 80
    // BB 00 00.
    auto le = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) header += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for the
    // data chunk's header make the 36 added to the samples.
    le(36 + mediaBytes, 4);
    header += "WAVEfmt ";
    // PCM, 2 channels, 48 kHz, 288,000 bytes a second, 6 bytes a frame, 24 bits a sample. The
    // fixture's sampleRate, channels and frames state the same layout and must change with it.
    le(16, 4), le(1, 2), le(2, 2), le(48000, 4), le(48000 * 6, 4), le(6, 2), le(24, 2);
    header += "data";
    le(mediaBytes, 4);
    std::ofstream out(path, std::ios::binary);
    out << header;
    std::vector<char> block(1 << 20);
    for (std::uint32_t done = 0; done < mediaBytes; done += block.size()) {
        // Cut to a byte, the pattern repeats every 256 bytes, so done adds nothing to it; the seed
        // shifts it, so that the ten files differ in content.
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
        // Whole frames of 6 bytes: 209,715,200 / 6 gives 34,952,533, the remainder dropped.
        const std::int64_t frames = mediaBytes / 6;
        for (int f = 0; f < mediaCount; ++f) {
            const fs::path path = folder.dir / "media" / ("take" + std::to_string(f) + ".wav");
            writeWave(path, f);
            media.push_back(path.string());
            Doc::Media m;
            m.id = m.name = "take" + std::to_string(f);
            m.path = path.string();
            // Captured only once writeWave has returned and its stream is closed, so that the
            // version is that of the finished file.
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
                // Timeline and source positions are equal and clips abut: clip 49 runs from
                // 2,352,000 to 2,400,000, well inside the 34,952,533 frames of its media.
                clip.start = c * 48000;
                clip.length = 48000;
                clip.sourceStart = c * 48000;
                clip.gain = AAFExportRational{1, 2};
                track.clips.push_back(clip);
            }
            plan.tracks.push_back(track);
        }
        plan.length = 50 * 48000;
        // The plan's length counts 48,000 units a second, the timecode's 25 frames a second; both
        // come to 50 seconds, 2,400,000 against 1,250.
        plan.timecode.length = 50 * 25;
        const std::string bytes = plan.canonicalJSON();
        // The temporary stream closes at the end of this statement, so the plan is complete on
        // disk before a tool is started on it.
        std::ofstream(folder.dir / "plan.json", std::ios::binary) << bytes;
        // The digest is taken over the very string written to plan.json. Serialise once and use it
        // for both, or the two could drift apart.
        request = nlohmann::json{{"schemaVersion", 1},
                                 {"operation", "write"},
                                 {"planPath", (folder.dir / "plan.json").string()},
                                 {"planSHA256", sha256Hex(bytes)},
                                 {"outputPath", (folder.work / "output.aaf").string()}}
                      .dump();
    }
};

// Built on the first call and shared by both benchmarks, which call it ahead of their timing
// loops; writing the 2 GB of media is therefore in neither's time.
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
        // Done with the clock stopped, so deleting the last 2 GB output isn't charged to the
        // writer. On the first pass there is nothing to delete, and remove merely returns false.
        fs::remove(f.folder.work / "output.aaf");
        state.ResumeTiming();
        auto result = AAFExportWorkerClient::execute(run);
        if (result.status != 0) state.SkipWithError(result.data.c_str());
    }
    // Frees the 2 GB before other benchmarks run.
    fs::remove(f.folder.work / "output.aaf");
}

void BM_CpMedia(benchmark::State& state) {
    auto& f = writeFixture();
    const fs::path into = f.folder.dir / "copies";
    std::vector<std::string> command{"/bin/cp"};
    command.insert(command.end(), f.media.begin(), f.media.end());
    // With several sources cp takes its last argument as the target and needs it to be an existing
    // directory, hence the create_directories ahead of each run.
    command.push_back(into.string());
    for (auto _ : state) {
        state.PauseTiming();
        // Emptied untimed, so that cp creates new files each time, as the writer does, and doesn't
        // overwrite old ones.
        fs::remove_all(into);
        fs::create_directories(into);
        state.ResumeTiming();
        if (!bench::runProgram(command, {"", "/dev/null", ""})) state.SkipWithError("cp failed");
    }
    fs::remove_all(into);
}

// Large plans written and verified end to end as an export job does, the
// verification's answer bounded as the job bounds it: the answer's size, the
// reader's peak memory (run again on its own) and the time of both.
enum class LargeKind { plain, fades, fadesAndGain };

void BM_AAFWriteAndVerifyLargePlan(benchmark::State& state) {
    const auto clips = static_cast<int>(state.range(0));
    const auto kind = static_cast<LargeKind>(state.range(1));
    bench::ToolBenchFolder folder{"aafverify"};
    // Ten seconds of mono media, and clips of a tenth of a second cut from it, so the plan is
    // large in clips while the media stays under 1 MB.
    constexpr std::int64_t frames = 48000 * 10, clipLength = 4800;
    const fs::path wave = folder.dir / "take.wav";
    {
        std::string header = "RIFF";
        auto le = [&](std::uint32_t v, int n) {
            for (int i = 0; i < n; ++i) header += static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        le(36 + frames * 2, 4);
        header += "WAVEfmt ";
        le(16, 4), le(1, 2), le(1, 2), le(48000, 4), le(48000 * 2, 4), le(2, 2), le(16, 2);
        header += "data";
        le(frames * 2, 4);
        std::ofstream out(wave, std::ios::binary);
        out << header;
        // One 16-bit frame is two bytes, low then high, which makes the frames * 2 bytes announced
        // in the header.
        for (std::int64_t i = 0; i < frames; ++i) out.put(static_cast<char>(i * 7)).put(static_cast<char>(i >> 3));
    }
    Doc plan;
    plan.projectID = "7F2C1E84-3B6D-4C8A-9E21-5D0B7A4F9C13";
    plan.title = "Reel";
    plan.editRate = 48000;
    Doc::Media m;
    m.id = m.name = "take";
    m.path = wave.string();
    m.version = AAFMediaVersion::capture(wave);
    m.sampleRate = 48000;
    m.channels = 1;
    m.frames = frames;
    plan.media = {m};
    constexpr int perTrack = 1000;
    const Doc::Fade fade{480, AAFExportCurve::Interpolation::linear, {{{0, 1}, {0, 1}}, {{1, 1}, {1, 1}}}, false};
    for (int c = 0; c < clips; ++c) {
        // Opens a track at clips 0, 1000, 2000 and so on. Clip 0 must open one, since the end of
        // the loop adds to plan.tracks.back().
        if (c % perTrack == 0)
            plan.tracks.push_back(Doc::Track{"t" + std::to_string(c / perTrack), "Track " + std::to_string(c / perTrack + 1),
                                             {}, AAFExportRational{1, 1}, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
        Doc::Clip clip;
        clip.id = "c" + std::to_string(c);
        clip.sourceEventIDs = {clip.id};
        clip.mediaID = "take";
        // Positions start again on each track: clip 1500 is number 500 of its track and starts at
        // 2,400,000.
        clip.start = (c % perTrack) * clipLength;
        clip.length = clipLength;
        // Wraps at 475,200, which is 99 clip lengths: clip 98 starts at 470,400 and ends at
        // 475,200, and clip 99 is back at 0. No clip reads past the media's 480,000 frames.
        clip.sourceStart = (c * clipLength) % (frames - clipLength);
        if (kind != LargeKind::plain) clip.fadeIn = clip.fadeOut = fade;
        if (kind == LargeKind::fadesAndGain) clip.gain = AAFExportRational{1, 2};
        plan.tracks.back().clips.push_back(std::move(clip));
    }
    // The length of a full track, 4,800,000 units or 100 seconds. The clip counts registered below
    // are multiples of perTrack, so their tracks are full.
    plan.length = perTrack * clipLength;
    plan.timecode.length = plan.length / 48000 * 25;
    const std::string bytes = plan.canonicalJSON();
    std::ofstream(folder.dir / "plan.json", std::ios::binary) << bytes;
    const fs::path output = folder.work / "output.aaf";
    AAFExportWorkerClient::Execution write;
    write.tool = Bundle::toolPath("tarvello-aaf-writer");
    write.request = nlohmann::json{{"schemaVersion", 1},
                                   {"operation", "write"},
                                   {"planPath", (folder.dir / "plan.json").string()},
                                   {"planSHA256", sha256Hex(bytes)},
                                   {"outputPath", output.string()}}
                        .dump();
    write.workDirectory = folder.work;
    write.maximumDuration = 600;
    write.maximumResultBytes = 1048576;
    write.format = AAFExportWorkerClient::WireFormat::writer;
    write.defaults = folder.defaults;
    const fs::path request = folder.dir / "verify.json", answer = folder.dir / "answer.json";
    // Holds only paths, so it can be written before the output exists. It is the standard input of
    // the reader's separate run after the loop.
    std::ofstream(request) << nlohmann::json(AAFWorkerProtocol::Request::verifyExportRequest(output.string(), folder.work.string())).dump();
    std::string failure;
    for (auto _ : state) {
        // Inside the timing here, unlike in BM_AAFWriteEmbedded. The last output is left in place,
        // because the reader's own run and the fileMB counter need it.
        fs::remove(output);
        if (auto result = AAFExportWorkerClient::execute(write); result.status != 0) {
            state.SkipWithError(("writing: " + result.data).c_str());
            return;
        }
        try {
            // 64 << 20 is 67,108,864 bytes, the bound on the answer; 600 is the same time limit
            // the writer gets.
            const auto back = AAFExportWorkerClient().verifyExport(output, folder.work, 600, 64 << 20, nullptr, {}, {}, folder.defaults);
            AAFExportVerification::compare(plan, back.timeline,
                                           AAFExportVerification::digestsByEssence(back.timeline, *back.embeddedMediaSHA256));
        } catch (const std::exception& error) {
            // Kept rather than reported at once, so that the reader still runs on its own below
            // and its answer size and last error line join the message.
            failure = std::string("verifying: ") + error.what();
        }
    }
    rusage usage{};
    const fs::path errors = folder.dir / "errors.txt";
    // Run outside the loop, so it adds nothing to the time; it is here for the resource usage of
    // this one process, which the client's call doesn't hand back.
    const bool read = bench::runProgram({Bundle::toolPath("tarvello-aaf").string()}, {request.string(), answer.string(), errors.string()}, &usage);
    if (!read || !failure.empty()) {
        std::ifstream in(errors);
        std::string line, last;
        while (std::getline(in, line)) last = line;
        state.SkipWithError((failure + "; the reader on its own: " + (read ? "read, " : "failed, ") +
                             std::to_string(fs::file_size(answer)) + " bytes, " + last).c_str());
        return;
    }
    state.counters["answerMiB"] = static_cast<double>(fs::file_size(answer)) / (1 << 20);
    state.counters["answerBytesPerClip"] = static_cast<double>(fs::file_size(answer)) / clips;
    // Linux gives ru_maxrss in kilobytes, so a peak of 512,000 shows as 512.
    state.counters["readerPeakMB"] = static_cast<double>(usage.ru_maxrss) / 1000;
    state.counters["fileMB"] = static_cast<double>(fs::file_size(output)) / 1e6;
}

// Wall time, because the work happens in a child process whose processor time the benchmark's own
// doesn't include. The same holds for the cp run.
BENCHMARK(BM_AAFWriteEmbedded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// The richer the clips, the fewer of them: 10,000 with fades and gain, up to 60,000 plain. With a
// single iteration the counters describe the very run that was timed.
BENCHMARK(BM_AAFWriteAndVerifyLargePlan)
    ->ArgNames({"clips", "kind"})
    ->Args({10000, static_cast<int>(LargeKind::fadesAndGain)})
    ->Args({20000, static_cast<int>(LargeKind::fades)})
    ->Args({50000, static_cast<int>(LargeKind::plain)})
    ->Args({60000, static_cast<int>(LargeKind::plain)})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_CpMedia)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tarvello

int main(int argc, char** argv) {
    // Takes the benchmark flags out of argv, so it must come before the run that obeys them.
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_CpMedia/real_time", "BM_AAFWriteEmbedded/real_time",
                        "500-clip plan, 2 GB embedded: writer vs cp of the media");
    benchmark::Shutdown();
    return 0;
}
