// Which channel of which file each clip plays and with which role, and the
// levels of clips edited in from a bin, in files another AAF library (pyaaf2,
// beside the checkout) writes for the test as the applications lay them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "Tarvello/AAF/Render/AAFStemRenderer.h"
#include "PyAAF2Fixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Role = AAFChannelRole;

class AAFChannelsAndLevels : public testing::PyAAF2Fixtures {
protected:
    static void SetUpTestSuite() { writeWith("tests/AAFTool/channel_fixtures.py"); }
    static AAFTimeline timeline(const std::string& name) { return read(name).timeline; }
};

std::map<std::string, std::vector<const AAFClipEvent*>> byTrack(const AAFTimeline& t) {
    std::map<std::string, std::vector<const AAFClipEvent*>> tracks;
    for (const auto& event : t.events) tracks[event.trackID].push_back(&event);
    return tracks;
}

std::vector<Role> rolesOf(const std::vector<const AAFClipEvent*>& events) {
    std::vector<Role> roles;
    for (const auto* event : events) roles.push_back(event->channelRole);
    return roles;
}

constexpr Role L = Role::left, R = Role::right, C = Role::center, LFE = Role::lfe, Ls = Role::leftSurround,
               Rs = Role::rightSurround;

// A workstation lays a multichannel clip as mono files named by channel, in
// film order: each channel's role is its name's, in any layout; unnamed,
// the workstation's own order. The stereo fold follows the roles.
TEST_F(AAFChannelsAndLevels, AWorkstationsChannelsTakeTheirRolesFromTheirNames) {
    const AAFTimeline t = timeline("workstation-surround.aaf");
    auto tracks = byTrack(t);
    const std::pair<const char*, std::vector<Role>> expected[] = {
        {"aaf-track-1", {L, C, R, Ls, Rs, LFE}},
        {"aaf-track-2", {L, L, C, R, R, Ls, Rs, LFE}},  // the wide left and right fold with their sides
        {"aaf-track-3", {L, C, R, Ls, Rs, Ls, Rs, LFE}},
        {"aaf-track-4", {L, C, R, Ls, Rs, LFE}},
        {"aaf-track-5", {L, R}},
    };
    for (const auto& [track, roles] : expected) {
        SCOPED_TRACE(track);
        ASSERT_EQ(tracks[track].size(), roles.size());
        EXPECT_EQ(rolesOf(tracks[track]), roles);
        for (const auto* event : tracks[track]) {
            ASSERT_TRUE(event->nativeChannelGroup);
            EXPECT_EQ(event->nativeChannelGroup->count, static_cast<std::int64_t>(roles.size()));
        }
    }
    // The dialogue sits in the middle, the LFE nowhere, the surrounds at -3 dB to their side.
    const auto& surround = tracks["aaf-track-1"];
    const std::pair<double, double> folds[] = {{0.0, 1.0}, {0.5, 1.0}, {1.0, 1.0}, {0.0, 0.7071067811865476}, {1.0, 0.7071067811865476}, {0.5, 0.0}};
    for (std::size_t c = 0; c < 6; ++c) {
        const auto fold = AAFStemRenderer::nativeFoldDown(*surround[c]);
        ASSERT_TRUE(fold);
        EXPECT_DOUBLE_EQ(fold->pan, folds[c].first);
        EXPECT_DOUBLE_EQ(fold->gain, folds[c].second);
    }
    const auto lfe = AAFStemRenderer::nativeFoldDown(*tracks["aaf-track-3"][7]);
    ASSERT_TRUE(lfe);
    EXPECT_DOUBLE_EQ(lfe->gain, 0.0);
    EXPECT_EQ(notices(t), std::vector<std::string>{});
}

// Names decide for any writer; where neither names nor the writer's order
// do, SMPTE order holds and the user is told.
TEST_F(AAFChannelsAndLevels, UnnamedChannelsOfAnUnknownWriterAreReadInSMPTEOrderWithANotice) {
    const AAFTimeline t = timeline("editor-surround.aaf");
    auto tracks = byTrack(t);
    EXPECT_EQ(rolesOf(tracks["aaf-track-1"]), (std::vector<Role>{L, R, C, LFE, Ls, Rs}));
    EXPECT_EQ(rolesOf(tracks["aaf-track-2"]), (std::vector<Role>{R, L, LFE, C, Rs, Ls}));
    EXPECT_EQ(notices(t), std::vector<std::string>{"info channel-order: the channels of \"Bed 1\" (6) are not named and the "
                                                   "writing application's order is not known; they are read in SMPTE order"});
}

// ChannelIDs on the master clip's own clips name the file's channel; the
// master slots' numbers (3 to 8) do not.
TEST_F(AAFChannelsAndLevels, ChannelIDsOfAMasterClipsOwnClipsNameTheChannel) {
    const AAFTimeline t = timeline("master-channels.aaf");
    ASSERT_EQ(t.events.size(), 6u);
    for (std::int64_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        const AAFClipEvent& event = t.events[static_cast<std::size_t>(k)];
        EXPECT_EQ(event.trackID, "aaf-track-" + std::to_string(k + 1));
        EXPECT_EQ(event.sourceChannel, k);
        ASSERT_TRUE(event.nativeChannelGroup);
        EXPECT_EQ(event.nativeChannelGroup->count, 6);
        EXPECT_EQ(event.channelRole, (std::vector<Role>{L, R, C, LFE, Ls, Rs})[static_cast<std::size_t>(k)]);
    }
    EXPECT_EQ(notices(t), std::vector<std::string>{});
}

// Every layout of 3 to 8 channels is one clip whose channels fold by their
// roles: a 7.1 file over eight mono tracks as a picture editor lays it, and
// LCR, quad, LCRS, 5.0 and 6.1 clips of named mono files; a lone surround
// feeds both sides at -3 dB, the LFE never plays, and a channel whose role is
// not known is said to be so.
TEST_F(AAFChannelsAndLevels, EveryLayoutIsGroupedAndFoldedByItsRoles) {
    const AAFTimeline t = timeline("layouts.aaf");
    auto tracks = byTrack(t);
    constexpr Role S = Role::monoSurround, U = Role::unknown;
    std::vector<const AAFClipEvent*> eight;
    for (int k = 1; k <= 8; ++k) {
        ASSERT_EQ(tracks["aaf-track-" + std::to_string(k)].size(), 1u);
        eight.push_back(tracks["aaf-track-" + std::to_string(k)][0]);
    }
    const std::pair<std::vector<const AAFClipEvent*>, std::vector<Role>> expected[] = {
        {eight, {L, R, C, LFE, Ls, Rs, Ls, Rs}},
        {tracks["aaf-track-9"], {L, C, R}},
        {tracks["aaf-track-10"], {L, R, Ls, Rs}},
        {tracks["aaf-track-11"], {L, C, R, S}},
        {tracks["aaf-track-12"], {L, C, R, Ls, Rs}},
        {tracks["aaf-track-13"], {L, C, R, Ls, S, Rs, LFE}},
        {tracks["aaf-track-14"], {L, C, R, U}},
    };
    constexpr double half = 0.7071067811865476;
    const std::map<Role, std::pair<double, double>> folds = {
        {L, {0.0, 1.0}}, {R, {1.0, 1.0}}, {C, {0.5, 1.0}}, {LFE, {0.5, 0.0}}, {Ls, {0.0, half}}, {Rs, {1.0, half}}, {S, {0.5, 1.0}}};
    for (const auto& [events, roles] : expected) {
        SCOPED_TRACE(std::to_string(roles.size()) + " channels on " + (events.empty() ? "" : events[0]->trackID));
        ASSERT_EQ(events.size(), roles.size());
        EXPECT_EQ(rolesOf(events), roles);
        for (const auto* event : events) {
            ASSERT_TRUE(event->nativeChannelGroup);
            EXPECT_EQ(event->nativeChannelGroup->id, events[0]->nativeChannelGroup->id);
            EXPECT_EQ(event->nativeChannelGroup->count, static_cast<std::int64_t>(roles.size()));
            const auto fold = AAFStemRenderer::nativeFoldDown(*event);
            if (event->channelRole == U) {
                EXPECT_FALSE(fold);
                continue;
            }
            ASSERT_TRUE(fold);
            EXPECT_EQ(std::pair(fold->pan, fold->gain), folds.at(event->channelRole));
        }
    }
    EXPECT_EQ(notices(t), std::vector<std::string>{"info channel-role: channel 4 of the 4 channels of \"Top.Ts\" has no role the "
                                                   "reader knows; it plays where its track's pan puts it, at full level"});
}

// Each hop's ChannelIDs pick among the channels the next hop plays: channel 5
// of a track playing the file's 1 to 6 is the file's 5th; channel 1 of a track
// playing a stereo file swapped is its right; the swapped track whole plays
// right then left, each with its own channel's role; a channel the next hop
// does not play loses the clip, saying so.
TEST_F(AAFChannelsAndLevels, ChannelIDsComposeAcrossHops) {
    const AAFTimeline t = timeline("composed-channel-ids.aaf");
    auto tracks = byTrack(t);
    auto channelsOf = [](const std::vector<const AAFClipEvent*>& events) {
        std::vector<std::int64_t> channels;
        for (const auto* event : events) channels.push_back(event->sourceChannel.value_or(-1));
        return channels;
    };
    ASSERT_EQ(tracks["aaf-track-1"].size(), 1u);
    EXPECT_EQ(channelsOf(tracks["aaf-track-1"]), std::vector<std::int64_t>{4});
    EXPECT_FALSE(tracks["aaf-track-1"][0]->nativeChannelGroup);
    ASSERT_EQ(tracks["aaf-track-2"].size(), 1u);
    EXPECT_EQ(channelsOf(tracks["aaf-track-2"]), std::vector<std::int64_t>{1});
    const auto& swapped = tracks["aaf-track-3"];
    ASSERT_EQ(swapped.size(), 2u);
    EXPECT_EQ(channelsOf(swapped), (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(rolesOf(swapped), (std::vector<Role>{R, L}));
    for (std::int64_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(swapped[static_cast<std::size_t>(i)]->nativeChannelGroup);
        EXPECT_EQ(swapped[static_cast<std::size_t>(i)]->nativeChannelGroup->index, i);
    }
    EXPECT_TRUE(tracks["aaf-track-4"].empty());
    EXPECT_EQ(notices(t), std::vector<std::string>{"unresolved-clip: the clip names channel 3 of a source that plays 2 channels"});
}

// The master clip's tracks name the channels they play; their names decide
// over the file's order, for any writer.
TEST_F(AAFChannelsAndLevels, MasterTracksNamedByChannelGiveTheRoles) {
    const AAFTimeline t = timeline("named-master-slots.aaf");
    ASSERT_EQ(t.events.size(), 6u);
    std::vector<Role> roles;
    for (const auto& event : t.events) roles.push_back(event.channelRole);
    EXPECT_EQ(roles, (std::vector<Role>{L, C, R, Ls, Rs, LFE}));
    EXPECT_EQ(notices(t), std::vector<std::string>{});
}

// A multichannel file's descriptor says what its channels are, by WAVE's
// channel mask or a sound descriptor's channel configuration; a mask that
// names fewer speakers than there are channels leaves the file's order.
TEST_F(AAFChannelsAndLevels, ADescriptorsChannelAssignmentGivesTheRoles) {
    const AAFTimeline t = timeline("assigned-channels.aaf");
    auto tracks = byTrack(t);
    const Role U = Role::unknown;
    const std::pair<const char*, std::vector<Role>> expected[] = {
        {"aaf-track-1", {L, R, C, LFE, Ls, Rs}},        // side surrounds
        {"aaf-track-2", {L, R, C, Role::monoSurround, Ls, Rs}},  // a back centre, no LFE
        {"aaf-track-3", {L, R, C, LFE, Ls, Rs, L, R}},  // left and right of centre
        {"aaf-track-4", {L, R, C, LFE, Ls, Rs}},        // the mask says too little
        {"aaf-track-5", {L, R, C, LFE, Ls, Rs, U, U}},  // 5.1 with the impaired tracks
    };
    for (const auto& [track, roles] : expected) {
        SCOPED_TRACE(track);
        EXPECT_EQ(rolesOf(tracks[track]), roles);
    }
}

// A master clip of one track numbered 1 over a stereo file numbered 1 plays both channels.
TEST_F(AAFChannelsAndLevels, ATrackThatStandsForNoOneChannelPlaysThemAll) {
    const AAFTimeline t = timeline("single-track-stereo.aaf");
    ASSERT_EQ(t.events.size(), 2u);
    EXPECT_EQ(t.events[0].sourceChannel, 0);
    EXPECT_EQ(t.events[1].sourceChannel, 1);
    EXPECT_EQ(rolesOf({&t.events[0], &t.events[1]}), (std::vector<Role>{L, R}));
    EXPECT_EQ(notices(t), std::vector<std::string>{});
}

// A picture editor copies a bin clip's level into the clip edited in from it
// and plays the clip's own alone; through other compositions levels multiply.
TEST_F(AAFChannelsAndLevels, AClipEditedInFromABinClipPlaysItsOwnLevelAlone) {
    const AAFTimeline t = timeline("bin-levels.aaf");
    ASSERT_EQ(t.events.size(), 4u);
    const double expected[] = {1.9953, 1.2589, 1.0, 1.0};
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(t.events[k].trackID, "aaf-track-" + std::to_string(k + 1));
        EXPECT_DOUBLE_EQ(t.events[k].fixedClipGain, expected[k]);
        EXPECT_EQ(t.events[k].sourceStartSample, 10 * 48000 / 25);
    }
    // Only where the two differ is there anything to say.
    EXPECT_EQ(notices(t), std::vector<std::string>{"info adjusted-clip-gain: the clip's own level (+2.0 dB) is played, "
                                                   "not the level of the bin clip Sub (+10.0 dB)"});
}

// An essence group plays its first choice of sound at the project's rate, else
// its first of sound, and names the others.
TEST_F(AAFChannelsAndLevels, AnEssenceGroupPlaysItsChoiceAtTheProjectsRate) {
    const AAFTimeline t = timeline("essence-groups.aaf");
    ASSERT_EQ(t.events.size(), 2u);
    auto essence = [&](const AAFClipEvent& event) {
        return *std::find_if(t.essences.begin(), t.essences.end(), [&](const auto& e) { return e.id == event.essenceID; });
    };
    EXPECT_EQ(essence(t.events[0]).sourceName, "full.wav");
    EXPECT_EQ(essence(t.events[0]).sampleRate, AAFRational(48000));
    EXPECT_EQ(t.events[0].sourceStartSample, 10 * 48000 / 25);
    EXPECT_EQ(t.events[1].trackID, "aaf-track-2");
    EXPECT_EQ(essence(t.events[1]).sourceName, "other.wav");
    EXPECT_EQ(notices(t), (std::vector<std::string>{"info essence-group: an essence group plays \"full.wav\", not \"proxy.wav\"",
                                                    "info essence-group: an essence group plays \"Other\", not \"choice 1\""}));
}

// Where the file holds as many media at one rate as at another, no rate is the
// project's: the group plays its first choice, as the model prefers it.
TEST_F(AAFChannelsAndLevels, AnEssenceGroupWithoutAProjectRatePlaysItsFirstChoice) {
    for (const auto& [file, first, other] : {std::tuple{"essence-tie-full-first.aaf", "full.wav", "proxy.wav"},
                                             std::tuple{"essence-tie-proxy-first.aaf", "proxy.wav", "full.wav"}}) {
        SCOPED_TRACE(file);
        const AAFTimeline t = timeline(file);
        ASSERT_EQ(t.events.size(), 1u);
        const auto essence = std::find_if(t.essences.begin(), t.essences.end(), [&](const auto& e) { return e.id == t.events[0].essenceID; });
        ASSERT_NE(essence, t.essences.end());
        EXPECT_EQ(essence->sourceName, first);
        EXPECT_EQ(notices(t), std::vector<std::string>{"info essence-group: an essence group plays \"" + std::string(first) +
                                                       "\", not \"" + other + "\""});
    }
}

// A clip over a nested composition's clip, silence and gained clip plays each
// where it lies: the first for its rest, nothing over the silence, the second
// at its own start and gain; the clip fades in at its start and out at its end.
TEST_F(AAFChannelsAndLevels, AClipAcrossANestedCompositionsClipsPlaysEachInTurn) {
    const AAFTimeline t = timeline("across-nested.aaf");
    ASSERT_EQ(t.events.size(), 2u);
    auto source = [&](const AAFClipEvent& event) {
        return std::find_if(t.essences.begin(), t.essences.end(), [&](const auto& e) { return e.id == event.essenceID; })->sourceName;
    };
    const AAFClipEvent &first = t.events[0], &second = t.events[1];
    EXPECT_EQ(source(first), "first.wav");
    EXPECT_EQ(std::tie(first.timelineStart, first.duration), std::make_tuple(AAFRational(5, 25), AAFRational(6, 25)));
    EXPECT_EQ(first.sourceStartSample, 4 * 48000 / 25);
    EXPECT_DOUBLE_EQ(first.fixedClipGain, 1.0);
    ASSERT_TRUE(first.fadeIn);
    EXPECT_EQ(first.fadeIn->duration, AAFRational(2, 25));
    EXPECT_FALSE(first.fadeOut);
    EXPECT_EQ(source(second), "second.wav");
    EXPECT_EQ(std::tie(second.timelineStart, second.duration), std::make_tuple(AAFRational(16, 25), AAFRational(9, 25)));
    EXPECT_EQ(second.sourceStartSample, 20 * 48000 / 25);
    EXPECT_DOUBLE_EQ(second.fixedClipGain, 0.5);
    EXPECT_FALSE(second.fadeIn);
    ASSERT_TRUE(second.fadeOut);
    EXPECT_EQ(second.fadeOut->duration, AAFRational(3, 25));
    EXPECT_EQ(notices(t), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvello
