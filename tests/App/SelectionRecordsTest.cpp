/*
 * Covers the small records behind selecting, revealing and previewing media: their equality and
 * hashes, the pair an audio selection leads to, the text shown for match evidence, and the signals
 * sent when a selection or focus changes. Most tests build the records directly from made-up
 * paths, and no file is opened. Those about signals need the Qt application first, and the last
 * one also needs its event loop to receive a post from another thread.
 */
#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>

#include <QtTest/QSignalSpy>

#include "App/AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/DropZonePreviewItem.h"
#include "Tarvello/App/State/FocusNotifications.h"

namespace tarvello {
namespace {

using Path = std::filesystem::path;

// The three pairs overlap on purpose: AV and AW share the audio, AV and BV share the picture. A
// lookup that compares only one side would confuse them.
const MatchPair AV{"/m/A.wav", "/m/V.mov"};
const MatchPair AW{"/m/A.wav", "/m/W.mov"};
const MatchPair BV{"/m/B.wav", "/m/V.mov"};

MatchEvidence evidence(MatchEvidenceKind kind, MatchEvidenceState state, std::string detail, bool blocks = false) {
    return MatchEvidence{kind, state, std::move(detail), blocks};
}

// Every pair in withEvidence gets an entry with an empty list, so a test can tell having an entry
// from having evidence in it.
AssignmentEvidenceIndex indexOf(std::vector<MatchPair> pairs, std::vector<MatchPair> withEvidence) {
    MatchResult result;
    result.pairs = std::move(pairs);
    for (const auto& pair : withEvidence) result.pairEvidence[pair] = {};
    return AssignmentEvidenceIndex::build(result);
}

TEST(SelectionRecordsTest, ContextsAndTicketsCompareEveryField) {
    const AudioSelectionContext audioOnly{"/m/A.wav", std::nullopt};
    const AudioSelectionContext onPicture{"/m/A.wav", Path("/m/V.mov")};
    EXPECT_NE(audioOnly, onPicture);
    EXPECT_EQ(onPicture, (AudioSelectionContext{"/m/A.wav", Path("/m/V.mov")}));

    const QUuid session = QUuid::createUuid();
    // A ticket holds a generation, a session, a context and an optional revision. Completing a
    // reveal clears the pending one only if all four agree.
    const AssignmentRevealState::Ticket ticket{3, session, onPicture, std::nullopt};
    struct Case {
        const char* name;
        AssignmentRevealState::Ticket other;
    };
    // Each case changes exactly one field of the ticket. The last sets the revision to 0 where the
    // ticket has none, so zero must not pass for absent.
    const Case cases[] = {
        {"generation", {4, session, onPicture, std::nullopt}},
        {"session", {3, QUuid::createUuid(), onPicture, std::nullopt}},
        {"context", {3, session, audioOnly, std::nullopt}},
        {"revision present against absent", {3, session, onPicture, 0}},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so a ticket wrongly cleared by one does not affect the next.
        AssignmentRevealState state{ticket, 3};
        state.complete(c.other);
        EXPECT_EQ(state.pending, ticket) << c.name;
        EXPECT_EQ(state.generation, 3u) << c.name;
    }
    AssignmentRevealState state{ticket, 3};
    state.complete(ticket);
    EXPECT_FALSE(state.pending);
    // Completing clears the pending ticket but leaves the generation at 3.
    EXPECT_EQ(state.generation, 3u);
}

TEST(SelectionRecordsTest, TargetPairAndSelectedBlockFollowTheDisplayedPairs) {
    // AV has no evidence entry; AW and BV have (an empty list counts).
    const auto index = indexOf({AV, AW, BV}, {BV, AW});
    // The evidence was given as BV, AW, yet the order is that of the result's pairs, with AV left
    // out.
    EXPECT_EQ(index.orderedPairs, (std::vector<MatchPair>{AW, BV}));
    EXPECT_EQ(index.byAudio.at("/m/A.wav"), std::vector<MatchPair>{AW});

    struct Case {
        const char* name;
        std::optional<AudioSelectionContext> context;
        std::optional<MatchPair> target;
    };
    const Case cases[] = {
        {"no context", std::nullopt, std::nullopt},
        {"audio alone: its first displayed pair", AudioSelectionContext{"/m/A.wav", std::nullopt}, AW},
        {"pair without evidence", AudioSelectionContext{"/m/A.wav", Path("/m/V.mov")}, std::nullopt},
        {"displayed pair", AudioSelectionContext{"/m/B.wav", Path("/m/V.mov")}, BV},
        {"unknown audio", AudioSelectionContext{"/m/C.wav", std::nullopt}, std::nullopt},
    };
    // With audio A alone, AV comes first in the result but is not displayed, so the target is AW.
    // Naming V outright gives nothing; it does not fall back to AW.
    for (const auto& c : cases) EXPECT_EQ(index.targetPair(c.context), c.target) << c.name;

    // Pairs exist but none carries evidence: nothing to reveal.
    EXPECT_EQ(indexOf({AV, AW}, {}).targetPair(AudioSelectionContext{"/m/A.wav", std::nullopt}), std::nullopt);
    // Two displayed pairs of one audio: the earlier in the result wins.
    EXPECT_EQ(indexOf({AW, AV}, {AV, AW}).targetPair(AudioSelectionContext{"/m/A.wav", std::nullopt}), AW);

    const AudioSelectionContext audioA{"/m/A.wav", std::nullopt};
    const AudioSelectionContext aOnW{"/m/A.wav", Path("/m/W.mov")};
    // A context without a picture selects the displayed pair of its audio; one with a picture
    // needs both sides to match, so BV is not selected by A on W.
    EXPECT_TRUE(index.isSelected(AW, audioA));
    EXPECT_FALSE(index.isSelected(AV, audioA));  // not displayed
    EXPECT_TRUE(index.isSelected(AW, aOnW));
    EXPECT_FALSE(index.isSelected(BV, aOnW));
    EXPECT_FALSE(index.isSelected(AW, std::nullopt));
}

TEST(SelectionRecordsTest, ScrollTargetsDifferByCase) {
    const auto assignment = InspectorScrollTarget::assignment(AV);
    const auto unmatched = InspectorScrollTarget::unmatchedAudio("/m/A.wav");
    EXPECT_NE(assignment, unmatched);
    EXPECT_EQ(assignment, InspectorScrollTarget::assignment(AV));
    EXPECT_NE(assignment, InspectorScrollTarget::assignment(AW));
    // Three targets go in and two stay, since the second assignment of AV equals the first.
    // Equality and hash have to agree for that.
    std::unordered_set<InspectorScrollTarget> set{assignment, unmatched, InspectorScrollTarget::assignment(AV)};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_NE(std::hash<InspectorScrollTarget>{}(assignment), std::hash<InspectorScrollTarget>{}(unmatched));
}

TEST(SelectionRecordsTest, EvidenceLinesAndCopyText) {
    // The expected lines are English text, so the language is fixed before any is built.
    setLanguageOverride("en");
    const auto plain = evidence(MatchEvidenceKind::duration, MatchEvidenceState::supports, "Differs by 0.00 s");
    const auto blocking = evidence(MatchEvidenceKind::language, MatchEvidenceState::conflicts, "DE / EN", true);
    const std::string plainLine = evidenceDescription(plain);
    // The line is made of the state, the kind and the stored detail. Evidence that blocks
    // automatic matching gets a second line saying so.
    EXPECT_EQ(plainLine, "Supports · Length: Differs by 0.00 s");
    EXPECT_EQ(evidenceDescription(blocking),
              "Conflicts · Language: DE / EN\n" + localized("match.evidence.blocksAutomatic"));
    // A detail is shown as stored, never read as a format.
    EXPECT_EQ(evidenceDescription(evidence(MatchEvidenceKind::name, MatchEvidenceState::neutral, "100 %@ %d")),
              "Neutral · Name: 100 %@ %d");

    // The copied text begins with the two file names, each on its own line and without folders.
    // With no evidence it ends there.
    EXPECT_EQ(assignmentEvidenceText(AV, {}), "A.wav\nV.mov\n");
    // A blank line separates the names from the evidence, and the descriptions are joined by line
    // breaks with none after the last.
    EXPECT_EQ(assignmentEvidenceText(AV, {plain, blocking}),
              "A.wav\nV.mov\n\n" + plainLine + "\n" + evidenceDescription(blocking));
    setLanguageOverride("de");
    // State and kind are translated when the text is built, while the detail stays in the words it
    // was stored with.
    EXPECT_EQ(evidenceDescription(plain), "Spricht dafür · Länge: Differs by 0.00 s");
    setLanguageOverride("");
}

TEST(SelectionRecordsTest, PreviewItemsCompareAndHashByCase) {
    using Item = DropZonePreviewItem;
    // The same path as video and as audio must give two different items, so the case has to count
    // in both equality and hash.
    const Item video = Item::video("/m/X");
    const Item audio = Item::audio("/m/X");
    EXPECT_NE(video, audio);
    EXPECT_NE(std::hash<Item>{}(video), std::hash<Item>{}(audio));
    std::unordered_set<Item> set{video, audio};
    EXPECT_EQ(set.size(), 2u);

    const Item assigned = Item::assignedAudio("/m/V.mov", "/m/A.wav");
    EXPECT_EQ(assigned, Item::assignedAudio("/m/V.mov", "/m/A.wav"));
    EXPECT_NE(assigned, Item::assignedAudio("/m/W.mov", "/m/A.wav"));
    // Swapping the two paths gives another item, so each path is compared in its own role.
    EXPECT_NE(assigned, Item::assignedAudio("/m/A.wav", "/m/V.mov"));
    // An assigned item carries two paths, and the preview opens the audio, not the picture it
    // belongs to.
    EXPECT_EQ(assigned.previewURL(), "/m/A.wav");

    const Item extra = Item::additional({"/m/A.wav", "/m/A2.wav"});
    EXPECT_NE(extra, Item::additional({"/m/B.wav", "/m/A2.wav"}));
    // For an additional track the preview is the added file, the second path, though the main
    // track still counts when items are compared.
    EXPECT_EQ(extra.previewURL(), "/m/A2.wav");
    EXPECT_EQ(video.previewURL(), "/m/X");
}

TEST(SelectionRecordsTest, PreviewSelectionNotifiesOnlyRealChanges) {
    testing::qtTestApplication();
    DropZonePreviewSelection selection;
    QSignalSpy items(&selection, &DropZonePreviewSelection::itemChanged);
    QSignalSpy reveals(&selection, &DropZonePreviewSelection::revealRequested);
    // A new selection is already empty, so emptying it is no change and sends nothing.
    selection.setItem(std::nullopt);
    EXPECT_EQ(items.count(), 0);
    selection.setItem(DropZonePreviewItem::audio("/m/A.wav"));
    selection.setItem(DropZonePreviewItem::audio("/m/A.wav"));
    // Two calls with equal items give one signal: the second finds the same value and stays
    // silent.
    EXPECT_EQ(items.count(), 1);
    EXPECT_EQ(reveals.count(), 0);
    // Asking for a reveal raises the request number to 1 without touching the item, so the count
    // of item changes stays at 1.
    selection.requestReveal();
    EXPECT_EQ(selection.revealRequestID(), 1u);
    EXPECT_EQ(items.count(), 1);
}

TEST(SelectionRecordsTest, FocusNotificationsArriveOnTheMainThread) {
    testing::qtTestApplication();
    auto& center = FocusNotifications::center();
    QSignalSpy spy(&center, &FocusNotifications::posted);
    center.post(focusDropZoneAudioLaneNotification);
    // A post from the main thread arrives during the call itself, so the count is right without
    // running the event loop.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), "Tarvello.FocusDropZoneAudioLane");
    // Posted without a path, the second argument is an empty optional, not an empty path.
    EXPECT_FALSE(spy.at(0).at(1).value<std::optional<Path>>());

    std::thread worker([&] { center.post(scrollDeduzEzuruAudioNotification, Path("/m/A.wav")); });
    // Joining before the wait loses nothing: the worker's post is delivered on the main thread,
    // which happens only once wait() runs the event loop.
    worker.join();
    ASSERT_TRUE(spy.wait(5000));
    // Index 1 is the second post, as the spy still holds the first one from the main thread.
    EXPECT_EQ(spy.at(1).at(1).value<std::optional<Path>>(), Path("/m/A.wav"));
}

}  // namespace
}  // namespace tarvello
