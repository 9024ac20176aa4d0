/*
 * Checks colour tags in both directions: codec codes written into a one-frame MXF file are probed
 * into texts and turned back into codes, and texts in a format description are read, coded and
 * written out again. An unknown value is an absent text on one side and code 2 on the other.
 */
#include <gtest/gtest.h>

#include <set>

#include "Platform/Media/ColorConstants.h"
#include "Tarvello/Media/Video/VideoColorTags.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using testing::TempDir;
using Codes = VideoColorTags::CodecCodes;

// A null pointer must become nullopt here, since building a std::string from null is undefined.
std::optional<std::string> optionalText(const char* value) { return value ? std::optional<std::string>(value) : std::nullopt; }

TEST(VideoColorTags, ProbedCodesMapThroughTheTables) {
    TempDir dir;
    struct Case {
        int primaries, transfer, matrix;
        const char *p, *t, *m;
        // The way back need not give the code that was read: transfer 15 reads as ITU_R_2020 and
        // returns as 14, and transfer 6 returns as 1.
        Codes codes;
    };
    const Case cases[] = {
        {9, 15, 9, "ITU_R_2020", "ITU_R_2020", "ITU_R_2020", {9, 14, 9}},
        {2, 6, 5, nullptr, "ITU_R_709_2", "ITU_R_601_4", {2, 1, 6}},
        {1, 1, 1, "ITU_R_709_2", "ITU_R_709_2", "ITU_R_709_2", {1, 1, 1}},
        {12, 16, 7, "P3_D65", "SMPTE_ST_2084_PQ", "SMPTE_240M_1995", {12, 16, 7}},
        {4, 4, 6, nullptr, nullptr, "ITU_R_601_4", {2, 2, 6}},  // codes outside the tables
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.primaries << "/" << c.transfer << "/" << c.matrix);
        testing::DNxMXFRecipe recipe;
        recipe.frames = 1;
        recipe.primaries = c.primaries;
        recipe.transfer = c.transfer;
        recipe.matrix = c.matrix;
        // The name holds only primaries and transfer, so a new row that repeats both would reuse
        // an earlier row's file.
        const auto path = dir / ("c" + std::to_string(c.primaries) + "-" + std::to_string(c.transfer) + ".mxf");
        testing::makeDNxMXF(path, recipe);
        const auto tags = VideoColorTags::probe(path);
        EXPECT_EQ(tags, (VideoColorTags{optionalText(c.p), optionalText(c.t), optionalText(c.m)}));
        EXPECT_EQ(tags.codecCodes(), c.codes);
    }
    testing::writeText(dir / "text.mxf", "not media");
    // A file that can't be read as media gives empty tags instead of throwing.
    EXPECT_EQ(VideoColorTags::probe(dir / "text.mxf"), VideoColorTags{});
    EXPECT_EQ(VideoColorTags{}.codecCodes(), (Codes{2, 2, 2}));
}

TEST(VideoColorTags, FormatDescriptionsKeepTheirTexts) {
    using namespace ColorConstants;
    FormatDescription format;
    format.extensions = {{std::string(transferKey), "Gamma_2_6"}, {std::string(matrixKey), "ITU_R_709_2"},
                         {"FieldCount", "1"}};
    const auto tags = VideoColorTags::fromFormatDescription(&format);
    EXPECT_EQ(tags, (VideoColorTags{std::nullopt, std::string("Gamma_2_6"), std::string("ITU_R_709_2")}));
    // Gamma_2_6 has no code, so the transfer becomes 2 while its text survives below.
    EXPECT_EQ(tags.codecCodes(), (Codes{2, 2, 1}));
    // Only colour keys come back out: FieldCount is dropped, and the absent primaries add no
    // entry.
    EXPECT_EQ(tags.formatExtensions(), (std::map<std::string, std::string>{{std::string(transferKey), "Gamma_2_6"},
                                                                           {std::string(matrixKey), "ITU_R_709_2"}}));
    EXPECT_EQ(VideoColorTags::fromFormatDescription(nullptr), VideoColorTags{});
    EXPECT_TRUE(VideoColorTags{}.formatExtensions().empty());

    FormatDescription matrixOnly;
    matrixOnly.extensions = {{std::string(matrixKey), "ITU_R_601_4"}};
    auto properties = VideoColorTags::colorProperties(&matrixOnly);
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->size(), 1u);
    EXPECT_FALSE(VideoColorTags::colorProperties(nullptr));
    // The assignment empties the description before the call, so this checks that no colour keys
    // gives the same nullopt as no description.
    EXPECT_FALSE(VideoColorTags::colorProperties(&(matrixOnly = FormatDescription{})));
}

}  // namespace
}  // namespace tarvello
