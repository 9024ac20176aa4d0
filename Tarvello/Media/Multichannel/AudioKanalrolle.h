#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarvello {

// The channel role that a split mono file's name carries.
enum class AudioKanalrolle {
    left,
    right,
    center,
    lfe,
    leftSurround,
    rightSurround,
    leftRearSurround,
    rightRearSurround,
    leftSideSurround,
    rightSideSurround,
};

inline constexpr std::array<AudioKanalrolle, 10> alleAudioKanalrollen = {
    AudioKanalrolle::left,           AudioKanalrolle::right,           AudioKanalrolle::center,
    AudioKanalrolle::lfe,            AudioKanalrolle::leftSurround,    AudioKanalrolle::rightSurround,
    AudioKanalrolle::leftRearSurround, AudioKanalrolle::rightRearSurround, AudioKanalrolle::leftSideSurround,
    AudioKanalrolle::rightSideSurround,
};

// The case name.
std::string_view rawValue(AudioKanalrolle rolle);
// Exactly the ten case names.
std::optional<AudioKanalrolle> audioKanalrolleFromRawValue(std::string_view raw);
// "audio.channel." followed by the case name.
std::string labelKey(AudioKanalrolle rolle);
// The localized text of the label key.
std::string label(AudioKanalrolle rolle);

// Roles sort by their raw value as text, wherever they are listed.
struct AudioKanalrolleNachName {
    bool operator()(AudioKanalrolle a, AudioKanalrolle b) const { return rawValue(a) < rawValue(b); }
};

}  // namespace tarvello
