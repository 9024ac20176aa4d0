/*
 * Picks an AAC profile and sample rate for a requested rate, and finds the highest bit rate by
 * opening FFmpeg's encoder on trial. The rate ranges are read from the codec once, filtered and
 * shared for the life of the process; the bit rate answers are kept in a map behind a mutex.
 * Lowering a request and reporting it as too high both rest on that same maximum, and an unknown
 * maximum restricts neither.
 */
#include "Tarvello/Media/AACEncoderCapabilities.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "Platform/Localization/Localization.h"
#include "Platform/Text/PlainNumbers.h"

namespace tarvello::AACEncoderCapabilities {
namespace {

// FFmpeg lists single rates; each becomes a range of one rate.
std::vector<RateRange> encoderRates() {
    std::vector<RateRange> ranges;
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    // Without an encoder or a rate list the result is empty, and sanitizedRanges then puts its
    // fallback in place.
    if (!codec || !codec->supported_samplerates) return ranges;
    for (const int* r = codec->supported_samplerates; *r != 0; ++r)
        ranges.push_back({static_cast<double>(*r), static_cast<double>(*r)});
    return ranges;
}

bool contains(const std::vector<RateRange>& ranges, double r) {
    for (const auto& range : ranges)
        if (range.minimum <= r && r <= range.maximum) return true;
    return false;
}

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// Opens the encoder at a far too high bit rate, which it clamps to its maximum.
std::optional<std::int64_t> askEncoder(int channels, int sampleRate) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return std::nullopt;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> ctx(avcodec_alloc_context3(codec));
    if (!ctx) return std::nullopt;
    // The clamping and closing are announced as warnings: this trial's messages
    // are moved below the trace level (levels are 0..255; trace is 56).
    ctx->log_level_offset = AV_LOG_TRACE + 8;
    ctx->sample_rate = sampleRate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->profile = FF_PROFILE_AAC_LOW;
    av_channel_layout_default(&ctx->ch_layout, channels);
    // Far above what the encoder can give, so the value read back after opening is its own limit.
    ctx->bit_rate = std::int64_t{1} << 40;
    AVDictionary* options = nullptr;
    const int opened = avcodec_open2(ctx.get(), codec, &options);
    av_dict_free(&options);
    // A channel count or rate the encoder refuses ends here, as no known maximum.
    if (opened < 0) return std::nullopt;
    const double maximum = static_cast<double>(ctx->bit_rate);
    // A value still at the requested height was never clamped and says nothing about a limit.
    if (!std::isfinite(maximum) || maximum <= 0 || ctx->bit_rate >= (std::int64_t{1} << 40)) return std::nullopt;
    return static_cast<std::int64_t>(std::round(maximum / 1000.0));
}

}  // namespace

std::string_view rawValue(Profile profile) { return profile == Profile::lc ? "lc" : "he"; }

std::optional<Profile> profileFromRawValue(std::string_view raw) {
    if (raw == "lc") return Profile::lc;
    if (raw == "he") return Profile::he;
    return std::nullopt;
}

std::string_view messageName(Profile profile) { return profile == Profile::lc ? "AAC-LC" : "HE-AAC"; }

int framesPerPacket(Profile profile) { return profile == Profile::lc ? 1024 : 2048; }

RateRanges sanitizedRanges(const std::vector<RateRange>& lc, const std::vector<RateRange>& he) {
    // Drops ranges with a bound that is not finite, a minimum of 0 or less, or reversed bounds
    // such as 48000 to 44100.
    auto keep = [](const std::vector<RateRange>& in) {
        std::vector<RateRange> out;
        for (const auto& r : in)
            if (std::isfinite(r.minimum) && r.minimum > 0 && std::isfinite(r.maximum) && r.minimum <= r.maximum)
                out.push_back(r);
        return out;
    };
    RateRanges result{keep(lc), keep(he)};
    // Only LC has a fallback; the HE list may stay empty, and the code that uses it must allow for
    // that.
    if (result.lc.empty()) result.lc = {{44100, 44100}, {48000, 48000}};
    return result;
}

const RateRanges& sampleRateRanges() {
    // A function-local static is initialized once even when several threads arrive together.
    static const RateRanges ranges = sanitizedRanges(encoderRates(), {});
    return ranges;
}

Configuration configuration(double sampleRate) { return configuration(sampleRate, sampleRateRanges()); }

Configuration configuration(double r, const RateRanges& ranges) {
    // An unusable rate is treated as a request for 48000.
    if (!std::isfinite(r) || r <= 0) r = 48000;
    // HE is preferred above 48000, but the encoder's own ranges have no HE entries. A request for
    // 96000 therefore ends as LC through the second lookup, if the encoder lists that rate.
    const Profile preferred = r > 48000 ? Profile::he : Profile::lc;
    const Profile second = preferred == Profile::he ? Profile::lc : Profile::he;
    auto rangesOf = [&](Profile p) -> const std::vector<RateRange>& { return p == Profile::lc ? ranges.lc : ranges.he; };
    if (contains(rangesOf(preferred), r)) return {preferred, r};
    if (contains(rangesOf(second), r)) return {second, r};

    std::vector<Configuration> candidates;
    // No range holds the rate, so each one offers its nearest rate, and the smallest distance
    // wins.
    for (Profile p : {Profile::lc, Profile::he})
        for (const auto& range : rangesOf(p)) candidates.push_back({p, std::clamp(r, range.minimum, range.maximum)});
    if (candidates.empty()) return {Profile::lc, 48000};

    Configuration best = candidates.front();
    for (const auto& c : candidates) {
        const double d = std::abs(c.sampleRate - r);
        const double bestD = std::abs(best.sampleRate - r);
        if (d < bestD) {
            best = c;
        } else if (d == bestD) {
            // On equal distance the lower rate wins within a profile, and the preferred profile
            // wins between two. With LC at 44100 and 48000, a request for 46050 is 1950 away from
            // both and gets 44100.
            if ((c.profile == best.profile && c.sampleRate < best.sampleRate) ||
                (c.profile != best.profile && c.profile == preferred))
                best = c;
        }
    }
    return best;
}

std::optional<std::int64_t> maximumBitrateKbps(Profile profile, std::int64_t channels, double sampleRate) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || channels < 1) return std::nullopt;
    // The native encoder has no HE-AAC.
    if (profile != Profile::lc) return std::nullopt;
    // These bounds keep the conversions to int below in range.
    if (channels > 64 || sampleRate > std::numeric_limits<int>::max()) return std::nullopt;
    // The encoder's limit never changes in a process: each combination is learned once.
    const std::pair key{static_cast<int>(channels), static_cast<int>(std::lround(sampleRate))};
    static std::mutex lock;
    static std::map<std::pair<int, int>, std::optional<std::int64_t>> learned;
    {
        std::lock_guard guard(lock);
        if (auto found = learned.find(key); found != learned.end()) return found->second;
    }
    // The encoder is opened without holding the lock, so other lookups don't wait for it. Two
    // threads may ask for the same combination at once; emplace then keeps the entry stored first.
    // An empty answer is stored as well, so a refused combination isn't tried again while its
    // entry lasts.
    const auto maximum = askEncoder(key.first, key.second);
    std::lock_guard guard(lock);
    if (learned.size() >= 1024) learned.clear();  // odd rates asked in bulk stay bounded
    learned.emplace(key, maximum);
    return maximum;
}

std::string rateText(double sampleRate) {
    const double k = sampleRate / 1000.0;
    // Whole kilohertz need no decimals; the size bound keeps the cast within 64 bits.
    if (std::isfinite(k) && k == std::floor(k) && std::abs(k) < 1e15)
        return std::to_string(static_cast<std::int64_t>(k)) + "kHz";
    // As many decimals as the rate has, up to Hz: 22.05kHz, not 22.1kHz.
    char buf[64];
    plainSnprintf(buf, sizeof buf, "%.3f", k);
    std::string text = buf;
    // Zeros are stripped only behind a decimal point, so those of a whole number stay. 44100 is
    // printed as "44.100" and becomes "44.1"; 48000.0001 is printed as "48.000" and loses its
    // point too.
    if (text.find('.') != std::string::npos && text.find_first_of("eE") == std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    for (char& ch : text)
        if (ch == ',') ch = '.';
    return text + "kHz";
}

std::int64_t acceptedBitrateKbps(std::int64_t bitrateKbps, Profile profile, std::int64_t channels, double sampleRate) {
    const auto maximum = maximumBitrateKbps(profile, channels, sampleRate);
    // With a maximum of 288, a request for 320 becomes 288 and one for 128 stays. An unknown
    // maximum leaves the request as it is.
    return maximum && *maximum < bitrateKbps ? *maximum : bitrateKbps;
}

std::optional<std::string> bitrateError(std::int64_t bitrateKbps, Profile profile, std::int64_t channels,
                                        double sampleRate, std::optional<std::int64_t> maximumKbps) {
    // A request equal to the maximum is accepted, and an unknown maximum never produces a message.
    if (!maximumKbps || *maximumKbps >= bitrateKbps) return std::nullopt;
    return localizedFormat("error.aac.bitrateAboveEncoderMaximum",
                           {std::to_string(bitrateKbps), std::string(messageName(profile)), rateText(sampleRate),
                            channels, std::to_string(*maximumKbps)});
}

std::optional<std::string> bitrateError(std::int64_t bitrateKbps, Profile profile, std::int64_t channels,
                                        double sampleRate) {
    return bitrateError(bitrateKbps, profile, channels, sampleRate,
                        maximumBitrateKbps(profile, channels, sampleRate));
}

}  // namespace tarvello::AACEncoderCapabilities
