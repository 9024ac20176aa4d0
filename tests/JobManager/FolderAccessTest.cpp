/*
 * Drives the manager's folder access check from write probe to chooser to stored bookmark, with a
 * scripted chooser in place of the dialog. A folder that passes the probe is granted and
 * remembered until the scopes end; otherwise the chooser is asked, its choice must cover the
 * needed folder, and the folder is probed again. The fixture wires the manager to the chooser and
 * to the bookmark defaults, and the tests read the outcome from the result, the recorded requests,
 * the granted folders and the defaults. Tests that need a read-only volume skip themselves where
 * none can be mounted.
 */
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/mount.h>

#include <QCoro/QCoroTimer>

#include "JobManager/ManagerFixtures.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/Bookmark.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Jobs/Manager/DestinationFolderAccess.h"
#include "support/ScratchMount.h"

namespace tarvello::testing {
namespace {
namespace fs = std::filesystem;

// A folder chooser the test answers; it stays open while `hold` is set.
struct ScriptedChooser {
    std::vector<FolderChooserRequest> requests;
    // Left empty, it stands for a user who cancels: the chooser then returns no folder.
    std::function<std::optional<fs::path>(const FolderChooserRequest&)> answer;
    bool hold = false;
    int open = 0;
    // Highest number of choosers open at the same moment; a value of 2 would mean that two calls
    // overlapped.
    int mostOpen = 0;
};

// Both parameters are taken by value so that they live in the coroutine frame across the
// suspensions below; references could dangle by then.
QCoro::Task<std::optional<fs::path>> runChooser(std::shared_ptr<ScriptedChooser> chooser, FolderChooserRequest request) {
    chooser->requests.push_back(request);
    chooser->mostOpen = std::max(chooser->mostOpen, ++chooser->open);
    // Polling with a timer returns control to the event loop, so a test can go on working and
    // clear `hold` while the chooser counts as open.
    while (chooser->hold) {
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(5));
        co_await std::move(pause);
    }
    // The answer is looked up after the hold ends, so a callback sees the state of that moment. It
    // runs before `open` drops, as if the user were still in the dialog.
    std::optional<fs::path> answer = chooser->answer ? chooser->answer(request) : std::nullopt;
    --chooser->open;
    co_return answer;
}

std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

bool remountWritable(const fs::path& at) {
    // A remount without MS_RDONLY lifts the write protection. The remaining flags have to be
    // repeated, because a remount sets them anew instead of adding to the old ones.
    return ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

class FolderAccess : public ::testing::Test {
protected:
    FolderAccess() {
        h.manager->setFolderBookmarkDefaults(h.defaults);
        // The lambda captures its own copy of the shared pointer, not the fixture, so the manager
        // can keep it independently of the member.
        h.manager->folderChooser = [chooser = chooser](FolderChooserRequest request) {
            return runChooser(chooser, std::move(request));
        };
    }

    bool prepare(const fs::path& folder, std::function<bool()> isCancelled = {}) {
        // Waits for the task to finish and lets its exception through, which the cancellation
        // checks rely on. Tests that must act while the chooser is open use start() instead.
        return await(h.manager->prepareFolderAccess(folder, std::move(isCancelled)));
    }
    std::optional<DefaultsDictionary> storedBookmarks() const {
        return h.defaults->dictionary(DestinationFolderAccess::bookmarksKey);
    }
    // A destination on a volume that refuses writes; null where mounting is not allowed.
    std::unique_ptr<ScratchMount> readOnlyDestination(const fs::path& at) {
        auto mount = ScratchMount::make(at);
        // A volume that could be mounted but not made read-only is given up as well, so that a
        // non-null result does refuse writes.
        if (mount && !mount->remountReadOnly()) mount.reset();
        return mount;
    }

    ManagerHarness h;
    // Members are destroyed in reverse order, so this pointer goes before the manager; the copy in
    // the manager's lambda keeps the object alive until then.
    std::shared_ptr<ScriptedChooser> chooser = std::make_shared<ScriptedChooser>();
};

TEST_F(FolderAccess, StoredBookmarksCoverTheirFolderAndItsDescendantsOnly) {
    fs::create_directories(h.dir / "Media/Show/Mix");
    fs::create_directories(h.dir / "Med");
    const fs::path needed = h.dir / "Media/Show/Mix";
    auto bookmark = [](const fs::path& p) { return DefaultsData{*Bookmark::make(p)}; };

    // "Med" is a prefix of "Media" as text but not as a path component, so a plain string
    // comparison would wrongly accept it.
    h.defaults->set(DestinationFolderAccess::bookmarksKey, DefaultsDictionary{{(h.dir / "Med").string(), bookmark(h.dir / "Med")}});
    EXPECT_EQ(DestinationFolderAccess::storedFolderBookmark(*h.defaults, needed), std::nullopt);

    h.defaults->set(DestinationFolderAccess::bookmarksKey,
                    DefaultsDictionary{{(h.dir / "Media").string(), bookmark(h.dir / "Media")}});
    EXPECT_EQ(DestinationFolderAccess::storedFolderBookmark(*h.defaults, needed), h.dir / "Media");
    EXPECT_EQ(DestinationFolderAccess::storedFolderBookmark(*h.defaults, h.dir / "Media"), h.dir / "Media");

    // A bookmark whose folder is gone does not resolve and is passed over.
    h.defaults->set(DestinationFolderAccess::bookmarksKey,
                    DefaultsDictionary{{(h.dir / "Media").string(), DefaultsData{{'x'}}}});
    EXPECT_EQ(DestinationFolderAccess::storedFolderBookmark(*h.defaults, needed), std::nullopt);
}

TEST_F(FolderAccess, OneValueThatIsNotDataMakesEveryStoredBookmarkUnusableAndTheNextSaveReplacesAll) {
    fs::create_directories(h.dir / "Media/Mix");
    h.defaults->set(DestinationFolderAccess::bookmarksKey,
                    DefaultsDictionary{{(h.dir / "Media").string(), DefaultsData{*Bookmark::make(h.dir / "Media")}},
                                       {"/elsewhere", DefaultsValue(std::string("not data"))}});
    // The entry for Media is valid and would cover Media/Mix, yet the string next to it spoils the
    // whole dictionary.
    EXPECT_EQ(DestinationFolderAccess::storedFolderBookmark(*h.defaults, h.dir / "Media/Mix"), std::nullopt);

    const auto data = *Bookmark::make(h.dir / "Media/Mix");
    DestinationFolderAccess::saveFolderBookmark(*h.defaults, h.dir / "Media/Mix", data);
    const auto stored = storedBookmarks();
    ASSERT_TRUE(stored);
    // Saving starts from an empty dictionary here, so the valid Media entry is lost along with the
    // bad one.
    EXPECT_EQ(*stored, (DefaultsDictionary{{(h.dir / "Media/Mix").string(), DefaultsData{data}}}));
}

TEST_F(FolderAccess, TheChosenFolderMustCoverTheNeededOne) {
    const fs::path needed = h.dir / "Show/Mix";
    fs::create_directories(needed / "Stems");
    fs::create_directories(h.dir / "Show/Music");
    fs::create_directories(h.dir / "Show/Mixdown");
    fs::create_directory_symlink(needed, h.dir / "link to mix");
    struct Case {
        fs::path chosen;
        bool covers;
    };
    // Coverage is judged on resolved paths and whole components: the link leads to Mix itself and
    // "Show/./Mix/.." comes down to Show. Mixdown and Mi merely share letters with Mix, and Stems
    // lies below the needed folder, which is not enough.
    const std::vector<Case> cases = {
        {needed, true},
        {h.dir / "link to mix", true},
        {h.dir / "Show", true},
        {h.dir / "Show/./Mix/..", true},
        {h.dir / "Show/Music", false},
        {h.dir / "Show/Mixdown", false},
        {needed / "Stems", false},
        {h.dir / "Show/Mi", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen.string());
        ::testing::internal::CaptureStderr();
        const auto checked = DestinationFolderAccess::checkChosenFolder(c.chosen, needed);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(checked.granted, c.covers);
        EXPECT_EQ(checked.bookmark.has_value(), c.covers);
        // The choice is handed back as it was given, so for the link this is the link's path and
        // not its target.
        EXPECT_EQ(checked.chosen, c.covers ? std::optional(c.chosen) : std::nullopt);
        EXPECT_EQ(checked.access, nullptr);
        // Both sides are booleans: the line must appear for a refused choice and be absent for a
        // covering one.
        EXPECT_EQ(log.find("Gewählter Ordner deckt den benötigten Zielordner nicht ab") != std::string::npos, !c.covers);
        // Paths stay out of the log in clear.
        EXPECT_EQ(log.find(h.dir.path().string()), std::string::npos);
    }
    // The check itself writes nothing into the needed folder.
    EXPECT_EQ(folderEntries(needed), std::vector<std::string>{"Stems"});
}

TEST_F(FolderAccess, AWritableFolderIsGrantedByTheWriteTestOnceAndLeavesNoFile) {
    const fs::path folder = h.dir / "Out";
    fs::create_directories(folder);
    EXPECT_TRUE(prepare(folder));
    EXPECT_TRUE(folderEntries(folder).empty());
    EXPECT_TRUE(chooser->requests.empty());
    EXPECT_TRUE(h.manager->accessedFolders().contains(JobManager::standardized(folder)));
    // A grant from the write test needs no bookmark, so none is stored.
    EXPECT_FALSE(storedBookmarks());

    // Granted folders are not probed again: a gone folder would fail the probe.
    fs::remove(folder);
    // The trailing slash is deliberate: the grant is found under the standardized path, so another
    // spelling of the same folder matches.
    EXPECT_TRUE(prepare(h.dir / "Out/"));
    EXPECT_TRUE(chooser->requests.empty());

    // Ending the folder scopes forgets the grant.
    h.manager->endDestinationFolderScopes();
    // Without the grant the probe runs again and fails on the removed folder; the chooser is then
    // asked and has no answer.
    EXPECT_FALSE(prepare(folder));
    EXPECT_EQ(chooser->requests.size(), 1u);
}

TEST_F(FolderAccess, AReadOnlyFolderWithTheChooserCancelledIsRefusedWithoutTrace) {
    const fs::path folder = h.dir / "Locked";
    auto mount = readOnlyDestination(folder);
    if (!mount) GTEST_SKIP() << "no read-only volume can be mounted here";
    EXPECT_FALSE(prepare(folder));
    ASSERT_EQ(chooser->requests.size(), 1u);
    // The chooser is told the needed folder itself, not a parent of it.
    EXPECT_EQ(chooser->requests[0].directory, folder);
    EXPECT_EQ(chooser->requests[0].prompt, localized("action.chooseFolder"));
    EXPECT_EQ(chooser->requests[0].message, localized("error.writeProtected.message"));
    EXPECT_TRUE(folderEntries(folder).empty());
    EXPECT_FALSE(storedBookmarks());
    EXPECT_TRUE(h.manager->accessedFolders().empty());
}

TEST_F(FolderAccess, AChosenSiblingIsRefusedWithTheLogLine) {
    const fs::path folder = h.dir / "Show/Locked";
    auto mount = readOnlyDestination(folder);
    if (!mount) GTEST_SKIP() << "no read-only volume can be mounted here";
    fs::create_directories(h.dir / "Show/Other");
    // Other is writable but a sibling of Locked, so the refusal comes from coverage and not from a
    // failed write.
    chooser->answer = [&](const FolderChooserRequest&) { return std::optional(h.dir / "Show/Other"); };
    ::testing::internal::CaptureStderr();
    const bool granted = prepare(folder);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(granted);
    EXPECT_NE(log.find("Gewählter Ordner deckt den benötigten Zielordner nicht ab: gewählt="), std::string::npos) << log;
    EXPECT_EQ(chooser->requests.size(), 1u);
    EXPECT_FALSE(storedBookmarks());
}

TEST_F(FolderAccess, AChosenParentIsGrantedAndItsBookmarkStored) {
    const fs::path parent = h.dir / "Show";
    const fs::path folder = parent / "Locked";
    auto mount = readOnlyDestination(folder);
    if (!mount) GTEST_SKIP() << "no read-only volume can be mounted here";
    // The user makes the volume writable before picking the parent.
    chooser->answer = [&](const FolderChooserRequest&) {
        // This runs after the first probe has failed and before the second one, which is why the
        // same call can still end in a grant.
        EXPECT_TRUE(remountWritable(folder));
        return std::optional(parent);
    };
    EXPECT_TRUE(prepare(folder));
    // The grant is recorded for the needed folder, while the bookmark below is stored under the
    // chosen parent.
    EXPECT_TRUE(h.manager->accessedFolders().contains(folder));
    EXPECT_TRUE(folderEntries(folder).empty());
    const auto stored = storedBookmarks();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    ASSERT_TRUE(stored->contains(parent.string()));
    const auto* data = stored->at(parent.string()).get<DefaultsData>();
    ASSERT_TRUE(data);
    EXPECT_EQ(Bookmark::resolve(data->bytes)->path, parent);
    // The stored bookmark now covers the folder for a later run.
    EXPECT_EQ(DestinationFolderAccess::storedFolderBookmark(*h.defaults, folder), parent);
}

TEST_F(FolderAccess, ACoveringChoiceWhoseFolderStaysUnwritableIsRefusedButKeepsItsBookmark) {
    const fs::path folder = h.dir / "Locked";
    auto mount = readOnlyDestination(folder);
    if (!mount) GTEST_SKIP() << "no read-only volume can be mounted here";
    // The right folder is chosen, but the volume stays read-only, so the second probe fails too.
    chooser->answer = [&](const FolderChooserRequest&) { return std::optional(folder); };
    EXPECT_FALSE(prepare(folder));
    const auto stored = storedBookmarks();
    ASSERT_TRUE(stored);
    // The bookmark is kept even though access is refused, so storing it does not depend on the
    // second write test.
    EXPECT_TRUE(stored->contains(folder.string()));
    EXPECT_TRUE(h.manager->accessedFolders().empty());
}

TEST_F(FolderAccess, OneChooserAtATime) {
    // Neither folder exists, so both probes fail and both calls need the chooser.
    const fs::path first = h.dir / "missing one";
    const fs::path second = h.dir / "missing two";
    chooser->hold = true;
    auto a = start(h.manager->prepareFolderAccess(first, {}));
    auto b = start(h.manager->prepareFolderAccess(second, {}));
    ASSERT_TRUE(runUntil([&] { return chooser->requests.size() == 1; }));
    // Gives the second call time to reach the chooser; without the wait the next check could pass
    // merely because that call was still probing.
    settle(20);
    EXPECT_EQ(chooser->requests.size(), 1u);
    EXPECT_TRUE(h.manager->isFolderChooserOpen());
    chooser->hold = false;
    // With the hold gone the first chooser closes, and the waiting call then opens its own.
    ASSERT_TRUE(runUntil([&] { return a->done && b->done; }));
    EXPECT_EQ(chooser->mostOpen, 1);
    ASSERT_EQ(chooser->requests.size(), 2u);
    // The probes race on their lanes; either may reach the chooser first.
    EXPECT_EQ((std::set<fs::path>{chooser->requests[0].directory, chooser->requests[1].directory}),
              (std::set<fs::path>{first, second}));
    EXPECT_FALSE(*a->value);
    EXPECT_FALSE(*b->value);
    EXPECT_FALSE(h.manager->isFolderChooserOpen());
}

TEST_F(FolderAccess, StoppingOrEndingTheScopesIsACancellation) {
    const fs::path missing = h.dir / "missing";
    // Cancellation is thrown and not returned as false, so callers can tell a stop from a refusal.
    EXPECT_THROW(prepare(missing, [] { return true; }), CancellationError);
    h.manager->setAAFTerminationRequested(true);
    EXPECT_THROW(prepare(missing), CancellationError);
    // The flag has to be cleared, or the calls below would throw before they reach the chooser.
    h.manager->setAAFTerminationRequested(false);
    EXPECT_TRUE(chooser->requests.empty());

    // The scopes end while the chooser is open: the call throws once it closes.
    chooser->hold = true;
    // This answer covers the missing folder, so its bookmark would be stored if the call went on;
    // the empty defaults further down show that it stopped.
    chooser->answer = [&](const FolderChooserRequest&) { return std::optional(h.dir.path()); };
    auto pending = start(h.manager->prepareFolderAccess(missing, {}));
    // The scopes must end while the chooser is open, so the test waits for that state first.
    ASSERT_TRUE(runUntil([&] { return chooser->open == 1; }));
    h.manager->endDestinationFolderScopes();
    chooser->hold = false;
    ASSERT_TRUE(runUntil([&] { return pending->done; }));
    ASSERT_TRUE(pending->error);
    EXPECT_THROW(std::rethrow_exception(pending->error), CancellationError);
    EXPECT_FALSE(storedBookmarks());

    // The end of the program closes an open chooser without a folder: that is
    // a cancellation, no refusal to tell.
    h.manager->endDestinationFolderScopes();
    int refusals = 0;
    // Counts the refusal signal, which must stay silent when the call ends in a cancellation.
    QObject::connect(h.manager.get(), &JobManager::folderAccessRefused, h.manager.get(), [&] { ++refusals; });
    chooser->hold = true;
    chooser->answer = {};
    auto ending = start(h.manager->prepareFolderAccess(missing, {}));
    ASSERT_TRUE(runUntil([&] { return chooser->open == 1; }));
    // Set while the chooser is open, so the flag has to be checked again after it closes;
    // otherwise the missing answer would count as a refusal.
    h.manager->setAAFTerminationRequested(true);
    chooser->hold = false;
    ASSERT_TRUE(runUntil([&] { return ending->done; }));
    ASSERT_TRUE(ending->error);
    EXPECT_THROW(std::rethrow_exception(ending->error), CancellationError);
    EXPECT_EQ(refusals, 0);
}

}  // namespace
}  // namespace tarvello::testing
