#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tarvello/Media/AACEncoderCapabilities.h"

namespace tarvello {

// The choices of the processing settings. Raw values are the case names; the
// declaration order is the order menus list them in.

enum class VideoOption {
    keepOriginal, h240, h360, h480, h540, h720, h1080, h2304, v1280, v1920, v3840, s720, s1080,
    p125, p25, p50, photoJPEGOriginal, photoJPEGHD25, proRes422Original, proRes422HD25,
    dnxhdMOVOriginal, dnxhdMOVHD25, dnxhdMXFOriginal, dnxhdMXFHD25,
};

enum class AudioFormatOption { keepOriginal, keepOriginalAACMP4, wav, m4a, mp3, oggVorbis, opus, flac, g711uLaw, g711aLaw };

enum class SampleRateOption { source, r441, r48, r882, r96, r192 };

enum class BitDepthOption { source, b8, b16, b24, b32f };

enum class LoudnessOption {
    off, musicHighEnergy, euBroadcast, internationalExchange, atscBroadcast, usBroadcast, euCTV,
    japanBroadcast, australiaBroadcast, chinaBroadcast, aes77Interstitial, web, social, spotifyAds,
    amazonAds, podcast, custom,
};

std::string_view rawValue(VideoOption option);
std::string_view rawValue(AudioFormatOption option);
std::string_view rawValue(SampleRateOption option);
std::string_view rawValue(BitDepthOption option);
std::string_view rawValue(LoudnessOption option);

// Every case in declaration order.
template <typename Option> std::span<const Option> allCases();
template <> std::span<const VideoOption> allCases<VideoOption>();
template <> std::span<const AudioFormatOption> allCases<AudioFormatOption>();
template <> std::span<const SampleRateOption> allCases<SampleRateOption>();
template <> std::span<const BitDepthOption> allCases<BitDepthOption>();
template <> std::span<const LoudnessOption> allCases<LoudnessOption>();

// The case whose raw value is exactly `raw` (case-sensitive), else none.
template <typename Option> std::optional<Option> fromRawValue(std::string_view raw) {
    for (Option option : allCases<Option>()) {
        if (rawValue(option) == raw) return option;
    }
    return std::nullopt;
}

// Localized labels.
std::string label(VideoOption option);
std::string label(AudioFormatOption option);
std::string label(BitDepthOption option);

// The largest frame (width, height) a video option allows; none keeps or scales the size.
std::optional<std::pair<int, int>> maxDimensions(VideoOption option);
// A stored video value, including the names earlier versions stored; never fails.
VideoOption videoOptionLegacyValue(const std::optional<std::string>& stored);

bool isKeepOriginal(AudioFormatOption format);
bool usesBitrate(AudioFormatOption format);
bool isOpenFormat(AudioFormatOption format);
bool isTelephony(AudioFormatOption format);
std::span<const std::int64_t> bitrateChoices(AudioFormatOption format);
std::int64_t defaultBitrate(AudioFormatOption format);
// The sample rates a format allows, in declaration order. For m4a they follow
// the AAC encoder's ranges.
std::vector<SampleRateOption> allowedSampleRates(AudioFormatOption format,
                                                 const AACEncoderCapabilities::RateRanges& aac = AACEncoderCapabilities::sampleRateRanges());

// The nominal rate in Hz; none for `source`.
std::optional<double> nominalRate(SampleRateOption option);
// The PCM depth in bits; none for `source`.
std::optional<std::int64_t> bitCount(BitDepthOption option);

}  // namespace tarvello
