/*
 * Ties the settings enumerations to their raw names, menu labels and media limits. One name table
 * per enumeration feeds both rawValue() and allCases(), and fromRawValue() in the header searches
 * through those two, so a table entry decides at once how a case is listed, stored and read back.
 * Labels are looked up by localization keys, some of them built from the raw name. The remaining
 * functions answer which frame sizes, bitrates, sample rates and depths go with a choice.
 */
#include "Tarvello/Media/Options/ProcessingOptions.h"

#include <algorithm>
#include <array>
#include <memory>

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include "Platform/Localization/Localization.h"

namespace tarvello {
namespace {

// Linear search by enumerator. A value missing from the table yields the first entry's name, such
// as "keepOriginal" or "off", instead of an error, so a new enumerator left out of its table would
// pass for the first one.
template <typename Option, std::size_t N>
std::string_view nameIn(const std::array<std::pair<Option, std::string_view>, N>& table, Option option) {
    for (const auto& entry : table) {
        if (entry.first == option) return entry.second;
    }
    return table.front().second;
}

// The cases of a name table, made once per enumeration.
template <typename Option, std::size_t N>
std::span<const Option> casesSpan(const std::array<std::pair<Option, std::string_view>, N>& table) {
    // The static belongs to one combination of Option and N and is filled from the table of the
    // first call. A second table with the same enumeration and size would get the first one's
    // cases. Static storage also keeps the returned span valid after the function returns.
    static const std::array<Option, N> cases = [&table] {
        std::array<Option, N> result{};
        for (std::size_t i = 0; i < N; ++i) result[i] = table[i].first;
        return result;
    }();
    return cases;
}

using V = VideoOption;
// These strings are matched against stored settings in videoOptionLegacyValue(), so renaming one
// makes values saved under the old name fall back to keepOriginal. The size is written out: with
// fewer entries than N, the rest would be filled with the first enumerator and an empty name.
constexpr std::array<std::pair<V, std::string_view>, 24> videoNames{{
    {V::keepOriginal, "keepOriginal"}, {V::h240, "h240"}, {V::h360, "h360"}, {V::h480, "h480"},
    {V::h540, "h540"}, {V::h720, "h720"}, {V::h1080, "h1080"}, {V::h2304, "h2304"}, {V::v1280, "v1280"},
    {V::v1920, "v1920"}, {V::v3840, "v3840"}, {V::s720, "s720"}, {V::s1080, "s1080"}, {V::p125, "p125"},
    {V::p25, "p25"}, {V::p50, "p50"}, {V::photoJPEGOriginal, "photoJPEGOriginal"},
    {V::photoJPEGHD25, "photoJPEGHD25"}, {V::proRes422Original, "proRes422Original"},
    {V::proRes422HD25, "proRes422HD25"}, {V::dnxhdMOVOriginal, "dnxhdMOVOriginal"},
    {V::dnxhdMOVHD25, "dnxhdMOVHD25"}, {V::dnxhdMXFOriginal, "dnxhdMXFOriginal"},
    {V::dnxhdMXFHD25, "dnxhdMXFHD25"},
}};

using A = AudioFormatOption;
// Apart from the two keepOriginal entries, which have fixed keys, these names complete the
// "audio.format." localization keys, so a new name needs a matching text.
constexpr std::array<std::pair<A, std::string_view>, 10> formatNames{{
    {A::keepOriginal, "keepOriginal"}, {A::keepOriginalAACMP4, "keepOriginalAACMP4"}, {A::wav, "wav"},
    {A::m4a, "m4a"}, {A::mp3, "mp3"}, {A::oggVorbis, "oggVorbis"}, {A::opus, "opus"}, {A::flac, "flac"},
    {A::g711uLaw, "g711uLaw"}, {A::g711aLaw, "g711aLaw"},
}};

using R = SampleRateOption;
constexpr std::array<std::pair<R, std::string_view>, 6> rateNames{{
    {R::source, "source"}, {R::r441, "r441"}, {R::r48, "r48"}, {R::r882, "r882"}, {R::r96, "r96"}, {R::r192, "r192"},
}};

using B = BitDepthOption;
constexpr std::array<std::pair<B, std::string_view>, 5> depthNames{{
    {B::source, "source"}, {B::b8, "b8"}, {B::b16, "b16"}, {B::b24, "b24"}, {B::b32f, "b32f"},
}};

using L = LoudnessOption;
// Names other than off and custom also complete the "loudness.name." keys built by nameKey().
constexpr std::array<std::pair<L, std::string_view>, 17> loudnessNames{{
    {L::off, "off"}, {L::musicHighEnergy, "musicHighEnergy"}, {L::euBroadcast, "euBroadcast"},
    {L::internationalExchange, "internationalExchange"}, {L::atscBroadcast, "atscBroadcast"},
    {L::usBroadcast, "usBroadcast"}, {L::euCTV, "euCTV"}, {L::japanBroadcast, "japanBroadcast"},
    {L::australiaBroadcast, "australiaBroadcast"}, {L::chinaBroadcast, "chinaBroadcast"},
    {L::aes77Interstitial, "aes77Interstitial"}, {L::web, "web"}, {L::social, "social"},
    {L::spotifyAds, "spotifyAds"}, {L::amazonAds, "amazonAds"}, {L::podcast, "podcast"}, {L::custom, "custom"},
}};

// Both lists ascend and must contain the value defaultBitrate() returns: 256 here, 320 in the
// general list. The general list adds 72, 144 and 288.
constexpr std::array<std::int64_t, 10> mp3Bitrates{64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr std::array<std::int64_t, 13> generalBitrates{64, 72, 80, 96, 112, 128, 144, 160, 192, 224, 256, 288, 320};

// 12.5 in the number style of the interface language, so German shows a comma.
std::string localizedTwelveAndAHalf() {
    // ICU functions do nothing when the status they are given already holds a failure, so it must
    // start as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    // createInstance hands ownership to the caller, hence the unique_ptr.
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createInstance(icu::Locale(currentLanguage().c_str()), status));
    if (U_FAILURE(status) || !format) return "12.5";
    icu::UnicodeString text;
    format->format(12.5, text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run.
std::string_view rawValue(VideoOption option) { return nameIn(videoNames, option); }
std::string_view rawValue(AudioFormatOption option) { return nameIn(formatNames, option); }
std::string_view rawValue(SampleRateOption option) { return nameIn(rateNames, option); }
std::string_view rawValue(BitDepthOption option) { return nameIn(depthNames, option); }
std::string_view rawValue(LoudnessOption option) { return nameIn(loudnessNames, option); }

// The order comes from the name table, not from the enum declaration, so both must be kept in the
// same order for menus to follow the declaration. A case missing from the table is neither listed
// nor found by fromRawValue().
template <> std::span<const VideoOption> allCases<VideoOption>() { return casesSpan(videoNames); }
template <> std::span<const AudioFormatOption> allCases<AudioFormatOption>() { return casesSpan(formatNames); }
template <> std::span<const SampleRateOption> allCases<SampleRateOption>() { return casesSpan(rateNames); }
template <> std::span<const BitDepthOption> allCases<BitDepthOption>() { return casesSpan(depthNames); }
template <> std::span<const LoudnessOption> allCases<LoudnessOption>() { return casesSpan(loudnessNames); }

// Landscape, portrait and square boxes are spelled out as width, height: h720 is 1280 by 720,
// v1280 is 720 by 1280. The HD25 options share the 1920 by 1080 box of h1080. What falls to the
// default is keepOriginal, the percentages and the codec options that keep the original size.
std::optional<std::pair<int, int>> maxDimensions(VideoOption option) {
    switch (option) {
        case V::h240: return std::pair{428, 240};
        case V::h360: return std::pair{640, 360};
        case V::h480: return std::pair{854, 480};
        case V::h540: return std::pair{960, 540};
        case V::h720: return std::pair{1280, 720};
        case V::h1080: return std::pair{1920, 1080};
        case V::h2304: return std::pair{4096, 2304};
        case V::v1280: return std::pair{720, 1280};
        case V::v1920: return std::pair{1080, 1920};
        case V::v3840: return std::pair{2160, 3840};
        case V::s720: return std::pair{720, 720};
        case V::s1080: return std::pair{1080, 1080};
        case V::photoJPEGHD25:
        case V::proRes422HD25:
        case V::dnxhdMOVHD25:
        case V::dnxhdMXFHD25: return std::pair{1920, 1080};
        default: return std::nullopt;
    }
}

std::string label(VideoOption option) {
    switch (option) {
        case V::keepOriginal: return localized("video.keepOriginal");
        // Only this percentage has a decimal part, so only it goes through the number formatter;
        // 25 and 50 read the same as plain strings.
        case V::p125: return localizedFormat("video.percentOfOriginal", {localizedTwelveAndAHalf()});
        case V::p25: return localizedFormat("video.percentOfOriginal", {std::string("25")});
        case V::p50: return localizedFormat("video.percentOfOriginal", {std::string("50")});
        case V::photoJPEGOriginal: return localized("video.photoJPEG.original");
        case V::photoJPEGHD25: return localized("video.photoJPEG.hd25");
        case V::proRes422Original: return localized("video.proRes422.original");
        case V::proRes422HD25: return localized("video.proRes422.hd25");
        case V::dnxhdMOVOriginal: return localized("video.dnxhdMOV.original");
        case V::dnxhdMOVHD25: return localized("video.dnxhdMOV.hd25");
        case V::dnxhdMXFOriginal: return localized("video.dnxhdMXF.original");
        case V::dnxhdMXFHD25: return localized("video.dnxhdMXF.hd25");
        default: break;
    }
    // Only the h, v and s sizes get this far, and each has a box, so h720 inserts "1280 × 720".
    // The 0 by 0 fallback would show up for a new option given neither a label case nor
    // dimensions.
    auto box = maxDimensions(option).value_or(std::pair{0, 0});
    return localizedFormat("video.upTo",
                           {std::to_string(box.first) + " \u00D7 " + std::to_string(box.second)});
}

std::string label(AudioFormatOption format) {
    switch (format) {
        case A::keepOriginal: return localized("audio.keepOriginal");
        case A::keepOriginalAACMP4: return localized("audio.keepOriginalAACMP4");
        default: return localized("audio.format." + std::string(rawValue(format)));
    }
}

std::string label(BitDepthOption depth) {
    // The source depth shares its text with the source sample rate, so a change to that
    // translation shows in both places.
    if (depth == B::source) return localized("audio.sampleRate.source");
    return localized("audio.bitDepth." + std::string(rawValue(depth)));
}

// Four older names are mapped by hand before the normal lookup, as none of them is a current raw
// value. The first two lead to the HD25 variants, the dnxhd ones to the Original variants.
// Anything else must match exactly: "h720" is found, while "H720" or an empty string becomes
// keepOriginal.
VideoOption videoOptionLegacyValue(const std::optional<std::string>& stored) {
    if (!stored) return V::keepOriginal;
    if (*stored == "photoJPEG") return V::photoJPEGHD25;
    if (*stored == "proResProxy") return V::proRes422HD25;
    if (*stored == "dnxhdMOV") return V::dnxhdMOVOriginal;
    if (*stored == "dnxhdMXF") return V::dnxhdMXFOriginal;
    return fromRawValue<VideoOption>(*stored).value_or(V::keepOriginal);
}

bool isKeepOriginal(AudioFormatOption f) { return f == A::keepOriginal || f == A::keepOriginalAACMP4; }
bool usesBitrate(AudioFormatOption f) { return f == A::m4a || f == A::mp3 || f == A::oggVorbis || f == A::opus; }
bool isOpenFormat(AudioFormatOption f) { return f == A::oggVorbis || f == A::opus || f == A::flac; }
bool isTelephony(AudioFormatOption f) { return f == A::g711uLaw || f == A::g711aLaw; }

// Formats for which usesBitrate() is false also get the general list, so a filled list does not
// mean that a bitrate applies.
std::span<const std::int64_t> bitrateChoices(AudioFormatOption f) {
    if (f == A::mp3) return mp3Bitrates;
    return generalBitrates;
}

std::int64_t defaultBitrate(AudioFormatOption f) { return f == A::mp3 ? 256 : 320; }

// The encoder ranges matter for m4a alone: mp3 has a fixed set and the other formats get every
// rate. For m4a, source is always offered and r192 never, whatever the ranges say.
std::vector<SampleRateOption> allowedSampleRates(AudioFormatOption format, const AACEncoderCapabilities::RateRanges& aac) {
    if (format == A::mp3) return {R::source, R::r441, R::r48};
    if (format != A::m4a) return {allCases<SampleRateOption>().begin(), allCases<SampleRateOption>().end()};
    std::vector<SampleRateOption> allowed{R::source};
    for (R option : {R::r441, R::r48, R::r882, R::r96}) {
        // Dereferencing is fine because source, the one option without a nominal rate, is not in
        // this loop.
        double rate = *nominalRate(option);
        // Rates up to and including 48000 are tested against the lc ranges, higher ones against
        // he. With lc covering 8000 to 48000 and he empty, the result is source, r441 and r48.
        const auto& ranges = rate <= 48000 ? aac.lc : aac.he;
        // Both ends count, so a range whose minimum equals its maximum still admits that one rate.
        if (std::any_of(ranges.begin(), ranges.end(), [rate](const auto& r) { return r.minimum <= rate && rate <= r.maximum; })) {
            allowed.push_back(option);
        }
    }
    return allowed;
}

// allowedSampleRates() compares these values with the encoder ranges, so they must be in Hz, not
// kHz.
std::optional<double> nominalRate(SampleRateOption option) {
    switch (option) {
        case R::source: return std::nullopt;
        case R::r441: return 44100.0;
        case R::r48: return 48000.0;
        case R::r882: return 88200.0;
        case R::r96: return 96000.0;
        case R::r192: return 192000.0;
    }
    return std::nullopt;
}

std::optional<std::int64_t> bitCount(BitDepthOption option) {
    switch (option) {
        case B::source: return std::nullopt;
        case B::b8: return 8;
        case B::b16: return 16;
        case B::b24: return 24;
        // The count alone does not set b32f apart from another 32-bit depth; code that cares must
        // look at the option itself.
        case B::b32f: return 32;
    }
    return std::nullopt;
}

}  // namespace tarvello
