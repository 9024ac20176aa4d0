/*
 * Works out the words, flags and height of a media row from a MediaRowFacts, without drawing and
 * without keeping state between calls. The decisions build on one another: showsDetails tests the
 * text from technicalDetails, hasSecondaryLine adds the tags to that, and minimumHeight follows
 * from hasSecondaryLine. Layout and painting ask the same functions, so a changed condition here
 * moves both together. The facts' file pointer is dereferenced without a check and must be set
 * before the details or the time are asked for.
 */
#include "Tarvello/App/MainView/MediaRowText.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Multichannel/MultiMonoStellvertreter.h"
#include "Tarvello/Media/PCMSampleData.h"
#include "Tarvello/Media/ValueFormatting.h"
#include "Tarvello/Media/WAVPCMInspector.h"

namespace tarvello::MediaRowText {

namespace {

// Only ASCII letters change, so the bytes of a multi-byte UTF-8 character pass through untouched
// and the locale plays no part.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The separator depends on the text so far, not on the index: empty parts at the front add
// nothing, while an empty part after some text still brings its separator.
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) joined += separator;
        joined += part;
    }
    return joined;
}

}  // namespace

const char* confidenceKey(MatchConfidence tier) {
    switch (tier) {
    case MatchConfidence::low: return "match.confidence.low";
    case MatchConfidence::medium: return "match.confidence.medium";
    case MatchConfidence::high: return "match.confidence.high";
    }
    // Reached only by a value outside the three enumerators, which then reads as the weakest tier.
    return "match.confidence.low";
}

// The cases are tried in order. Loading hides whatever is already known about the file, a video
// without video facts falls through to its audio facts, and a file with neither gives an empty
// string, which showsDetails takes as nothing to show.
std::string technicalDetails(const MediaRowFacts& facts) {
    const MediaFile& file = *facts.file;
    if (file.isLoading) return facts.loadingDetail ? *facts.loadingDetail : localized("file.loading");
    if (file.kind() == MediaKind::video && file.video) {
        return std::to_string(file.video->width) + " × " + std::to_string(file.video->height) + " · " +
               file.video->codec;
    }
    if (!file.audio) return {};
    const AudioInfo& audio = *file.audio;
    std::vector<std::string> parts;
    std::string extension = file.url().extension().string();
    // The path's extension comes with its dot, so ".wav" becomes "wav" here and "WAV" below.
    if (!extension.empty()) extension.erase(0, 1);
    parts.push_back(extension.empty() ? upper(audio.codec) : upper(extension));
    // A WAV's name says PCM: compressed sound carried in it (no depth) is
    // named, when its codec has a name.
    const bool named = !audio.bitDepth && !audio.codec.empty() && upper(audio.codec).rfind("PCM", 0) != 0 &&
                       std::none_of(audio.codec.begin(), audio.codec.end(), [](char c) { return c >= 0 && c < 0x20; });
    // The codec is added only behind an extension the inspector lists, compared in lower case.
    // Elsewhere the first part has to speak for the format alone.
    if (named && WAVPCMInspector::supportedExtensions().count(pcm::lowercasedExtension(file.url())))
        parts.push_back(audio.codec);
    if (audio.sampleRate > 0) parts.push_back(formatSampleRateKilohertz(audio.sampleRate));
    // Depth wins over bit rate: a file that has both shows only its depth.
    if (audio.bitDepth) {
        parts.push_back(formatBitDepth(*audio.bitDepth));
    } else if (audio.bitrateKbps) {
        parts.push_back(std::to_string(*audio.bitrateKbps) + " kbit/s");
    }
    if (audio.channels == 1) {
        parts.push_back(localized("audio.channels.mono"));
    } else if (audio.channels == 2) {
        parts.push_back(localized("audio.channels.stereo"));
    } else if (audio.channels > 2) {
        parts.push_back(localizedFormat("audio.channels.multi", {std::int64_t{audio.channels}}));
    }
    // Loudness at or below -69.9 is left out, as are NaN and the infinities: -70 adds no part, -23
    // does.
    if (audio.lufs && std::isfinite(*audio.lufs) && *audio.lufs > -69.9) parts.push_back(formatLUFS(*audio.lufs));
    return join(parts, " · ");
}

// The loading text shows even when media details are switched off; the setting governs only the
// details of a loaded file.
bool showsDetails(const MediaRowFacts& facts) {
    return !technicalDetails(facts).empty() && (facts.showMediaDetails || facts.file->isLoading);
}

std::optional<MatchConfidence> tagTier(const MediaRowFacts& facts) {
    if (!facts.showMediaDetails || !facts.isAssignedInDeduzEzuru) return std::nullopt;
    return facts.deduzEzuruConfidence;
}

bool hasSecondaryLine(const MediaRowFacts& facts) {
    return showsDetails(facts) || tagTier(facts) ||
           (facts.showMediaDetails && (facts.preferredTechnicalSibling || facts.projectOrigin));
}

std::string timeText(const MediaRowFacts& facts) {
    const auto& duration = facts.file->duration;
    if (!duration || !std::isfinite(*duration)) return {};
    return durationText(*duration, facts.commonRate, facts.timeMode, facts.regionCode);
}

std::optional<double> progressValue(const MediaRowFacts& facts) {
    if (facts.boxFraction) return facts.boxFraction;
    return facts.loadingProgress;
}

// The fraction is not clamped, so 1.2 reads "120 %", and halves round away from zero: 0.125 gives
// 12.5 and reads "13 %".
std::string progressAccessibilityValue(double value) {
    const double percent = value * 100;
    if (!std::isfinite(percent)) return {};
    return std::to_string(static_cast<std::int64_t>(std::llround(percent))) + " %";
}

// The media details setting is not consulted, so a screen reader still hears the origin, tier and
// sibling when their tags are hidden.
std::string accessibilityValue(const MediaRowFacts& facts) {
    std::vector<std::string> parts;
    if (facts.projectOrigin) {
        parts.push_back(localized(*facts.projectOrigin == ProjektHerkunft::Format::aaf ? "audio.projectOrigin.aaf"
                                                                                        : "audio.projectOrigin.omf"));
    }
    if (facts.isAssignedInDeduzEzuru && facts.deduzEzuruConfidence)
        parts.push_back(localized(confidenceKey(*facts.deduzEzuruConfidence)));
    if (facts.preferredTechnicalSibling) {
        parts.push_back(localizedFormat("match.technicalSibling.help",
                                        {facts.preferredTechnicalSibling->filename().string()}));
    }
    return join(parts, ". ");
}

std::string tooltipPath(const std::filesystem::path& url, const std::string& home) {
    const std::string path = MultiMonoStellvertreter::sourceURL(url).string();
    // A home of "/" is left alone: without its slash the prefix would be empty, and every absolute
    // path would then gain a "~".
    if (!home.empty() && home != "/") {
        std::string prefix = home;
        if (prefix.back() == '/') prefix.pop_back();
        if (path == prefix) return "~";
        // The character after the prefix must be a slash, so that only whole folder names match.
        // With home "/home/u", "/home/u/a.wav" becomes "~/a.wav", but "/home/user2/a.wav" stays as
        // it is.
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/')
            return "~" + path.substr(prefix.size());
    }
    return path;
}

double minimumHeight(const MediaRowFacts& facts) { return hasSecondaryLine(facts) ? 44 : 36; }

bool showsProgramStartMarker(const MediaRowFacts& facts) {
    return showsDetails(facts) && facts.programAudioStartOffset && *facts.programAudioStartOffset > 0;
}

}  // namespace tarvello::MediaRowText
