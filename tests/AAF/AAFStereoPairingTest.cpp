/*
 * Checks how two clips are recognised as the halves of a stereo recording and made to match.
 * Candidate parses names, scores two events against each other and says which one is left.
 * AAFStereoAngleichung then levels gains, fades and edits of a left and a right event or refuses,
 * and stereoPartners picks partners out of a whole list. The tests often change single fields on
 * the same objects, so later cases in a test depend on the state left by earlier ones.
 */
#include <gtest/gtest.h>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/AAF/Preparation/AAFStereoPartners.h"
#include "Tarvello/AAF/Render/AAFStereoPairing.h"

namespace tarvello {
namespace {

using Candidate = AAFStereoPairCandidate;

// Two events from this helper share track, start 10 and duration 5, so they fill the same slot,
// with equal source offsets, unless a test changes one.
AAFClipEvent pairEvent(std::string id, std::string essenceID, std::optional<std::string> name = std::nullopt) {
    AAFClipEvent event;
    event.id = std::move(id);
    event.trackID = "t1";
    event.essenceID = std::move(essenceID);
    event.clipName = std::move(name);
    event.timelineStart = AAFRational(10);
    event.duration = AAFRational(5);
    return event;
}

AAFEssencesByID pairEssences(std::int64_t channels = 1, std::int64_t secondRate = 48000) {
    AAFEssencesByID essences;
    for (const char* id : {"a", "b"}) {
        AAFSourceEssence essence;
        essence.id = id;
        essence.channelCount = channels;
        // The std::string wrapper makes == compare characters; on two const char pointers it would
        // compare addresses.
        essence.sampleRate = AAFRational(std::string(id) == "b" ? secondRate : 48000);
        essences.emplace(id, essence);
    }
    return essences;
}

TEST(AAFStereoPairNames, SplitNamesAndChannelTokens) {
    struct Case {
        const char* name;
        // nullopt means that no split is expected; the side in such a row is a placeholder and is
        // not compared.
        std::optional<std::string> base;
        Candidate::Side side;
    };
    // Case, outer blanks and a .wav ending don't matter, and the side may follow an underscore,
    // hyphen, blank or dot. In Dialog.L the .L is therefore the side, not a file ending. MixL
    // lacks a separator; L and left lack a base.
    for (const Case& c : {Case{"Dialog_L.wav", "Dialog", Candidate::Side::left},
                          Case{"  Amb - Right\t", "Amb", Candidate::Side::right},
                          Case{"Dialog.L", "Dialog", Candidate::Side::left},
                          Case{"Take 2.r.WAV", "Take 2", Candidate::Side::right},
                          Case{"MixL", std::nullopt, Candidate::Side::left}, Case{"L", std::nullopt, Candidate::Side::left},
                          Case{"left", std::nullopt, Candidate::Side::left}, Case{"   ", std::nullopt, Candidate::Side::left}}) {
        const auto split = Candidate::splitStereoName(std::string(c.name));
        EXPECT_EQ(split.has_value(), c.base.has_value()) << c.name;
        if (split && c.base) {
            EXPECT_EQ(split->base, *c.base) << c.name;
            EXPECT_EQ(split->side, c.side) << c.name;
        }
    }
    EXPECT_TRUE(Candidate::isSplitStereoNamePair("Dialog L", "dialog r"));
    EXPECT_FALSE(Candidate::isSplitStereoNamePair("Dialog L", "Music R"));
    EXPECT_FALSE(Candidate::isSplitStereoNamePair("Dialog L", "Dialog L"));

    EXPECT_TRUE(Candidate::nameHasChannelToken("Amb_L.wav", "l", "left"));
    // Unlike in the split, the token may stand anywhere in the name, but only as a whole word. An
    // .mp3 ending, unlike .wav or .aiff, keeps the R before it from being found.
    EXPECT_TRUE(Candidate::nameHasChannelToken("Left room", "l", "left"));
    EXPECT_FALSE(Candidate::nameHasChannelToken("Leftover", "l", "left"));
    EXPECT_FALSE(Candidate::nameHasChannelToken("Lamp", "l", "left"));
    EXPECT_TRUE(Candidate::nameHasChannelToken("Bell-R.aiff", "r", "right"));
    EXPECT_FALSE(Candidate::nameHasChannelToken("Bell-R.mp3", "r", "right"));
    EXPECT_TRUE(Candidate::namesAreComplementary("Dialog L", "Music R"));
    EXPECT_FALSE(Candidate::namesAreComplementary("Dialog L", std::nullopt));
}

// The weights can be read off the cases: 0.60 for complementary channels of one essence, 0.38 for
// a split name pair, 0.22 each for equal offsets and for complementary tokens. The limit for a
// pair lies above 0.44 and no higher than 0.60.
TEST(AAFStereoPairCandidates, ScoresReasonsAndOrientation) {
    const auto essences = pairEssences(2);
    // Same two-channel essence, channels 0 and 1, same offset.
    AAFClipEvent right = pairEvent("e2", "a");
    right.sourceChannel = 1;
    AAFClipEvent left = pairEvent("e1", "a");
    left.sourceChannel = 0;
    // The right event is passed first, so e1 as left comes from the channel numbers, 0 before 1,
    // and not from the argument order. The score is 0.60 + 0.22.
    auto found = Candidate::find(right, left, essences);
    ASSERT_TRUE(found);
    EXPECT_NEAR(found->score, 0.82, 1e-12);
    EXPECT_EQ(found->reasons, (std::vector<std::string>{"same essence, complementary channels", "same source offset"}));
    EXPECT_EQ(found->leftEventID, "e1");
    EXPECT_EQ(found->orientationBasis, std::optional<std::string>("source channel order"));

    // Names alone on two essences: 0.38 + 0.22.
    const auto mono = pairEssences(1);
    found = Candidate::find(pairEvent("x", "a", "Dialog L"), pairEvent("y", "b", "dialog r"), mono);
    ASSERT_TRUE(found);
    EXPECT_NEAR(found->score, 0.6, 1e-12);
    EXPECT_EQ(found->orientationBasis, std::optional<std::string>("L/R name tokens"));
    // Complementary tokens without a common base: 0.22 + 0.22 is not enough.
    EXPECT_FALSE(Candidate::find(pairEvent("x", "a", "Dialog L"), pairEvent("y", "b", "Music R"), mono));

    // Roles from the track pan score nothing, but still orient.
    AAFClipEvent panLeft = pairEvent("p1", "a", "Left Right");
    AAFClipEvent panRight = pairEvent("p2", "a", "Left Right");
    panLeft.channelRole = AAFChannelRole::left;
    panRight.channelRole = AAFChannelRole::right;
    panLeft.channelRoleFromTrackPan = panRight.channelRoleFromTrackPan = true;
    // Same offset and the names' tokens: 0.22 + 0.22.
    EXPECT_FALSE(Candidate::find(panRight, panLeft, mono));
    const auto byRoles = Candidate::orient(panRight, panLeft, mono, std::nullopt, std::nullopt);
    ASSERT_TRUE(byRoles);
    EXPECT_EQ(byRoles->basis, "explicit channel roles");
    // With the flag cleared the same roles count as explicit evidence, which lifts the score from
    // 0.44 to 1.0.
    panLeft.channelRoleFromTrackPan = panRight.channelRoleFromTrackPan = false;
    found = Candidate::find(panRight, panLeft, mono);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->reasons.front(), "explicit L/R channel roles");
    EXPECT_EQ(found->score, 1.0);
    EXPECT_EQ(found->leftEventID, "p1");
    EXPECT_EQ(found->orientationBasis, std::optional<std::string>("explicit channel roles"));

    // Different rates never pair, whatever else matches.
    EXPECT_FALSE(Candidate::find(pairEvent("x", "a", "Dialog L"), pairEvent("y", "b", "Dialog R"), pairEssences(1, 44100)));
    // Different starts never pair.
    AAFClipEvent later = pairEvent("y", "b", "Dialog R");
    later.timelineStart = AAFRational(11);
    EXPECT_FALSE(Candidate::find(pairEvent("x", "a", "Dialog L"), later, mono));
}

// A native channel group overrides the scoring both ways: a two-channel group pairs at 1.0 without
// names or roles, while a count of 3, or a group on one event only, refuses names that would
// otherwise pair.
TEST(AAFStereoPairCandidates, AuthoredGroupsDecideAlone) {
    const auto essences = pairEssences(1);
    AAFClipEvent a = pairEvent("g1", "a");
    AAFClipEvent b = pairEvent("g0", "b");
    a.nativeChannelGroup = AAFClipEvent::NativeChannelGroup{"grp", 1, 2};
    b.nativeChannelGroup = AAFClipEvent::NativeChannelGroup{"grp", 0, 2};
    auto found = Candidate::find(a, b, essences);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->score, 1.0);
    EXPECT_EQ(found->leftEventID, "g0");
    EXPECT_EQ(found->orientationBasis, std::optional<std::string>("authored channel order"));
    a.nativeChannelGroup->count = b.nativeChannelGroup->count = 3;
    a.clipName = "Dialog L";
    b.clipName = "Dialog R";
    EXPECT_FALSE(Candidate::find(a, b, essences));
    a.nativeChannelGroup.reset();
    EXPECT_FALSE(Candidate::find(a, b, essences)) << "a group on one side only";
    // Pans are the last rule of the orientation.
    const auto oriented = Candidate::orient(pairEvent("u", "a"), pairEvent("v", "b"), essences, 0.8, 0.2);
    ASSERT_TRUE(oriented);
    EXPECT_EQ(oriented->leftEventID, "v");
    EXPECT_EQ(oriented->basis, "track pan values");
}

TEST(AAFStereoAlignment, GainsFadesAndPreconditions) {
    AAFClipEvent left = pairEvent("l", "a");
    AAFClipEvent right = pairEvent("r", "b");
    AAFPreparedRenderPlan::Event editLeft{"l", AAFStemRole::voice, 100, 240000, {}, 240, 240, 0, 0, 0.0};
    AAFPreparedRenderPlan::Event editRight = editLeft;
    editRight.eventID = "r";
    editRight.safetyFadeInFrames = 120;
    editRight.panOverride = 1.0;

    left.fixedClipGain = 0.5;
    right.fixedClipGain = 2.0;
    // The common gain is the geometric mean, the middle in decibels: sqrt(0.5 * 2.0) = 1.0, where
    // the plain average would be 1.25. The shorter safety fade-in rises from 120 to 240 frames.
    // The right pan keeps its own value, since levelling it would collapse the stereo image.
    auto aligned = AAFStereoAngleichung::angleichen(left, right, editLeft, editRight, std::nullopt, std::nullopt);
    ASSERT_TRUE(aligned);
    EXPECT_DOUBLE_EQ(aligned->links.fixedClipGain, 1.0);
    EXPECT_DOUBLE_EQ(aligned->rechts.fixedClipGain, 1.0);
    EXPECT_EQ(aligned->editRechts.safetyFadeInFrames, 240);
    EXPECT_EQ(aligned->editRechts.panOverride, std::optional<double>(1.0));
    EXPECT_TRUE(aligned->geaendert);

    right.fixedClipGain = 0.5;
    editRight.safetyFadeInFrames = 240;
    aligned = AAFStereoAngleichung::angleichen(left, right, editLeft, editRight, std::nullopt, std::nullopt);
    ASSERT_TRUE(aligned);
    EXPECT_EQ(aligned->links.fixedClipGain, 0.5);
    EXPECT_FALSE(aligned->geaendert);

    // Zero has no decibel value, and a geometric mean with it would silence the other side too.
    right.fixedClipGain = 0;
    EXPECT_FALSE(AAFStereoAngleichung::angleichen(left, right, editLeft, editRight, std::nullopt, std::nullopt));
    right.fixedClipGain = 0.5;

    // The longer fade-in wins and the safety fade-in goes.
    left.fadeIn = AAFFade{AAFFade::Direction::fadeIn, AAFRational(1), {}, {}, std::nullopt};
    right.fadeIn = AAFFade{AAFFade::Direction::fadeIn, AAFRational(2), {}, {}, std::nullopt};
    aligned = AAFStereoAngleichung::angleichen(left, right, editLeft, editRight, std::nullopt, std::nullopt);
    ASSERT_TRUE(aligned);
    EXPECT_EQ(aligned->links.fadeIn->duration, AAFRational(2));
    EXPECT_EQ(aligned->editLinks.safetyFadeInFrames, 0);
    AAFPreparedRenderPlan::Event crossLeft = editLeft;
    AAFPreparedRenderPlan::Event crossRight = editRight;
    crossLeft.crossfadeInFrames = crossRight.crossfadeInFrames = 240;
    EXPECT_FALSE(AAFStereoAngleichung::angleichen(left, right, crossLeft, crossRight, std::nullopt, std::nullopt));

    // Fades that would overlap on a 5 s clip.
    left.fadeIn->duration = AAFRational(3);
    left.fadeOut = AAFFade{AAFFade::Direction::fadeOut, AAFRational(3), {}, {}, std::nullopt};
    EXPECT_FALSE(AAFStereoAngleichung::angleichen(left, right, editLeft, editRight, std::nullopt, std::nullopt));
    // If the fades stayed, their overlap would refuse the calls below too and hide the effect of
    // the dispositions.
    left.fadeIn.reset();
    left.fadeOut.reset();
    right.fadeIn.reset();

    using D = AAFCleanupPolicy::Disposition;
    EXPECT_FALSE(AAFStereoAngleichung::angleichen(left, right, editLeft, editRight, D::mute, std::nullopt));
    EXPECT_FALSE(AAFStereoAngleichung::angleichen(left, right, editLeft, editRight, D::remove, D::remove));
    EXPECT_TRUE(AAFStereoAngleichung::angleichen(left, right, editLeft, editRight, D::mute, D::mute));
    editRight.frameCount += 1;
    EXPECT_FALSE(AAFStereoAngleichung::angleichen(left, right, editLeft, editRight, std::nullopt, std::nullopt));
}

TEST(AAFStereoAlignment, MonoPairsSetting) {
    // A value left in this named suite would spoil the unset case, so the key is removed before
    // the first check.
    auto defaults = Defaults::suite("de.morvane.Tarvello.tests.stereoPairs");
    defaults->remove("aafExport.stereoPairs");
    EXPECT_FALSE(AAFStereoAngleichung::exportsMonoPairs(*defaults));
    defaults->set("aafExport.stereoPairs", "MonoPairs");
    EXPECT_FALSE(AAFStereoAngleichung::exportsMonoPairs(*defaults));
    defaults->set("aafExport.stereoPairs", "monoPairs");
    EXPECT_TRUE(AAFStereoAngleichung::exportsMonoPairs(*defaults));
    Defaults::removeSuite("de.morvane.Tarvello.tests.stereoPairs");
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

// One pair gives two map entries, as each event points to the other. Pairs are taken by falling
// score and an event is used once: a–b blocks a–c, even though c comes first in the list.
TEST(AAFStereoPartnerMap, GreedyByScoreAndAuthoredGroups) {
    auto essences = pairEssences(2);
    AAFSourceEssence third;
    third.id = "c";
    essences.emplace("c", third);
    // a–b: same essence and channels, offset and names (1.0); a–c: names and offset (0.6); b–c nothing.
    AAFClipEvent a = pairEvent("a", "a", "Amb L");
    AAFClipEvent b = pairEvent("b", "a", "Amb R");
    AAFClipEvent c = pairEvent("c", "c", "Amb R");
    a.sourceChannel = 0;
    b.sourceChannel = 1;
    auto partners = AAFEventSemanticProbe::stereoPartners({c, a, b}, essences);
    EXPECT_EQ(partners.size(), 2u);
    EXPECT_EQ(partners.at("a"), "b");
    EXPECT_EQ(partners.at("b"), "a");

    // Equal scores that share an event: the pair tested first wins.
    AAFClipEvent d = pairEvent("d", "c", "Amb R");
    AAFClipEvent e = pairEvent("e", "c", "Amb L");
    // e–c and e–d both score 0.60 from names and offset. e–c comes first in list order and takes
    // e, so d gets no entry.
    partners = AAFEventSemanticProbe::stereoPartners({e, c, d}, essences);
    EXPECT_EQ(partners.at("e"), "c");
    EXPECT_FALSE(partners.contains("d"));

    // A group of four is never paired, nor offered to the same-slot search.
    std::vector<AAFClipEvent> group;
    for (int i = 0; i < 4; ++i) {
        AAFClipEvent member = pairEvent("g" + std::to_string(i), "a", i % 2 ? "Amb R" : "Amb L");
        member.nativeChannelGroup = AAFClipEvent::NativeChannelGroup{"quad", i, 4};
        group.push_back(member);
    }
    EXPECT_TRUE(AAFEventSemanticProbe::stereoPartners(group, essences).empty());
    // 1/2 and 2/4 are one start once normalised.
    AAFClipEvent half = pairEvent("h", "c", "Amb L");
    AAFClipEvent quarter = pairEvent("q", "c", "Amb R");
    half.timelineStart = AAFRational(1, 2);
    quarter.timelineStart = AAFRational(2, 4);
    EXPECT_EQ(AAFEventSemanticProbe::stereoPartners({half, quarter}, essences).size(), 2u);
    EXPECT_TRUE(AAFEventSemanticProbe::stereoPartners({}, essences).empty());
}

}  // namespace
}  // namespace tarvello
