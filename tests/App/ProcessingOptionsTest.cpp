/*
 * Checks the option tables behind the processing choices: the raw names, the labels, and what each
 * format or loudness target allows. Counts, names and levels are written out here, so a change to
 * a table needs the matching change in these tests. Labels follow the language override, which is
 * shared by the process: a test that compares label text sets it first and puts it back to English
 * after trying German.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Media/Options/LoudnessTargetTable.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"

namespace tarvello {
namespace {

using F = AudioFormatOption;
using R = SampleRateOption;
using L = LoudnessOption;

// Takes each case to its raw name and back, and pins the number of cases so that an added one is
// noticed. The name must not be empty and must begin with a lower-case letter: "r441" becomes
// "R441", which has to be refused because reading is case-sensitive. A name already starting with
// a capital would stay the same and fail that check.
template <typename Option> void expectRawValuesRoundTrip(std::size_t count) {
    auto cases = allCases<Option>();
    EXPECT_EQ(cases.size(), count);
    for (Option option : cases) {
        auto raw = std::string(rawValue(option));
        EXPECT_EQ(fromRawValue<Option>(raw), option) << raw;
        std::string upper = raw;
        upper[0] = ascii::upper(upper[0]);
        EXPECT_FALSE(fromRawValue<Option>(upper)) << upper;
    }
    EXPECT_FALSE(fromRawValue<Option>(""));
}

TEST(ProcessingOptions, RawValuesAreTheCaseNamesInDeclarationOrder) {
    expectRawValuesRoundTrip<VideoOption>(24);
    expectRawValuesRoundTrip<AudioFormatOption>(10);
    expectRawValuesRoundTrip<SampleRateOption>(6);
    expectRawValuesRoundTrip<BitDepthOption>(5);
    expectRawValuesRoundTrip<LoudnessOption>(17);
    // The round trip passes for any consistent set of names in any order, so some names and
    // positions are fixed here. Positions count from zero: index 14 is the fifteenth loudness
    // option.
    EXPECT_EQ(rawValue(R::r441), "r441");
    EXPECT_EQ(allCases<F>().front(), F::keepOriginal);
    EXPECT_EQ(allCases<F>().back(), F::g711aLaw);
    EXPECT_EQ(allCases<L>()[14], L::amazonAds);
    EXPECT_EQ(allCases<VideoOption>()[13], VideoOption::p125);
}

TEST(ProcessingOptions, StoredVideoValuesIncludingFormerNames) {
    using V = VideoOption;
    // An empty optional stands for nothing stored. Names such as "photoJPEG" are no longer cases
    // but still lead to one, here photoJPEGHD25. "PhotoJPEG" differs from it in one capital and
    // falls back to keepOriginal like any unknown text.
    const std::vector<std::pair<std::optional<std::string>, V>> cases = {
        {std::nullopt, V::keepOriginal},  {"photoJPEG", V::photoJPEGHD25},   {"proResProxy", V::proRes422HD25},
        {"dnxhdMOV", V::dnxhdMOVOriginal}, {"dnxhdMXF", V::dnxhdMXFOriginal}, {"h1080", V::h1080},
        {"PhotoJPEG", V::keepOriginal},   {"nothing", V::keepOriginal},     {"", V::keepOriginal},
    };
    for (const auto& [stored, expected] : cases) EXPECT_EQ(videoOptionLegacyValue(stored), expected);
}

TEST(ProcessingOptions, VideoLabelsAndBoxes) {
    setLanguageOverride("en");
    // The number in these names is the height of the box, which is written width first: h2304
    // gives 4096 × 2304, v3840 gives 2160 × 3840.
    EXPECT_EQ(label(VideoOption::h2304), localizedFormat("video.upTo", {std::string("4096 × 2304")}));
    EXPECT_EQ(label(VideoOption::v3840), localizedFormat("video.upTo", {std::string("2160 × 3840")}));
    EXPECT_EQ(label(VideoOption::s720), localizedFormat("video.upTo", {std::string("720 × 720")}));
    EXPECT_EQ(maxDimensions(VideoOption::dnxhdMXFHD25), (std::pair{1920, 1080}));
    // Frame rate options and the "Original" sizes limit nothing, so there is no box at all rather
    // than one of zero size.
    EXPECT_FALSE(maxDimensions(VideoOption::p50));
    EXPECT_FALSE(maxDimensions(VideoOption::proRes422Original));
    EXPECT_NE(label(VideoOption::p125).find("12.5"), std::string::npos);
    EXPECT_NE(label(VideoOption::p25).find("25"), std::string::npos);
    setLanguageOverride("de");
    // The same option under another language: the decimal separator changes from "12.5" to "12,5".
    EXPECT_NE(label(VideoOption::p125).find("12,5"), std::string::npos) << label(VideoOption::p125);
    setLanguageOverride("en");
    // Every label has a text in the tables.
    for (auto v : allCases<VideoOption>()) EXPECT_EQ(label(v).find("video."), std::string::npos);
    // A label that still contains the key prefix "audio." is taken as a key that found no text.
    for (auto f : allCases<F>()) EXPECT_EQ(label(f).find("audio."), std::string::npos);
    for (auto d : allCases<BitDepthOption>()) EXPECT_EQ(label(d).find("audio."), std::string::npos);
    // Bit depth has no text of its own for "source" and shares the one of the sample rate.
    EXPECT_EQ(label(BitDepthOption::source), localized("audio.sampleRate.source"));
}

TEST(ProcessingOptions, FormatFacts) {
    struct Row {
        F format;
        bool keep, bitrate, open, telephony;
        std::int64_t defaultRate;
    };
    // Columns follow Row: keep, bitrate, open, telephony, default rate. The flags are independent:
    // Opus is open and has a bit rate, FLAC is open without one. Formats without a bit rate still
    // report a default of 320.
    const std::vector<Row> rows = {
        {F::keepOriginal, true, false, false, false, 320}, {F::keepOriginalAACMP4, true, false, false, false, 320},
        {F::wav, false, false, false, false, 320},         {F::m4a, false, true, false, false, 320},
        {F::mp3, false, true, false, false, 256},          {F::oggVorbis, false, true, true, false, 320},
        {F::opus, false, true, true, false, 320},          {F::flac, false, false, true, false, 320},
        {F::g711uLaw, false, false, false, true, 320},     {F::g711aLaw, false, false, false, true, 320},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(rawValue(r.format)));
        EXPECT_EQ(isKeepOriginal(r.format), r.keep);
        EXPECT_EQ(usesBitrate(r.format), r.bitrate);
        EXPECT_EQ(isOpenFormat(r.format), r.open);
        EXPECT_EQ(isTelephony(r.format), r.telephony);
        EXPECT_EQ(defaultBitrate(r.format), r.defaultRate);
        auto choices = bitrateChoices(r.format);
        EXPECT_NE(std::find(choices.begin(), choices.end(), 320), choices.end());
        // Among these formats 288 is missing from the MP3 list alone, so a rate chosen for M4A may
        // not be valid after a change to MP3.
        EXPECT_EQ(std::find(choices.begin(), choices.end(), 288) != choices.end(), r.format != F::mp3);
    }
    EXPECT_EQ(bitrateChoices(F::mp3).size(), 10u);
    // Formats that use no bit rate still return a full list, not an empty one.
    EXPECT_EQ(bitrateChoices(F::wav).size(), 13u);
}

TEST(ProcessingOptions, AllowedSampleRatesPerFormat) {
    const std::vector<R> all{R::source, R::r441, R::r48, R::r882, R::r96, R::r192};
    // With no ranges given, the AAC list stops at 48 kHz, as the M4A line below shows.
    auto fallback = AACEncoderCapabilities::sanitizedRanges({}, {});
    EXPECT_EQ(allowedSampleRates(F::mp3, fallback), (std::vector<R>{R::source, R::r441, R::r48}));
    EXPECT_EQ(allowedSampleRates(F::m4a, fallback), (std::vector<R>{R::source, R::r441, R::r48}));
    // The AAC ranges have no say over these formats, even though they are passed in.
    for (F f : {F::wav, F::flac, F::opus, F::keepOriginal, F::keepOriginalAACMP4, F::g711uLaw}) {
        EXPECT_EQ(allowedSampleRates(f, fallback), all);
    }
    // Above 48 kHz the high-efficiency ranges decide; 192 kHz is never offered.
    AACEncoderCapabilities::RateRanges wide{{{8000, 96000}}, {{88200, 192000}}};
    // 88.2 and 96 kHz lie within the second range, 88200 to 192000, and are offered. 192 kHz lies
    // on its upper end and is still left out.
    EXPECT_EQ(allowedSampleRates(F::m4a, wide), (std::vector<R>{R::source, R::r441, R::r48, R::r882, R::r96}));
    AACEncoderCapabilities::RateRanges lowOnly{{{8000, 192000}}, {}};
    // The first range reaches 192000 here, but with the second one empty the list ends at 48 kHz.
    EXPECT_EQ(allowedSampleRates(F::m4a, lowOnly), (std::vector<R>{R::source, R::r441, R::r48}));
}

TEST(LoudnessTargetTable, LevelsCeilingsAndLabels) {
    setLanguageOverride("en");
    // Neither option has levels in the table: off has no target, and custom takes its levels from
    // the user's own text.
    for (bool hot : {false, true}) {
        EXPECT_FALSE(target(L::off, hot));
        EXPECT_FALSE(target(L::custom, hot));
    }
    // The first number is the level, the second the peak ceiling. The hot variant raises the level
    // from -23 to -22.6 and leaves the ceiling at -1.
    EXPECT_EQ(target(L::euBroadcast, false), (LoudnessLevels{-23, -1.0}));
    EXPECT_EQ(target(L::euBroadcast, true), (LoudnessLevels{-22.6, -1.0}));
    // No ceiling is an empty optional, and the label then leaves out its peak part.
    EXPECT_EQ(target(L::internationalExchange, true), (LoudnessLevels{-22.5, std::nullopt}));
    EXPECT_EQ(target(L::usBroadcast, true), (LoudnessLevels{-22.5, -6.0}));
    EXPECT_EQ(target(L::amazonAds, true), (LoudnessLevels{-14, -0.2}));
    EXPECT_EQ(nameKey(L::podcast), "loudness.name.podcast");
    EXPECT_EQ(nameKey(L::off), "");

    auto name = [](L o) { return localized(nameKey(o)); };
    // Labels write an en dash for the minus sign, so a search for "-23" with a hyphen would not
    // find them.
    EXPECT_EQ(label(L::euBroadcast, false), "–23 LUFS-I, TP≤–1 dBTP — " + name(L::euBroadcast));
    EXPECT_EQ(label(L::euBroadcast, true), "–22.6 LUFS-I, TP≤–1 dBTP — " + name(L::euBroadcast));
    EXPECT_EQ(label(L::internationalExchange, false), "–24 LKFS — " + name(L::internationalExchange));
    EXPECT_EQ(label(L::amazonAds, true), "–14 dBFS RMS, P≤–0.2 dBFS — " + name(L::amazonAds));
    EXPECT_EQ(label(L::musicHighEnergy, false), "–9 LUFS-I, TP≤–0.25 dBTP — " + name(L::musicHighEnergy));
    EXPECT_EQ(label(L::off, false), localized("loudness.off"));

    // Hot labels differ exactly for the eleven options with a hot level of their own.
    int differing = 0;
    // Adds the comparison as 0 or 1, so the sum is the number of options whose label changes. The
    // other six of the seventeen read the same either way.
    for (L o : allCases<L>()) differing += label(o, false) != label(o, true);
    EXPECT_EQ(differing, 11);

    setLanguageOverride("de");
    EXPECT_NE(label(L::euBroadcast, true).find("–22,6 LUFS-I"), std::string::npos);
    EXPECT_NE(label(L::musicHighEnergy, true).find("–0,25 dBTP"), std::string::npos);
    // A whole number is written without decimals.
    EXPECT_EQ(formatLoudnessNumber(23), "23");
    setLanguageOverride("en");
    EXPECT_EQ(formatLoudnessNumber(0.25), "0.25");
    EXPECT_EQ(formatLoudnessNumber(22.6), "22.6");
}

}  // namespace
}  // namespace tarvello
