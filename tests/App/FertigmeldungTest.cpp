/*
 * Pins down how the end of a batch is reported to the user: the summary text, which output files
 * may be named, when an output counts as missing, and when permission to notify is requested. The
 * pure helpers are tested with tables of cases, the asynchronous ones by spinning the Qt event
 * loop until a result arrives. Two counters at namespace scope record how often the fake
 * permission calls run, so the permission test zeroes them before use. The language override and
 * the visibility cache also outlive a single call, which is why tests set or fill them explicitly.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTimer>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/BatchNotification/Fertigmeldung.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "support/QtTestApplication.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace Fertigmeldung;
using testing::TempDir;

// A zero count is normally left out, but the finished count stays when there are only
// cancellations: 0, 0, 4 reads "0 finished · 4 cancelled", while 0, 2, 0 reads just "2 failed".
TEST(Fertigmeldung, SummaryNamesEachNonZeroCountJoinedByAMiddleDot) {
    // The expected texts are English, so the language must not depend on the machine's locale.
    setLanguageOverride("en");
    struct Case {
        std::int64_t done, failed, cancelled;
        const char* text;
    };
    const Case cases[] = {
        {3, 0, 1, "3 finished \u00B7 1 cancelled"},
        {0, 2, 0, "2 failed"},
        {0, 0, 4, "0 finished \u00B7 4 cancelled"},
        {1, 2, 3, "1 finished \u00B7 2 failed \u00B7 3 cancelled"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summary(c.done, c.failed, c.cancelled).toStdString(), c.text) << c.text;
    setLanguageOverride("de");
    EXPECT_EQ(summary(2, 1, 0).toStdString(), "2 fertig \u00B7 1 fehlgeschlagen");
    setLanguageOverride("en");
}

// Where a file lies matters, not the folder's name alone: clip.wav in the workspace's
// TarvelloAudioList is hidden, while mine.wav in a folder of the same name elsewhere is shown.
TEST(Fertigmeldung, UsersSeeNoWorkingFilesAndNoTemporaryItems) {
    TempDir dir;
    const fs::path temporaryBase = TarvelloAuditIsolation::temporaryDirectory();
    const fs::path workspace = TarvelloTemporaryWorkspace::directory();
    const std::vector<std::pair<fs::path, bool>> cases = {
        {dir / "Mix_51.wav", true},
        {dir / ".Mix.tarvello-part-0A1B2C3D-0000-4000-8000-000000000000.wav", false},
        {dir / ".tarvello-meta-1234.wav", false},
        {workspace / "TarvelloAudioList" / "clip.wav", false},
        {temporaryBase / "tarvello-downmix-1.wav", false},
        {workspace / "TarvelloDudarEzedu", false},
        {workspace / "TarvelloDudarEzedu" / "stem.wav", false},
        {dir / "TarvelloAudioList" / "mine.wav", true},
        {dir / "Final.mov", true},
    };
    std::vector<fs::path> all, expected;
    for (const auto& [url, visible] : cases) {
        all.push_back(url);
        if (visible) expected.push_back(url);
        EXPECT_EQ(isUserVisibleOutput(url), visible) << url;
    }
    // Comparing vectors also checks that the filter keeps the order of its input.
    EXPECT_EQ(visibleOutputs(all), expected);
}

// A new path that meets a full cache clears it and is then stored alone, so the size drops from
// the limit to 1.
TEST(Fertigmeldung, TheVisibilityCacheEmptiesWhenFull) {
    std::size_t added = 0;
    // Entries left by other tests count too, so the loop fills up from whatever size it finds. The
    // rising number keeps each path new; a repeated path would not let the cache grow.
    while (visibilityCacheSize() < visibilityCacheLimit)
        isUserVisibleOutput("/cache-fill/" + std::to_string(added++) + ".wav");
    EXPECT_EQ(visibilityCacheSize(), visibilityCacheLimit);
    isUserVisibleOutput("/cache-fill/one-more.wav");
    EXPECT_EQ(visibilityCacheSize(), 1u);
}

// Only errors that prove absence count as missing. If the lookup fails for another reason, the
// file is treated as possibly there.
TEST(Fertigmeldung, OnlyAProvablyMissingOutputIsMissing) {
    TempDir dir;
    testing::writeText(dir / "present.wav", "x");
    // A link that points to itself can never be resolved, which yields ELOOP without touching
    // permissions.
    fs::create_symlink(dir / "loop", dir / "loop");
    EXPECT_FALSE(isDefinitelyMissing(dir / "present.wav"));
    EXPECT_TRUE(isDefinitelyMissing(dir / "gone.wav"));
    EXPECT_TRUE(isDefinitelyMissing(dir / "present.wav" / "child.wav"));  // ENOTDIR
    EXPECT_FALSE(isDefinitelyMissing(dir / "loop"));                      // ELOOP: not provably gone
    EXPECT_FALSE(isDefinitelyMissing(dir / std::string(300, 'n')));       // ENAMETOOLONG

    // The asynchronous variant delivers its result through the event loop, so a Qt application has
    // to exist first.
    testing::qtTestApplication();
    auto missing = isOutputMissing(dir / "gone.wav");
    ASSERT_TRUE(testing::spinUntil([&] { return missing.isFinished(); }));
    EXPECT_TRUE(missing.result());
}

// Because availability is false here, the permission test below passes its own value instead of
// relying on this call.
TEST(Fertigmeldung, ATestHostIsNeverAvailable) { EXPECT_FALSE(isAvailable()); }

int statusAsks = 0;
int requests = 0;
// The pause keeps the first caller suspended long enough for a second one to arrive while the
// status is still unknown.
QCoro::Task<AuthorizationStatus> slowUndecided() {
    ++statusAsks;
    auto pause = QCoro::sleepFor(std::chrono::milliseconds(100));
    co_await std::move(pause);
    co_return AuthorizationStatus::notDetermined;
}
QCoro::Task<AuthorizationStatus> alreadyGranted() {
    ++statusAsks;
    co_return AuthorizationStatus::authorized;
}
QCoro::Task<bool> countedRequest() {
    ++requests;
    co_return true;
}

TEST(Fertigmeldung, PermissionIsAskedOnceInTheForegroundWhenUndecided) {
    testing::qtTestApplication();
    // A fresh suite name for each run keeps stored settings from leaking in or out; the suite is
    // removed at the end.
    auto defaults = Defaults::suite("de.morvane.Tarvello.tests.notify." + makeUUIDString());
    Notifier notifier(QDBusConnection(QStringLiteral("none")),
                      {[] { return true; }, [] { return true; }, {}, defaults});
    statusAsks = requests = 0;

    struct Case {
        std::optional<bool> available, enabled, active;
    };
    // Each case switches off exactly one of the three conditions. The answer must be false without
    // even asking for the status, which the zero count below confirms.
    for (const Case& c : {Case{false, true, true}, Case{true, false, true}, Case{true, true, false}}) {
        std::optional<bool> asked;
        auto run = testing::collect(
            notifier.requestAuthorizationIfNeeded(c.available, c.enabled, c.active, slowUndecided, countedRequest),
            &asked);
        ASSERT_TRUE(testing::spinUntil([&] { return asked.has_value(); }));
        EXPECT_FALSE(*asked);
    }
    EXPECT_EQ(statusAsks, 0);

    // Both calls start before the loop spins, so they overlap. The first makes the request and
    // returns true; the second finds it under way and returns false, leaving one request in total.
    std::optional<bool> first, second;
    auto one = testing::collect(notifier.requestAuthorizationIfNeeded(true, true, true, slowUndecided, countedRequest),
                                &first);
    auto two = testing::collect(notifier.requestAuthorizationIfNeeded(true, true, true, slowUndecided, countedRequest),
                                &second);
    ASSERT_TRUE(testing::spinUntil([&] { return first && second; }));
    EXPECT_TRUE(*first);
    EXPECT_FALSE(*second);
    EXPECT_EQ(requests, 1);
    EXPECT_FALSE(notifier.authorizationRequestInFlight());

    // A status that is already decided leads to no request, so the count stays at 1.
    std::optional<bool> decided;
    auto three = testing::collect(
        notifier.requestAuthorizationIfNeeded(true, true, true, alreadyGranted, countedRequest), &decided);
    ASSERT_TRUE(testing::spinUntil([&] { return decided.has_value(); }));
    EXPECT_FALSE(*decided);
    EXPECT_EQ(requests, 1);

    // The setting stored as text is no Boolean: it counts as on.
    defaults->set(batchFinishedKey, "false");
    std::optional<bool> textSetting;
    auto four = testing::collect(
        notifier.requestAuthorizationIfNeeded(true, std::nullopt, true, slowUndecided, countedRequest), &textSetting);
    ASSERT_TRUE(testing::spinUntil([&] { return textSetting.has_value(); }));
    EXPECT_TRUE(*textSetting);
    Defaults::removeSuite(defaults->suiteName());
}

}  // namespace
}  // namespace tarvello
