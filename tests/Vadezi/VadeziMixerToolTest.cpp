/*
 * Runs the bundled mixer tool as a process and its exporter inside the test program, and checks
 * the delivered files, the printed lines and the exit codes. The delivery tests also read written
 * WAVs back and measure them again, so the tool's own figures are not taken on faith. The
 * in-process tests steer the exporter through overrides that are global to the program, so what a
 * test sets must be reset before another export runs. The signal tests start the tool on a pipe
 * and wait for its rendering line before they interfere.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Process/ChildProcess.h"
#include "VadeziMixer/Engine/VadeziLeqMMeter.h"
#include "VadeziMixer/Export/VadeziToolProtocol.h"
#include "VadeziMixer/Export/VadeziUpmixExporter.h"
#include "VadeziMixer/Export/VadeziWrittenWAV.h"
#include "support/ScopedEnvironment.h"
#include "Vadezi/VadeziMixerProgrammes.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::MixerProgrammes;
using testing::TempDir;

struct MixerLines {
    std::map<std::string, std::string> last;  // by the first word
    std::vector<std::string> all;
};

MixerLines mixerLines(const std::string& output) {
    MixerLines lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        lines.all.push_back(line);
        // Only the first space splits, so a path in an OK line keeps its own spaces: "OK
        // /x/Trailer A" gives "OK" and "/x/Trailer A". A later line with the same first word
        // replaces the earlier one, so "P" holds the latest progress.
        const auto space = line.find(' ');
        lines.last[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return lines;
}

testing::ToolRun runMixer(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{testing::mixerTool().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testing::runTool(argv, std::chrono::seconds(240));
}

std::vector<std::string> entryNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct DeliveryCase {
    std::string name;
    bool at44;
    std::string layout, style, contour, loudness, analysis;
};

// Runs the tool into a fresh destination and checks what a delivery must hold.
fs::path checkDelivery(const DeliveryCase& c, const TempDir& dest, const std::vector<std::string>& extra = {}) {
    // This function returns a path, and gtest's ASSERT macros work only in void functions, so a
    // failed check is recorded and the run goes on; the search in the report is therefore guarded
    // by hand.
    const auto& programmes = MixerProgrammes::shared();
    const fs::path source = c.at44 ? programmes.at44 : programmes.at48;
    std::vector<std::string> arguments{source.string(), dest.path().string(), c.layout, c.style, c.contour, c.loudness,
                                       c.analysis};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const auto run = runMixer(arguments);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const auto lines = mixerLines(run.output);
    EXPECT_TRUE(lines.all.size() >= 3 && lines.all.front().starts_with("P analyzing 0.0000")) << run.output;
    const std::string base = source.stem().string();
    const fs::path folder = dest / (base + " \u2014 " + c.layout + " Vadezi Upmix");
    EXPECT_EQ(lines.last.at("OK"), folder.string());
    // The final folder must be alone, so no temporary folder was left beside it.
    EXPECT_EQ(entryNames(dest.path()), std::vector<std::string>{folder.filename().string()});

    const std::vector<std::string> suffixes =
        c.layout == "7.1" ? std::vector<std::string>{"L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs"}
                          : std::vector<std::string>{"L", "R", "C", "LFE", "Ls", "Rs"};
    std::vector<std::string> expectedNames{base + " \u2014 " + c.layout + " Vadezi Upmix Report.txt"};
    for (const auto& s : suffixes) expectedNames.push_back(base + "_" + s + ".wav");
    // After the common base name the report goes on with a space and the WAV names with an
    // underscore. A space sorts lower, so the report is the first entry, which is how it is found
    // further down.
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(entryNames(folder), expectedNames);

    // What a delivery tool reads: mono 24-bit 48 kHz of the source's length.
    const std::int64_t frames = 192000;  // four seconds at 48 kHz, whatever the source's rate
    const auto probe = testing::probeMedia(folder / (base + "_C.wav"));
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "codec_name"), "pcm_s24le");
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), "1");
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "sample_rate"), "48000");
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "duration_ts"), std::to_string(frames));
    const auto loudness = testing::ffmpegLoudness(folder / (base + "_L.wav"));
    EXPECT_TRUE(loudness && loudness->integratedLUFS < -5 && loudness->integratedLUFS > -60);

    // The LEQM line is the Leq(m) of the written files.
    const auto layout = c.layout == "7.1" ? VadeziLayout::sevenOne : VadeziLayout::fiveOne;
    std::vector<std::vector<double>> written;
    for (VadeziChannel channel : VadeziLeqMMeter::contributingChannels(layout))
        written.push_back(
            VadeziWrittenWAV::readMono24(folder / (base + "_" + VadeziChannelNaming::suffix(channel, layout) + ".wav"))
                .samples);
    for (const auto& samples : written) EXPECT_EQ(std::int64_t(samples.size()), frames);
    const double leqM = std::stod(lines.last.at("LEQM"));
    EXPECT_NEAR(VadeziLeqMMeter::measure(written, 48000).leqM, leqM, 1e-3);
    const double correction = std::stod(lines.last.at("CORR"));
    // With "off" there is no limit and the tool must apply no correction at all. Otherwise the
    // written level may pass the limit by 0.05 dB at most.
    if (const auto limit = maximumLeqM(fromRawValue<VadeziLoudnessMode>(c.loudness).value())) {
        EXPECT_LE(leqM, *limit + 0.05);
        EXPECT_LT(correction, 0) << "the programme is louder than every limit";
    } else {
        EXPECT_EQ(lines.last.at("CORR"), "0.0000");
    }
    // The report states the same correction, to its two decimals (rounded from the
    // full value, so compare numbers, not the text of a rounding of a rounding).
    const std::string report = readFile(folder / expectedNames.front()).value_or("");
    if (c.loudness != "off") {
        const std::string label = "\nCorrection\t";
        const auto at = report.find(label);
        EXPECT_NE(at, std::string::npos) << report;
        if (at != std::string::npos) {
            // Two decimals are off by up to 0.005: -3.456 is written as -3.46, which is 0.004
            // away. stod stops at the first character after the number.
            EXPECT_NEAR(std::stod(report.substr(at + label.size())), correction, 0.00501) << report;
        }
    }
    return folder;
}

TEST(VadeziMixerTool, TrailerAtFortyEightKilohertzInFivePointOne) {
    TempDir dest;
    checkDelivery({"trailer", false, "5.1", "cinematic", "1", "trailer", "parametric"}, dest);
}

TEST(VadeziMixerTool, CommercialFromFortyFourKilohertzInSevenPointOne) {
    TempDir dest;
    // The 44.1 kHz source has 176400 frames for its four seconds, and the delivery still has to
    // hold 192000.
    checkDelivery({"commercial", true, "7.1", "natural", "0", "commercial", "parametric"}, dest);
}

TEST(VadeziMixerTool, AdaptiveWithoutLoudnessAndWithATimeline) {
    TempDir dest, side;
    VadeziSemanticTimeline timeline{4, 2, 1, {{1, {0.9, 0, 0.2, 0, 0.1, 0}}, {3, {0.2, 0, 0.8, 0, 0.1, 0.1}}}};
    testing::writeText(side / "timeline.json", semanticTimelineText(timeline));
    checkDelivery({"adaptive", false, "5.1", "natural", "0", "off", "adaptive"}, dest,
                  {"0.8,0,0.2,0,0.1,0", (side / "timeline.json").string(), "none"});
}

TEST(VadeziMixerTool, RerunAndLongFormRoadWriteTheSameFiles) {
    TempDir dest;
    const fs::path folder = checkDelivery({"trailer", false, "5.1", "cinematic", "1", "trailer", "parametric"}, dest);
    // The same request in this process, once on each road, into work folders.
    const auto& programmes = MixerProgrammes::shared();
    // The analysis word is left out here, so byte-equal files also show that its default is the
    // "parametric" given to the tool.
    VadeziUpmixRequest request = VadeziToolProtocol::parseCommandLine(
        {programmes.at48.string(), dest.path().string(), "5.1", "cinematic", "1", "trailer"});
    for (bool longform : {false, true}) {
        SCOPED_TRACE(longform);
        const fs::path work = dest / (longform ? "long" : "standard");
        fs::create_directory(work);
        // With a work folder set, the exporter returns that folder as its result, not a named one
        // in the destination. The caller creates it beforehand.
        request.workFolderURL = work;
        // The override applies to each later export in this program, so it is reset directly after
        // the run.
        VadeziUpmixExporter::longformPathOverrideForTesting = longform;
        std::vector<double> fractions;
        const auto outcome = VadeziUpmixExporter::run(
            request, [&](VadeziUpmixPhase, double f) { fractions.push_back(f); }, {});
        VadeziUpmixExporter::longformPathOverrideForTesting.reset();
        EXPECT_EQ(outcome.folder, work);
        ASSERT_EQ(outcome.channelFiles.size(), 6u);
        EXPECT_EQ(fractions.back(), 1.0);
        // Files are compared byte for byte, so both roads have to give the very same samples and
        // header. 2^26 bytes is ample for four seconds of 24-bit mono, which are 576000 bytes of
        // samples.
        for (const auto& file : outcome.channelFiles)
            EXPECT_EQ(readFile(file.url, 1u << 26), readFile(folder / file.url.filename(), 1u << 26)) << file.url;
    }
}

// Whatever road wrote them, the folder and files handed over carry the user's umask.
TEST(VadeziMixerTool, PublishedFolderAndFilesTakeTheUmaskOnBothRoads) {
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    // 002 gives folder 0775 and files 0664; 027 gives 0750 and 0640. Two masks rule out a fixed
    // mode that happens to fit one.
    for (const mode_t mask : {mode_t(002), mode_t(027)}) {
        for (const bool longform : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask << (longform ? " long" : " standard"));
            TempDir dest;
            // Built before the mask is set, so the shared programmes, which their first use
            // creates, do not get its modes.
            const VadeziUpmixRequest request = VadeziToolProtocol::parseCommandLine(
                {MixerProgrammes::shared().at48.string(), dest.path().string(), "5.1", "cinematic", "0", "trailer"});
            VadeziUpmixOutcome outcome;
            {
                const testing::ScopedUmask scoped(mask);
                VadeziUpmixExporter::longformPathOverrideForTesting = longform;
                outcome = VadeziUpmixExporter::run(request, {}, {});
                VadeziUpmixExporter::longformPathOverrideForTesting.reset();
            }
            EXPECT_EQ(mode(outcome.folder), fs::perms(0777 & ~mask));
            ASSERT_EQ(outcome.channelFiles.size(), 6u);
            for (const auto& file : outcome.channelFiles)
                EXPECT_EQ(mode(file.url), fs::perms(0666 & ~mask)) << file.url;
            EXPECT_EQ(mode(outcome.reportURL), fs::perms(0666 & ~mask));
        }
    }
}

TEST(VadeziMixerTool, BadSourcesFailWithTheirLinesAndLeaveNothing) {
    TempDir dir, dest;
    const std::string d = (dir / "").string();
    const auto sox = [](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/sox"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(testing::runTool(argv).exitCode, 0);
    };
    sox({"-n", "-r", "48000", "-c", "1", d + "mono.wav", "synth", "1", "sine", "440"});
    sox({"-n", "-r", "7999", "-c", "2", d + "slow.wav", "synth", "1", "sine", "440"});
    sox({"-n", "-r", "48000", "-c", "2", "-b", "24", d + "silent.wav", "trim", "0", "1"});
    // 19199 samples are one short of 0.4 seconds at 48 kHz, so this source sits just under that
    // length.
    sox({"-n", "-r", "48000", "-c", "2", d + "short.wav", "synth", "19199s", "sine", "440"});
    testing::truncateCopy(MixerProgrammes::shared().at48, dir / "cut.wav", 100000);
    testing::writeText(dir / "junk.wav", "not audio at all");
    struct Case {
        const char* file;
        std::string line;
    };
    for (const auto& c : {Case{"mono.wav", "ERR notStereo\t1"}, Case{"slow.wav", "ERR sourceUnreadable\tslow.wav"},
                          Case{"silent.wav", "ERR silentSource\t"}, Case{"short.wav", "ERR sourceTooShort\t400"},
                          Case{"cut.wav", "ERR sourceUnreadable\tcut.wav"},
                          Case{"junk.wav", "ERR sourceUnreadable\tjunk.wav"},
                          Case{"missing.wav", "ERR sourceUnreadable\tmissing.wav"}}) {
        const auto run = runMixer({(dir / c.file).string(), dest.path().string(), "5.1", "cinematic", "0"});
        EXPECT_EQ(run.exitCode, 1) << c.file;
        EXPECT_EQ(mixerLines(run.output).all.back(), c.line);
        EXPECT_TRUE(fs::is_empty(dest.path())) << c.file;
    }
    // A work folder of the caller loses nothing of its own.
    fs::create_directory(dest / "work");
    // The file has the very name the tool would give the left channel of this source. On failure
    // the tool may remove only what it wrote itself, so this one still has to be there.
    testing::writeText(dest / "work" / "silent_L.wav", "the caller's");
    const auto run = runMixer({(dir / "silent.wav").string(), dest.path().string(), "5.1", "cinematic", "0", "off",
                               "parametric", "none", "none", (dest / "work").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(entryNames(dest / "work"), std::vector<std::string>{"silent_L.wav"});
}

TEST(VadeziMixerTool, CommandLineWords) {
    TempDir dir;
    // Too few arguments: the usage line, before the workspace is looked at.
    testing::ScopedEnvironment environment("TARVELLO_TEMP_WORKSPACE_ROOT", (dir / "nowhere").string());
    auto run = runMixer({"a.wav", "out", "5.1", "natural"});
    EXPECT_EQ(run.exitCode, 64);
    EXPECT_EQ(run.output, "ERR usage\t" + std::string(VadeziToolProtocol::usageDetail) + "\n");
    // Five words are enough, so this run gets past the argument count and stops at the workspace
    // root, which does not exist. The missing a.wav is not reached: the output is the custody line
    // alone.
    run = runMixer({"a.wav", "out", "5.1", "natural", "0"});
    EXPECT_EQ(run.exitCode, 78);
    EXPECT_EQ(run.output, std::string(VadeziToolProtocol::custodyLine) + "\n");

    using C = VadeziUpmixConfiguration;
    const auto parsed = [](std::vector<std::string> words) {
        return VadeziToolProtocol::parseCommandLine(words);
    };
    // Words must match exactly. "7.1 " has a trailing space, "Natural" a capital, and "true" is
    // not "1", so each falls back to its default: 5.1, cinematic, no contour.
    auto r = parsed({"a.wav", "out", "7.1 ", "Natural", "true"});
    EXPECT_EQ(r.configuration, (C{VadeziLayout::fiveOne, VadeziUpmixStyle::cinematic, false}));
    EXPECT_FALSE(r.workFolderURL || r.semanticEvidence || r.semanticTimeline);
    // "precise" counts as adaptive analysis, which is what lets the evidence through; "none" means
    // no timeline.
    r = parsed({"a.wav", "out", "7.1", "natural", "1", "trailer", "precise", "1,0,0,0,0,0", "none", "w"});
    EXPECT_EQ(r.configuration, (C{VadeziLayout::sevenOne, VadeziUpmixStyle::natural, true, VadeziLoudnessMode::trailer,
                                  VadeziAnalysisQuality::adaptive}));
    EXPECT_EQ(r.semanticEvidence, (VadeziSemanticEvidence{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.workFolderURL, fs::path("w"));
    r = parsed({"a.wav", "out", "5.1", "natural", "0", "loud", "fast", "1,0,0,0,0,0", "none", "none"});
    EXPECT_EQ(r.configuration.vadeziLoudness, VadeziLoudnessMode::off);
    EXPECT_EQ(r.configuration.analysisQuality, VadeziAnalysisQuality::parametric);
    EXPECT_FALSE(r.semanticEvidence);  // ignored without adaptive analysis
    EXPECT_FALSE(r.workFolderURL);
    // Three of the six evidence values are missing, so the evidence is dropped as a whole.
    // /dev/zero never ends, so a reader without a bound would hang here; it has to give up and
    // leave the timeline empty.
    r = parsed({"a.wav", "out", "5.1", "natural", "0", "off", "adaptive", "1,0,0", "/dev/zero"});
    EXPECT_FALSE(r.semanticEvidence || r.semanticTimeline);
}

// Reads the child's lines until `until` is seen or the time is up.
bool readLinesUntil(int fd, std::string& seen, const std::string& until, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        // Searches the whole text collected so far, since the word may be split between two reads
        // or have come in during an earlier call.
        if (seen.find(until) != std::string::npos) return true;
        pollfd p{fd, POLLIN, 0};
        // Waits in steps of 100 ms so that the time limit is noticed while the child is silent; a
        // timeout and an interrupted poll both just go round again.
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // End of file or a read error: nothing more will come, so the text so far decides.
        if (got <= 0) return seen.find(until) != std::string::npos;
        seen.append(buffer, std::size_t(got));
    }
    return false;
}

TEST(VadeziMixerTool, TerminationCancelsTheRenderAndLeavesNoFolder) {
    TempDir dest;
    int out[2];
    // O_CLOEXEC keeps the raw pipe ends out of the child. The test also closes its own write end
    // after the launch; a write end left open would keep the reader from ever seeing the end of
    // file.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ChildProcess::Options options;
    options.arguments = {MixerProgrammes::shared().at48.string(), dest.path().string(), "7.1", "cinematic", "0"};
    options.standardOutput = out[1];
    auto child = ChildProcess::launch(testing::mixerTool(), options);
    ::close(out[1]);
    std::string seen;
    // Waits until rendering has begun, so the signals meet real work and not just the start-up.
    EXPECT_TRUE(readLinesUntil(out[0], seen, "P rendering", std::chrono::seconds(120))) << seen;
    child->signal(SIGTERM);
    // A second signal during the cancellation must not cut the cleanup short; the exit code stays
    // 2 and the destination ends up empty.
    child->signal(SIGINT);
    readLinesUntil(out[0], seen, "ERR", std::chrono::seconds(60));
    const auto exit = child->wait(std::chrono::seconds(60));
    ::close(out[0]);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ChildProcess::Exit{false, 2}));
    EXPECT_TRUE(seen.ends_with("ERR cancelled\t\n")) << seen;
    EXPECT_TRUE(fs::is_empty(dest.path()));
}

// The shell runs the tool ($0 with the arguments in $@) in the background, prints its process
// number and waits. That number is needed because the tool is the shell's child, not the test's.
TEST(VadeziMixerTool, EndsWithTheProgramThatStartedIt) {
    TempDir dest;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ChildProcess::Options options;
    // The shell starts the tool and is then killed outright: the tool must not render on alone.
    options.arguments = {"-c", "\"$0\" \"$@\" & echo \"pid $!\"; wait", testing::mixerTool().string(),
                         MixerProgrammes::shared().at48.string(), dest.path().string(), "7.1", "cinematic", "0"};
    options.standardOutput = out[1];
    auto shell = ChildProcess::launch("/bin/sh", options);
    ::close(out[1]);
    std::string seen;
    ASSERT_TRUE(readLinesUntil(out[0], seen, "P rendering", std::chrono::seconds(120))) << seen;
    const pid_t tool = pid_t(std::stol(seen.substr(seen.find("pid ") + 4)));
    // SIGKILL cannot be caught, so the shell has no chance to pass anything on; the tool must
    // notice the loss by itself.
    shell->signal(SIGKILL);
    shell->wait(std::chrono::seconds(10));
    readLinesUntil(out[0], seen, "ERR cancelled", std::chrono::seconds(60));
    ::close(out[0]);
    EXPECT_NE(seen.find("ERR cancelled\t\n"), std::string::npos) << seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The tool cannot be waited for as a child, so signal 0 asks whether the process still exists.
    // The folder is checked only once it is gone or 30 seconds are over.
    while (::kill(tool, 0) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(fs::is_empty(dest.path()));
}

TEST(VadeziLongformRoad, MemoryPlanAndScratchRequirement) {
    using VadeziUpmixExporter::MemoryPlan;
    constexpr std::uint64_t sixteenGiB = 16ull << 30;
    // Scratch is 512 MiB plus 8 bytes per frame for each channel and one more: 28,800,000 * 7 * 8
    // + 536,870,912 = 2,149,670,912. The two plans after it need no scratch.
    EXPECT_EQ(VadeziUpmixExporter::geplanterBedarf(28'800'000, 48000, 6, sixteenGiB),
              (MemoryPlan{536'870'912, 2'149'670'912}));
    EXPECT_EQ(VadeziUpmixExporter::geplanterBedarf(4'800'000, 48000, 8, sixteenGiB), (MemoryPlan{1'488'000'000, 0}));
    EXPECT_EQ(VadeziUpmixExporter::geplanterBedarf(1'000'000, 24000, 6, sixteenGiB), (MemoryPlan{536'870'912, 0}));
    // No frames or no sample rate gives no plan at all rather than a zero one.
    EXPECT_FALSE(VadeziUpmixExporter::geplanterBedarf(0, 48000, 6, sixteenGiB));
    EXPECT_FALSE(VadeziUpmixExporter::geplanterBedarf(1000, 0, 6, sixteenGiB));
    EXPECT_EQ(VadeziUpmixExporter::longformScratchRequirement(0, 8), 536'870'912);
    // 1,036,800,000 * 9 * 8 + 536,870,912, by the same rule; with no frames the 512 MiB remain.
    EXPECT_EQ(VadeziUpmixExporter::longformScratchRequirement(1'036'800'000, 8), 75'186'470'912);
    try {
        // Half of the int64 range times 72 bytes would overflow. That has to be caught and
        // reported as the largest int64 instead of wrapping to a small or negative need.
        VadeziUpmixExporter::longformScratchRequirement(std::numeric_limits<std::int64_t>::max() / 2, 8);
        FAIL();
    } catch (const VadeziUpmixError& e) {
        EXPECT_EQ(e.errorCase(), VadeziUpmixError::Case::scratchSpaceUnavailable);
        EXPECT_EQ(e.number(), std::numeric_limits<std::int64_t>::max());
    }
}

// Forces file-backed scratch and clears four global overrides when the test leaves its scope, also
// after a failed ASSERT or an exception, so the next test starts plain.
struct LongformHooks {
    LongformHooks() { VadeziUpmixExporter::scratchBackingOverrideForTesting = VadeziSignalBuffer::Backing::fileBacked; }
    ~LongformHooks() {
        VadeziUpmixExporter::scratchBackingOverrideForTesting.reset();
        VadeziUpmixExporter::longformPathOverrideForTesting.reset();
        VadeziUpmixExporter::longformFaultForTesting.reset();
        VadeziScratchAllocator::availableScratchBytesOverrideForTesting.reset();
    }
};

VadeziUpmixError::Case longformFailure(const VadeziUpmixRequest& request) {
    try {
        VadeziUpmixExporter::run(request, {}, {});
    } catch (const VadeziUpmixError& e) {
        return e.errorCase();
    }
    return VadeziUpmixError::Case::renderToolFailed;  // stands for "no error"
}

TEST(VadeziLongformRoad, PreflightAndFaultsLeaveNothingBehind) {
    TempDir dest;
    const LongformHooks hooks;
    const VadeziUpmixRequest request = VadeziToolProtocol::parseCommandLine(
        {MixerProgrammes::shared().at48.string(), dest.path().string(), "5.1", "cinematic", "0", "trailer"});
    using C = VadeziUpmixError::Case;
    // A file-backed choice needs the free space, even when kept on the standard road.
    VadeziUpmixExporter::longformPathOverrideForTesting = false;
    // An empty optional says the free space cannot be found out, which is an error of its own; the
    // 1 GiB after it is known but too little and gives the other one.
    VadeziScratchAllocator::availableScratchBytesOverrideForTesting = [] { return std::optional<std::int64_t>(); };
    EXPECT_EQ(longformFailure(request), C::scratchCapacityUnavailable);
    VadeziScratchAllocator::availableScratchBytesOverrideForTesting = [] { return std::optional<std::int64_t>(1 << 30); };
    EXPECT_EQ(longformFailure(request), C::scratchSpaceUnavailable);
    // From here on the real free space counts again, so the runs can get as far as the injected
    // faults.
    VadeziScratchAllocator::availableScratchBytesOverrideForTesting.reset();

    VadeziUpmixExporter::longformPathOverrideForTesting = true;
    std::vector<VadeziUpmixExporter::LongformFaultPoint> seen;
    // Called at the fault points the export reaches; a throw acts like a failure at that step. The
    // list must end up holding spoolCreate alone, so it is the first point and none follows the
    // failure.
    VadeziUpmixExporter::longformFaultForTesting = [&](VadeziUpmixExporter::LongformFaultPoint point) {
        seen.push_back(point);
        if (point == VadeziUpmixExporter::LongformFaultPoint::spoolCreate) throw VadeziUpmixError::writeFailed("spool");
    };
    EXPECT_EQ(longformFailure(request), C::writeFailed);
    EXPECT_EQ(seen, std::vector{VadeziUpmixExporter::LongformFaultPoint::spoolCreate});
    EXPECT_TRUE(fs::is_empty(dest.path()));

    // The second channel's write fails: the temporary folder goes with the first channel's file.
    int finalWrites = 0;
    VadeziUpmixExporter::longformFaultForTesting = [&](VadeziUpmixExporter::LongformFaultPoint point) {
        // The increment is skipped at other points, so only final WAV writes count. The count ends
        // at 2, which shows that no third channel is tried after the failure.
        if (point == VadeziUpmixExporter::LongformFaultPoint::finalWAVWrite && ++finalWrites == 2)
            throw VadeziUpmixError::writeFailed("second");
    };
    EXPECT_EQ(longformFailure(request), C::writeFailed);
    EXPECT_EQ(finalWrites, 2);
    EXPECT_TRUE(fs::is_empty(dest.path()));
}

}  // namespace
}  // namespace tarvello
