#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/AAF/Timeline/AAFAutomationEnvelope.h"
#include "Tarvello/AAF/Timeline/AAFRational.h"
#include "Tarvello/AAF/Timeline/AAFTrackState.h"

namespace tarvello {

// One clip placed on a track. Times are seconds from timeline zero; source
// positions are samples at the essence's rate.
struct AAFClipEvent {
    // A mono event that came from one multichannel clip: its channel in the group.
    struct NativeChannelGroup {
        std::string id;
        std::int64_t index = 0;
        std::int64_t count = 2;

        friend bool operator==(const NativeChannelGroup&, const NativeChannelGroup&) = default;
    };

    // How an export named the track of an event it wrote.
    struct ExportTrackNameOrigin {
        std::int64_t schemaVersion = 1;
        std::string originalName;
        std::string exportedName;
        AAFStemRole role = AAFStemRole::unclassified;

        friend bool operator==(const ExportTrackNameOrigin&, const ExportTrackNameOrigin&) = default;
    };

    std::string id;
    std::string trackID;
    std::string essenceID;
    std::optional<std::string> clipName;
    AAFRational timelineStart;
    AAFRational duration;
    std::int64_t sourceStartSample = 0;
    // The one essence channel the event plays; absent: no single channel.
    std::optional<std::int64_t> sourceChannel;
    AAFChannelRole channelRole = AAFChannelRole::mono;
    double fixedClipGain = 1;  // linear, 1 = unity
    std::optional<AAFAutomationEnvelope> clipGainAutomation;
    bool clipMuted = false;
    std::optional<AAFFade> fadeIn;
    std::optional<AAFFade> fadeOut;
    std::optional<double> fixedClipPan;  // 0 left, 0.5 centre, 1 right
    std::optional<AAFAutomationEnvelope> clipPanAutomation;
    // False when built in code; absent when a decoded event did not say.
    std::optional<bool> channelRoleFromTrackPan = false;
    std::optional<NativeChannelGroup> nativeChannelGroup;
    std::optional<AAFSemanticDecision> semanticDecision;
    std::optional<std::vector<std::string>> exportSourceEventIDs;
    std::optional<ExportTrackNameOrigin> exportTrackNameOrigin;

    AAFRational timelineEnd() const { return timelineStart + duration; }

    friend bool operator==(const AAFClipEvent&, const AAFClipEvent&) = default;
};

void to_json(nlohmann::json& json, const AAFClipEvent::NativeChannelGroup& group);
void to_json(nlohmann::json& json, const AAFClipEvent::ExportTrackNameOrigin& origin);
void to_json(nlohmann::json& json, const AAFClipEvent& event);
AAFClipEvent::NativeChannelGroup decodeNativeChannelGroup(const nlohmann::json& json, const std::string& codingPath);
AAFClipEvent::ExportTrackNameOrigin decodeExportTrackNameOrigin(const nlohmann::json& json,
                                                                const std::string& codingPath);
AAFClipEvent decodeAAFClipEvent(const nlohmann::json& json, const std::string& codingPath);

}  // namespace tarvello

TARVELLO_AAF_HASH(tarvello::AAFClipEvent::NativeChannelGroup, v.id, v.index, v.count);
TARVELLO_AAF_HASH(tarvello::AAFClipEvent::ExportTrackNameOrigin, v.schemaVersion, v.originalName, v.exportedName, v.role);
TARVELLO_AAF_HASH(tarvello::AAFClipEvent, v.id, v.trackID, v.essenceID, v.clipName, v.timelineStart, v.duration,
                  v.sourceStartSample, v.sourceChannel, v.channelRole, v.fixedClipGain, v.clipGainAutomation,
                  v.clipMuted, v.fadeIn, v.fadeOut, v.fixedClipPan, v.clipPanAutomation, v.channelRoleFromTrackPan,
                  v.nativeChannelGroup, v.semanticDecision, v.exportSourceEventIDs, v.exportTrackNameOrigin);
