/*
 * Checks how an AAC profile and sample rate are chosen for a requested rate, what bitrate ceiling
 * applies to them, and how a bitrate above it is reported. Some tests pass in their own ranges or
 * ceiling, so their results don't depend on the linked encoder; the others ask FFmpeg's native
 * encoder and expect its real limits. An absent value means there is no ceiling or no error. One
 * test also redirects the process's standard error to prove that asking the encoder prints
 * nothing.
 */
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"

namespace tarvello {
namespace {

using namespace AACEncoderCapabilities;

TEST(AACEncoderCapabilities, ConfigurationChoosesNearestRate) {
    // Two empty lists give the fallback, the single rates 44100 and 48000 for LC and nothing for
    // HE.
    const RateRanges fallback = sanitizedRanges({}, {});
    const RateRanges lcAndHe{{{48000, 48000}}, {{52000, 52000}}};
    struct Case {
        const RateRanges* ranges;
        double requested;
        Configuration expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero, negative and NaN requests carry no usable rate and get 48000. The others go by
    // distance: 32000 is 12100 from 44100 but 16000 from 48000, and 46050 is 1950 from both.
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
    // Both bounds count as inside, so a range whose minimum equals its maximum matches that one
    // rate.
    auto has = [&](double r) {
        for (const auto& range : ranges.lc)
            if (range.minimum <= r && r <= range.maximum) return true;
        return false;
    };
    EXPECT_TRUE(has(44100));
    EXPECT_TRUE(has(48000));
    EXPECT_TRUE(has(96000));
    // 50000 lies between supported rates, so this fails if separate rates are ever merged into one
    // span.
    EXPECT_FALSE(has(50000));
    EXPECT_EQ(configuration(96000), (Configuration{Profile::lc, 96000}));
    EXPECT_EQ(configuration(50000), (Configuration{Profile::lc, 48000}));

    // Unsound reported ranges are dropped; none left falls back to 44.1 and 48 kHz.
    const double inf = std::numeric_limits<double>::infinity();
    // Dropped in turn for a zero minimum, a minimum above its maximum, an infinite maximum and a
    // negative minimum. The surviving 32000 keeps the fallback from being added.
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

    // The ceiling itself is allowed; 577 is the first rejected value.
    EXPECT_EQ(bitrateError(576, Profile::lc, 2, 48000), std::nullopt);
    EXPECT_TRUE(bitrateError(577, Profile::lc, 2, 48000).has_value());
    // HE has no known ceiling here, so even a huge bitrate gives no error.
    EXPECT_EQ(bitrateError(100000, Profile::he, 2, 48000), std::nullopt);
}

// What the process writes to its standard error while `body` runs.
std::string standardErrorDuring(const std::function<void()>& body) {
    std::FILE* capture = std::tmpfile();
    // The body is not run in this case, and the non-empty text makes a caller expecting silence
    // fail.
    if (!capture) return "(no capture file)";
    // Text buffered earlier must go to the real stream, or it would be counted as the body's
    // output.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    body();
    // Pushes out what the body left buffered while the descriptor still points at the capture
    // file.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    // The duplicated descriptor shares its file offset with the capture, so writing left the
    // position at the end.
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) text.push_back(char(c));
    std::fclose(capture);
    return text;
}

TEST(AACEncoderCapabilities, MaximumBitrateIsLearnedQuietly) {
    // Even where the library's warnings are shown, asking leaves nothing on stderr.
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_INFO);
    std::optional<std::int64_t> first, again;
    const std::string written = standardErrorDuring([&] {
        first = maximumBitrateKbps(Profile::lc, 2, 44100);
        again = maximumBitrateKbps(Profile::lc, 2, 44100);
        EXPECT_EQ(maximumBitrateKbps(Profile::lc, 5, 32000), 960);
        EXPECT_EQ(maximumBitrateKbps(Profile::lc, 3, 50000), std::nullopt);  // refused rate, learned too
        EXPECT_EQ(maximumBitrateKbps(Profile::lc, 3, 50000), std::nullopt);
    });
    av_log_set_level(level);
    EXPECT_EQ(written, "");
    // 6144 × 2 × 44100 / 1024 is 529.2 kbps, which rounds down, so rounding is to the nearest.
    EXPECT_EQ(first, 529);
    EXPECT_EQ(again, first);
}

TEST(AACEncoderCapabilities, BitrateMessageCarriesItsFiveArguments) {
    setLanguageOverride("en");
    // The ceiling is passed in as 256, so the encoder's own 529 plays no part.
    const auto message = bitrateError(320, Profile::lc, 2, 44100, 256);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, formatLocalized(localized("error.aac.bitrateAboveEncoderMaximum"),
                                        {std::string("320"), std::string("AAC-LC"), std::string("44.1kHz"),
                                         std::string("2"), std::string("256")}));
    // The comparison above would still hold if the localized template lost its placeholders; these
    // searches would not.
    EXPECT_NE(message->find("320"), std::string::npos);
    EXPECT_NE(message->find("44.1kHz"), std::string::npos);
    EXPECT_EQ(bitrateError(256, Profile::lc, 2, 44100, 256), std::nullopt);
    EXPECT_EQ(bitrateError(9999, Profile::lc, 2, 44100, std::nullopt), std::nullopt);

    EXPECT_EQ(rateText(48000), "48kHz");
    EXPECT_EQ(rateText(44100), "44.1kHz");
    EXPECT_EQ(rateText(22050), "22.05kHz");
    EXPECT_EQ(rateText(11025), "11.025kHz");
    EXPECT_EQ(rateText(88200), "88.2kHz");
    EXPECT_EQ(messageName(Profile::he), "HE-AAC");
    EXPECT_EQ(profileFromRawValue("he"), Profile::he);
    EXPECT_EQ(profileFromRawValue("HE"), std::nullopt);
}

}  // namespace
}  // namespace tarvello
