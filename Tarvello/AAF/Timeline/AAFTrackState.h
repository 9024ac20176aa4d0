#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/AAF/Timeline/AAFAutomationEnvelope.h"
#include "Tarvello/AAF/Timeline/AAFRational.h"

namespace tarvello {

// The stems the system sorts sound into.
enum class AAFStemRole { music, sounds, voice, other, unclassified };

namespace AAFStemRoles {
inline constexpr std::array<AAFStemRole, 5> allCases{AAFStemRole::music, AAFStemRole::sounds, AAFStemRole::voice,
                                                     AAFStemRole::other, AAFStemRole::unclassified};
// The roles that get an output; unclassified is not one of them.
inline constexpr std::array<AAFStemRole, 4> ausgaberollen{AAFStemRole::music, AAFStemRole::sounds, AAFStemRole::voice,
                                                          AAFStemRole::other};
}  // namespace AAFStemRoles

std::string_view rawValue(AAFStemRole role);
std::optional<AAFStemRole> aafStemRoleFromRaw(std::string_view raw);
// "aaf.stem.music" …; other and unclassified share "aaf.stem.other".
std::string_view displayKey(AAFStemRole role);
// The role's name in the current language.
std::string anzeigename(AAFStemRole role);

// `monoSurround`: the one surround channel of a layout (an LCRS's S, a 6.1's centre surround).
enum class AAFChannelRole { mono, left, right, center, lfe, leftSurround, rightSurround, unknown, monoSurround };

std::string_view rawValue(AAFChannelRole role);

// The stem role given to a clip, and why.
struct AAFSemanticDecision {
    AAFStemRole role = AAFStemRole::unclassified;
    double confidence = 0;
    std::string reason;

    friend bool operator==(const AAFSemanticDecision&, const AAFSemanticDecision&) = default;
};

// The mix state of one track.
struct AAFTrackState {
    std::string id;
    std::int64_t index = 0;
    std::optional<std::string> name;
    double fixedGain = 1;  // linear, 1 = unity
    std::optional<AAFAutomationEnvelope> gainAutomation;
    std::optional<double> fixedPan;  // 0 left, 0.5 centre, 1 right
    std::optional<AAFAutomationEnvelope> panAutomation;
    bool muted = false;
    bool solo = false;
    // The spans over which the relative offsets of the automation are laid out, in seconds.
    std::optional<AAFRational> gainAutomationOwnerDuration;
    std::optional<AAFRational> panAutomationOwnerDuration;

    friend bool operator==(const AAFTrackState&, const AAFTrackState&) = default;
};

void to_json(nlohmann::json& json, const AAFStemRole& role);
void to_json(nlohmann::json& json, const AAFChannelRole& role);
void to_json(nlohmann::json& json, const AAFSemanticDecision& decision);
void to_json(nlohmann::json& json, const AAFTrackState& track);
// Text values are exact and case-sensitive ("Music" is not a role).
AAFStemRole decodeAAFStemRole(const nlohmann::json& json, const std::string& codingPath);
AAFChannelRole decodeAAFChannelRole(const nlohmann::json& json, const std::string& codingPath);
AAFSemanticDecision decodeAAFSemanticDecision(const nlohmann::json& json, const std::string& codingPath);
AAFTrackState decodeAAFTrackState(const nlohmann::json& json, const std::string& codingPath);
void from_json(const nlohmann::json& json, AAFStemRole& role);

}  // namespace tarvello

TARVELLO_AAF_HASH(tarvello::AAFSemanticDecision, v.role, v.confidence, v.reason);
TARVELLO_AAF_HASH(tarvello::AAFTrackState, v.id, v.index, v.name, v.fixedGain, v.gainAutomation, v.fixedPan,
                  v.panAutomation, v.muted, v.solo, v.gainAutomationOwnerDuration, v.panAutomationOwnerDuration);
