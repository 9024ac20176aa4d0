/*
 * Turns import phases, unused media and failures into text. Factories build each error from one
 * list of texts, from which the constructor takes the arguments of the localized message, while
 * `diagnosticDescription` words the same failure in plain English. Both rely on the order in which
 * a factory fills that list, so the three have to change together.
 */
#include "Tarvello/AAF/Import/AAFImportResult.h"

#include <array>
#include <cstdio>

#include "Platform/Localization/Localization.h"

namespace tarvello {

namespace {

// Read in both directions by `rawValue` and `aafImportPhaseFromRaw`. A new phase needs a row and a
// larger size here, or `rawValue` reports it as "opening".
constexpr std::array<std::pair<AAFImportPhase, std::string_view>, 6> importPhaseNames{{
    {AAFImportPhase::opening, "opening"},
    {AAFImportPhase::reconstructing, "reconstructing"},
    {AAFImportPhase::resolving, "resolving"},
    {AAFImportPhase::analyzing, "analyzing"},
    {AAFImportPhase::rendering, "rendering"},
    {AAFImportPhase::verifying, "verifying"},
}};

const char* importErrorKey(AAFImportError::Case failureCase) {
    using Case = AAFImportError::Case;
    switch (failureCase) {
        case Case::unsupportedOperations: return "aaf.error.unsupportedOperations";
        case Case::structuralFailure: return "aaf.error.structuralCheckFailed";
        case Case::integrityFailure: return "aaf.error.integrityCheckFailed";
        case Case::externalMediaMissing: return "aaf.error.externalMediaMissing";
        case Case::classificationUnavailable: return "aaf.error.classificationUnavailable";
        case Case::externalMediaTooShort: return "aaf.error.externalMediaTooShort";
        case Case::temporaryVolumeFull: return "aaf.error.temporaryVolumeFull";
        case Case::nothingAudible: return "aaf.error.nothingAudible";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new case lacks its key.
    return "aaf.error.structuralCheckFailed";
}

// The separator goes between texts only: "a" and "b" with "; " give "a; b", and an empty list
// gives an empty string.
std::string joinedTexts(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += separator;
        out += texts[i];
    }
    return out;
}

}  // namespace

// Gives, for example, "take.wav (48000 Hz, 2 channel(s), 12.500 s): needs 1 channel(s)". The file
// name stays out of the fixed buffers, so a long one is not cut.
std::string AAFUnusedMedium::description() const {
    char found[160];
    std::snprintf(found, sizeof found, " (%lld Hz, %lld channel(s), %.3f s): ", static_cast<long long>(sampleRate),
                  static_cast<long long>(channels), seconds);
    std::string text = file.filename().string();
    // Leaves before the rate, channels and length are added, since a file that could not be read
    // has none to show.
    if (reason == Reason::unreadable) return text + ": not readable as audio";
    text += found;
    // Not initialised, so each reason that gets as far as the switch has to write it; a new reason
    // needs its own text there.
    char why[120];
    switch (reason) {
        case Reason::channelCount:
            std::snprintf(why, sizeof why, "needs %lld channel(s)", static_cast<long long>(declaredChannels));
            break;
        case Reason::tooShort: std::snprintf(why, sizeof why, "plays %.3f s of it", requiredSeconds); break;
        case Reason::ambiguous: std::snprintf(why, sizeof why, "another file of the name fits as well"); break;
        case Reason::unreadable: break;
    }
    return text + why;
}

std::string_view rawValue(AAFImportPhase phase) {
    for (const auto& [value, name] : importPhaseNames)
        if (value == phase) return name;
    return "opening";
}

// The match is exact, including case: "rendering" is found, "Rendering" gives nothing. Unlike
// `rawValue`, there is no fallback phase.
std::optional<AAFImportPhase> aafImportPhaseFromRaw(std::string_view raw) {
    for (const auto& [value, name] : importPhaseNames)
        if (name == raw) return value;
    return std::nullopt;
}

// The base class is built before the members, so the message arguments are read from `texts`
// before it is moved into `texts_`. Two cases pass the whole list as one argument, a full volume
// passes its first two texts and leaves the cause out, and the others pass none. With fewer than
// two texts for a full volume, `at` throws.
AAFImportError::AAFImportError(Case failureCase, std::vector<std::string> texts, float maximumError, double rmsError)
    : LocalizedError(importErrorKey(failureCase), failureCase == Case::externalMediaTooShort || failureCase == Case::nothingAudible
                                                      ? std::vector<FormatArgument>{joinedTexts(texts, "; ")}
                                                  : failureCase == Case::temporaryVolumeFull
                                                      ? std::vector<FormatArgument>{texts.at(0), texts.at(1)}
                                                      : std::vector<FormatArgument>{}),
      case_(failureCase),
      texts_(std::move(texts)),
      maximumError_(maximumError),
      rmsError_(rmsError) {}

AAFImportError AAFImportError::unsupportedOperations(std::vector<std::string> descriptions) {
    return AAFImportError(Case::unsupportedOperations, std::move(descriptions));
}
AAFImportError AAFImportError::structuralFailure(std::string text) {
    return AAFImportError(Case::structuralFailure, {std::move(text)});
}
AAFImportError AAFImportError::integrityFailure(float maximumError, double rmsError) {
    // The two figures appear only in `diagnosticDescription`; the localized message gets no
    // arguments.
    return AAFImportError(Case::integrityFailure, {}, maximumError, rmsError);
}
AAFImportError AAFImportError::externalMediaMissing(std::vector<std::string> names) {
    return AAFImportError(Case::externalMediaMissing, std::move(names));
}
// The user's message is the same as without the unused media, which only add to
// `diagnosticDescription`.
AAFImportError AAFImportError::externalMediaMissing(std::vector<std::string> names, std::vector<AAFUnusedMedium> unused) {
    AAFImportError error(Case::externalMediaMissing, std::move(names));
    error.unusedMedia_ = std::move(unused);
    return error;
}
AAFImportError AAFImportError::temporaryVolumeFull(std::string temporaryFolder, std::string volume, std::string cause) {
    // The order is fixed: the localized message reads entries 0 and 1, the diagnostic text entries
    // 1 and 2.
    return AAFImportError(Case::temporaryVolumeFull, {std::move(temporaryFolder), std::move(volume), std::move(cause)});
}
// Keeps the reasons twice: as localized texts for the user's message, and as the tracks
// themselves, from which `diagnosticDescription` builds its English wording.
AAFImportError AAFImportError::nothingAudible(std::vector<Silenced> tracks) {
    // Each track's reason in the user's language.
    std::vector<std::string> reasons;
    for (const Silenced& track : tracks) {
        switch (track.why) {
            case Silenced::Why::trackMuted: reasons.push_back(localizedFormat("aaf.silenced.trackMuted", {track.track})); break;
            case Silenced::Why::bySolo:
                reasons.push_back(localizedFormat("aaf.silenced.bySolo", {track.track, joinedTexts(track.soloed, ", ")}));
                break;
            case Silenced::Why::clipsMuted: reasons.push_back(localizedFormat("aaf.silenced.clipsMuted", {track.track})); break;
            case Silenced::Why::inNest:
                // For nested compositions `soloed` is joined with "; " instead of the ", " used
                // for soloed tracks.
                reasons.push_back(localizedFormat("aaf.silenced.inNest", {track.track, joinedTexts(track.soloed, "; ")}));
                break;
        }
    }
    AAFImportError error(Case::nothingAudible, std::move(reasons));
    // Moved last, because the loop above still reads the tracks.
    error.silenced_ = std::move(tracks);
    return error;
}
AAFImportError AAFImportError::classificationUnavailable() { return AAFImportError(Case::classificationUnavailable, {}); }
AAFImportError AAFImportError::externalMediaTooShort(std::vector<AAFUnusedMedium> media) {
    std::vector<std::string> texts;
    for (const auto& medium : media) {
        char span[96];
        // Follows the file name, as in "boom.wav (10.000 s long where its clips play to 12.500
        // s)".
        std::snprintf(span, sizeof span, " (%.3f s long where its clips play to %.3f s)", medium.seconds, medium.requiredSeconds);
        texts.push_back(medium.file.filename().string() + span);
    }
    AAFImportError error(Case::externalMediaTooShort, std::move(texts));
    error.unusedMedia_ = std::move(media);
    return error;
}

// Plain English whatever the user's language, with details the localized message leaves out, such
// as the measured errors or the cause of a full volume.
std::string AAFImportError::diagnosticDescription() const {
    switch (case_) {
        case Case::unsupportedOperations: return "unsupported render-affecting operations: " + joinedTexts(texts_, "; ");
        case Case::structuralFailure: return "structural check failed: " + joinedTexts(texts_, "");
        case Case::integrityFailure: {
            char text[96];
            // Three significant digits keep such small values readable: 0.000003 is written as
            // 3e-06.
            std::snprintf(text, sizeof text, "integrity check failed (max %.3g, RMS %.3g)",
                          static_cast<double>(maximumError_), rmsError_);
            return text;
        }
        case Case::externalMediaMissing: {
            std::string text = "external media not found: " + joinedTexts(texts_, ", ");
            std::vector<std::string> unused;
            for (const auto& medium : unusedMedia_) unused.push_back(medium.description());
            // Added only when there are such files, for example "external media not found: a.wav;
            // found but not used: a.wav: not readable as audio".
            if (!unused.empty()) text += "; found but not used: " + joinedTexts(unused, "; ");
            return text;
        }
        case Case::classificationUnavailable: return "local audio classification unavailable";
        case Case::externalMediaTooShort: return "external media shorter than the clips that play it: " + joinedTexts(texts_, "; ");
        case Case::temporaryVolumeFull: return "temporary volume " + texts_.at(1) + " full: " + texts_.at(2);
        case Case::nothingAudible: {
            std::vector<std::string> tracks;
            // Built from the tracks and not from `texts_`, which hold the localized reasons here.
            // A muted track named Boom gives "nothing audible: track Boom muted".
            for (const Silenced& track : silenced_)
                tracks.push_back("track " + track.track +
                                 (track.why == Silenced::Why::trackMuted   ? " muted"
                                  : track.why == Silenced::Why::clipsMuted ? ": every clip muted"
                                  : track.why == Silenced::Why::inNest     ? " silenced in nested compositions: " + joinedTexts(track.soloed, "; ")
                                                                           : " left out for the solo of " + joinedTexts(track.soloed, ", ")));
            return "nothing audible: " + joinedTexts(tracks, "; ");
        }
    }
    // Every case above returns, so only a value outside the enum ends up with this empty text.
    return {};
}

}  // namespace tarvello
