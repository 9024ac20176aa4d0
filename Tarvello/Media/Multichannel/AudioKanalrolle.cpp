/*
 * Gives channel roles their text names and finds a role again from such a name. One switch feeds
 * the lookup, the sort order and the localization key, so renaming a case there changes all three.
 */
#include "Tarvello/Media/Multichannel/AudioKanalrolle.h"

#include "Platform/Localization/Localization.h"

namespace tarvello {

std::string_view rawValue(AudioKanalrolle rolle) {
    switch (rolle) {
    case AudioKanalrolle::left: return "left";
    case AudioKanalrolle::right: return "right";
    case AudioKanalrolle::center: return "center";
    case AudioKanalrolle::lfe: return "lfe";
    case AudioKanalrolle::leftSurround: return "leftSurround";
    case AudioKanalrolle::rightSurround: return "rightSurround";
    case AudioKanalrolle::leftRearSurround: return "leftRearSurround";
    case AudioKanalrolle::rightRearSurround: return "rightRearSurround";
    case AudioKanalrolle::leftSideSurround: return "leftSideSurround";
    case AudioKanalrolle::rightSideSurround: return "rightSideSurround";
    }
    // Reached only by a value outside the enumerators, since each listed role returns above.
    return "left";
}

std::optional<AudioKanalrolle> audioKanalrolleFromRawValue(std::string_view raw) {
    // A new role must also join this array, or its name would not be found here.
    for (auto rolle : alleAudioKanalrollen)
        if (rawValue(rolle) == raw) return rolle;
    return std::nullopt;
}

std::string labelKey(AudioKanalrolle rolle) { return "audio.channel." + std::string(rawValue(rolle)); }

std::string label(AudioKanalrolle rolle) { return localized(labelKey(rolle)); }

}  // namespace tarvello
