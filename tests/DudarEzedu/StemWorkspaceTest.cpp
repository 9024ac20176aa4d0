#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Platform/Crypto/Digest.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/DudarEzedu/DudarEzeduAudioBuffer.h"
#include "Tarvello/DudarEzedu/DudarEzeduCapacity.h"
#include "Tarvello/DudarEzedu/DudarEzeduWorkspace.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

using namespace tarvello;
namespace fs = std::filesystem;
using Case = DudarEzeduError::Case;

namespace {

void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

template <typename Body>
DudarEzeduError errorOf(Body body) {
    try {
        body();
    } catch (const DudarEzeduError& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return DudarEzeduError::cancelled();
}

DudarEzeduModelManifest shippable() {
    auto m = DudarEzeduModelManifest::vocalModel();
    m.redistribution = {true, {}};
    m.supportedModes = {DudarEzeduMode::vocalsAndInstrumental, DudarEzeduMode::multiStem};
    m.approximateResidentBytes = 100 << 20;
    m.approximateInferenceWorkingSetBytes = 200 << 20;
    return m;
}

// Plenty of everything, so only the check under test decides.
DudarEzeduValidator::MachineFacts roomyMachine() {
    DudarEzeduValidator::MachineFacts facts;
    facts.physicalMemory = 64 * DudarEzeduCapacity::gib;
    facts.availableKnown = true;
    facts.availableMemory = 48 * DudarEzeduCapacity::gib;
    facts.pressure = SystemPressure::nominal;
    facts.diskAvailable = std::int64_t{1} << 40;
    return facts;
}

}  // namespace

TEST(StemWorkspace, PartialFilesCommitAndCleanUp) {
    const std::string batch = makeUUIDString();
    fs::path root;
    {
        DudarEzeduWorkspace first(batch, makeUUIDString());
        DudarEzeduWorkspace second(batch, makeUUIDString());
        root = first.root();
        EXPECT_TRUE(fs::is_directory(first.staging()));
        EXPECT_TRUE(DudarEzeduWorkspace::contains(first.root()));
        EXPECT_TRUE(DudarEzeduWorkspace::contains(DudarEzeduWorkspace::baseFolder()));
        EXPECT_FALSE(DudarEzeduWorkspace::contains(DudarEzeduWorkspace::baseFolder().string() + "Other/x"));

        const fs::path partial = first.partialFileURL("Mix", "wav");
        EXPECT_EQ(partial, first.staging() / "Mix.wav.partial");
        writeText(first.staging() / "Mix.wav", "old");
        writeText(partial, "new");
        EXPECT_EQ(first.commitPartialFile(partial), first.staging() / "Mix.wav");
        EXPECT_EQ(readText(first.staging() / "Mix.wav"), "new");
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_EQ(first.commitPartialFile(first.staging() / "Mix.wav"), first.staging() / "Mix.wav");

        // A rename that fails keeps the file already there.
        const fs::path blocked = first.partialFileURL("Blocked", "wav");
        fs::create_directories(first.staging() / "Blocked.wav" / "inside");
        writeText(blocked, "x");
        EXPECT_THROW(first.commitPartialFile(blocked), fs::filesystem_error);
        EXPECT_TRUE(fs::exists(first.staging() / "Blocked.wav" / "inside"));

        writeText(first.staging() / "b.wav.partial", "x");
        first.purgePartialFiles();
        EXPECT_FALSE(fs::exists(blocked));
        EXPECT_FALSE(fs::exists(first.staging() / "b.wav.partial"));
        EXPECT_TRUE(fs::exists(first.staging() / "Mix.wav"));

        first.writeRecoveryRecord("/media/a b/source.wav", DudarEzeduMode::multiStem);
        const std::string record = readText(root / "job.json");
        EXPECT_EQ(record.find("{\"batchID\":\"" + batch + "\""), 0u);
        const auto j = nlohmann::json::parse(record);
        EXPECT_EQ(j["mode"], "multiStem");
        EXPECT_EQ(j["launchID"], DudarEzeduWorkspace::currentLaunchID());
        EXPECT_EQ(j["processID"], ::getpid());
        EXPECT_GT(j["startedAt"].get<double>(), 8e8);

        first.discard();
        EXPECT_FALSE(fs::exists(root));
        EXPECT_TRUE(fs::exists(root.parent_path()));  // the other job is still there
        second.discard();
        EXPECT_FALSE(fs::exists(root.parent_path()));
    }
    {
        DudarEzeduWorkspace kept(batch, makeUUIDString());
        root = kept.root();
        kept.setKeep(true);
    }
    EXPECT_TRUE(fs::exists(root));
    {
        DudarEzeduWorkspace dropped(batch, makeUUIDString());
        root = dropped.root();
    }
    EXPECT_FALSE(fs::exists(root));
    DudarEzeduWorkspace::removeBatchFolders({batch});
    EXPECT_FALSE(fs::exists(DudarEzeduWorkspace::baseFolder() / batch));
}

TEST(StemWorkspace, SafeFileNames) {
    EXPECT_EQ(DudarEzeduWorkspace::fnv1aHex(""), "cbf29ce484222325");
    EXPECT_EQ(DudarEzeduWorkspace::fnv1aHex("a"), "af63dc4c8601ec8c");
    const std::string suffix = ".wav.partial";
    std::string name;
    while (name.size() < 300) name += "\u00e9";  // two bytes each: cuts must fall between them
    const std::string cut = DudarEzeduWorkspace::safeFileName(name, suffix);
    EXPECT_LE(cut.size(), 243u);
    EXPECT_EQ(cut.substr(cut.size() - 20), "\u2026-" + DudarEzeduWorkspace::fnv1aHex(name));
    EXPECT_EQ(cut.size() - 20, 222u);  // 223 would split a character
    const std::string exact(243, 'x');
    EXPECT_EQ(DudarEzeduWorkspace::safeFileName(exact, suffix), exact);
    EXPECT_EQ(DudarEzeduWorkspace::safeFileName("Mix", std::string(239, 's')), DudarEzeduWorkspace::fnv1aHex("Mix"));
}

TEST(StemCapacity, BudgetsAndPeaks) {
    using namespace DudarEzeduCapacity;
    EXPECT_EQ(memoryBudget(16 * gib, 6 * gib, SystemPressure::nominal), 5 * gib);
    EXPECT_EQ(memoryBudget(16 * gib, 6 * gib, SystemPressure::elevated), 5 * gib * 3 / 4);
    EXPECT_EQ(memoryBudget(16 * gib, 6 * gib, SystemPressure::critical), 5 * gib / 2);
    EXPECT_EQ(memoryBudget(8 * gib, std::nullopt, SystemPressure::nominal), 5 * gib);
    EXPECT_EQ(memoryBudget(2 * gib, std::nullopt, SystemPressure::nominal), gib);
    EXPECT_EQ(memoryBudget(16 * gib, gib / 2, SystemPressure::nominal), 0);
    // A header claiming ~2^59 frames saturates instead of wrapping, and the plan refuses.
    const std::int64_t huge = std::int64_t{1} << 59;
    EXPECT_EQ(estimatedPeakBytes(0, 0, huge, 2), std::numeric_limits<std::int64_t>::max());
    PlanInputs in;
    in.physicalMemory = 64 * gib;
    in.modelFrames = huge;
    in.chunkSamples = 352800;
    const auto refused = planMemory(in);
    ASSERT_TRUE(std::holds_alternative<DudarEzeduError>(refused.plan));
    EXPECT_EQ(std::get<DudarEzeduError>(refused.plan).errorCase(), Case::insufficientMemory);
    // Ten hours in vocals mode are cut into the longest segment that fits.
    in.modelFrames = 44100LL * 36000;
    const auto cut = planMemory(in);
    ASSERT_TRUE(std::holds_alternative<Segmented>(cut.plan));
    EXPECT_EQ(std::get<Segmented>(cut.plan).segmentFrames, longestSegmentFrames);
    EXPECT_EQ(cut.plannedBufferBytes, (longestSegmentFrames + 2 * 352800) * 8 * 10);
    in.mode = DudarEzeduMode::multiStem;
    EXPECT_EQ(std::get<DudarEzeduError>(planMemory(in).plan).errorCase(), Case::insufficientMemory);
    // Not now, though the machine could: a multi-stem job is never segmented.
    in.modelFrames = 44100LL * 600;
    in.availableMemory = 2 * gib;
    EXPECT_EQ(std::get<DudarEzeduError>(planMemory(in).plan).errorCase(), Case::insufficientMemoryNow);
}

TEST(StemCapacity, PlansEqualAnIndependentComputation) {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    const fs::path script = fs::path(root ? root : ".") / "tests/DudarEzedu/memory_plan_reference.py";
    const auto run = tarvello::testing::runTool({"/usr/bin/python3", script.string(), "80", "10000"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::istringstream lines(run.output);
    std::string line;
    int cases = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::int64_t v[14];
        for (auto& x : v) fields >> x;
        ASSERT_TRUE(fields) << line;
        DudarEzeduCapacity::PlanInputs in;
        in.physicalMemory = v[0];
        if (v[1] >= 0) in.availableMemory = v[1];
        in.pressure = static_cast<SystemPressure>(v[2]);
        in.reservedBytes = v[3];
        in.modelFrames = v[4];
        in.mode = v[5] == 0 ? DudarEzeduMode::vocalsAndInstrumental : DudarEzeduMode::multiStem;
        in.stemCount = v[6];
        in.residentBytes = v[7];
        in.workingSetBytes = v[8];
        in.chunkSamples = v[9];
        const auto got = DudarEzeduCapacity::planMemory(in);
        std::int64_t kind = 0, a = 0, b = 0;
        if (auto* s = std::get_if<DudarEzeduCapacity::Segmented>(&got.plan)) kind = 1, a = s->segmentFrames;
        if (auto* e = std::get_if<DudarEzeduError>(&got.plan)) {
            kind = e->errorCase() == Case::insufficientMemory ? 2 : 3;
            a = e->requiredBytes();
            b = e->otherBytes();
        }
        ASSERT_EQ((std::vector<std::int64_t>{kind, a, b, got.plannedBufferBytes}),
                  (std::vector<std::int64_t>{v[10], v[11], v[12], v[13]}))
            << line;
        ++cases;
    }
    EXPECT_EQ(cases, 10000);
}

TEST(StemPreflight, ChecksInOrderAndReports) {
    tarvello::testing::TempDir dir;
    DudarEzeduWorkspace workspace(makeUUIDString(), makeUUIDString());
    const auto manifest = shippable();
    const auto facts = roomyMachine();
    const fs::path stereo = dir / "stereo.wav";
    tarvello::testing::writeSineWav(stereo, 48000, 2, 48000, -6, 440);
    auto check = [&](const fs::path& source, DudarEzeduMode mode, const DudarEzeduModelManifest& m,
                     const DudarEzeduValidator::MachineFacts& f) {
        return errorOf([&] { DudarEzeduValidator::preflight(source, mode, 2, workspace, m, 0, {}, f); });
    };

    EXPECT_EQ(check(dir / "none.wav", DudarEzeduMode::multiStem, manifest, facts).errorCase(), Case::sourceMissing);
    auto onlyVocals = manifest;
    onlyVocals.supportedModes = {DudarEzeduMode::vocalsAndInstrumental};
    onlyVocals.redistribution = {false, "research"};
    EXPECT_EQ(check(stereo, DudarEzeduMode::multiStem, onlyVocals, facts).errorCase(), Case::modeNotSupportedByModel);
    EXPECT_EQ(check(stereo, DudarEzeduMode::vocalsAndInstrumental, onlyVocals, facts).errorCase(),
              Case::modelNotLicensedForShipping);

    const fs::path quad = dir / "quad.wav";
    tarvello::testing::writeSineWav(quad, 48000, 4, 4800, -6, 440);
    const auto four = check(quad, DudarEzeduMode::multiStem, manifest, facts);
    EXPECT_EQ(four.errorCase(), Case::unsupportedFormat);
    EXPECT_EQ(four.text(), "4 channels \u2014 nur Mono und Stereo");
    const fs::path empty = dir / "empty.wav";
    tarvello::testing::writePCMWav(empty, 48000, 2, 16, {});
    const auto none = check(empty, DudarEzeduMode::multiStem, manifest, facts);
    EXPECT_EQ(none.errorCase(), Case::unsupportedFormat);
    EXPECT_EQ(none.text(), "empty audio");
    writeText(dir / "junk.wav", "not audio at all");
    EXPECT_EQ(check(dir / "junk.wav", DudarEzeduMode::multiStem, manifest, facts).errorCase(), Case::sourceUnreadable);

    auto smallDisk = facts;
    smallDisk.diskAvailable = 1000;
    const auto disk = check(stereo, DudarEzeduMode::vocalsAndInstrumental, manifest, smallDisk);
    EXPECT_EQ(disk.errorCase(), Case::insufficientDiskSpace);
    EXPECT_EQ(disk.requiredBytes(), 64 * 48000 / 3);

    const auto report = DudarEzeduValidator::preflight(stereo, DudarEzeduMode::vocalsAndInstrumental, 2, workspace,
                                                       manifest, 0, {}, facts);
    EXPECT_EQ(report.sourceFrames, 48000);
    EXPECT_EQ(report.sourceChannels, 2);
    EXPECT_EQ(report.sourceSampleRate, 48000);
    EXPECT_EQ(report.estimatedOutputBytes, 64 * 48000 / 3);
    EXPECT_EQ(report.sourceHash, *sha256HexOfFile(stereo));
    EXPECT_TRUE(std::holds_alternative<DudarEzeduCapacity::InMemory>(report.memoryPlan));
    EXPECT_EQ(report.plannedBufferBytes, 44100 * 8 * 10);

    // A long source on a small machine: the longest segment that fits.
    auto tight = facts;
    tight.physicalMemory = 8 * DudarEzeduCapacity::gib;
    tight.availableMemory = 3 * DudarEzeduCapacity::gib;
    const fs::path hour = dir / "long.wav";
    tarvello::testing::writeSineWav(hour, 8000, 1, 8000 * 600, -20, 100);  // 10 min, counted at 44100 Hz
    const auto segmented = DudarEzeduValidator::preflight(hour, DudarEzeduMode::vocalsAndInstrumental, 2, workspace,
                                                          manifest, 0, {}, tight);
    ASSERT_TRUE(std::holds_alternative<DudarEzeduCapacity::Segmented>(segmented.memoryPlan));
    EXPECT_EQ(check(hour, DudarEzeduMode::multiStem, manifest, tight).errorCase(), Case::insufficientMemoryNow);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(DudarEzeduValidator::preflight(stereo, DudarEzeduMode::vocalsAndInstrumental, 2, workspace, manifest,
                                                0, stop.get_token(), facts),
                 CancellationError);
}

TEST(StemPreflight, OutputValidationAndDigest) {
    tarvello::testing::TempDir dir;
    auto stem = DudarEzeduAudioBuffer::zeros(2, 1000, 44100);
    stem.channels[0][10] = 0.5f;
    stem.write(dir / "ok.wav", 44100, std::nullopt, true);
    EXPECT_NO_THROW(DudarEzeduValidator::validateOutput(dir / "ok.wav", 1000, 2, 44100.4));
    struct Case {
        fs::path file;
        std::int64_t frames, channels;
        double rate;
        std::string text;
    };
    stem.channels[1][3] = 64.0f;
    stem.write(dir / "loud.wav", 44100, std::nullopt, true);
    for (const auto& c : std::vector<Case>{
             {dir / "none.wav", 1000, 2, 44100, "missing: none.wav"},
             {dir / "ok.wav", 1001, 2, 44100, "frame count 1000 \u2260 1001"},
             {dir / "ok.wav", 1000, 1, 44100, "channel count 2 \u2260 1"},
             {dir / "ok.wav", 1000, 2, 48000, "sample rate 44100.0 \u2260 48000.0"},
             {dir / "loud.wav", 1000, 2, 44100, "implausible peak 64.0 in loud.wav"},
         }) {
        const auto e = errorOf([&] { DudarEzeduValidator::validateOutput(c.file, c.frames, c.channels, c.rate); });
        EXPECT_EQ(e.errorCase(), DudarEzeduError::Case::outputValidationFailed);
        EXPECT_EQ(e.text(), c.text);
    }

    writeText(dir / "empty", "");
    EXPECT_EQ(DudarEzeduValidator::sha256Hex(dir / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::string big(3 * (1 << 20) + 17, 'q');
    writeText(dir / "big", big);
    EXPECT_EQ(DudarEzeduValidator::sha256Hex(dir / "big"), sha256Hex(big));
    EXPECT_THROW(DudarEzeduValidator::sha256Hex(dir / "nothing"), std::system_error);
    EXPECT_GT(DudarEzeduValidator::availableCapacity(dir.path()), 0);
    EXPECT_EQ(DudarEzeduValidator::availableCapacity(dir / "no" / "such"), -1);
}
