#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"

namespace tarvello {
namespace {

using namespace AACEncoderCapabilities;

TEST(AACEncoderCapabilities, ConfigurationChoosesNearestRate) {
    const RateRanges fallback = sanitizedRanges({}, {});
    const RateRanges lcAndHe{{{48000, 48000}}, {{52000, 52000}}};
    struct Case {
        const RateRanges* ranges;
        double requested;
        Configuration expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {&fallback, 0, {Profile::lc, 48000}},
        {&fallback, -5, {Profile::lc, 48000}},
        {&fallback, nan, {Profile::lc, 48000}},
        {&fallback, 44100, {Profile::lc, 44100}},
        {&fallback, 32000, {Profile::lc, 44100}},
        {&fallback, 96000, {Profile::lc, 48000}},
        {&fallback, 46050, {Profile::lc, 44100}},  // a tie goes to the lower rate
        {&lcAndHe, 50000, {Profile::he, 52000}},   // a tie across profiles goes to the preferred one
        {&lcAndHe, 47000, {Profile::lc, 48000}},
        {&lcAndHe, 52000, {Profile::he, 52000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(configuration(c.requested, *c.ranges), c.expected) << c.requested;
    }
}

TEST(AACEncoderCapabilities, RangesFromTheNativeEncoder) {
    const auto& ranges = sampleRateRanges();
    EXPECT_TRUE(ranges.he.empty());
    auto has = [&](double r) {
        for (const auto& range : ranges.lc)
            if (range.minimum <= r && r <= range.maximum) return true;
        return false;
    };
    EXPECT_TRUE(has(44100));
    EXPECT_TRUE(has(48000));
    EXPECT_TRUE(has(96000));
    EXPECT_FALSE(has(50000));
    EXPECT_EQ(configuration(96000), (Configuration{Profile::lc, 96000}));
    EXPECT_EQ(configuration(50000), (Configuration{Profile::lc, 48000}));

    // Unsound reported ranges are dropped; none left falls back to 44.1 and 48 kHz.
    const double inf = std::numeric_limits<double>::infinity();
    auto cleaned = sanitizedRanges({{0, 48000}, {48000, 44100}, {44100, inf}, {32000, 32000}}, {{-1, 5}});
    EXPECT_EQ(cleaned.lc, (std::vector<RateRange>{{32000, 32000}}));
    EXPECT_TRUE(cleaned.he.empty());
    EXPECT_EQ(sanitizedRanges({{0, 0}}, {}).lc, (std::vector<RateRange>{{44100, 44100}, {48000, 48000}}));
}

TEST(AACEncoderCapabilities, MaximumBitrateIsAskedFromTheEncoder) {
    // The native encoder allows 6144 bits per channel and frame of 1024 samples.
    EXPECT_EQ(maximumBitrateKbps(Profile::lc, 2, 48000), 576);
    EXPECT_EQ(maximumBitrateKbps(Profile::lc, 1, 44100), 265);  // 264.6 rounds up
    EXPECT_EQ(maximumBitrateKbps(Profile::lc, 6, 48000), 1728);
    EXPECT_EQ(maximumBitrateKbps(Profile::he, 2, 48000), std::nullopt);
    EXPECT_EQ(maximumBitrateKbps(Profile::lc, 0, 48000), std::nullopt);
    EXPECT_EQ(maximumBitrateKbps(Profile::lc, 2, 0), std::nullopt);
    EXPECT_EQ(maximumBitrateKbps(Profile::lc, 2, std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(maximumBitrateKbps(Profile::lc, 2, 50000), std::nullopt);  // no such encoder rate

    EXPECT_EQ(bitrateError(576, Profile::lc, 2, 48000), std::nullopt);
    EXPECT_TRUE(bitrateError(577, Profile::lc, 2, 48000).has_value());
    EXPECT_EQ(bitrateError(100000, Profile::he, 2, 48000), std::nullopt);
}

TEST(AACEncoderCapabilities, BitrateMessageCarriesItsFiveArguments) {
    setLanguageOverride("en");
    const auto message = bitrateError(320, Profile::lc, 2, 44100, 256);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, formatLocalized(localized("error.aac.bitrateAboveEncoderMaximum"),
                                        {std::string("320"), std::string("AAC-LC"), std::string("44.1kHz"),
                                         std::string("2"), std::string("256")}));
    EXPECT_NE(message->find("320"), std::string::npos);
    EXPECT_NE(message->find("44.1kHz"), std::string::npos);
    EXPECT_EQ(bitrateError(256, Profile::lc, 2, 44100, 256), std::nullopt);
    EXPECT_EQ(bitrateError(9999, Profile::lc, 2, 44100, std::nullopt), std::nullopt);

    EXPECT_EQ(rateText(48000), "48kHz");
    EXPECT_EQ(rateText(44100), "44.1kHz");
    EXPECT_EQ(rateText(22050), "22.1kHz");
    EXPECT_EQ(messageName(Profile::he), "HE-AAC");
    EXPECT_EQ(profileFromRawValue("he"), Profile::he);
    EXPECT_EQ(profileFromRawValue("HE"), std::nullopt);
}

}  // namespace
}  // namespace tarvello
