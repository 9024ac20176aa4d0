/*
 * Builds cinema packages from small generated movies with the real tools, then checks the result
 * through independent readers and checks what is left on disk when a build fails. Most tests get a
 * plan from plannedBuild, pass it to ToolchainDCPBackend::run and then list the destination
 * folder, where a leftover work folder or partial package would show. The parameterised test
 * compares the finished package with its verifier, mediainfo, ffmpeg and shell tools. The failure
 * tests cover refusal, short input, taken names, lack of space, cancelling and killed tools. The
 * last pair uses a second process, killed in the middle of a build, whose settings store must then
 * lead the cleanup to the abandoned folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <thread>

#include <dirent.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "Tarvello/Vadezi/DCP/DCPPreflight.h"
#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"
#include "Tarvello/Vadezi/DCP/VadeziDCPVerifier.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"
#include "support/ChildProcesses.h"
#include "support/MediaFixtures.h"
#include "support/ScratchMount.h"
#include "support/TempDir.h"
#include "support/TestRoles.h"
#include "DCP/DCPFixturePackage.h"
#include "DCP/DCPPackageSchemas.h"
#include "DCP/DCPPlannedBuild.h"

namespace tarvello {
namespace fs = std::filesystem;
namespace {

using testing::PlannedMovie;
using testing::plannedBuild;

// Sorted because directory iteration has no defined order and callers index into the result. A
// missing folder makes the iterator throw, so a check that this list is empty also proves the
// folder itself still exists.
std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The prefix is the only link to the name the build gives its work folder. If that name changes,
// the checks for no work folder would pass without testing anything, while the killed-build test,
// which needs to find one, would fail.
bool hasWorkFolder(const fs::path& folder) {
    for (const auto& name : entriesOf(folder))
        if (name.starts_with(".TarvelloDCP-temp-")) return true;
    return false;
}

// 12-bit X'Y'Z' of the package's first frame and of the source converted by
// the same math from ffmpeg's own decode and scale.
double firstFramePSNR(const fs::path& package, const DCPAuthoringPlan& plan, bool& blackOutside) {
    const auto& p = plan.placement;
    const fs::path decoded = package.parent_path() / "decoded.raw";
    // One decoding thread: threads would each decode a frame ahead of the one kept.
    testing::runFFmpeg({"-threads", "1", "-i", (package / "picture.mxf").string(), "-frames:v", "1", "-pix_fmt", "xyz12le", "-f",
                        "rawvideo", decoded.string()});
    const fs::path source = package.parent_path() / "source.raw";
    // Scaled to the active area only, without bars, and kept as full-range 16-bit RGB.
    // containerRaster then does the colour conversion and the placement, so its output can be
    // compared with the decoded frame sample by sample.
    testing::runFFmpeg({"-threads", "1", "-i", plan.picture.url.string(), "-frames:v", "1", "-vf",
                        "scale=" + std::to_string(p.activeWidth) + ":" + std::to_string(p.activeHeight) +
                            ":flags=bicubic:in_range=tv:out_range=pc:in_color_matrix=bt709,format=rgb48le",
                        "-f", "rawvideo", source.string()});
    const std::string got = readFile(decoded, 1u << 28).value_or("");
    const std::string rgb = readFile(source, 1u << 28).value_or("");
    const std::size_t rasterSamples = std::size_t(p.containerWidth * p.containerHeight * 3);
    // Both files hold two bytes a sample and three samples a pixel, so a 1920 by 1080 active area
    // must give 1920 * 1080 * 6 = 12441600 bytes. A file that is missing or cut short returns 0,
    // which fails the caller's threshold, and blackOutside keeps the value the caller gave it.
    if (got.size() != rasterSamples * 2 || rgb.size() != std::size_t(p.activeWidth * p.activeHeight * 6)) return 0;
    std::vector<std::uint16_t> frame(rgb.size() / 2);
    // Copies the little-endian words as they are, so this relies on a little-endian host.
    std::memcpy(frame.data(), rgb.data(), rgb.size());
    const auto expected = ToolchainDCPBackend::containerRaster(frame, p);
    double error = 0;
    blackOutside = true;
    // The wavelet rings a few pixels past the picture's edge; further out the bars are black.
    const std::int64_t m = 8;
    std::size_t i = 0;
    for (std::int64_t y = 0; y < p.containerHeight; ++y) {
        // The margin widens the picture on all four sides. With offsetX 64 and activeWidth 1920,
        // columns 56 to 1991 count as near; the columns beyond must be black.
        const bool nearRow = y >= p.offsetY - m && y < p.offsetY + p.activeHeight + m;
        for (std::int64_t x = 0; x < p.containerWidth; ++x) {
            const bool near = nearRow && x >= p.offsetX - m && x < p.offsetX + p.activeWidth + m;
            for (int c = 0; c < 3; ++c, ++i) {
                // ffmpeg's xyz12le keeps the 12 bits at the top of each word.
                const int value = (std::uint8_t(got[2 * i]) | std::uint8_t(got[2 * i + 1]) << 8) >> 4;
                // The expected raster carries its 12 bits at the bottom of each word, so it needs
                // no shift.
                const int want = expected[2 * i] | expected[2 * i + 1] << 8;
                // Black is allowed a small residue of up to 16 out of 4095, since the encoding is
                // lossy.
                if (!near && value > 16) blackOutside = false;
                error += double(value - want) * double(value - want);
            }
        }
    }
    // The mean runs over the whole container, bars included, so matching bars raise the figure a
    // little.
    const double mse = error / double(rasterSamples);
    // Identical frames would divide by zero and get 99 instead. As a scale for the result, a mean
    // squared error of about 16769, or roughly 129 code values out of 4095, gives 30 dB.
    return mse == 0 ? 99 : 10 * std::log10(4095.0 * 4095.0 / mse);
}

class DCPBuild : public ::testing::TestWithParam<PlannedMovie> {};

TEST_P(DCPBuild, PackagesAreVerifiedAndPlacedBesideTheSource) {
    testing::TempDir dir;
    const DCPAuthoringPlan plan = plannedBuild(dir.path(), GetParam());
    ToolchainDCPBackend backend(dcptest::cinemaTools());
    double lastProgress = 0;
    // Keeps the highest progress seen, not the last. A successful run is expected to peak at
    // exactly 0.96, so a caller can't wait for 1 as the sign of completion; the return of run is
    // that sign.
    const fs::path package = backend.run(plan, [&](double f) { lastProgress = std::max(lastProgress, f); }, {});
    EXPECT_EQ(package, plan.destination / plan.composition.string());
    EXPECT_DOUBLE_EQ(lastProgress, 0.96);
    EXPECT_FALSE(hasWorkFolder(plan.destination));
    const auto names = entriesOf(package);
    // The indexes below rest on byte order: capitals sort before small letters, and picture.mxf
    // before pkl_ because i comes before k. That puts cpl_ at 2, pkl_ at 4 and sound.mxf last.
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], "ASSETMAP.xml");
    EXPECT_TRUE(names[2].starts_with("cpl_") && names[4].starts_with("pkl_"));
    EXPECT_EQ(VadeziDCPVerifier::verify(package, VadeziDCPVerifier::Expectation::of(plan), backend.toolchain),
              std::vector<std::string>{});
    EXPECT_EQ(dcptest::schemaFaults(package), "");

    const std::string channels = GetParam().layout == VadeziLayout::sevenOne ? "12" : "6";
    auto tracks = dcptest::mediainfoTracks(package);
    ASSERT_FALSE(tracks.empty());
    EXPECT_EQ(tracks["General"].value("Format", ""), "DCP AM");
    EXPECT_EQ(tracks["General"].value("Format_Version", ""), "SMPTE");
    EXPECT_EQ(tracks["Video"].value("Format", ""), "JPEG 2000");
    EXPECT_EQ(tracks["Video"].value("Width", ""), std::to_string(plan.placement.containerWidth));
    EXPECT_EQ(tracks["Video"].value("Height", ""), std::to_string(plan.placement.containerHeight));
    EXPECT_EQ(tracks["Audio"].value("Format", ""), "PCM");
    EXPECT_EQ(tracks["Audio"].value("BitDepth", ""), "24");
    EXPECT_EQ(tracks["Audio"].value("SamplingRate", ""), "48000");
    EXPECT_EQ(tracks["Audio"].value("Channels", ""), GetParam().layout == VadeziLayout::sevenOne ? "12" : "6");
    // The profile the playlist claims wants the channels labelled in the track file.
    EXPECT_TRUE(tracks["Audio"].value("ChannelLayout", "").starts_with(
        GetParam().layout == VadeziLayout::sevenOne ? "L R C LFE " : "L R C LFE Ls Rs"))
        << tracks["Audio"].value("ChannelLayout", "");
    // The fallbacks differ on purpose of the comparison: a duration missing from both tracks reads
    // as "" against "-" and fails instead of matching.
    for (const char* kind : {"Video", "Audio"}) {
        EXPECT_EQ(tracks[kind].value("FrameCount", ""), std::to_string(plan.frameCount)) << kind;
        EXPECT_EQ(tracks[kind].value("Duration", ""), tracks["General"].value("Duration", "-")) << kind;
    }

    // An independent reader finds every frame and every sound edit unit through the index.
    for (const char* track : {"picture.mxf", "sound.mxf"})
        EXPECT_EQ(testing::ffmpegReadComplaints(package / track), "") << track;

    // The sound track carries exactly the channel files, interleaved in slot order.
    const fs::path again = package.parent_path() / "channels";
    fs::create_directories(again);
    // Writes the channel files afresh outside the package, since the build's own copies went with
    // its work folder.
    const auto files = ToolchainDCPBackend::writeChannelFiles(plan, again);
    std::vector<std::string> channelData;
    // Skips the 44 header bytes and keeps the samples. An unreadable file becomes an empty string,
    // on which substr(44) throws, so the test can't go on with silence.
    for (const fs::path& file : files) channelData.push_back(readFile(file, 1u << 28).value_or("").substr(44));
    std::string interleaved;
    // Takes one 3-byte sample from each file in turn. With six channels, bytes 0 to 17 hold the
    // first sample of all six. The files must be equally long, as the first one sets the count.
    for (std::size_t i = 0; i < channelData.front().size(); i += 3)
        for (const std::string& data : channelData) interleaved.append(data, i, 3);
    const fs::path pcm = package.parent_path() / "sound.pcm";
    testing::runFFmpeg({"-i", (package / "sound.mxf").string(), "-f", "s24le", "-c:a", "pcm_s24le", pcm.string()});
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print the whole sound track.
    EXPECT_TRUE(readFile(pcm, 1u << 28).value_or("") == interleaved);
    // The packing list's digests and sizes are what the shell tools say of the files.
    const std::string pkl = readFile(package / names[4]).value_or("");
    for (const char* track : {"picture.mxf", "sound.mxf"}) {
        // Turns the hex digest into its 20 raw bytes and those into base64, the form the packing
        // list uses. The path is handed over as $0, so the shell never splits or expands it.
        const auto digest = testing::runTool(
            {"/bin/sh", "-c", "sha1sum \"$0\" | cut -d' ' -f1 | xxd -r -p | base64", (package / track).string()});
        const auto size = testing::runTool({"/usr/bin/stat", "-c", "%s", (package / track).string()});
        // Both tools end their output with a newline, which is cut off. Hash and size are matched
        // as one string so that they must belong to the same asset, which also ties the test to
        // the list's line breaks and indentation.
        EXPECT_NE(pkl.find("<Hash>" + digest.output.substr(0, digest.output.size() - 1) + "</Hash>\n      <Size>" +
                           size.output.substr(0, size.output.size() - 1) + "</Size>"),
                  std::string::npos)
            << track;
    }

    bool blackOutside = false;
    EXPECT_GE(firstFramePSNR(package, plan, blackOutside), 30.0);
    EXPECT_TRUE(blackOutside);
}

// A few frames each: every frame is encoded by the cinema tools and decoded again,
// and no check depends on the length beyond more than one frame.
INSTANTIATE_TEST_SUITE_P(Rasters, DCPBuild,
                         ::testing::Values(PlannedMovie{1920, 1080, "24", 3}, PlannedMovie{640, 360, "25", 5, 90},
                                           PlannedMovie{3840, 2160, "24", 3}, PlannedMovie{4096, 2160, "25", 3},
                                           PlannedMovie{2048, 858, "24000/1001", 5, 0, VadeziLayout::sevenOne},
                                           PlannedMovie{1280, 720, "24", 4}),
                         [](const auto& info) {
                             // Gives names such as 640x360r90. Rate, length and layout are left
                             // out, so two entries with the same size and rotation would clash,
                             // and GoogleTest requires unique names.
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) +
                                    "r" + std::to_string(info.param.rotation);
                         });

TEST(DCPBuildFailures, RefusedPicturesCreateNothing) {
    testing::TempDir dir;
    DCPAuthoringPlan plan = plannedBuild(dir.path(), {640, 360, "24", 3});
    // Only the plan's description changes, not the movie, so the refusal has to come from what the
    // plan says.
    plan.picture.transferFunction = "SMPTE_ST_2084_PQ";
    ToolchainDCPBackend backend(dcptest::cinemaTools());
    try {
        backend.run(plan, {}, {});
        ADD_FAILURE() << "an HDR picture was built";
    } catch (const VadeziDCPBackendError& error) {
        EXPECT_EQ(error.errorCase(), VadeziDCPBackendError::Case::unsupportedPicture);
    }
    EXPECT_TRUE(entriesOf(plan.destination).empty());
}

TEST(DCPBuildFailures, ShortPicturesAndTakenNames) {
    testing::TempDir dir;
    DCPAuthoringPlan plan = plannedBuild(dir.path(), {640, 360, "24", 3});
    ToolchainDCPBackend backend(dcptest::cinemaTools());
    DCPAuthoringPlan longer = plan;
    longer.frameCount = 5;
    // Five frames at 24 a second need 5 * 48000 / 24 = 10000 samples. Sound and frame count agree,
    // which leaves the three-frame picture as the only mismatch.
    longer.audioSampleCount = 10000;
    try {
        backend.run(longer, {}, {});
        ADD_FAILURE() << "a short picture was built";
    } catch (const VadeziDCPBackendError& error) {
        EXPECT_EQ(error.errorCase(), VadeziDCPBackendError::Case::frameMismatch);
        EXPECT_EQ(error.expected(), 5);
        EXPECT_EQ(error.got(), 3);
    }
    EXPECT_TRUE(entriesOf(plan.destination).empty());

    const std::string name = plan.composition.string();
    fs::create_directory(plan.destination / name);
    // One taken name is a folder and the other a plain file. Both must be passed over, so the
    // package lands on the suffix 3.
    testing::writeText(plan.destination / (name + " 2"), "taken");
    EXPECT_EQ(backend.run(plan, {}, {}), plan.destination / (name + " 3"));
    EXPECT_FALSE(hasWorkFolder(plan.destination));
}

TEST(DCPBuildFailures, TooLittleSpaceCreatesNothing) {
    testing::TempDir dir;
    DCPAuthoringPlan plan = plannedBuild(dir.path(), {640, 360, "24", 3});
    fs::create_directories(dir / "small");
    // Declared after dir and so destroyed before it, while the mount point still exists. The
    // source movie stays outside the small volume; only the destination moves onto it.
    const auto mount = testing::ScratchMount::make(dir / "small", "1m");
    if (!mount) GTEST_SKIP() << "this process may not mount";
    plan.destination = mount->path();
    ToolchainDCPBackend backend(dcptest::cinemaTools());
    try {
        backend.run(plan, {}, {});
        ADD_FAILURE() << "a package was built on a full volume";
    } catch (const VadeziDCPBackendError& error) {
        EXPECT_EQ(error.errorCase(), VadeziDCPBackendError::Case::notEnoughSpace);
        ASSERT_EQ(error.texts().size(), 2u);
    }
    EXPECT_TRUE(entriesOf(mount->path()).empty());
}

TEST(DCPBuildFailures, SpaceEstimateCountsEveryChannelFile) {
    DCPAuthoringPlan plan;
    plan.frameCount = 1000;
    plan.editRate = {24, 1};
    plan.audioSampleCount = 2000000;
    for (const auto& [slot, channel] : dcpSlotAssignment(VadeziLayout::fiveOne)) plan.audioSlots[slot] = "/x.wav";
    // Six channel files: 2 * 6 * 2000000 * 3 = 72000000 bytes of sound, plus 2 * 1041666000 of
    // picture, makes 2155332000, and a tenth on top gives 2370865200.
    EXPECT_EQ(ToolchainDCPBackend::requiredBytes(plan), 2370865200);
    plan.layout = VadeziLayout::sevenOne;
    for (const auto& [slot, channel] : dcpSlotAssignment(VadeziLayout::sevenOne)) plan.audioSlots[slot] = "/x.wav";
    // Twelve files are written for 7.1.
    EXPECT_EQ(ToolchainDCPBackend::requiredBytes(plan), (2 * 12 * 2000000 * 3 + 2 * 1041666000LL) * 11 / 10);
}

TEST(DCPBuildFailures, CancelsAndKilledToolsLeaveNothingBehind) {
    testing::TempDir dir;
    const DCPAuthoringPlan plan = plannedBuild(dir.path(), {640, 360, "24", 24});
    ToolchainDCPBackend backend(dcptest::cinemaTools());
    const auto defaults = TarvelloTestEnvironment::defaults();

    std::atomic<bool> cancel = false;
    // The flag latches: once progress passes 0.2 it stays set, whatever is reported later. The 24
    // frames leave plenty of work after that point for the cancel to interrupt.
    EXPECT_THROW(backend.run(plan, [&](double f) { cancel = cancel || f > 0.2; }, [&] { return cancel.load(); }),
                 VadeziDCPProcessError);
    EXPECT_TRUE(entriesOf(plan.destination).empty());

    // The wrapping tool starts only once every frame is encoded, and a short
    // movie's wrap may end before the killer sees it on a busy machine: such a
    // run's package is removed and the short movie built again.
    const DCPAuthoringPlan shortPlan = plannedBuild(dir / "short", {640, 360, "24", 3});
    for (const char* tool : {"vadezi-jcodec", "asdcp-wrap"}) {
        bool killed = false;
        for (int attempt = 0; attempt < 8 && !killed; ++attempt) {
            std::atomic<bool> done = false;
            std::thread killer([&] {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                while (!done && std::chrono::steady_clock::now() < deadline) {
                    // Looks only among this process's descendants, so the same tools started by
                    // other test runs are left alone.
                    for (pid_t pid : testing::descendantsNamed(tool)) ::kill(pid, SIGKILL);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            try {
                backend.run(shortPlan, {}, {});
                // The build finished before a kill took effect. Its package has to go, or the
                // check for an empty destination after the loop would fail.
                for (const auto& entry : fs::directory_iterator(shortPlan.destination)) fs::remove_all(entry.path());
            } catch (const VadeziDCPProcessError&) {
                killed = true;
            }
            // Set before the join, since the killer otherwise keeps polling until its 120 seconds
            // are over.
            done = true;
            killer.join();
        }
        EXPECT_TRUE(killed) << tool;
        EXPECT_TRUE(entriesOf(shortPlan.destination).empty()) << tool;
        // The folder must be gone from the settings list as well as from disk, otherwise a later
        // start would still find an entry for it.
        for (const std::string& entry : OutputTransaction::readList(*defaults))
            EXPECT_EQ(entry.find(".TarvelloDCP-temp-"), std::string::npos) << entry;
    }
}

// Builds until a quarter of the frames are encoded, tells its settings suite and
// goes on until it is killed.
TARVELLO_TEST_ROLE(DCPBuildKilled) {
    const fs::path folder = std::getenv("TARVELLO_TEST_FOLDER");
    const DCPAuthoringPlan plan = plannedBuild(folder, {640, 360, "24", 24});
    ToolchainDCPBackend backend(dcptest::cinemaTools());
    bool told = false;
    backend.run(plan,
                [&](double f) {
                    // Reports once only. By this point the work folder exists and is listed, which
                    // is what the parent needs before it kills this process.
                    if (f > 0.2 && !told) {
                        told = true;
                        testing::report(TarvelloTestEnvironment::testSuiteName());
                    }
                },
                {});
    // Reaches the parent as the first report only if progress never passed 0.2; the parent treats
    // that as a failure.
    testing::report("finished");
    testing::waitForParent();
    return 0;
}

TEST(DCPBuildFailures, TheNextStartRemovesTheFolderOfAKilledBuild) {
    testing::TempDir dir;
    testing::RoleProcess role("DCPBuildKilled", {{"TARVELLO_TEST_FOLDER", dir.path().string()}});
    const auto suite = role.readReport(std::chrono::seconds(300));
    ASSERT_TRUE(suite);
    ASSERT_NE(*suite, "finished");
    ASSERT_TRUE(role.killAndReap());
    const fs::path destination = dir / "out";
    ASSERT_TRUE(hasWorkFolder(destination));
    // Opens the killed process's own store under the name it reported, because the folder was
    // listed there and not in this process's defaults.
    const auto store = Defaults::suite(*suite);
    bool listed = false;
    for (const std::string& entry : OutputTransaction::readList(*store))
        listed = listed || entry.find(".TarvelloDCP-temp-") != std::string::npos;
    EXPECT_TRUE(listed);
    // Encoders the build left running end with it or fail on the removed folder.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Runs only after the process has been reaped and its entry has been seen, so the folder's
    // disappearance can be put down to this call.
    OutputTransaction::cleanUpPreviousSession(*store);
    EXPECT_FALSE(hasWorkFolder(destination));
    EXPECT_TRUE(entriesOf(destination).empty());
}

}  // namespace
}  // namespace tarvello
