// Existing files renamed in place: the walk of dropped items, the model's list
// and its lifecycle, a run with its undo, all on real folders.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include <sys/mount.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/NameShift/NameShiftExistingFiles.h"
#include "support/NameShiftFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Kind = NameShiftRenameCandidate::Kind;
using Entry = NameShiftExistingFiles::WalkEntry;
using Options = NameShiftExistingOptions;

// The main thread of a test: what the model posts runs when the test waits.
class MainQueue {
public:
    NameShiftExistingFiles::Post post() const {
        return [state = state_](std::function<void()> work) {
            {
                std::lock_guard guard(state->lock);
                state->work.push_back(std::move(work));
            }
            state->ready.notify_all();
        };
    }
    // Runs posted work until `done` holds; false on time-out.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            std::unique_lock guard(state_->lock);
            if (!state_->ready.wait_until(guard, deadline, [&] { return !state_->work.empty(); })) return false;
            auto work = std::move(state_->work.front());
            state_->work.pop_front();
            guard.unlock();
            work();
        }
        return true;
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<std::function<void()>> work;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Shoot/ a.wav, B/b.wav, C/c.wav, C/.hidden, z.wav, file10.wav, file2.wav,
// __MACOSX/m.wav, a link to C, a link to a.wav.
void makeShoot(const fs::path& root) {
    for (const char* file : {"a.wav", "B/b.wav", "C/c.wav", "C/.hidden", "z.wav", "file10.wav", "file2.wav",
                             "__MACOSX/m.wav"})
        testing::writeText(root / file, file);
    fs::create_directory_symlink(root / "C", root / "linked folder");
    fs::create_symlink(root / "a.wav", root / "linked file.wav");
}

std::vector<std::string> describe(const std::vector<Entry>& entries, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        std::string text = entry.url.lexically_relative(base).string();
        if (entry.kind == Kind::folder) text += "/";
        if (!entry.relativeFolder.empty()) text += " in " + entry.relativeFolder;
        out.push_back(text);
    }
    return out;
}

TEST(NameShiftExistingWalk, OptionsDecideWhatIsListedInBrowserOrder) {
    testing::TempDir dir;
    const fs::path shoot = dir / "Shoot";
    makeShoot(shoot);
    const std::vector<NameShiftExistingFiles::Root> roots = {{"r", shoot}};
    struct Case {
        const char* what;
        Options options;
        std::vector<std::string> entries;
    };
    const std::string in = " in Shoot";
    const Case cases[] = {
        {"files only", {true, false, false},
         {"Shoot/a.wav" + in, "Shoot/file2.wav" + in, "Shoot/file10.wav" + in, "Shoot/linked file.wav" + in,
          "Shoot/z.wav" + in}},
        {"everything", {true, true, true},
         {"Shoot/", "Shoot/a.wav" + in, "Shoot/B/" + in, "Shoot/C/" + in, "Shoot/file2.wav" + in,
          "Shoot/file10.wav" + in, "Shoot/linked file.wav" + in, "Shoot/z.wav" + in,
          "Shoot/C/c.wav in Shoot \u203A C", "Shoot/B/b.wav in Shoot \u203A B"}},
        {"folders with subfolders", {false, true, true}, {"Shoot/", "Shoot/B/" + in, "Shoot/C/" + in}},
        {"subfolders alone", {false, false, true}, {}},
        {"nothing", {false, false, false}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(NameShiftExistingFiles::enumerate(roots, c.options, {}), dir.path()), c.entries) << c.what;

    // An excluded subfolder has no entry, its contents are still walked; a
    // hidden file dropped itself is listed; a dropped __MACOSX is walked.
    const auto excluded = NameShiftExistingFiles::enumerate(
        {{"r", shoot / "B"}, {"h", shoot / "C/.hidden"}, {"m", shoot / "__MACOSX"}}, {true, true, true},
        {shoot / "B"});
    EXPECT_EQ(describe(excluded, dir.path()),
              (std::vector<std::string>{"Shoot/B/b.wav in B", "Shoot/C/.hidden", "Shoot/__MACOSX/",
                                        "Shoot/__MACOSX/m.wav in __MACOSX"}));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(NameShiftExistingFiles::enumerate(roots, {true, true, true}, {}, stop.get_token()).empty());
}

// A folder bound inside itself would be walked forever.
TEST(NameShiftExistingWalk, AFolderMountedInsideItselfIsWalkedOnce) {
    testing::TempDir dir;
    testing::writeText(dir / "Shoot/take.wav", "");
    fs::create_directory(dir / "Shoot/loop");
    if (::mount((dir / "Shoot").c_str(), (dir / "Shoot/loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "this process may not bind-mount";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{dir / "Shoot/loop"};
    const auto entries = NameShiftExistingFiles::enumerate({{"r", dir / "Shoot"}}, {true, true, true}, {});
    EXPECT_EQ(describe(entries, dir.path()),
              (std::vector<std::string>{"Shoot/", "Shoot/loop/ in Shoot", "Shoot/take.wav in Shoot"}));
}

struct Model {
    MainQueue main;
    std::vector<Options> saved;
    std::shared_ptr<NameShiftExistingFiles> files =
        NameShiftExistingFiles::create({}, [this](const Options& options) { saved.push_back(options); }, main.post());

    bool walked() {
        return main.runUntil([&] { return !files->isEnumerating(); });
    }
    NameShiftExistingFiles::Counts run(const std::function<void(std::function<void(NameShiftExistingFiles::Counts)>)>& start) {
        std::optional<NameShiftExistingFiles::Counts> counts;
        start([&](NameShiftExistingFiles::Counts c) { counts = c; });
        EXPECT_TRUE(main.runUntil([&] { return counts.has_value(); }));
        return counts.value_or(NameShiftExistingFiles::Counts{-1, -1});
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& candidate : files->candidates()) out.push_back(candidate.url.filename().string());
        return out;
    }
};

TEST(NameShiftExistingFiles, RootsOptionsRemovalAndReset) {
    testing::TempDir dir;
    makeShoot(dir / "Shoot");
    Model model;
    model.files->addRoots({dir / "Shoot", dir / "Shoot/", dir / "Shoot/a.wav", "relative/x.wav", {}});
    EXPECT_EQ(model.files->roots().size(), 2u);
    ASSERT_TRUE(model.walked());
    EXPECT_EQ(model.names(),
              (std::vector<std::string>{"a.wav", "file2.wav", "file10.wav", "linked file.wav", "z.wav"}))
        << "a file dropped and found in a dropped folder is listed once";
    const auto generation = model.files->generation();
    model.files->addRoots({dir / "Shoot"});
    EXPECT_FALSE(model.files->isEnumerating()) << "no new root, no walk";
    EXPECT_EQ(model.files->generation(), generation);

    // The same URL keeps its id across walks; options saved once per change.
    const std::string idOfA = model.files->candidates().front().id;
    model.files->setOptions({true, true, false});
    model.files->setOptions({true, true, false});
    model.files->setOptions({true, false, false});
    EXPECT_EQ(model.saved, (std::vector<Options>{{true, true, false}, {true, false, false}}));
    ASSERT_TRUE(model.walked());
    EXPECT_EQ(model.files->candidates().front().id, idOfA);

    // Removing a file inside a dropped folder keeps the folder's root and
    // excludes the file from later walks; removing a dropped file drops its root.
    model.files->remove({model.files->candidates()[1].id});
    EXPECT_EQ(model.files->roots().size(), 2u);
    model.files->remove({model.files->candidates().front().id});
    EXPECT_EQ(model.files->roots().size(), 1u);
    model.files->refresh();
    ASSERT_TRUE(model.walked());
    EXPECT_EQ(model.names(), (std::vector<std::string>{"file10.wav", "linked file.wav", "z.wav"}));
    model.files->markMissing(dir / "Shoot/z.wav");
    EXPECT_EQ(model.files->missing().size(), 1u);
    EXPECT_TRUE(model.files->canReset());

    model.files->setOptions({true, true, true});
    model.files->reset();
    EXPECT_TRUE(model.files->roots().empty());
    EXPECT_TRUE(model.files->candidates().empty());
    EXPECT_TRUE(model.files->missing().empty());
    EXPECT_EQ(model.files->options(), Options{});
    EXPECT_EQ(model.saved.back(), Options{});
    EXPECT_FALSE(model.files->canReset());
    // A walk started before the reset publishes nothing.
    EXPECT_FALSE(model.main.runUntil([&] { return !model.files->candidates().empty(); }, std::chrono::seconds(1)));

    model.files->setOptions({false, false, true});
    EXPECT_FALSE(model.files->hasNoOptions());
}

TEST(NameShiftExistingFiles, ALaterRefreshWinsOverAnEarlierWalk) {
    testing::TempDir dir;
    testing::writeText(dir / "one/a.wav", "");
    testing::writeText(dir / "two/b.wav", "");
    Model model;
    model.files->addRoots({dir / "one"});
    model.files->remove({});
    model.files->addRoots({dir / "two"});
    ASSERT_TRUE(model.walked());
    EXPECT_EQ(model.names(), (std::vector<std::string>{"a.wav", "b.wav"}));
    EXPECT_TRUE(model.files->spansSeveralFolders());
}

TEST(NameShiftExistingFiles, RunMovesWhatLiesInRenamedFoldersAndUndoTakesItBack) {
    testing::TempDir dir;
    testing::writeText(dir / "Shoot/Day/take.wav", "take");
    testing::writeText(dir / "Shoot/other.wav", "other");
    testing::writeText(dir / "Shoot/skip.wav", "skip");
    Model model;
    model.files->setOptions({true, true, true});
    model.files->addRoots({dir / "Shoot"});
    ASSERT_TRUE(model.walked());
    EXPECT_EQ(model.names(), (std::vector<std::string>{"Shoot", "Day", "other.wav", "skip.wav", "take.wav"}));
    model.files->remove({model.files->candidates()[3].id});  // skip.wav, excluded now

    auto rules = testing::editRules([](auto& r) { r.suffix = "_v2"; });
    rules.correctSpelling = false;
    const auto planned = NameShiftExistingFiles::plans(model.files->candidates(), {}, {}, rules,
                                                       testing::localTime(2024, 3, 11), {}, false);
    ASSERT_EQ(planned.plans.size(), 4u);
    EXPECT_EQ(model.run([&](auto done) { model.files->rename(planned.plans, rules, done); }),
              (NameShiftExistingFiles::Counts{4, 0}));
    EXPECT_EQ(model.files->lastRun(), (NameShiftExistingFiles::Counts{4, 0}));
    EXPECT_EQ(readText(dir / "Shoot_v2/Day_v2/take_v2.wav"), "take");
    EXPECT_EQ(model.files->roots().front().url, dir / "Shoot_v2");
    EXPECT_TRUE(model.files->excluded().count(dir / "Shoot_v2/skip.wav"));
    EXPECT_EQ(model.files->candidates().back().url, dir / "Shoot_v2/Day_v2/take_v2.wav");
    EXPECT_EQ(model.files->renamedWith().size(), 4u);
    ASSERT_TRUE(model.files->undoPlan());

    // Renamed with these rules: the next planning leaves them alone.
    const auto again = NameShiftExistingFiles::plans(model.files->candidates(), {}, {}, rules,
                                                     testing::localTime(2024, 3, 11), model.files->renamedWith(), false);
    for (const auto& plan : again.plans) EXPECT_EQ(plan.decision, NameShiftRenamePlan::Decision::unchanged());
    EXPECT_EQ(model.run([&](auto done) { model.files->rename(again.plans, rules, done); }),
              NameShiftExistingFiles::Counts{});

    // Changed since: left under its new name, with the failure noted.
    testing::writeText(dir / "Shoot_v2/other_v2.wav", "other, edited");
    EXPECT_EQ(model.run([&](auto done) { model.files->undoLastRename(done); }), (NameShiftExistingFiles::Counts{3, 1}));
    EXPECT_EQ(readText(dir / "Shoot/Day/take.wav"), "take");
    EXPECT_EQ(readText(dir / "Shoot/other_v2.wav"), "other, edited");
    EXPECT_FALSE(model.files->lastRun());
    EXPECT_FALSE(model.files->undoPlan());
    EXPECT_EQ(model.files->renamedWith().size(), 1u);
    EXPECT_EQ(model.files->failures().begin()->second, localized("nameShift.undo.changed"));
    EXPECT_EQ(model.files->roots().front().url, dir / "Shoot");
    EXPECT_EQ(model.run([&](auto done) { model.files->undoLastRename(done); }), NameShiftExistingFiles::Counts{});
}

TEST(NameShiftExistingFiles, ARunWhereEverythingFailsLeavesNoUndo) {
    testing::TempDir dir;
    testing::writeText(dir / "a.wav", "");
    testing::writeText(dir / "b.wav", "");
    Model model;
    model.files->addRoots({dir / "a.wav", dir / "b.wav"});
    ASSERT_TRUE(model.walked());
    std::vector<NameShiftRenamePlan> plans;
    for (const auto& candidate : model.files->candidates())
        plans.push_back({candidate.id, NameShiftRenamePlan::Decision::rename("x.wav"), {}});
    testing::writeText(dir / "x.wav", "someone else's");
    const NameShiftRules rules;
    EXPECT_EQ(model.run([&](auto done) { model.files->rename(plans, rules, done); }),
              (NameShiftExistingFiles::Counts{0, 2}));
    EXPECT_EQ(model.files->failures().size(), 2u);
    EXPECT_FALSE(model.files->undoPlan());
    EXPECT_EQ(readText(dir / "x.wav"), "someone else's");
}

TEST(NameShiftExistingFiles, RelocatedFollowsTheDeepestRenamedFolder) {
    const std::unordered_map<std::string, std::string> renames = {{"/A/B", "/A2/B2"}, {"/A", "/A2"}};
    EXPECT_EQ(NameShiftExistingFiles::relocated("/A/B/c", renames), fs::path("/A2/B2/c"));
    EXPECT_EQ(NameShiftExistingFiles::relocated("/A/d", renames), fs::path("/A2/d"));
    EXPECT_EQ(NameShiftExistingFiles::relocated("/AB/d", renames), fs::path("/AB/d"));
    EXPECT_EQ(NameShiftExistingFiles::relocated("/A", renames), fs::path("/A2"));
    // Siblings passing a name along: what was in A is in B now, not in C.
    const std::unordered_map<std::string, std::string> chain = {{"/X/A", "/X/B"}, {"/X/B", "/X/C"}};
    EXPECT_EQ(NameShiftExistingFiles::relocated("/X/A/f", chain), fs::path("/X/B/f"));
    EXPECT_EQ(NameShiftExistingFiles::relocated("/X/B/f", chain), fs::path("/X/C/f"));
}

TEST(NameShiftExistingOptions, ReadsOnlyCompleteBooleanObjects) {
    EXPECT_EQ(Options::fromJSON(nlohmann::json::parse(R"({"files":false,"folders":true,"subfolders":true})")),
              (Options{false, true, true}));
    EXPECT_FALSE(Options::fromJSON(nlohmann::json::parse(R"({"files":false,"folders":true})")));
    EXPECT_FALSE(Options::fromJSON(nlohmann::json::parse(R"({"files":1,"folders":true,"subfolders":true})")));
    EXPECT_EQ(Options::fromJSON(Options{true, false, true}.toJSON()), (Options{true, false, true}));
}

}  // namespace
}  // namespace tarvello
