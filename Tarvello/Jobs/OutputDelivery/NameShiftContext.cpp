/*
 * Decides which texts can hold renaming tokens, reads the locale's clock and region, and probes a
 * sound file for the facts some tokens need. The token scan exists to spare the probe, which opens
 * the file and counts its frames. The rule lookup yields nothing and applying rules returns the
 * name unchanged.
 */
#include "Tarvello/Jobs/OutputDelivery/NameShiftContext.h"

#include <memory>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"

namespace tarvello {

std::vector<std::string> NameShiftRules::tokenTexts() const {
    // Only the fields of the current mode count: a pattern left over in edit mode cannot cause a
    // probe.
    if (mode == Mode::rebuild) return {pattern};
    return {remove, find, replacement, prefix, suffix};
}

bool NameShiftRules::usesMediaFactTokens() const {
    static const char* const words[] = {"{length}", "{length-s}", "{length-tc}", "{channels}"};
    for (const auto& text : tokenTexts()) {
        const std::string folded = unicode::lowercased(text);
        for (const char* word : words)
            if (folded.find(word) != std::string::npos) return true;
    }
    return false;
}

bool NameShiftContext::localeUses12HourClock() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icu::Locale::getDefault(), status));
    // Without a pattern generator the clock counts as 24-hour.
    if (U_FAILURE(status) || !generator) return false;
    // The j skeleton asks ICU for the locale's preferred hour format: US English gives a pattern
    // with the letter a for AM/PM, German one without.
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("j"), status);
    return U_SUCCESS(status) && pattern.indexOf(char16_t(u'a')) >= 0;
}

std::optional<std::string> NameShiftContext::localeRegionCode() {
    const char* country = icu::Locale::getDefault().getCountry();
    if (!country || !*country) return std::nullopt;
    return std::string(country);
}

namespace NameShiftActivation {
std::optional<NameShiftRules> currentRules() { return std::nullopt; }
}  // namespace NameShiftActivation

namespace NameShiftEngine {

std::string applyRules(const NameShiftRules&, const std::string& name, const NameShiftContext&) { return name; }

NameShiftMediaFacts probeMediaFacts(const std::filesystem::path& audio) {
    // Declared outside the try block, so a duration already found survives when recognising the
    // channel layout throws.
    NameShiftMediaFacts facts;
    try {
        const MediaAsset asset = MediaAsset::probe(audio);
        const MediaTrack* track = asset.firstTrack(TrackKind::audio);
        if (!track) return facts;
        if (track->sampleRate > 0) {
            const std::int64_t frames = countAudioFrames(audio, track->index);
            // 96000 frames at 48000 Hz give 2.0 seconds. A negative count leaves the duration
            // absent.
            if (frames >= 0) facts.durationSeconds = double(frames) / double(track->sampleRate);
        }
        if (track->channels > 2) facts.channelLabel = Kanalbelegung::erkenne(*track).belegung.displayName();
    } catch (const std::exception&) {
        // What cannot be read stays absent.
    }
    return facts;
}

}  // namespace NameShiftEngine

}  // namespace tarvello
