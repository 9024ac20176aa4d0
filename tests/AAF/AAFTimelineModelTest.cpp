#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Coding/PlanDecodingError.h"
#include "Platform/Localization/Localization.h"
#include "TimelineFixtures.h"

namespace tarvello {
namespace {

using testing::smallTimeline;

// Tracks A and B, one event on each at the given starts.
AAFTimeline twoTrackTimeline(bool soloA, bool mutedA, bool mutedB, AAFRational startA, AAFRational startB) {
    AAFTimeline timeline = smallTimeline();
    timeline.tracks[0].solo = soloA;
    timeline.tracks[0].muted = mutedA;
    timeline.tracks[1].muted = mutedB;
    timeline.events.resize(2);
    timeline.events[0].trackID = "t1";
    timeline.events[0].timelineStart = startA;
    timeline.events[1].trackID = "t2";
    timeline.events[1].timelineStart = startB;
    return timeline;
}

TEST(AAFTimelineModel, MuteWinsOverSoloAndTheFirstAudibleStartIsExact) {
    const struct {
        const char* name;
        AAFTimeline timeline;
        bool audibleA, audibleB;
        std::optional<AAFRational> first;
    } cases[] = {
        {"neither soloed", twoTrackTimeline(false, false, false, AAFRational(5), AAFRational(0)), true, true, AAFRational(0)},
        {"A soloed", twoTrackTimeline(true, false, false, AAFRational(5), AAFRational(0)), true, false, AAFRational(5)},
        {"A soloed and muted", twoTrackTimeline(true, true, false, AAFRational(5), AAFRational(0)), false, false, std::nullopt},
        {"all muted", twoTrackTimeline(false, true, true, AAFRational(5), AAFRational(0)), false, false, std::nullopt},
        {"exact, not rounded", twoTrackTimeline(false, false, false, AAFRational(1, 3), AAFRational(333, 1000)), true, true,
         AAFRational(333, 1000)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.timeline.isEventAudible(c.timeline.events[0]), c.audibleA) << c.name;
        EXPECT_EQ(c.timeline.isEventAudible(c.timeline.events[1]), c.audibleB) << c.name;
        EXPECT_EQ(c.timeline.firstAudibleEventStart(), c.first) << c.name;
    }

    AAFTimeline clipMuted = twoTrackTimeline(false, false, false, AAFRational(5), AAFRational(0));
    clipMuted.events[1].clipMuted = true;
    EXPECT_FALSE(clipMuted.isEventAudible(clipMuted.events[1]));
    EXPECT_EQ(clipMuted.firstAudibleEventStart(), AAFRational(5));
    clipMuted.events[0].trackID = "nowhere";
    EXPECT_FALSE(clipMuted.isEventAudible(clipMuted.events[0]));
    EXPECT_EQ(clipMuted.firstAudibleEventStart(), std::nullopt);

    AAFTimeline noTracks = smallTimeline();
    noTracks.tracks.clear();
    EXPECT_FALSE(noTracks.isEventAudible(noTracks.events[0]));
    noTracks.events.clear();
    EXPECT_EQ(noTracks.firstAudibleEventStart(), std::nullopt);
}

TEST(AAFTimelineModel, LossNoticesAndStemNamesComeFromTheStringTables) {
    setLanguageOverride("en");
    using Kind = AAFImportLossNotice::Kind;
    const std::string clipText = localized("aaf.loss.unresolvedClip");
    EXPECT_NE(clipText, "aaf.loss.unresolvedClip");
    EXPECT_EQ((AAFImportLossNotice{Kind::unresolvedClip, "Atmo 3"}).localizedDescription(),
              formatLocalized(localized("aaf.loss.named"), {std::string("Atmo 3"), clipText}));
    EXPECT_EQ((AAFImportLossNotice{Kind::unresolvedClip, ""}).localizedDescription(), clipText);
    EXPECT_EQ((AAFImportLossNotice{Kind::unresolvedClip, std::nullopt}).localizedDescription(), clipText);
    EXPECT_NE((AAFImportLossNotice{Kind::unresolvedClip, ""}), (AAFImportLossNotice{Kind::unresolvedClip, std::nullopt}));
    EXPECT_NE(std::hash<AAFImportLossNotice>{}({Kind::unresolvedClip, ""}),
              std::hash<AAFImportLossNotice>{}({Kind::unresolvedClip, std::nullopt}));
    for (auto kind : {Kind::invalidEditRate, Kind::unresolvedTrack, Kind::ignoredComposition})
        EXPECT_EQ((AAFImportLossNotice{kind, std::nullopt}).localizedDescription().rfind("aaf.loss.", 0), std::string::npos);

    for (const char* language : {"en", "de"}) {
        setLanguageOverride(language);
        EXPECT_EQ(anzeigename(AAFStemRole::unclassified), anzeigename(AAFStemRole::other)) << language;
        for (auto role : AAFStemRoles::allCases) EXPECT_NE(anzeigename(role), displayKey(role)) << language;
    }
    setLanguageOverride("de");
    EXPECT_EQ(anzeigename(AAFStemRole::music), "Musik");
    setLanguageOverride("");
    EXPECT_EQ(AAFStemRoles::ausgaberollen.size(), 4u);
    EXPECT_EQ(AAFStemRoles::ausgaberollen.back(), AAFStemRole::other);
}

TEST(AAFTimelineModel, ElementsReadTheirRequiredKeysAndLeaveAbsentOptionalsAbsent) {
    const auto event = decodeAAFClipEvent(nlohmann::json::parse(R"({
        "id": "e", "trackID": "t", "essenceID": "s",
        "timelineStart": {"numerator": 1001, "denominator": 30000}, "duration": {"numerator": 1, "denominator": 2},
        "sourceStartSample": 0, "channelRole": "left", "fixedClipGain": 1, "clipMuted": false})"), "");
    EXPECT_FALSE(event.channelRoleFromTrackPan.has_value());
    EXPECT_FALSE(event.fadeIn || event.fadeOut || event.clipName || event.sourceChannel || event.nativeChannelGroup ||
                 event.semanticDecision || event.exportSourceEventIDs || event.exportTrackNameOrigin);
    EXPECT_EQ(event.timelineEnd(), AAFRational(16001, 30000));
    const nlohmann::json written = event;
    EXPECT_FALSE(written.contains("fadeIn") || written.contains("fadeOut") || written.contains("channelRoleFromTrackPan"));
    EXPECT_TRUE(AAFClipEvent{}.channelRoleFromTrackPan == false);

    AAFClipEvent renamed = event;
    renamed.clipName = "other";
    EXPECT_NE(renamed, event);

    const struct {
        const char* remove;
        const char* key;
        nlohmann::json value;
    } broken[] = {
        {"clipMuted", nullptr, nullptr},
        {"channelRole", nullptr, nullptr},
        {nullptr, "channelRole", "Left"},
        {nullptr, "sourceStartSample", 1.5},
        {nullptr, "fixedClipGain", "1"},
    };
    for (const auto& c : broken) {
        nlohmann::json coded = written;
        if (c.remove) coded.erase(c.remove);
        if (c.key) coded[c.key] = c.value;
        EXPECT_THROW(decodeAAFClipEvent(coded, ""), PlanDecodingError) << coded.dump();
    }

    const auto track = decodeAAFTrackState(
        nlohmann::json::parse(R"({"id": "t", "index": 0, "fixedGain": 1, "muted": false, "solo": true})"), "");
    EXPECT_FALSE(track.name || track.fixedPan || track.gainAutomation || track.panAutomation);
    EXPECT_THROW(decodeAAFTrackState(nlohmann::json::parse(R"({"id": "t", "index": 0, "fixedGain": 1, "muted": false})"), ""),
                 PlanDecodingError);
    EXPECT_EQ(decodeAAFStemRole("music", ""), AAFStemRole::music);
    EXPECT_THROW(decodeAAFStemRole("Music", ""), PlanDecodingError);

    const auto essence = decodeAAFSourceEssence(
        nlohmann::json::parse(
            R"({"id": "s", "embedded": true, "sampleRate": {"numerator": 48000, "denominator": 1}, "channelCount": 2})"),
        "");
    EXPECT_FALSE(essence.mobID || essence.sourceName || essence.fileURL || essence.bitDepth || essence.codec ||
                 essence.originalPath || essence.metadata);
    EXPECT_FALSE(nlohmann::json(essence).contains("metadata"));
    AAFSourceMetadata metadata;
    EXPECT_TRUE(metadata.istLeer());
    metadata.take = "4";
    EXPECT_FALSE(metadata.istLeer());
    EXPECT_TRUE(decodeAAFSourceMetadata(nlohmann::json::object(), "").istLeer());
    metadata.beschreibung = "Text";
    metadata.aufnahmedatum = "2024-01-01";
    const nlohmann::json metadataJSON = metadata;
    EXPECT_TRUE(metadataJSON.contains("beschreibung") && metadataJSON.contains("aufnahmedatum"));
    EXPECT_EQ(decodeAAFSourceMetadata(metadataJSON, ""), metadata);
}

TEST(AAFTimelineModel, EqualValuesHashAlikeAndZeroSignsDoNotCount) {
    const AAFTimeline full = testing::fullTimeline();
    AAFClipEvent event = full.events[0], same = full.events[0];
    EXPECT_EQ(std::hash<AAFClipEvent>{}(event), std::hash<AAFClipEvent>{}(same));
    event.fixedClipGain = 0.0;
    same.fixedClipGain = -0.0;
    EXPECT_EQ(event, same);
    EXPECT_EQ(std::hash<AAFClipEvent>{}(event), std::hash<AAFClipEvent>{}(same));
    same.exportSourceEventIDs = std::vector<std::string>{};
    event.exportSourceEventIDs.reset();
    EXPECT_NE(std::hash<AAFClipEvent>{}(event), std::hash<AAFClipEvent>{}(same));
    EXPECT_NE(std::hash<AAFTrackState>{}(full.tracks[0]), std::hash<AAFTrackState>{}(full.tracks[1]));
    EXPECT_NE(std::hash<AAFSourceEssence>{}(full.essences[0]), std::hash<AAFSourceEssence>{}(smallTimeline().essences[0]));
    EXPECT_NE(std::hash<AAFRational>{}(AAFRational(1, 2)), std::hash<AAFRational>{}(AAFRational(2, 1)));
}

}  // namespace
}  // namespace tarvello
