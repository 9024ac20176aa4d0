/*
 * Checks how audio options become conversion plans, for files of their own, for the audio track of
 * a picture and for extraction. The widest test runs through all combinations of the option lists
 * and compares PlanBuilding's result with expectedPlan, which reads its rates, depths and name
 * tokens from literal tables instead of the rules under test. The other tests pick single cases
 * and spell out the result. AAC rates depend on the encoder, so its ranges are passed in
 * explicitly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"
#include "Tarvello/Media/Export/PlanBuilding.h"

namespace tarvello {
namespace {

using F = AudioFormatOption;
using R = SampleRateOption;
using D = BitDepthOption;
using Codec = AudioConversionPlan::Codec;
using X = ExtractAudioVariant;

// Built from empty lists. The expectations in this file rest on it offering 44100 and 48000 Hz and
// nothing between, below or above.
const AACEncoderCapabilities::RateRanges fallbackAAC = AACEncoderCapabilities::sanitizedRanges({}, {});

// What each nominal rate becomes per encoder, with the fallback AAC rates.
struct RateRow {
    // An absent rate means the source's rate is kept and no token enters the name. Vorbis takes
    // 88200 down to its half, 44100, while AAC takes the nearest rate it has, 48000; Opus gives
    // 48000 for all fixed rates.
    std::optional<double> nominal, m4a, vorbis, opus;
    std::optional<std::string> nominalToken, m4aToken, vorbisToken, opusToken;
};
const std::map<R, RateRow> rates = {
    {R::source, {{}, {}, {}, {}, {}, {}, {}, {}}},
    {R::r441, {44100, 44100, 44100, 48000, "44.1kHz", "44.1kHz", "44.1kHz", "48kHz"}},
    {R::r48, {48000, 48000, 48000, 48000, "48kHz", "48kHz", "48kHz", "48kHz"}},
    {R::r882, {88200, 48000, 44100, 48000, "88.2kHz", "48kHz", "44.1kHz", "48kHz"}},
    {R::r96, {96000, 48000, 48000, 48000, "96kHz", "48kHz", "48kHz", "48kHz"}},
    {R::r192, {192000, 48000, 48000, 48000, "192kHz", "48kHz", "48kHz", "48kHz"}},
};

// A WAV plan can leave the depth open or use float, while FLAC needs a definite integer depth:
// anything but 16 becomes 24, even 8 bit and 32-bit float.
struct DepthRow {
    std::optional<std::int64_t> waveBits;
    bool waveFloat;
    std::optional<std::string> waveToken;
    std::int64_t flacBits;
    std::string flacToken;
};
const std::map<D, DepthRow> depths = {
    {D::source, {{}, false, {}, 24, "24bit"}},   {D::b8, {8, false, "8bit", 24, "24bit"}},
    {D::b16, {16, false, "16bit", 16, "16bit"}}, {D::b24, {24, false, "24bit", 24, "24bit"}},
    {D::b32f, {32, true, "32float", 24, "24bit"}},
};

// Drops the absent parts and keeps the order of the rest, so a source rate between a depth and a
// loudness token leaves no gap: 24bit, nothing, -23LUFS gives two parts.
std::vector<std::string> present(std::initializer_list<std::optional<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) {
        if (p) out.push_back(*p);
    }
    return out;
}

std::optional<std::string> note(const std::optional<std::string>& requested, const std::optional<std::string>& effective) {
    // No note when the source's rate is kept or when the encoder takes the requested one. Past
    // this line both values exist, because the rows with a nominal token have a token for every
    // encoder; 88.2kHz against 44.1kHz gives a note.
    if (!requested || requested == effective) return std::nullopt;
    return localizedFormat("hint.job.openAudio.resampled", {*requested, *effective});
}

// The plan the option tables call for, assembled from the literal rows above.
std::optional<AudioConversionPlan> expectedPlan(F format, R rate, D depth, const std::optional<LoudnessTarget>& target,
                                                bool tags) {
    // at throws for an option without a row, so a newly added rate or depth fails the test until
    // its row is written.
    const RateRow& r = rates.at(rate);
    const DepthRow& d = depths.at(depth);
    auto loudnessToken = target ? std::optional(target->suffixToken) : std::nullopt;
    AudioConversionPlan p;
    p.loudness = target;
    switch (format) {
        case F::keepOriginal:
        case F::keepOriginalAACMP4:
            // Keeping the original needs no plan unless the loudness changes. With a target the
            // result is 24-bit WAV whatever rate and depth were chosen, and only the loudness
            // token enters the name.
            if (!target) return std::nullopt;
            p.pcmBitDepth = 24;
            p.fileExtension = "wav";
            p.fileTypeRaw = "com.microsoft.waveform-audio";
            p.suffixParts = present({loudnessToken});
            return p;
        case F::wav:
            p.sampleRate = r.nominal;
            p.pcmBitDepth = d.waveBits;
            p.pcmIsFloat = d.waveFloat;
            p.fileExtension = "wav";
            p.fileTypeRaw = "com.microsoft.waveform-audio";
            p.suffixParts = present({d.waveToken, r.nominalToken, loudnessToken});
            return p;
        case F::m4a:
            p.codec = Codec::aac(320);
            // Going from 96 to 48 kHz leaves no note here; only Vorbis and Opus plans carry one.
            p.sampleRate = r.m4a;
            p.fileExtension = "m4a";
            p.fileTypeRaw = "com.apple.m4a-audio";
            p.suffixParts = present({"320kbit", r.m4aToken, loudnessToken});
            p.embedTags = tags;
            return p;
        case F::mp3:
            p.codec = Codec::mp3(320);
            p.sampleRate = r.nominal;
            p.fileExtension = "mp3";
            p.suffixParts = present({"320kbit", r.nominalToken, loudnessToken});
            p.embedTags = tags;
            return p;
        case F::oggVorbis:
            p.codec = Codec::oggVorbis(320);
            p.sampleRate = r.vorbis;
            p.fileExtension = "ogg";
            p.suffixParts = present({"320kbit", r.vorbisToken, loudnessToken});
            p.rateConversionNote = note(r.nominalToken, r.vorbisToken);
            return p;
        case F::opus:
            p.codec = Codec::opus(320);
            p.sampleRate = r.opus;
            p.fileExtension = "opus";
            p.suffixParts = present({"320kbit", r.opusToken, loudnessToken});
            p.rateConversionNote = note(r.nominalToken, r.opusToken);
            return p;
        case F::flac:
            p.codec = Codec::flac();
            p.sampleRate = r.nominal;
            p.pcmBitDepth = d.flacBits;
            p.fileExtension = "flac";
            p.suffixParts = present({d.flacToken, r.nominalToken, loudnessToken});
            return p;
        case F::g711uLaw:
        case F::g711aLaw:
            p.codec = format == F::g711uLaw ? Codec::g711uLaw() : Codec::g711aLaw();
            // G.711 has one fixed rate and ignores the chosen rate, depth and loudness, which is
            // why the target set above is cleared again. Its name has the single G711 token, and
            // fileTypeRaw stays empty although the extension is wav.
            p.sampleRate = 8000;
            p.fileExtension = "wav";
            p.suffixParts = {format == F::g711uLaw ? "G711-uLaw" : "G711-ALaw"};
            p.loudness.reset();
            return p;
    }
    return std::nullopt;
}

TEST(PlanBuilding, EveryCombinationOfTheOptionTablesBuildsItsPlan) {
    // Rate notes hold localized text, so the language is fixed before plans are built and
    // compared.
    setLanguageOverride("en");
    for (F format : allCases<F>()) {
        for (R rate : allCases<R>()) {
            for (D depth : allCases<D>()) {
                for (LoudnessOption option : allCases<LoudnessOption>()) {
                    for (bool tags : {false, true}) {
                        // The same target goes into both sides, so this test checks where a target
                        // ends up and not how its values are made.
                        auto target = makeLoudnessTarget({option, "-16.5", "-1", false}, false);
                        PlanInputs in{format, 320, rate, depth, target, tags};
                        auto plan = PlanBuilding::audioConversionPlan(in, fallbackAAC);
                        auto expected = expectedPlan(format, rate, depth, target, tags);
                        ASSERT_EQ(plan, expected) << rawValue(format) << " " << rawValue(rate) << " "
                                                  << rawValue(depth) << " " << rawValue(option) << " tags " << tags;
                    }
                }
            }
        }
    }
}

TEST(PlanBuilding, NamesAndNotesOfTypicalChoices) {
    setLanguageOverride("en");
    auto target = [](LoudnessOption o) { return makeLoudnessTarget({o, "", "", false}, false); };
    auto plan = [&](F f, R r, D d, LoudnessOption o, std::int64_t kbps = 320) {
        return PlanBuilding::audioConversionPlan({f, kbps, r, d, target(o), false}, fallbackAAC);
    };
    EXPECT_FALSE(plan(F::keepOriginal, R::r48, D::b24, LoudnessOption::off));
    EXPECT_EQ(plan(F::keepOriginal, R::r48, D::b24, LoudnessOption::euBroadcast)->fileNameSuffix(), "_-23LUFS");
    EXPECT_EQ(plan(F::wav, R::source, D::source, LoudnessOption::off)->fileNameSuffix(), "");
    EXPECT_EQ(plan(F::wav, R::r96, D::b32f, LoudnessOption::off)->fileNameSuffix(), "_32float_96kHz");
    EXPECT_EQ(plan(F::mp3, R::r441, D::source, LoudnessOption::off, 192)->fileNameSuffix(), "_192kbit_44.1kHz");
    EXPECT_EQ(plan(F::g711aLaw, R::r48, D::b24, LoudnessOption::podcast)->fileNameSuffix(), "_G711-ALaw");

    auto vorbis = plan(F::oggVorbis, R::r882, D::source, LoudnessOption::off);
    EXPECT_EQ(vorbis->sampleRate, 44100);
    ASSERT_TRUE(vorbis->rateConversionNote);
    EXPECT_NE(vorbis->rateConversionNote->find("88.2kHz"), std::string::npos);
    // The note has to name the requested rate before the one it became.
    EXPECT_LT(vorbis->rateConversionNote->find("88.2kHz"), vorbis->rateConversionNote->find("44.1kHz"));
    EXPECT_FALSE(plan(F::oggVorbis, R::r48, D::source, LoudnessOption::off)->rateConversionNote);
    auto opus = plan(F::opus, R::source, D::source, LoudnessOption::off);
    EXPECT_FALSE(opus->sampleRate || opus->rateConversionNote);
}

TEST(PlanBuilding, AACRatesFollowTheEncoderRanges) {
    // An encoder with discrete low-complexity rates up to 96 kHz keeps 88.2 and 96 kHz.
    AACEncoderCapabilities::RateRanges wide{{{8000, 8000}, {44100, 44100}, {48000, 48000}, {88200, 88200}, {96000, 96000}}, {}};
    PlanInputs in{F::m4a, 256, R::r96, D::source, std::nullopt, false};
    EXPECT_EQ(PlanBuilding::audioConversionPlan(in, wide)->sampleRate, 96000);
    EXPECT_EQ(PlanBuilding::audioConversionPlan(in, wide)->fileNameSuffix(), "_256kbit_96kHz");
    // 192 kHz is not among these ranges, so it goes to the nearest, 96 kHz.
    in.sampleRate = R::r192;
    EXPECT_EQ(PlanBuilding::audioConversionPlan(in, wide)->sampleRate, 96000);

    // Configuration choice: in range, nearest clamp, ties and the high-efficiency preference.
    struct Case {
        AACEncoderCapabilities::RateRanges support;
        double requested, expected;
    };
    const AACEncoderCapabilities::RateRanges heOnly{{{48000, 48000}}, {{52000, 52000}}};
    // Unusable requests, such as zero, negative or NaN, give 48000, as do empty ranges. 46050 lies
    // exactly 1950 from both 44100 and 48000, and the lower wins. For heOnly, 50000 lies 2000 from
    // both rates, and the second list wins over the first; 47000 is nearer to 48000 and stays with
    // the first.
    const std::vector<Case> cases = {
        {fallbackAAC, 0, 48000},       {fallbackAAC, -1, 48000},      {fallbackAAC, std::nan(""), 48000},
        {fallbackAAC, 44100, 44100},   {fallbackAAC, 32000, 44100},   {fallbackAAC, 96000, 48000},
        {fallbackAAC, 46050, 44100},   {heOnly, 50000, 52000},        {heOnly, 47000, 48000},
        {AACEncoderCapabilities::RateRanges{}, 44100, 48000},
    };
    for (const auto& c : cases) EXPECT_EQ(AACEncoderCapabilities::configuration(c.requested, c.support).sampleRate, c.expected) << c.requested;
}

TEST(PlanBuilding, PlansForAudioInsidePictures) {
    auto euTarget = makeLoudnessTarget({LoudnessOption::euBroadcast, "", "", false}, false);
    struct Case {
        F format;
        std::optional<std::string> extension;
        std::optional<LoudnessTarget> target;
        std::optional<Codec> codec;  // none: no plan
        std::optional<double> rate;
        std::optional<std::int64_t> bits;
    };
    // A rate of 96 kHz and a depth of 16 bit go into all cases, so WAV shows both unchanged and
    // AAC falls to 48000. The AAC-for-MP4 choice makes a plan for mp4 and m4v, ignoring letter
    // case, but not for mov. MP3 becomes AAC here, while FLAC and Opus give no plan even with a
    // loudness target. A target on kept audio gives 24-bit PCM.
    const std::vector<Case> cases = {
        {F::keepOriginal, "mov", std::nullopt, std::nullopt, {}, {}},
        {F::keepOriginal, "mov", euTarget, Codec::pcm(), {}, 24},
        {F::keepOriginalAACMP4, "MP4", std::nullopt, Codec::aac(320), {}, {}},
        {F::keepOriginalAACMP4, "m4v", std::nullopt, Codec::aac(320), {}, {}},
        {F::keepOriginalAACMP4, "mov", std::nullopt, std::nullopt, {}, {}},
        {F::keepOriginalAACMP4, std::nullopt, euTarget, Codec::pcm(), {}, 24},
        {F::wav, "mov", std::nullopt, Codec::pcm(), 96000, 16},
        {F::mp3, "mp4", euTarget, Codec::aac(320), 48000, {}},
        {F::m4a, "mov", std::nullopt, Codec::aac(320), 48000, {}},
        {F::flac, "mp4", euTarget, std::nullopt, {}, {}},
        {F::opus, "mov", euTarget, std::nullopt, {}, {}},
        {F::g711uLaw, "mov", std::nullopt, std::nullopt, {}, {}},
    };
    for (const auto& c : cases) {
        // Tags are requested in all cases, so the embedTags check below shows that the plan drops
        // them.
        PlanInputs in{c.format, 320, R::r96, D::b16, c.target, true};
        auto plan = PlanBuilding::muxAudioPlan(in, c.extension, fallbackAAC);
        SCOPED_TRACE(std::string(rawValue(c.format)) + " " + c.extension.value_or("-"));
        ASSERT_EQ(plan.has_value(), c.codec.has_value());
        if (!plan) continue;
        EXPECT_EQ(plan->codec, *c.codec);
        EXPECT_EQ(plan->sampleRate, c.rate);
        EXPECT_EQ(plan->pcmBitDepth, c.bits);
        EXPECT_EQ(plan->loudness, c.target);
        // The audio becomes a track of the picture and adds nothing to a name.
        EXPECT_TRUE(plan->fileExtension.empty() && !plan->fileTypeRaw && plan->suffixParts.empty() &&
                    !plan->embedTags && !plan->rateConversionNote);
    }
}

TEST(PlanBuilding, ExtractionPlansByVariant) {
    auto euTarget = makeLoudnessTarget({LoudnessOption::euBroadcast, "", "", false}, false);
    const PlanInputs wave{F::wav, 320, R::r48, D::b24, euTarget, false};
    const PlanInputs keepLoud{F::keepOriginal, 320, R::r48, D::b24, euTarget, false};
    const PlanInputs keepQuiet{F::keepOriginal, 320, R::r48, D::b24, std::nullopt, false};
    struct Expect {
        bool exists;
        std::vector<std::string> parts;
        bool loud;
        std::optional<double> rate;
    };
    struct Case {
        const PlanInputs* in;
        X variant;
        Expect expect;
    };
    // The variant picks which part of the inputs counts. formatOnly leaves the target out although
    // wave has one, and loudnessOnly leaves out rate and depth, so its only part is -23LUFS.
    // Variants with inserts get a plan even when nothing else changes, as insertsOnly shows. For a
    // kept format, formatOnly gives no plan without a target, yet gives one with a target, though
    // neither the loudness nor a name part is carried over.
    const std::vector<Case> cases = {
        {&wave, X::untouched, {false, {}, false, {}}},
        {&wave, X::toAudioList, {false, {}, false, {}}},
        {&wave, X::formatOnly, {true, {"24bit", "48kHz"}, false, 48000}},
        {&wave, X::insertsAndFormat, {true, {"24bit", "48kHz"}, false, 48000}},
        {&wave, X::formatAndLoudness, {true, {"24bit", "48kHz", "-23LUFS"}, true, 48000}},
        {&wave, X::insertsFormatAndLoudness, {true, {"24bit", "48kHz", "-23LUFS"}, true, 48000}},
        {&wave, X::loudnessOnly, {true, {"-23LUFS"}, true, {}}},
        {&wave, X::insertsAndLoudness, {true, {"-23LUFS"}, true, {}}},
        {&wave, X::insertsOnly, {true, {}, false, {}}},
        {&keepQuiet, X::formatOnly, {false, {}, false, {}}},
        {&keepQuiet, X::insertsAndFormat, {true, {}, false, {}}},
        {&keepQuiet, X::formatAndLoudness, {true, {}, false, {}}},
        {&keepQuiet, X::loudnessOnly, {true, {}, false, {}}},
        {&keepLoud, X::formatOnly, {true, {}, false, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.in->audioFormat)) + " " + std::string(rawValue(c.variant)));
        auto plan = PlanBuilding::extractionPlan(*c.in, c.variant, fallbackAAC);
        ASSERT_EQ(plan.has_value(), c.expect.exists);
        if (!plan) continue;
        EXPECT_EQ(plan->suffixParts, c.expect.parts);
        EXPECT_EQ(plan->loudness.has_value(), c.expect.loud);
        EXPECT_EQ(plan->sampleRate, c.expect.rate);
        EXPECT_EQ(plan->codec, Codec::pcm());
        EXPECT_EQ(plan->fileExtension, "wav");
    }
    // extractionPlan gives wave a plan for formatOnly, but the fallback has none for it.
    EXPECT_FALSE(PlanBuilding::fallbackExtractionPlan(wave, X::formatOnly));
    EXPECT_FALSE(PlanBuilding::fallbackExtractionPlan(wave, X::untouched));
}

TEST(PlanBuilding, RateTokens) {
    using AACEncoderCapabilities::rateText;
    // Kilohertz are written with no more decimals than needed: 48000 gives 48, 22050 gives 22.05.
    EXPECT_EQ(rateText(44100), "44.1kHz");
    EXPECT_EQ(rateText(48000), "48kHz");
    EXPECT_EQ(rateText(88200), "88.2kHz");
    EXPECT_EQ(rateText(192000), "192kHz");
    EXPECT_EQ(rateText(22050), "22.05kHz");
    EXPECT_FALSE(rateConversionNote(std::nullopt, 48000));
    EXPECT_FALSE(rateConversionNote(48000, 48000));
}

}  // namespace
}  // namespace tarvello
