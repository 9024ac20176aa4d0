// Keyboard focus among the candidates of unmatched audio, counting the scroll
// requests the inspector receives and the focus requests the responder serves.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Tarvello/App/State/DeduzEzuruCandidateNavigation.h"
#include "Tarvello/App/State/FocusNotifications.h"

namespace tarvello {
namespace {

using Navigation = DeduzEzuruCandidateNavigation;
using Key = Navigation::Key;
using URL = Navigation::URL;

// The navigation only compares these URLs as keys; no test here creates a file under them.
const URL cnA1 = "/audio/cnA1.wav", cnA2 = "/audio/cnA2.wav", cnA3 = "/audio/cnA3.wav", cnA4 = "/audio/cnA4.wav";
const URL cnV1 = "/video/cnV1.mov", cnV2 = "/video/cnV2.mov", cnV3 = "/video/cnV3.mov", cnV4 = "/video/cnV4.mov";

// Records what the navigation sends out: scroll targets in order, the number of hand-backs to the
// drop zone, and the changes of focusedKey. Each test gets a fresh instance, so the counts start
// at zero.
struct CandidateNavigation : ::testing::Test {
    Navigation navigation;
    std::vector<URL> scrolls;
    int restores = 0;
    int focusChanges = 0;

    void SetUp() override {
        navigation.post = [this](std::string_view name, const std::optional<URL>& object) {
            if (name == Navigation::scrollNotification) {
                // A scroll request must name its audio. In this void lambda a failed ASSERT
                // returns at once, so the empty optional is not read on the next line.
                ASSERT_TRUE(object);
                scrolls.push_back(*object);
            } else if (name == Navigation::restoreDropZoneFocusNotification) {
                // The hand-back to the drop zone concerns no single audio, so it must carry no
                // URL.
                EXPECT_FALSE(object);
                ++restores;
            }
        };
        navigation.onChange = [this](Navigation::Property p) {
            if (p == Navigation::Property::focusedKey) ++focusChanges;
        };
    }
    // Tells a key that merely moved from one for which the responder is also asked to take the
    // focus.
    std::uint64_t requests() const { return navigation.focusRequestID(); }
};

TEST_F(CandidateNavigation, DownWithNothingFocusedTakesTheFirstRegisteredCandidateOrScrollsToTheFirstAudio) {
    navigation.setAudioOrder({cnA1, cnA2});
    // The second audio registers first. The focus still lands on cnA1, so the place in the list
    // decides and not the time of registration.
    navigation.registerGroup(cnA2, 1, {cnV3}, true);
    navigation.registerGroup(cnA1, 0, {cnV1, cnV2}, true);
    navigation.move(1);
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA1, cnV1}));
    EXPECT_TRUE(navigation.isKeyboardEngaged());
    EXPECT_EQ(requests(), 1u);

    // A second navigation with no registered group at all: the move has no key to land on, so it
    // asks for a scroll to cnA1 and keeps that audio pending.
    Navigation lazy;
    std::vector<URL> posted;
    lazy.post = [&posted](std::string_view, const std::optional<URL>& url) { posted.push_back(*url); };
    lazy.setAudioOrder({cnA1, cnA2});
    lazy.move(1);
    EXPECT_EQ(posted, std::vector<URL>{cnA1});
    EXPECT_EQ(lazy.focusedKey(), std::nullopt);
    EXPECT_EQ(lazy.pendingFocusAudioURL(), cnA1);
    // Registering the pending audio completes the earlier move: its first candidate takes the
    // focus, one request is counted and the scroll request is cleared. Candidates are enough for
    // this, even while the group is still marked unresolved.
    lazy.registerGroup(cnA1, 0, {cnV1, cnV2}, false);
    EXPECT_EQ(lazy.focusedKey(), (Key{cnA1, cnV1}));
    EXPECT_EQ(lazy.focusRequestID(), 1u);
    EXPECT_EQ(lazy.scrollRequestAudioURL(), std::nullopt);
}

TEST_F(CandidateNavigation, TheEndOfTheRegisteredKeysAsksForTheNextEntryOnce) {
    navigation.setAudioOrder({cnA1, cnA2, cnA3});
    navigation.registerGroup(cnA1, 0, {cnV1}, true);
    navigation.registerGroup(cnA2, 1, {cnV2}, true);
    navigation.focus({cnA2, cnV2}, true);
    navigation.move(1);
    // cnA3 is already pending from the first move, so this one posts no second scroll and the
    // focus stays on cnV2.
    navigation.move(1);
    EXPECT_EQ(scrolls, std::vector<URL>{cnA3});
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA2, cnV2}));
    navigation.registerGroup(cnA3, 2, {cnV3, cnV4}, true);
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA3, cnV3}));
    // One request comes from the explicit focus call with true, the other from the pending focus
    // landing on cnV3.
    EXPECT_EQ(requests(), 2u);
}

TEST_F(CandidateNavigation, ArrowsCrossBetweenRegisteredGroupsAndStopAtTheEnds) {
    // cnA2 lies between but is not registered: passed over inside the registered keys.
    navigation.setAudioOrder({cnA1, cnA2, cnA3});
    navigation.registerGroup(cnA1, 0, {cnV1, cnV2}, true);
    navigation.registerGroup(cnA3, 2, {cnV3, cnV4}, true);
    // Passing false sets the key without a request, which keeps the count at zero for the check
    // further down.
    navigation.focus({cnA3, cnV3}, false);
    // Going backward enters the earlier group at its last candidate, cnV2; going forward enters a
    // group at its first.
    navigation.move(-1);
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA1, cnV2}));
    navigation.move(1);
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA3, cnV3}));
    EXPECT_EQ(requests(), 0u);  // moves inside the keys ask for no focus
    navigation.move(1);
    navigation.move(1);  // the end of the whole list
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA3, cnV4}));
    navigation.focus({cnA1, cnV1}, false);
    navigation.move(-1);
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA1, cnV1}));
    EXPECT_TRUE(scrolls.empty());
    // A step of zero leaves the key where it is.
    navigation.move(0);
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA1, cnV1}));
}

TEST_F(CandidateNavigation, ResolvedEmptyGroupsAreSkippedAndUnresolvedOnesHoldThePendingFocus) {
    navigation.setAudioOrder({cnA1, cnA2, cnA3});
    navigation.registerGroup(cnA1, 0, {cnV1}, true);
    navigation.registerGroup(cnA2, 1, {}, true);
    navigation.focus({cnA1, cnV1}, false);
    navigation.move(1);  // past cnA2 to cnA3, which is not registered
    EXPECT_EQ(scrolls, std::vector<URL>{cnA3});
    // Empty but unresolved: candidates may still come, so cnA3 stays pending and the old key keeps
    // the focus until the next registration settles it.
    navigation.registerGroup(cnA3, 2, {}, false);
    EXPECT_EQ(navigation.pendingFocusAudioURL(), cnA3);
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA1, cnV1}));
    navigation.registerGroup(cnA3, 2, {cnV3}, true);
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA3, cnV3}));
    navigation.move(-1);  // and back past cnA2
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA1, cnV1}));

    // A pending group that resolves empty lets the move go on past it.
    navigation.setAudioOrder({cnA1, cnA2, cnA3, cnA4});
    // Without its registration cnA3 becomes a scroll target again, so the next move from cnA1 has
    // to wait for it.
    navigation.unregisterGroup(cnA3, 2);
    navigation.focus({cnA1, cnV1}, false);
    navigation.move(1);
    EXPECT_EQ(navigation.pendingFocusAudioURL(), cnA3);
    navigation.registerGroup(cnA3, 2, {}, true);
    EXPECT_EQ(navigation.pendingFocusAudioURL(), cnA4);
    // The first cnA3 comes from the move at the top, the second from the move after the
    // unregistering, and cnA4 from cnA3 resolving empty.
    EXPECT_EQ(scrolls, (std::vector<URL>{cnA3, cnA3, cnA4}));
}

TEST_F(CandidateNavigation, ChangedCandidatesMoveTheFocusWithoutAFocusRequest) {
    navigation.setAudioOrder({cnA1});
    navigation.registerGroup(cnA1, 0, {cnV1, cnV2}, true);
    navigation.focus({cnA1, cnV2}, true);
    const auto before = requests();
    // The focused cnV2 is gone from the new list. The focus takes the first new candidate, cnV3,
    // although cnV1 was there before.
    navigation.registerGroup(cnA1, 0, {cnV3, cnV1}, true);
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA1, cnV3}));
    navigation.registerGroup(cnA1, 0, {}, true);
    EXPECT_EQ(navigation.focusedKey(), std::nullopt);
    EXPECT_EQ(requests(), before);
    // An older entry leaving does not take the newer one's registration.
    navigation.registerGroup(cnA1, 5, {cnV1}, true);
    // The second argument must match the one the group was registered with: 0 does not remove the
    // registration made with 5.
    navigation.unregisterGroup(cnA1, 0);
    EXPECT_TRUE(navigation.groups().count(cnA1));
    navigation.unregisterGroup(cnA1, 5);
    EXPECT_FALSE(navigation.groups().count(cnA1));
}

TEST_F(CandidateNavigation, AssignmentsAdvanceToTheNextAudioAndTheLastHandsBackToTheDropZone) {
    navigation.setAudioOrder({cnA1, cnA2});
    navigation.registerGroup(cnA1, 0, {cnV1}, true);
    navigation.registerGroup(cnA2, 1, {cnV2, cnV3}, true);
    // The audio after the assigned one takes the focus at its first candidate, so cnA1 leads to
    // cnV2.
    navigation.advanceAfterAssignment(cnA1);
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA2, cnV2}));
    navigation.advanceAfterAssignment(cnA2);  // the last: back to the previous, its last candidate
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA1, cnV1}));
    // With cnA2 alone in the list there is neither a next nor a previous audio, so the assignment
    // clears the focus and posts the hand-back.
    navigation.setAudioOrder({cnA2});
    navigation.advanceAfterAssignment(cnA2);
    EXPECT_EQ(navigation.focusedKey(), std::nullopt);
    EXPECT_EQ(navigation.pendingFocusAudioURL(), std::nullopt);
    EXPECT_EQ(restores, 1);
    // cnA4 is not in the list: nothing moves and no second hand-back is posted.
    navigation.advanceAfterAssignment(cnA4);
    EXPECT_EQ(navigation.focusedKey(), std::nullopt);
    EXPECT_EQ(restores, 1);
}

TEST_F(CandidateNavigation, EnterResetDisengageAndFocusAudio) {
    navigation.setAudioOrder({cnA1, cnA2});
    navigation.registerGroup(cnA1, 0, {cnV1}, true);
    navigation.registerGroup(cnA2, 1, {cnV2}, true);
    navigation.focus({cnA2, cnV2}, false);
    // Disengaging drops only the keyboard flag and keeps the key, which is what lets enter return
    // to it.
    navigation.disengage();
    EXPECT_FALSE(navigation.isKeyboardEngaged());
    navigation.enter();  // back to the kept key, with a request
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA2, cnV2}));
    EXPECT_EQ(requests(), 1u);
    // A reset forgets the key as well, so the following enter starts at the first candidate of the
    // list.
    navigation.reset();
    EXPECT_FALSE(navigation.isKeyboardEngaged());
    EXPECT_EQ(navigation.focusedKey(), std::nullopt);
    navigation.enter();
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA1, cnV1}));

    // An audio the list does not know yet: pending, with one scroll request.
    navigation.focusAudio(cnA3);
    EXPECT_EQ(navigation.pendingFocusAudioURL(), cnA3);
    EXPECT_EQ(scrolls, std::vector<URL>{cnA3});
    navigation.setAudioOrder({cnA1, cnA2, cnA3});  // it arrives: asked again
    EXPECT_EQ(scrolls, (std::vector<URL>{cnA3, cnA3}));
    navigation.registerGroup(cnA3, 2, {cnV4}, true);
    EXPECT_EQ(navigation.focusedKey(), (Key{cnA3, cnV4}));
    // An audio that leaves the list takes its focus and registration along.
    navigation.setAudioOrder({cnA1});
    EXPECT_EQ(navigation.focusedKey(), std::nullopt);
    EXPECT_EQ(navigation.groups().size(), 1u);
}

// Each name is declared in two headers. If only one of them changed, posts would no longer reach
// listeners using the other.
TEST_F(CandidateNavigation, PostsUnderTheDropZonesNotificationNames) {
    EXPECT_EQ(Navigation::scrollNotification, scrollDeduzEzuruAudioNotification);
    EXPECT_EQ(Navigation::restoreDropZoneFocusNotification, restoreDropZoneKeyboardFocusNotification);
}

TEST_F(CandidateNavigation, EqualWritesNotifyNobody) {
    navigation.setAudioOrder({cnA1});
    navigation.registerGroup(cnA1, 0, {cnV1}, true);
    navigation.focus({cnA1, cnV1}, false);
    // The same key again: focusChanges stays at 1.
    navigation.focus({cnA1, cnV1}, false);
    EXPECT_EQ(focusChanges, 1);
    navigation.focus({cnA1, cnV1}, true);
    navigation.focus({cnA1, cnV1}, true);
    EXPECT_EQ(requests(), 2u);  // each request counts, the key unchanged
}

}  // namespace
}  // namespace tarvello
