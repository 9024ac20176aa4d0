/*
 * Runs DCPPreflight::inspectPicture on real movies made on the fly and compares its answer with
 * what the recipe implies. One test covers usable movies, where size, turn, rate and length must
 * be those a viewer sees; the other covers input that must give no picture and a localized message
 * naming the file.
 */
#include <gtest/gtest.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Vadezi/DCP/DCPPreflight.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace fs = std::filesystem;
namespace {

// Sizes are compared after display transforms: a 90 degree turn swaps 64x48 to 48x64, and 4:3
// pixels widen 144 to 144 * 4 / 3 = 192 while the height stays 108.
TEST(DCPInspectionFiles, MoviesAreMeasuredAsDisplayed) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        int width, height, rotation;
        std::string rate;
        std::vector<std::string> extra;
        std::int64_t displayedWidth, displayedHeight;
        DCPRotation turn;
        VadeziEditRate editRate;
    };
    const Case cases[] = {
        {"plain.mov", 64, 48, 0, "24", {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"}, 64, 48, DCPRotation::none, {24, 1}},
        {"turned.mov", 64, 48, 90, "25", {}, 48, 64, DCPRotation::deg90, {25, 1}},
        {"anamorphic.mov", 144, 108, 0, "24000/1001", {}, 192, 108, DCPRotation::none, {24000, 1001}},
    };
    for (const Case& c : cases) {
        auto recipe = testing::pictureRecipe("mpeg4");
        recipe.width = c.width;
        recipe.height = c.height;
        recipe.rotation = c.rotation;
        recipe.frameRate = c.rate;
        recipe.videoFrames = 6;
        recipe.videoExtra = c.extra;
        // Comparing with a std::string compares the characters; two const char pointers would
        // compare addresses.
        if (c.name == std::string("anamorphic.mov")) recipe.videoFilter = "setsar=4/3";
        testing::makeMediaFixture(dir / c.name, recipe);
        const auto inspection = DCPPreflight::inspectPicture(dir / c.name);
        // ASSERT rather than EXPECT, because the picture is dereferenced next.
        ASSERT_TRUE(inspection.picture) << c.name << ": " << inspection.message.value_or("");
        const DCPSourcePicture& p = *inspection.picture;
        EXPECT_EQ(p.width, c.displayedWidth) << c.name;
        EXPECT_EQ(p.height, c.displayedHeight) << c.name;
        EXPECT_EQ(p.rotation, c.turn) << c.name;
        EXPECT_EQ(p.editRate, c.editRate) << c.name;
        EXPECT_EQ(p.frameCount, 6) << c.name;
        EXPECT_FALSE(p.isVariableFrameRate) << c.name;
        EXPECT_FALSE(p.hasAmbiguousFrameRate) << c.name;
        // Six frames at 24000/1001 last 6 * 1001 / 24000 = 0.25025 seconds.
        EXPECT_NEAR(p.durationSeconds, 6.0 * c.editRate.denominator / double(c.editRate.numerator), 1e-6) << c.name;
    }
    const auto plain = DCPPreflight::inspectPicture(dir / "plain.mov");
    EXPECT_EQ(plain.picture->colorPrimaries, "ITU_R_709_2");
    EXPECT_EQ(plain.picture->transferFunction, "ITU_R_709_2");
    // This recipe carries no colour tags, so the primaries must stay unset instead of being filled
    // with a default.
    EXPECT_FALSE(DCPPreflight::inspectPicture(dir / "turned.mov").picture->colorPrimaries);
}

TEST(DCPInspectionFiles, UnusableMoviesGiveTheirMessage) {
    testing::TempDir dir;
    // The default recipe serves as the movie without a picture track, which has a message of its
    // own.
    testing::FixtureRecipe soundOnly;
    testing::makeMediaFixture(dir / "sound.mov", soundOnly);
    auto single = testing::pictureRecipe("mpeg4");
    // A movie with a single frame is refused with the same message as a broken or missing one.
    single.videoFrames = 1;
    testing::makeMediaFixture(dir / "single.mov", single);
    testing::writeText(dir / "broken.mov", "not a movie");
    struct Case {
        const char* name;
        const char* key;
    };
    const Case cases[] = {{"sound.mov", "vadezi.dcp.error.noVideoTrack"},
                          {"single.mov", "vadezi.dcp.error.pictureUnreadable"},
                          {"broken.mov", "vadezi.dcp.error.pictureUnreadable"},
                          {"missing.mov", "vadezi.dcp.error.pictureUnreadable"}};
    for (const Case& c : cases) {
        const auto inspection = DCPPreflight::inspectPicture(dir / c.name);
        EXPECT_FALSE(inspection.picture) << c.name;
        // The expected text is built from the same key and file name, so the check does not depend
        // on the wording of a language.
        EXPECT_EQ(inspection.message, localizedFormat(c.key, {std::string(c.name)})) << c.name;
    }
}

}  // namespace
}  // namespace tarvello
