// The matching engine's measures, in microseconds: one spectral fingerprint
// comparison of 600 frames (a minute of sound at 8 bands, shifts of ±10 s),
// and the name profiles of 1,000 file names. Beside each runs the same work in
// Python's standard library (Debian's python3), timed inside the interpreter
// so that its start-up is not counted. Prints the time ratios after the runs.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace {

namespace fs = std::filesystem;
namespace E = tarvello::DeduzEzuruEngine;

// Frames of 0.1 s, so 600 of them make the minute. The Python peer spells the same sizes out as
// 600 * 8 and 20 * 8, and the benchmark names carry them too, so a change here has to be made in
// those places as well or the ratio compares different work.
constexpr int kFrames = 600;
constexpr int kBands = 8;
constexpr int kNames = 1000;

// The picture carries the audio's material 2 s in, with a little noise.
struct Fingerprints {
    // Both hold frames one after the other with kBands values each: band b of frame i sits at i *
    // kBands + b, 4,800 floats in all.
    std::vector<float> audio, video;
    Fingerprints() {
        // The fixed seed gives every run of the same build the same material, so timings stay
        // comparable from run to run.
        std::mt19937 random(51);
        std::normal_distribution<float> normal(0, 1);
        for (int i = 0; i < kFrames * kBands; ++i) audio.push_back(normal(random));
        // Twenty frames of unrelated noise come first and push the audio's frame i to the
        // picture's frame i + 20. At 0.1 s a frame that is the 2 s offset, well inside the ±100
        // frames searched.
        for (int i = 0; i < 20 * kBands; ++i) video.push_back(normal(random));
        for (float v : audio) video.push_back(v + 0.2f * normal(random));
        // Cuts the 620 frames back to 600, so the audio's last 20 frames have no counterpart in
        // the picture. At the true shift 580 frames overlap.
        video.resize(audio.size());
    }
};

std::vector<std::string> names() {
    static const char* words[] = {"Brand", "Spot", "Sommer", "Kampagne", "Trailer", "Folge", "Teaser", "Cut"};
    // These endings exercise the different branches of a name profile. In the peer, "1min30s"
    // splits into 1, min, 30, s and yields the spot length 30s, "v2" becomes a version, "DE" a
    // language, and "Mix" is dropped as a stop word while "Webmix" stays in the core.
    static const char* tails[] = {"30s", "v2", "DE", "EN", "Mix", "1min30s", "20240315", "16x9", "final3", "Webmix"};
    std::mt19937 random(7);
    std::vector<std::string> out;
    for (int i = 0; i < kNames; ++i) {
        std::string name = "/Projects/Job " + std::to_string(i % 17) + "/";
        // The remainders 8 and 10 are the lengths of the two tables and must follow them when
        // words are added or removed. Each draw has its own statement, which fixes the order in
        // which the generator is used.
        name += words[random() % 8];
        name += "_";
        name += words[random() % 8];
        for (int t = 0; t < 3; ++t) {
            name += "_";
            name += tails[random() % 10];
        }
        // Odd numbers are sounds and even ones pictures: i = 18 gives a .mov in "/Projects/Job
        // 1/".
        name += i % 2 ? ".wav" : ".mov";
        out.push_back(name);
    }
    return out;
}

void BM_OurFingerprintComparison_600Frames(benchmark::State& state) {
    // Built before the loop, so generating the material is not timed.
    const Fingerprints f;
    for (auto _ : state) benchmark::DoNotOptimize(E::correlateFingerprints(kBands, f.audio, f.video, 0.1));
}

void BM_OurProfiles_1000Names(benchmark::State& state) {
    // One iteration covers the whole list, matching one repetition of the peer. Building each
    // MatchItem from its string happens inside the loop and counts towards our time.
    const std::vector<std::string> all = names();
    for (auto _ : state)
        for (const std::string& name : all) benchmark::DoNotOptimize(tarvello::FileProfile(tarvello::MatchItem{name}));
}

// ---- The peer: the same work in Python, timed inside the interpreter.

const char* kPeerScript = R"PY(
import math, random, re, sys, time, unicodedata

def correlate(bands, a, v, f):
    A, V = len(a) // bands, len(v) // bands
    P = max(int(math.floor(8 / f + 0.5)), 2)
    L = int(math.floor(10 / f + 0.5))
    best = None
    values = {}
    for s in range(-L, L + 1):
        lo, hi = max(0, -s), min(V - s, A)
        n = hi - lo
        if n < P:
            continue
        total, usable = 0.0, 0
        for b in range(bands):
            sx = sy = sxx = syy = sxy = 0.0
            for i in range(lo, hi):
                x = a[i * bands + b]; y = v[(i + s) * bands + b]
                sx += x; sy += y; sxx += x * x; syy += y * y; sxy += x * y
            vx = sxx - sx * sx / n; vy = syy - sy * sy / n
            if vx > 1e-9 and vy > 1e-9:
                total += (sxy - sx * sy / n) / math.sqrt(vx * vy); usable += 1
        if usable >= (bands + 1) // 2:
            values[s] = total / usable
            if best is None or values[s] > values[best]:
                best = s
    return best

STOP = set("clean master final mix audio video export render output ref stem stems vo voice me full offline online "
           "mov wav copy new old stereo mono short long cut edit version ver web".split())
LANG = {"de": "de", "en": "en", "deu": "de", "eng": "en", "ger": "de", "fr": "fr", "es": "es", "it": "it"}
DATE = re.compile(r"(?<![0-9A-Za-z])([0-9]{8}|[0-9]{6})(?![0-9A-Za-z])")
SEP = set(" _-.\u00b7,()[]{}+")

def profile(path):
    name = path.rsplit("/", 1)[-1]
    stem = name.rsplit(".", 1)[0] if "." in name[1:] else name
    tokens, cur, prev = [], "", None
    for ch in stem:
        if ch in SEP:
            if cur: tokens.append(cur.lower())
            cur, prev = "", None
            continue
        num = ch.isnumeric()
        if prev is not None and num != prev:
            tokens.append(cur.lower()); cur = ""
        cur += ch; prev = num
    if cur: tokens.append(cur.lower())
    core, spot, lang, version = set(), None, None, None
    for i, t in enumerate(tokens):
        if t == "s" and i > 0 and tokens[i - 1].isdigit(): spot = tokens[i - 1] + "s"
        elif t in LANG: lang = LANG[t]
        elif t in ("v", "rev") and i + 1 < len(tokens) and tokens[i + 1].isdigit(): version = t + tokens[i + 1]
        elif t.isnumeric(): pass
        elif t not in STOP and len(t) > 1: core.add(t)
    normal = ["".join(c for c in unicodedata.normalize("NFD", t) if c.isalnum()) for t in tokens]
    for m in DATE.finditer(stem):
        break
    return core, spot, lang, version, normal

what, repeats = sys.argv[1], int(sys.argv[2])
if what == "fingerprint":
    random.seed(51)
    a = [random.gauss(0, 1) for _ in range(600 * 8)]
    v = ([random.gauss(0, 1) for _ in range(20 * 8)] + [x + 0.2 * random.gauss(0, 1) for x in a])[:600 * 8]
    start = time.perf_counter()
    for _ in range(repeats): correlate(8, a, v, 0.1)
else:
    names = [line.rstrip("\n") for line in open(sys.argv[3], encoding="utf-8")]
    start = time.perf_counter()
    for _ in range(repeats):
        for n in names: profile(n)
print((time.perf_counter() - start) / repeats)
)PY";

// Owns a temporary folder with the script and its input for as long as the object lives. The
// destructor deletes that folder, so a copy would take the files away from the original; peer()
// hands out a reference for that reason.
struct Peer {
    fs::path folder, script, names, output;
    Peer() {
        // The process number keeps two benchmark runs at the same time out of each other's folder.
        folder = fs::temp_directory_path() / ("tarvello-bench-matching-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        script = folder / "peer.py";
        names = folder / "names.txt";
        output = folder / "out.txt";
        std::ofstream(script) << kPeerScript;
        std::ofstream list(names);
        // The member called names hides the function here, hence the leading colons. The script
        // reads one name per line, and the stream is closed when the constructor returns, before
        // run() can be called.
        for (const std::string& name : ::names()) list << name << "\n";
    }
    ~Peer() {
        // The overload with an error code does not throw on a file system error, which would end
        // the program if it left a destructor.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // Seconds per repetition as the interpreter measured them; negative when it failed.
    double run(const std::string& what, int repeats) const {
        // The order is the script's argv: the kind of work, the repetitions, the list of names.
        // The script opens the list only for the profiles, and takes any word other than
        // "fingerprint" to mean them.
        return tarvello::bench::runSelfTimedProgram(
            {"/usr/bin/python3", script.string(), what, std::to_string(repeats), names.string()}, output.string());
    }
};

const Peer& peer() {
    // Created on first use, so a run filtered to our own benchmarks writes no files, and destroyed
    // at normal program exit, which removes the folder.
    static const Peer p;
    return p;
}

// Each iteration starts a new interpreter. The script divides its time by repeats, so the reported
// figure is one repetition's average: with 3 repeats and 5 iterations the names are profiled 15
// times in all.
void peerRuns(benchmark::State& state, const std::string& what, int repeats) {
    for (auto _ : state) {
        const double seconds = peer().run(what, repeats);
        // Tested before the time is recorded, so that the failure value never enters the average.
        if (seconds < 0) {
            state.SkipWithError("python3 peer failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

void BM_PeerFingerprintComparison_600Frames(benchmark::State& state) { peerRuns(state, "fingerprint", 1); }
void BM_PeerProfiles_1000Names(benchmark::State& state) { peerRuns(state, "profiles", 3); }

}  // namespace

BENCHMARK(BM_OurFingerprintComparison_600Frames)->Unit(benchmark::kMicrosecond);
// Manual time makes the benchmark report the seconds handed over by the script instead of the
// whole process run. The fixed count and the manual time both become part of the reported name, as
// "/iterations:3/manual_time".
BENCHMARK(BM_PeerFingerprintComparison_600Frames)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_OurProfiles_1000Names)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerProfiles_1000Names)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(5);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names are looked up as reported, suffixes included, so changing Iterations() above means
    // changing the text here. Ours has no suffix because its iteration count is left to the
    // library.
    reporter.printRatio("BM_PeerFingerprintComparison_600Frames/iterations:3/manual_time",
                        "BM_OurFingerprintComparison_600Frames", "fingerprint comparison, 600 frames");
    reporter.printRatio("BM_PeerProfiles_1000Names/iterations:5/manual_time", "BM_OurProfiles_1000Names",
                        "profiles of 1,000 names");
    benchmark::Shutdown();
    return 0;
}
