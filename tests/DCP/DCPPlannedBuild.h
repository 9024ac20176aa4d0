/*
 * Makes a real movie file and one mono WAV per channel, sends them through inspection and
 * preflight, and turns the results into an authoring plan for build tests. The plan's rate,
 * placement and frame count come from what was measured in the files rather than from the request.
 * Failed checks are reported through gtest expectations, so plannedBuild has to be called from a
 * running test.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "Tarvello/Vadezi/DCP/DCPPreflight.h"
#include "support/MediaFixtures.h"

namespace tarvello::testing {

struct PlannedMovie {
    int width, height;
    // Goes to the encoder recipe as text; the plan's own rate is worked out later from the
    // inspected file.
    std::string rate;
    int frames;
    int rotation = 0;
    VadeziLayout layout = VadeziLayout::fiveOne;
};

// Picture and mono channel files of matching length, inspected and planned as the sheet would.
inline DCPAuthoringPlan plannedBuild(const std::filesystem::path& folder, const PlannedMovie& movie) {
    std::filesystem::create_directories(folder);
    auto recipe = pictureRecipe("mpeg4");
    recipe.width = movie.width;
    recipe.height = movie.height;
    recipe.frameRate = movie.rate;
    recipe.videoFrames = movie.frames;
    recipe.rotation = movie.rotation;
    // The colour tags matter to preflight, which adds a finding when a picture names no primaries.
    recipe.videoExtra = {"-q:v", "2", "-g", "25", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"};
    const std::filesystem::path picture = folder / "spot.mov";
    makeMediaFixture(picture, recipe);
    const auto inspection = DCPPreflight::inspectPicture(picture);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a plan.
    EXPECT_TRUE(inspection.picture) << inspection.message.value_or("");
    const DCPSourcePicture source = inspection.picture.value_or(DCPSourcePicture{});
    const auto decision = DCPFrameRateDecision::decide(source.nominalFrameRate, false);
    // This is the rate the package plays at, not that of the source. A 23.976 source falls to the
    // last branch and plays at 24.
    const VadeziEditRate rate = decision.kind() == DCPFrameRateDecision::Kind::passthrough ? decision.passthroughRate()
                                : decision.kind() == DCPFrameRateDecision::Kind::author25SMPTE ? VadeziEditRate{25, 1}
                                                                                               : VadeziEditRate{24, 1};
    // The sound has to match the picture at its source rate, before any conform. For 48 frames at
    // 24000/1001 that is 48 * 2002 = 96096 samples.
    const std::int64_t sourceSamples = dcpAudioSampleCount(source.frameCount, decision.sourceEditRate(), 48000).value_or(0);
    std::map<VadeziChannel, std::filesystem::path> channelFiles;
    int n = 0;
    for (VadeziChannel channel : channels(movie.layout)) {
        const std::filesystem::path file = folder / ("ch" + std::to_string(++n) + ".wav");
        // The last argument rises with the channel, 200 for ch1 and 400 for ch2, so that the files
        // differ and a mix-up can be noticed.
        writeSineWav(file, 48000, 1, sourceSamples, -20, 200.0 * n);
        channelFiles[channel] = file;
    }
    const auto sound = DCPPreflight::checkSound(channelFiles, movie.layout, false);
    // The inspection message and sound findings are passed on, so a problem from either earlier
    // step also counts in the blocking check.
    const auto result = DCPPreflight::evaluate(source, inspection.message, sound.findings, sound.audioSampleCount,
                                               movie.layout, std::nullopt, DCPCompatibility::standardSMPTE);
    EXPECT_FALSE(result.hasBlocking()) << (result.findings.empty() ? "" : result.findings.front().message);

    DCPAuthoringPlan plan;
    plan.composition.title = "Spot " + std::to_string(movie.width);
    plan.composition.audioLanguage = "DE";
    plan.composition.territory = "DE";
    plan.composition.subtitleLanguage = "XX";
    plan.composition.layout = movie.layout;
    plan.composition.aspect = result.placement->aspect;
    plan.composition.resolution = result.placement->resolution();
    plan.composition.date = std::chrono::system_clock::now();
    plan.layout = movie.layout;
    plan.picture = source;
    plan.placement = *result.placement;
    plan.editRate = rate;
    plan.frameCount = source.frameCount;
    // Counted at the playing rate this time: the 48 frames from a 23.976 source now need 48 * 2000
    // = 96000 samples, and audioConform1001 marks the difference from the 96096 in the files.
    plan.audioSampleCount = dcpAudioSampleCount(plan.frameCount, rate, 48000).value_or(0);
    plan.audioConform1001 = decision.kind() == DCPFrameRateDecision::Kind::conform23976To24;
    // Must use the same layout as the loop that wrote the files, since operator[] would add an
    // empty path for a channel it does not find.
    for (const auto& [slot, channel] : dcpSlotAssignment(movie.layout)) plan.audioSlots[slot] = channelFiles[channel];
    plan.destination = folder / "out";
    std::filesystem::create_directories(plan.destination);
    return plan;
}

}  // namespace tarvello::testing
