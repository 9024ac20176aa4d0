/*
 * Turns a user's audio settings into an AudioConversionPlan: codec, rate, depth, file type and the
 * parts of the file name's suffix. audioConversionPlan serves a sound file of its own,
 * muxAudioPlan the sound inside a movie, and extractionPlan sound taken out of one, which reuses
 * audioConversionPlan and falls back to a plain 24-bit WAVE. An empty optional means that no
 * conversion plan applies, as when the original is kept and no loudness target is set. The
 * functions keep no state between calls; the AAC rate ranges are passed in, and Vorbis and Opus
 * rates come from the encoder bridge.
 */
#include "Tarvello/Media/Export/PlanBuilding.h"

#include <algorithm>
#include <cctype>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Bridges/FFmpeg/SoundEncoderBridge.h"

namespace tarvello {
namespace {

using F = AudioFormatOption;
using AudioCodec = AudioConversionPlan::Codec;

// The rate the chosen encoder will really run at. An empty rate stays empty, so no encoder is
// asked about it; formats without a case of their own, MP3 among them, return the nominal rate
// unchanged. Vorbis and Opus are asked with the rate cut to a whole number.
std::optional<double> effectiveRate(F format, std::optional<double> nominal, const AACEncoderCapabilities::RateRanges& aac) {
    if (!nominal) return std::nullopt;
    switch (format) {
        case F::m4a: return AACEncoderCapabilities::configuration(*nominal, aac).sampleRate;
        case F::oggVorbis: return snd_enc_effective_rate(SND_ENC_VORBIS, static_cast<std::int32_t>(*nominal));
        case F::opus: return snd_enc_effective_rate(SND_ENC_OPUS, static_cast<std::int32_t>(*nominal));
        default: return nominal;
    }
}

// The source depth gets no token, so the name doesn't state a depth the user never chose.
std::optional<std::string> waveDepthToken(BitDepthOption depth) {
    switch (depth) {
        case BitDepthOption::source: return std::nullopt;
        case BitDepthOption::b8: return "8bit";
        case BitDepthOption::b16: return "16bit";
        case BitDepthOption::b24: return "24bit";
        case BitDepthOption::b32f: return "32float";
    }
    return std::nullopt;
}

std::string bitrateToken(std::int64_t bitrate) { return std::to_string(bitrate) + "kbit"; }

// Tokens in order; a missing one is left out.
std::vector<std::string> tokens(std::initializer_list<std::optional<std::string>> parts) {
    std::vector<std::string> result;
    for (const auto& part : parts) {
        if (part) result.push_back(*part);
    }
    return result;
}

std::optional<std::string> rateTokenOf(std::optional<double> rate) {
    if (!rate) return std::nullopt;
    return AACEncoderCapabilities::rateText(*rate);
}

// extractionPlan later erases this token by its value, so it must go into the suffix exactly as
// the target spells it.
std::optional<std::string> loudnessTokenOf(const std::optional<LoudnessTarget>& target) {
    if (!target) return std::nullopt;
    return target->suffixToken;
}

// 24-bit integer WAVE at the source rate, named by its loudness token only.
AudioConversionPlan plainWavePlan(const std::optional<LoudnessTarget>& loudness) {
    AudioConversionPlan plan;
    plan.codec = AudioCodec::pcm();
    plan.pcmBitDepth = 24;
    plan.fileExtension = "wav";
    plan.fileTypeRaw = std::string(AudioConversionPlan::fileTypeWAVE);
    plan.loudness = loudness;
    plan.suffixParts = tokens({loudnessTokenOf(loudness)});
    return plan;
}

std::string lowercased(std::string text) {
    return ascii::lowercased(text);
}

}  // namespace

// Needs both rates and compares them exactly; a rate left to the source gives no note.
std::optional<std::string> rateConversionNote(std::optional<double> requestedRate, std::optional<double> effectiveRate) {
    if (!requestedRate || !effectiveRate || *requestedRate == *effectiveRate) return std::nullopt;
    return localizedFormat("hint.job.openAudio.resampled", {AACEncoderCapabilities::rateText(*requestedRate), AACEncoderCapabilities::rateText(*effectiveRate)});
}

namespace PlanBuilding {

std::optional<AudioConversionPlan> audioConversionPlan(const PlanInputs& in, const AACEncoderCapabilities::RateRanges& aac) {
    const auto& target = in.loudness;
    const auto nominal = nominalRate(in.sampleRate);
    // Worked out ahead of the switch, but used by the AAC, Vorbis and Opus cases alone.
    const auto effective = effectiveRate(in.audioFormat, nominal, aac);
    AudioConversionPlan plan;
    plan.loudness = target;
    switch (in.audioFormat) {
        case F::keepOriginal:
        case F::keepOriginalAACMP4:
            // Without a target there is nothing to change, so there is no plan. With one the
            // samples must be rewritten, and the result is a WAVE whatever bit depth or bitrate
            // was chosen.
            if (!target) return std::nullopt;
            return plainWavePlan(target);
        case F::wav:
            plan.codec = AudioCodec::pcm();
            plan.sampleRate = nominal;
            plan.pcmBitDepth = bitCount(in.bitDepth);
            plan.pcmIsFloat = in.bitDepth == BitDepthOption::b32f;
            plan.fileExtension = "wav";
            plan.fileTypeRaw = std::string(AudioConversionPlan::fileTypeWAVE);
            // With 24 bits, the source's rate and no target, the suffix is just "24bit".
            plan.suffixParts = tokens({waveDepthToken(in.bitDepth), rateTokenOf(nominal), loudnessTokenOf(target)});
            return plan;
        case F::m4a:
        case F::mp3: {
            bool aacOutput = in.audioFormat == F::m4a;
            auto rate = aacOutput ? effective : nominal;
            plan.codec = aacOutput ? AudioCodec::aac(in.bitrate) : AudioCodec::mp3(in.bitrate);
            plan.sampleRate = rate;
            plan.fileExtension = aacOutput ? "m4a" : "mp3";
            if (aacOutput) plan.fileTypeRaw = std::string(AudioConversionPlan::fileTypeAppleM4A);
            plan.suffixParts = tokens({bitrateToken(in.bitrate), rateTokenOf(rate), loudnessTokenOf(target)});
            plan.embedTags = in.tagsEnabled;
            return plan;
        }
        case F::oggVorbis:
        case F::opus: {
            bool vorbis = in.audioFormat == F::oggVorbis;
            plan.codec = vorbis ? AudioCodec::oggVorbis(in.bitrate) : AudioCodec::opus(in.bitrate);
            plan.sampleRate = effective;
            plan.fileExtension = vorbis ? "ogg" : "opus";
            plan.suffixParts = tokens({bitrateToken(in.bitrate), rateTokenOf(effective), loudnessTokenOf(target)});
            // Compares what was asked for with what the encoder gives: if the bridge answers 48000
            // for 44100, the token names 48000 and the note shows both.
            plan.rateConversionNote = rateConversionNote(nominal, effective);
            return plan;
        }
        case F::flac:
            plan.codec = AudioCodec::flac();
            plan.sampleRate = nominal;
            // Only a 16-bit choice gives 16; source, 8-bit and float all become 24. The suffix
            // repeats the same test so that name and depth agree: a 32-bit float choice reads
            // "24bit" here, but "32float" for WAVE.
            plan.pcmBitDepth = in.bitDepth == BitDepthOption::b16 ? 16 : 24;
            plan.fileExtension = "flac";
            plan.suffixParts = tokens({std::string(in.bitDepth == BitDepthOption::b16 ? "16bit" : "24bit"),
                                       rateTokenOf(nominal), loudnessTokenOf(target)});
            return plan;
        case F::g711uLaw:
        case F::g711aLaw: {
            // Telephony output is never normalised.
            bool uLaw = in.audioFormat == F::g711uLaw;
            plan.codec = uLaw ? AudioCodec::g711uLaw() : AudioCodec::g711aLaw();
            plan.sampleRate = 8000;
            plan.fileExtension = "wav";
            plan.suffixParts = {uLaw ? "G711-uLaw" : "G711-ALaw"};
            // The target was copied into the plan before the switch, so it has to be taken out
            // again; the suffix above leaves out its token as well.
            plan.loudness.reset();
            return plan;
        }
    }
    return std::nullopt;
}

std::optional<AudioConversionPlan> muxAudioPlan(const PlanInputs& in, const std::optional<std::string>& extension,
                                                const AACEncoderCapabilities::RateRanges& aac) {
    AudioConversionPlan plan;
    plan.fileExtension = "";
    plan.loudness = in.loudness;
    // Fills the shared plan by reference and returns a copy. The loudness is already set by then,
    // and the rate stays unset.
    auto keepAsPCM = [&]() -> std::optional<AudioConversionPlan> {
        if (!in.loudness) return std::nullopt;
        plan.codec = AudioCodec::pcm();
        plan.pcmBitDepth = 24;
        return plan;
    };
    switch (in.audioFormat) {
        case F::keepOriginal: return keepAsPCM();
        case F::keepOriginalAACMP4: {
            auto ext = extension ? lowercased(*extension) : std::string();
            // The extension is expected without its dot, in any case: "MP4" matches. A missing one
            // becomes an empty string and takes the PCM route. For a match, AAC is planned even
            // without a loudness target.
            if (ext != "mp4" && ext != "m4v") return keepAsPCM();
            plan.codec = AudioCodec::aac(in.bitrate);
            return plan;
        }
        case F::wav:
            plan.codec = AudioCodec::pcm();
            plan.sampleRate = nominalRate(in.sampleRate);
            plan.pcmBitDepth = bitCount(in.bitDepth);
            plan.pcmIsFloat = in.bitDepth == BitDepthOption::b32f;
            return plan;
        case F::m4a:
        case F::mp3:
            // Pictures take AAC, so an MP3 choice becomes AAC inside the movie.
            plan.codec = AudioCodec::aac(in.bitrate);
            // Passes m4a rather than the chosen format: with mp3, effectiveRate would return the
            // nominal rate unchecked, though the codec here is AAC.
            plan.sampleRate = effectiveRate(F::m4a, nominalRate(in.sampleRate), aac);
            return plan;
        // Vorbis, Opus, FLAC and G.711 choices get no plan for a movie's sound.
        default: return std::nullopt;
    }
}

std::optional<AudioConversionPlan> fallbackExtractionPlan(const PlanInputs& in, ExtractAudioVariant variant) {
    using X = ExtractAudioVariant;
    switch (variant) {
        case X::loudnessOnly:
        case X::formatAndLoudness:
        case X::insertsAndLoudness:
        case X::insertsFormatAndLoudness: return plainWavePlan(in.loudness);
        case X::insertsOnly:
        // Passes no target even if the inputs hold one, since these variants leave loudness alone.
        case X::insertsAndFormat: return plainWavePlan(std::nullopt);
        // formatOnly ends here too: with the original kept and no target, it yields no plan, where
        // insertsAndFormat still yields a WAVE.
        default: return std::nullopt;
    }
}

std::optional<AudioConversionPlan> extractionPlan(const PlanInputs& in, ExtractAudioVariant variant,
                                                  const AACEncoderCapabilities::RateRanges& aac) {
    using X = ExtractAudioVariant;
    switch (variant) {
        case X::untouched:
        case X::toAudioList: return std::nullopt;
        case X::formatOnly:
        case X::insertsAndFormat: {
            auto plan = audioConversionPlan(in, aac);
            if (!plan) return fallbackExtractionPlan(in, variant);
            plan->loudness.reset();
            // Target and token must go together, or the name would promise a loudness that isn't
            // applied: {"24bit", token} becomes {"24bit"}. Where the token is absent, as for
            // G.711, nothing is erased.
            if (in.loudness) std::erase(plan->suffixParts, in.loudness->suffixToken);
            return plan;
        }
        case X::formatAndLoudness:
        case X::insertsFormatAndLoudness: {
            auto plan = audioConversionPlan(in, aac);
            // For the formats audioConversionPlan handles, it comes back empty only when the
            // original is kept without a target, so the fallback is then a WAVE with no loudness
            // and no suffix.
            return plan ? plan : fallbackExtractionPlan(in, variant);
        }
        case X::loudnessOnly:
        case X::insertsOnly:
        case X::insertsAndLoudness: return fallbackExtractionPlan(in, variant);
    }
    return std::nullopt;
}

}  // namespace PlanBuilding
}  // namespace tarvello
