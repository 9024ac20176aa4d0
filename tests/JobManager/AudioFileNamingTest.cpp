/*
 * Checks how an output name is built from the source's stem, the suffix tokens and an extension,
 * and how it steps aside for files already on disk. The two helpers cut plan building and the
 * planner call down to the parts that vary. A plan resolved for the source overrides the requested
 * one, and a number is added after the tokens, not before them.
 */
#include <gtest/gtest.h>

#include "JobManager/ManagerFixtures.h"
#include "support/MediaFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

AudioConversionPlan namingPlan(AudioConversionPlan::Codec codec, std::string extension, std::vector<std::string> suffix) {
    AudioConversionPlan plan;
    plan.codec = codec;
    plan.fileExtension = std::move(extension);
    plan.suffixParts = std::move(suffix);
    return plan;
}

fs::path named(const fs::path& source, const std::optional<AudioConversionPlan>& plan, const std::optional<fs::path>& folder,
               const ResolvedSourcePlans& resolved = {}, bool technical = true) {
    OutputPlanner::NameOptions options;
    options.technical = technical;
    return JobManager::planAudioFileOutputURL(source, plan, resolved, folder, options, std::nullopt);
}

TEST(AudioFileNaming, TakenNamesOnDiskAreNumbered) {
    testing::TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    for (const char* taken : {"Mix.wav", "Mix 1.wav", "Mix_24bit.wav", "Mix_24bit 2.wav"}) testing::writeText(out / taken, "");
    const auto pcm = namingPlan(AudioConversionPlan::Codec::pcm(), "wav", {"24bit"});
    // Numbering starts at 2 and follows the complete stem: with "Mix_24bit.wav" and "Mix_24bit
    // 2.wav" taken, the next name is "Mix_24bit 3.wav". A number already in the source's name is
    // not counted up, so "Mix 1" becomes "Mix 1 2" although "Mix 2.wav" is free.
    const struct {
        const char* source;
        std::optional<AudioConversionPlan> plan;
        const char* expected;
    } cases[] = {
        {"Mix.wav", std::nullopt, "Mix 2.wav"},
        {"Mix 1.wav", std::nullopt, "Mix 1 2.wav"},
        {"Free.wav", std::nullopt, "Free.wav"},
        {"Mix.wav", pcm, "Mix_24bit 3.wav"},
    };
    for (const auto& c : cases) EXPECT_EQ(named(dir / "src" / c.source, c.plan, out), out / c.expected) << c.source;
}

TEST(AudioFileNaming, TheResolvedPlanNamesTheFileAndTheFolderDefaultsToTheSources) {
    testing::TempDir dir;
    const fs::path source = dir / "src" / "Theme.wav";
    fs::create_directories(source.parent_path());
    testing::writeSineWav(source, 48000, 2, 480, -20, 1000);
    const auto request = namingPlan(AudioConversionPlan::Codec::opus(320), "opus", {"320kbit"});
    auto lowered = request;
    // Token and extension both differ from the request, so the expected name shows which plan
    // supplied them.
    lowered.suffixParts = {"256kbit"};
    lowered.fileExtension = "ogg";

    ResolvedSourcePlans resolved;
    resolved[source] = SourcePlanResolution{lowered, nullptr};
    EXPECT_EQ(named(source, request, std::nullopt, resolved), dir / "src" / "Theme_256kbit.ogg");

    // An entry with an error and no plan falls back to the requested plan.
    resolved[source] = SourcePlanResolution{std::nullopt, std::make_exception_ptr(std::runtime_error("unreadable"))};
    EXPECT_EQ(named(source, request, dir / "out", resolved), dir / "out" / "Theme_320kbit.opus");

    // Without technical details the tokens stay out; the extension does not.
    EXPECT_EQ(named(source, request, dir / "out", {}, false), dir / "out" / "Theme.opus");
    // An untouched copy keeps the source's own extension and no tokens.
    EXPECT_EQ(named(source, std::nullopt, std::nullopt), dir / "src" / "Theme 2.wav");
}

}  // namespace
}  // namespace tarvello
