/*
 * Supplies in-memory timelines for tests. smallTimeline() gives a minimal valid one, and
 * fullTimeline() takes it and fills in the optional fields, then adds a channel group, unsupported
 * features and a marker. Both return a fresh value, so a test may change its copy freely. Tests
 * also rely on the order of the elements, for example on event 1 being a plain event.
 */
#pragma once

#include <string>

#include "Tarvello/AAF/Timeline/AAFTimeline.h"

namespace tarvello::testing {

// A small valid timeline: one essence, two tracks, three events on track "t1".
inline AAFTimeline smallTimeline() {
    AAFTimeline timeline;
    timeline.sourceAAF = "/projects/Reel 1.aaf";
    timeline.clock.editRate = AAFRational(25);
    timeline.clock.timecodeRate = AAFTimecodeRate::fps25();
    timeline.clock.timelineZero = AAFTimecodeAddress(1, 0, 0, 0, AAFTimecodeRate::fps25());
    AAFSourceEssence essence;
    essence.id = "s1";
    essence.sampleRate = AAFRational(48000);
    essence.channelCount = 2;
    timeline.essences.push_back(essence);
    for (const char* id : {"t1", "t2"}) {
        AAFTrackState track;
        track.id = id;
        // Taken before the push, so the index equals the position in the vector: 0 for "t1" and 1
        // for "t2".
        track.index = static_cast<std::int64_t>(timeline.tracks.size());
        timeline.tracks.push_back(track);
    }
    // The events start at 0, 1 and 2 and last 1/2, which leaves a gap after each, so none overlap.
    // Track "t2" stays empty.
    for (int i = 0; i < 3; ++i) {
        AAFClipEvent event;
        event.id = "e" + std::to_string(i);
        event.trackID = "t1";
        event.essenceID = "s1";
        event.timelineStart = AAFRational(i);
        event.duration = AAFRational(1, 2);
        timeline.events.push_back(event);
    }
    return timeline;
}

// Every optional field of every element set, with values that survive JSON
// exactly (no NaN, fractions in rationals).
inline AAFTimeline fullTimeline() {
    AAFTimeline timeline = smallTimeline();
    // The two escaped bytes are the UTF-8 form of "ä". Together with the space, "#", "?" and "%"
    // they would expose a path that is wrongly treated as a URL along the way.
    timeline.sourceAAF = "/projects/Sp\xC3\xA4t #1?/Reel 100%.aaf";
    // The rate 30000/1001 has no finite decimal form, so it survives only if numerator and
    // denominator are both kept. The drop-frame start 00:59:50:02 lies 298 frames before the
    // program start below, as no frame numbers are dropped at the full hour.
    timeline.clock = {AAFRational(30000, 1001), AAFTimecodeRate::fps2997DF(),
                      AAFTimecodeAddress(0, 59, 50, 2, AAFTimecodeRate::fps2997DF())};
    timeline.explicitProgramStart = AAFTimecodeAddress(1, 0, 0, 0, AAFTimecodeRate::fps2997DF());
    AAFSourceEssence& essence = timeline.essences.front();
    essence.mobID = "urn:smpte:umid:060a2b34";
    essence.sourceName = "Dialog A";
    essence.fileURL = "/media/Dialog A.wav";
    essence.embedded = true;
    essence.bitDepth = 24;
    essence.codec = "pcm_s24le";
    essence.originalPath = "C:\\Media\\Dialog A.wav";
    essence.metadata = AAFSourceMetadata{"12", "3", "R7", "Szene am Fluss", "Recorder", "2024-05-01"};
    // An unsupported interpolation carries its own name, which must survive too. The values 1,
    // 0.25 and 0.5 are exact in binary, and the position 1/3 is exact as a rational.
    AAFAutomationEnvelope gain{AAFAutomationInterpolation::unsupported("x-curve"),
                               {{AAFRational(0), 1.0}, {AAFRational(1, 3), 0.25}, {AAFRational(1), 0.5}}};
    AAFAutomationEnvelope pan{AAFAutomationInterpolation::power(), {{AAFRational(0), 0.0}, {AAFRational(1), 1.0}}};
    AAFTrackState& track = timeline.tracks.front();
    track.name = "DX 1";
    track.fixedGain = 0.5;
    track.gainAutomation = gain;
    track.fixedPan = 0.25;
    track.panAutomation = pan;
    track.solo = true;
    track.gainAutomationOwnerDuration = AAFRational(10);
    // One frame at the rate of 30000/1001.
    track.panAutomationOwnerDuration = AAFRational(1001, 30000);
    // This reference is valid only until the vector of events grows, so the first event must be
    // finished before the loop below adds members.
    AAFClipEvent& event = timeline.events.front();
    event.clipName = "Take 3";
    event.sourceChannel = 1;
    event.channelRole = AAFChannelRole::leftSurround;
    event.fixedClipGain = -0.75;
    event.clipGainAutomation = gain;
    event.clipMuted = true;
    event.fadeIn = AAFFade{AAFFade::Direction::fadeIn, AAFRational(1, 10), AAFAutomationInterpolation::logarithmic(),
                           {{AAFRational(0), 0.0}, {AAFRational(1), 1.0}}, true};
    // A crossfade without curve points sits in the fade-out slot, so the direction has to be
    // stored and can't be derived from the slot; the empty list is also covered.
    event.fadeOut = AAFFade{AAFFade::Direction::crossfade, AAFRational(1, 5), AAFAutomationInterpolation::constant(),
                            {}, false};
    event.fixedClipPan = 1;
    event.clipPanAutomation = pan;
    event.channelRoleFromTrackPan = true;
    event.semanticDecision = AAFSemanticDecision{AAFStemRole::voice, 0.875, "speech in the window"};
    event.exportSourceEventIDs = std::vector<std::string>{"a", "b"};
    event.exportTrackNameOrigin = AAFClipEvent::ExportTrackNameOrigin{1, "DX 1", "Voice 1", AAFStemRole::voice};
    // The two members share a group name and a start and differ in id and channel index, 0 and 1
    // of 2. They are copied from event 1, which has none of the optional fields set on the first
    // event, and are appended so that the indexes of the earlier events stay the same.
    for (std::int64_t i = 0; i < 2; ++i) {
        AAFClipEvent member = timeline.events[1];
        member.id = "g" + std::to_string(i);
        member.timelineStart = AAFRational(7, 3);
        member.nativeChannelGroup = AAFClipEvent::NativeChannelGroup{"stereo-1", i, 2};
        timeline.events.push_back(member);
    }
    // The first feature has both a path and a loss notice, the second has neither, so both forms
    // pass through the encoding.
    timeline.unsupportedFeatures = {
        {"f1", AAFUnsupportedFeature::Severity::renderAffecting, "Nested effect", "/Mob/Slot[2]",
         AAFImportLossNotice{AAFImportLossNotice::Kind::unresolvedClip, "Atmo"}},
        {"f2", AAFUnsupportedFeature::Severity::informational, "Marker colour", std::nullopt, std::nullopt},
    };
    // The quotes here and the line break in the marker below have to be escaped in JSON.
    timeline.compositionName = "Reel 1 \"final\"";
    timeline.sourceApplication = "Editor 9";
    timeline.compositionLength = AAFRational(36000360, 1001);
    timeline.hasNativeTimecode = false;
    // The colour includes 65535 and 0, the largest and smallest values of its 16-bit type.
    timeline.markers = std::vector<AAFMarker>{{AAFRational(3, 2), AAFRational(0), "Start", "Line\none",
                                               std::vector<std::uint16_t>{65535, 0, 128}}};
    return timeline;
}

}  // namespace tarvello::testing
