// The cinema tools side by side with their peers: the frame encoder's frames
// per second over N processes against OpenJPEG's own cinema 2K encoder, and the
// wrapping of 1,440 codestreams against ffmpeg's OP-Atom muxer.
#include <atomic>
#include <fstream>
#include <thread>

#include "BenchSupport.h"
#include "FFmpegRun.h"
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The same size is spelled out again in ffmpeg's test source and in the raw format given to
// opj_compress; change all three together.
constexpr int frameWidth = 1998, frameHeight = 1080;

// The tools beside this program's tree, as the bundle lays them out.
fs::path cinemaTool(const char* name) {
    // Two levels up from the running binary: a program at /x/bin/bench finds its tools in
    // /x/libexec/tarvello.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "libexec" / "tarvello" / name;
}

fs::path benchFolder() { return tarvello::bench::keptFolder("tarvello-bench-cinema"); }

// The test picture as the encoder reads it (interleaved 12-bit samples) and as
// OpenJPEG's tool reads it (planar, little-endian).
void makeFrames(fs::path& interleaved, fs::path& planar) {
    const fs::path folder = benchFolder();
    interleaved = folder / "frame.raw";
    planar = folder / "frame.rawl";
    // Reused on existence alone. After a change to the size or sample layout, delete the old pair
    // or it will go on being read.
    if (fs::exists(interleaved) && fs::exists(planar)) return;
    const fs::path source = tarvello::bench::madeByFFmpeg(
        folder, "xyz12le.raw",
        {"-f", "lavfi", "-i", "testsrc2=size=1998x1080", "-frames:v", "1", "-pix_fmt", "xyz12le", "-f", "rawvideo"});
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t pixels = std::size_t(frameWidth) * frameHeight;
    std::string packed(bytes.size(), '\0'), planes(bytes.size(), '\0');
    for (std::size_t i = 0; i < pixels * 3 && 2 * i + 1 < bytes.size(); ++i) {
        // xyz12le keeps its 12 bits at the top of a 16-bit word, and the shift brings them down:
        // bytes F0 FF are 0xFFF0 and become 0xFFF, stored as FF 0F.
        const unsigned v = (static_cast<unsigned char>(bytes[2 * i]) | static_cast<unsigned char>(bytes[2 * i + 1]) << 8) >> 4;
        packed[2 * i] = static_cast<char>(v & 0xff);
        packed[2 * i + 1] = static_cast<char>(v >> 8);
        // Sample i is component i % 3 of pixel i / 3. Sample 4 is component 1 of pixel 1, so it
        // goes to 2,157,840 + 1 in the planar file.
        const std::size_t plane = (i % 3) * pixels + i / 3;
        planes[2 * plane] = static_cast<char>(v & 0xff);
        planes[2 * plane + 1] = static_cast<char>(v >> 8);
    }
    std::ofstream(interleaved, std::ios::binary) << packed;
    std::ofstream(planar, std::ios::binary) << planes;
}

// `frames` encodes, `processes` at a time.
void encodeInParallel(int processes, int frames, const std::function<std::vector<std::string>(int)>& command) {
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int p = 0; p < processes; ++p)
        workers.emplace_back([&] {
            // The shared counter hands each frame number to one worker only, and a worker that
            // finishes early takes the next, so no fixed split leaves one idle.
            for (int frame = next++; frame < frames; frame = next++) tarvello::bench::runTool(command(frame));
        });
    // The workers hold references to next, frames and command, so they must end before this
    // function returns.
    for (auto& worker : workers) worker.join();
}

void BM_InTurnFrameEncoder(benchmark::State& state) {
    const int processes = static_cast<int>(state.range(0));
    // Work grows with the processes, two frames for each: 2 frames with one process, 8 with four.
    const int frames = 2 * processes;
    fs::path interleaved, planar;
    makeFrames(interleaved, planar);
    const fs::path out = benchFolder() / "out";
    fs::create_directories(out);
    const std::string jcodec = cinemaTool("vadezi-jcodec").string();
    tarvello::bench::compareInterleaved(
        state, "vadezi-jcodec, " + std::to_string(processes) + " processes, 2K frames",
        [&] {
            encodeInParallel(processes, frames, [&](int frame) {
                // The frame number in the output name keeps encoders running at the same time from
                // writing to one file; the peer's names do the same.
                return std::vector<std::string>{jcodec, interleaved.string(),
                                                (out / ("ours-" + std::to_string(frame) + ".j2c")).string(),
                                                std::to_string(frameWidth), std::to_string(frameHeight), "1302083"};
            });
        },
        [&] {
            encodeInParallel(processes, frames, [&](int frame) {
                // -F describes the headerless input: width, height, 3 components, 12 bits,
                // unsigned. It must match the planar file from makeFrames.
                return std::vector<std::string>{"/usr/bin/opj_compress", "-i", planar.string(), "-F",
                                                "1998,1080,3,12,u", "-cinema2K", "24", "-o",
                                                (out / ("peer-" + std::to_string(frame) + ".j2c")).string()};
            });
        },
        tarvello::bench::roundsOr(3));
}

void BM_InTurnWrap1440Frames(benchmark::State& state) {
    const fs::path folder = benchFolder() / "frames";
    fs::path interleaved, planar;
    makeFrames(interleaved, planar);
    // The files are copied in ascending order, so the last one being there shows the set is
    // complete. After an interrupted run the loop starts over, which is why it may overwrite.
    if (!fs::exists(folder / "001439.j2c")) {
        fs::create_directories(folder);
        const fs::path one = benchFolder() / "one.j2c";
        // Encoded once and copied 1,440 times, a minute at 24 frames a second: wrapping depends on
        // the bytes moved, not on the pictures differing.
        tarvello::bench::runTool({cinemaTool("vadezi-jcodec").string(), interleaved.string(), one.string(),
                        std::to_string(frameWidth), std::to_string(frameHeight), "250000"});
        for (int i = 0; i < 1440; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%06d.j2c", i);
            fs::copy_file(one, folder / name, fs::copy_options::overwrite_existing);
        }
    }
    const fs::path ours = benchFolder() / "picture.mxf", peer = benchFolder() / "ffmpeg.mxf";
    const std::string wrap = cinemaTool("asdcp-wrap").string();
    tarvello::bench::compareInterleaved(
        state, "asdcp-wrap of 1,440 2K codestreams",
        [&] { tarvello::bench::runTool({wrap, "-p", "24", "-L", folder.string(), ours.string()}); },
        [&] {
            tarvello::bench::runFFmpegQuietly(benchFolder(), {"-framerate", "24", "-i", (folder / "%06d.j2c").string(), "-c",
                                                    "copy", "-f", "mxf_opatom", peer.string()});
        },
        tarvello::bench::roundsOr(3), [&] {
            std::error_code ignored;
            // The error code overload doesn't throw, so a file that isn't there yet does no harm.
            fs::remove(ours, ignored);
            fs::remove(peer, ignored);
        });
}

}  // namespace

// One iteration is enough, since compareInterleaved repeats both sides itself, 3 rounds by
// default.
BENCHMARK(BM_InTurnFrameEncoder)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_InTurnWrap1440Frames)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    tarvello::bench::printComparisons();
    benchmark::Shutdown();
}
