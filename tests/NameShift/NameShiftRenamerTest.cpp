// The renamer on a real folder: swaps, chains, case changes, folders with their
// contents, names at the length limit; nothing is ever replaced, undo restores
// names and inodes and leaves an item that changed meanwhile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/ItemOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/NameShift/NameShiftRenamer.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Operation = NameShiftRenameOperation;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Name → (inode, contents) of everything in a folder, hidden entries included.
std::map<std::string, std::pair<ino_t, std::string>> folderState(const fs::path& folder) {
    std::map<std::string, std::pair<ino_t, std::string>> state;
    for (const auto& entry : fs::directory_iterator(folder))
        state[entry.path().filename().string()] = {inodeOf(entry.path()),
                                                   entry.is_regular_file() ? readAll(entry.path()) : std::string()};
    return state;
}

Operation op(const std::string& id, const fs::path& from, const std::string& newName) { return {id, from, newName}; }

std::string failureOf(const NameShiftRenameOutcome& outcome) { return outcome.failure.value_or(""); }

TEST(NameShiftRenamer, ExchangesAndChainsInOneFolderEndAsAsked) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::pair<std::string, std::string>> renames;
    };
    const std::string longA = std::string(230, 'a') + ".wav", longB = std::string(230, 'b') + ".wav";
    const Case cases[] = {
        {"swap", {"a.wav", "b.wav"}, {{"a.wav", "b.wav"}, {"b.wav", "a.wav"}}},
        {"chain", {"a.wav", "b.wav"}, {{"a.wav", "b.wav"}, {"b.wav", "c.wav"}}},
        {"three-cycle", {"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "a"}}},
        {"case only", {"mix.wav"}, {{"mix.wav", "Mix.WAV"}}},
        {"composed to decomposed", {"Caf\u00e9.wav"}, {{"Caf\u00e9.wav", "Cafe\u0301.wav"}}},
        {"swap of 234-byte names", {longA, longB}, {{longA, longB}, {longB, longA}}},
        {"255-byte name", {"x"}, {{"x", std::string(255, 'n')}}},
        {"newlines", {"line\none", "two"}, {{"line\none", "two"}, {"two", "line\none"}}},
        {"swap differing in case", {"A.wav", "b.wav"}, {{"A.wav", "B.wav"}, {"b.wav", "a.wav"}}},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        for (const auto& file : c.files) testing::writeText(dir / file, "content of " + file);
        const auto before = folderState(dir.path());
        std::vector<Operation> operations;
        for (std::size_t i = 0; i < c.renames.size(); ++i)
            operations.push_back(op(std::to_string(i), dir / c.renames[i].first, c.renames[i].second));
        const auto outcomes = NameShiftRenamer::perform(operations);
        ASSERT_EQ(outcomes.size(), operations.size()) << c.what;
        auto expected = before;
        std::map<std::string, std::pair<ino_t, std::string>> moved;
        for (const auto& [from, to] : c.renames) {
            moved[to] = before.at(from);
            expected.erase(from);
        }
        for (auto& [name, value] : moved) expected[name] = value;
        EXPECT_EQ(folderState(dir.path()), expected) << c.what;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            EXPECT_FALSE(outcomes[i].failure) << c.what << ": " << failureOf(outcomes[i]);
            EXPECT_EQ(outcomes[i].to, dir / c.renames[i].second) << c.what;
            EXPECT_EQ(outcomes[i].identity, NameShiftRenamer::fileIdentity(outcomes[i].to)) << c.what;
        }

        const auto plan = NameShiftRenamer::undoPlan(operations, outcomes);
        for (const auto& outcome : NameShiftRenamer::undo(plan.operations, plan.identities))
            EXPECT_FALSE(outcome.failure) << c.what << " undo: " << failureOf(outcome);
        EXPECT_EQ(folderState(dir.path()), before) << c.what << " after undo";
    }
}

TEST(NameShiftRenamer, NeverReplacesAndReportsWhy) {
    testing::TempDir dir;
    testing::writeText(dir / "a.wav", "a");
    testing::writeText(dir / "b.wav", "b");
    testing::writeText(dir / "outsider.wav", "outsider");
    const auto before = folderState(dir.path());
    const auto outcomes = NameShiftRenamer::perform({
        op("1", dir / "a.wav", "outsider.wav"),  // held by an item outside the batch
        op("2", dir / "b.wav", "same.wav"),
        op("3", dir / "gone.wav", "x.wav"),
        op("4", dir / "a.wav", "../escape.wav"),
    });
    EXPECT_EQ(failureOf(outcomes[0]), localized("nameShift.error.taken"));
    EXPECT_EQ(outcomes[0].to, dir / "a.wav");
    EXPECT_FALSE(outcomes[0].identity);
    EXPECT_FALSE(outcomes[1].failure);
    EXPECT_EQ(failureOf(outcomes[2]), localized("nameShift.error.missing"));
    EXPECT_TRUE(outcomes[3].failure);
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.wav"));
    EXPECT_EQ(readAll(dir / "outsider.wav"), "outsider");
    EXPECT_EQ(inodeOf(dir / "outsider.wav"), before.at("outsider.wav").first);

    // Two items of one folder asked for the same name, one of them staged: the
    // first to arrive wins, the other is back under its own name.
    testing::TempDir second;
    for (const char* name : {"p", "q", "r"}) testing::writeText(second / name, name);
    const auto contested = NameShiftRenamer::perform(
        {op("1", second / "p", "q"), op("2", second / "q", "s"), op("3", second / "r", "q")});
    EXPECT_FALSE(contested[0].failure);
    EXPECT_FALSE(contested[1].failure);
    EXPECT_EQ(failureOf(contested[2]), localized("nameShift.error.taken"));
    EXPECT_EQ(readAll(second / "q"), "p");
    EXPECT_EQ(readAll(second / "s"), "q");
    EXPECT_EQ(readAll(second / "r"), "r");
    EXPECT_EQ(folderState(second.path()).size(), 3u);
}

TEST(NameShiftRenamer, FoldersAfterTheirContentsWithDestinationsFollowingThem) {
    testing::TempDir dir;
    testing::writeText(dir / "A/B/c.wav", "c");
    testing::writeText(dir / "A/d.wav", "d");
    testing::writeText(dir / "A/BC/x.wav", "x");
    testing::writeText(dir / "A/B/keep.wav", "keep");
    testing::writeText(dir / "A/B/keep 2.wav", "taken");
    const std::vector<Operation> operations = {
        op("folder", dir / "A", "A2"),           op("inner", dir / "A/B", "B2"),
        op("file", dir / "A/B/c.wav", "c2.wav"), op("next", dir / "A/BC/x.wav", "y.wav"),
        op("fails", dir / "A/B/keep.wav", "keep 2.wav"),
    };
    const auto outcomes = NameShiftRenamer::perform(operations);
    for (int i : {0, 1, 2, 3}) EXPECT_FALSE(outcomes[i].failure) << i;
    EXPECT_EQ(outcomes[0].to, dir / "A2");
    EXPECT_EQ(outcomes[1].to, dir / "A2/B2");
    EXPECT_EQ(outcomes[2].to, dir / "A2/B2/c2.wav");
    EXPECT_EQ(outcomes[3].to, dir / "A2/BC/y.wav");
    EXPECT_EQ(outcomes[4].from, dir / "A/B/keep.wav");
    EXPECT_EQ(outcomes[4].to, dir / "A2/B2/keep.wav");
    EXPECT_TRUE(outcomes[4].failure);
    EXPECT_EQ(readAll(dir / "A2/B2/c2.wav"), "c");

    const auto plan = NameShiftRenamer::undoPlan(operations, outcomes);
    ASSERT_EQ(plan.operations.size(), 4u);
    for (const auto& outcome : NameShiftRenamer::undo(plan.operations, plan.identities))
        EXPECT_FALSE(outcome.failure) << outcome.from << ": " << failureOf(outcome);
    EXPECT_EQ(readAll(dir / "A/B/c.wav"), "c");
    EXPECT_EQ(readAll(dir / "A/BC/x.wav"), "x");
    EXPECT_TRUE(fs::is_directory(dir / "A/B"));
}

// Two sibling folders passing a name along, each with a file renamed inside:
// every destination follows only the folder the file really lay in.
TEST(NameShiftRenamer, FolderChainsAmongSiblingsMoveTheirContentsOnce) {
    testing::TempDir dir;
    testing::writeText(dir / "A/a.wav", "a");
    testing::writeText(dir / "B/b.wav", "b");
    const auto outcomes = NameShiftRenamer::perform({op("1", dir / "A", "B"), op("2", dir / "B", "C"),
                                                     op("3", dir / "A/a.wav", "a2.wav"), op("4", dir / "B/b.wav", "b2.wav")});
    for (const auto& outcome : outcomes) EXPECT_FALSE(outcome.failure) << failureOf(outcome);
    EXPECT_EQ(outcomes[2].to, dir / "B/a2.wav");
    EXPECT_EQ(outcomes[3].to, dir / "C/b2.wav");
    EXPECT_EQ(readAll(outcomes[2].to), "a");
    EXPECT_EQ(readAll(outcomes[3].to), "b");
}

TEST(NameShiftRenamer, UndoLeavesWhatChangedOrVanishedAndTrustsWhatHadNoIdentity) {
    testing::TempDir dir;
    for (const char* name : {"grown", "replaced", "removed", "unchecked", "plain"})
        testing::writeText(dir / name, name);
    std::vector<Operation> operations;
    for (const char* name : {"grown", "replaced", "removed", "unchecked", "plain"})
        operations.push_back(op(name, dir / name, std::string(name) + "-new"));
    auto outcomes = NameShiftRenamer::perform(operations);
    outcomes[3].identity.reset();
    const auto plan = NameShiftRenamer::undoPlan(operations, outcomes);
    EXPECT_EQ(plan.identities.size(), 4u);

    testing::writeText(dir / "grown-new", "grown and longer");
    fs::remove(dir / "replaced-new");
    testing::writeText(dir / "replaced-new", "replace");  // same size, another inode
    fs::remove(dir / "removed-new");
    testing::writeText(dir / "unchecked-new", "changed, but nobody could tell");

    std::map<std::string, NameShiftRenameOutcome> byId;
    for (const auto& outcome : NameShiftRenamer::undo(plan.operations, plan.identities)) byId[outcome.id] = outcome;
    for (const char* left : {"grown", "replaced"})
        EXPECT_EQ(failureOf(byId[left]), localized("nameShift.undo.changed")) << left;
    // An item moved away did not change: it is no longer where the rename put it.
    EXPECT_EQ(failureOf(byId["removed"]), localized("nameShift.undo.missing"));
    EXPECT_TRUE(fs::exists(dir / "grown-new"));
    EXPECT_TRUE(fs::exists(dir / "replaced-new"));
    EXPECT_FALSE(byId["unchecked"].failure);
    EXPECT_EQ(readAll(dir / "unchecked"), "changed, but nobody could tell");
    EXPECT_FALSE(byId["plain"].failure);
    EXPECT_EQ(readAll(dir / "plain"), "plain");
}

TEST(NameShiftRenamer, IdentityFollowsTheItemNotItsName) {
    testing::TempDir dir;
    testing::writeText(dir / "f", "1234");
    fs::create_directory(dir / "folder");
    const auto file = NameShiftRenamer::fileIdentity(dir / "f");
    const auto folder = NameShiftRenamer::fileIdentity(dir / "folder");
    ASSERT_TRUE(file && folder);
    fs::rename(dir / "f", dir / "g");
    EXPECT_EQ(NameShiftRenamer::fileIdentity(dir / "g"), file);
    testing::writeText(dir / "folder/inside", "x");
    EXPECT_EQ(NameShiftRenamer::fileIdentity(dir / "folder/"), folder);
    testing::writeText(dir / "g", "12345");
    EXPECT_NE(NameShiftRenamer::fileIdentity(dir / "g"), file);
    EXPECT_FALSE(NameShiftRenamer::fileIdentity(dir / "nothing"));
}

TEST(NameShiftRenamer, TemporaryNamesFitTheLimitAndFailureTextsFollowTheErrno) {
    const std::string uuid = makeUUIDString();
    EXPECT_EQ(NameShiftRenamer::temporaryName(uuid, "Mix.wav"), ".tarvello-rename-" + uuid + "-Mix.wav");
    std::string wide;
    for (int i = 0; i < 120; ++i) wide += "\u00e4";  // two bytes each
    const std::string cut = NameShiftRenamer::temporaryName(uuid, wide);
    EXPECT_LE(cut.size(), 255u);
    EXPECT_GE(cut.size(), 254u);
    EXPECT_EQ(unicode::scalars(cut).find(U'\uFFFD'), std::u32string::npos);

    struct Case {
        int error;
        std::string text;
    };
    for (const Case& c : {Case{EEXIST, localized("nameShift.error.taken")},
                          Case{EPERM, localized("nameShift.error.permission")},
                          Case{EACCES, localized("nameShift.error.permission")},
                          Case{EROFS, localized("nameShift.error.permission")},
                          Case{ENOENT, localized("nameShift.error.missing")},
                          Case{ENAMETOOLONG, std::strerror(ENAMETOOLONG)}}) {
        EXPECT_EQ(NameShiftRenamer::failureTextForErrno(c.error), c.text) << c.error;
        EXPECT_EQ(NameShiftRenamer::failureText(
                      FileOperationError(FileOperationError::Code::fileWriteUnknown, "/x", c.error)),
                  c.text)
            << c.error;
    }
    EXPECT_EQ(NameShiftRenamer::failureText(FileOperationError(FileOperationError::Code::fileWriteFileExists, "/x")),
              localized("nameShift.error.taken"));
}

// A volume that folds case: a name counts as taken when any entry of the folder
// has the same folded spelling, the item itself included, as such volumes report.
struct CaseFoldingVolume {
    CaseFoldingVolume() {
        NameShiftRenamer::setVolume({[](const fs::path& from, const fs::path& to) {
                                         for (const auto& entry : fs::directory_iterator(to.parent_path()))
                                             if (NameShiftRenamer::nameKey(entry.path().filename().string()) ==
                                                 NameShiftRenamer::nameKey(to.filename().string()))
                                                 throw FileOperationError(FileOperationError::Code::fileWriteFileExists,
                                                                          to, EEXIST);
                                         moveWithoutReplacing(from, to);
                                     },
                                     [](const fs::path& item) -> std::optional<std::vector<std::uint8_t>> {
                                         for (const auto& entry : fs::directory_iterator(item.parent_path()))
                                             if (NameShiftRenamer::nameKey(entry.path().filename().string()) ==
                                                 NameShiftRenamer::nameKey(item.filename().string()))
                                                 return NameShiftRenamer::fileIdentity(entry.path());
                                         return std::nullopt;
                                     }});
    }
    ~CaseFoldingVolume() { NameShiftRenamer::setVolume({}); }
};

TEST(NameShiftRenamer, CaseChangesOnAVolumeThatFoldsCase) {
    CaseFoldingVolume volume;
    testing::TempDir dir;
    testing::writeText(dir / "mix.wav", "mix");
    testing::writeText(dir / "a", "a");
    testing::writeText(dir / "b", "b");
    testing::writeText(dir / "Other", "other");
    testing::writeText(dir / "x", "x");
    const auto outcomes = NameShiftRenamer::perform(
        {op("1", dir / "mix.wav", "Mix.wav"), op("2", dir / "a", "B"), op("3", dir / "b", "A"),
         op("4", dir / "x", "OTHER")});
    EXPECT_FALSE(outcomes[0].failure) << failureOf(outcomes[0]);
    EXPECT_FALSE(outcomes[1].failure) << failureOf(outcomes[1]);
    EXPECT_FALSE(outcomes[2].failure) << failureOf(outcomes[2]);
    EXPECT_EQ(failureOf(outcomes[3]), localized("nameShift.error.taken"));
    EXPECT_EQ(readAll(dir / "Mix.wav"), "mix");
    EXPECT_EQ(readAll(dir / "B"), "a");
    EXPECT_EQ(readAll(dir / "A"), "b");
    EXPECT_EQ(readAll(dir / "Other"), "other");
    EXPECT_EQ(readAll(dir / "x"), "x");
    EXPECT_EQ(folderState(dir.path()).size(), 5u);
}

// Random batches of renames among a small set of names, beside a model: each
// target that is free, or vacated by another member of the batch, ends holding
// the item; everything else stays; no inode and no content is lost.
TEST(NameShiftRenamerStress, RandomBatchesEndAsTheModelSays) {
    std::mt19937 random(83);
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
    // One folder, emptied after each round: cheaper than a new one per round.
    testing::TempDir dir;
    for (int round = 0; round < 10000; ++round) {
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
        ASSERT_TRUE(fs::is_empty(dir.path()));
        std::set<std::string> present;
        for (const auto& name : names)
            if (random() % 3 != 0) present.insert(name);
        for (const auto& name : present) testing::writeText(dir / name, name);
        const auto before = folderState(dir.path());

        std::vector<std::string> sources(present.begin(), present.end());
        std::shuffle(sources.begin(), sources.end(), random);
        sources.resize(random() % (sources.size() + 1));
        std::vector<Operation> operations;
        for (const auto& source : sources)
            operations.push_back(op(source, dir / source, names[random() % names.size()]));

        // The model: direct renames first in batch order, then staged ones.
        std::set<std::string> vacated(sources.begin(), sources.end());
        std::map<std::string, std::string> holder;  // name → original item
        for (const auto& name : present) holder[name] = name;
        std::map<std::string, std::string> expectedTo;
        std::vector<const Operation*> staged;
        for (const auto& operation : operations) {
            const std::string from = operation.from.filename().string();
            if (operation.newName != from && vacated.count(operation.newName)) {
                holder.erase(from);
                staged.push_back(&operation);
            }
        }
        for (const auto& operation : operations) {
            const std::string from = operation.from.filename().string();
            if (operation.newName != from && vacated.count(operation.newName)) continue;
            if (operation.newName == from || !holder.count(operation.newName)) {
                holder.erase(from);
                holder[operation.newName] = from;
                expectedTo[from] = operation.newName;
            } else {
                expectedTo[from] = from;
            }
        }
        std::vector<std::string> stranded;  // back home refused: left under the temporary name
        for (const Operation* operation : staged) {
            const std::string from = operation->from.filename().string();
            expectedTo[from] = holder.count(operation->newName) ? from : operation->newName;
            if (!holder.count(operation->newName)) holder[operation->newName] = from;
            else if (!holder.count(from)) holder[from] = from;
            else stranded.push_back(from);
        }

        const auto outcomes = NameShiftRenamer::perform(operations);
        auto after = folderState(dir.path());
        ASSERT_EQ(after.size(), before.size()) << "round " << round;
        for (const auto& [name, original] : holder) {
            ASSERT_TRUE(after.count(name)) << "round " << round << ": " << name;
            ASSERT_EQ(after[name], before.at(original)) << "round " << round << ": " << name;
        }
        for (const auto& original : stranded) {
            const auto found = std::find_if(after.begin(), after.end(), [&](const auto& entry) {
                return entry.first.starts_with(".tarvello-rename-") && entry.second == before.at(original);
            });
            ASSERT_NE(found, after.end()) << "round " << round << ": " << original;
        }
        for (std::size_t i = 0; i < operations.size(); ++i)
            ASSERT_EQ(outcomes[i].to, dir / expectedTo[sources[i]]) << "round " << round;
    }
}

// Killed at any moment, a swap leaves every file whole under its old name, its
// new name or its temporary name.
TEST(NameShiftRenamerStress, AKilledSwapLosesNothing) {
    constexpr int count = 10000;
    std::mt19937 random(9);
    // One folder for every round: each ends by moving the files back to their
    // first names, far cheaper than writing ten thousand new ones.
    testing::TempDir dir;
    for (int i = 0; i < count; ++i) testing::writeText(dir / ("f" + std::to_string(i)), "content " + std::to_string(i));
    std::vector<Operation> operations;
    for (int i = 0; i < count; ++i)
        operations.push_back(op(std::to_string(i), dir / ("f" + std::to_string(i)),
                                "f" + std::to_string(i % 2 == 0 ? i + 1 : i - 1)));
    for (int round = 0; round < 20; ++round) {
        // A forked copy of this process swaps: a new program per round would
        // spend most of its time loading its libraries.
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(started[0]);
            const char go = 's';
            if (::write(started[1], &go, 1) != 1) ::_exit(1);
            NameShiftRenamer::perform(operations);
            ::_exit(0);
        }
        ::close(started[1]);
        pollfd ready{started[0], POLLIN, 0};
        char go = 0;
        const bool began = ::poll(&ready, 1, 60000) == 1 && ::read(started[0], &go, 1) == 1 && go == 's';
        ::close(started[0]);
        if (began) std::this_thread::sleep_for(std::chrono::microseconds(random() % 400000));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(began) << "round " << round;

        std::set<std::string> seen;
        std::vector<std::pair<fs::path, std::string>> moved;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            std::string name = entry.path().filename().string();
            const std::string content = readAll(entry.path());
            const std::string original = "f" + content.substr(std::string("content ").size());
            const int index = std::stoi(content.substr(8));
            const std::string swapped = "f" + std::to_string(index % 2 == 0 ? index + 1 : index - 1);
            const bool temporary = name.starts_with(".tarvello-rename-") && name.ends_with("-" + original) &&
                                   name.size() == 17 + 36 + 1 + original.size();
            ASSERT_TRUE(name == original || name == swapped || temporary) << "round " << round << ": " << name;
            ASSERT_TRUE(seen.insert(original).second) << original;
            if (name != original) moved.emplace_back(entry.path(), original);
        }
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(count)) << "round " << round;
        // Every file is on a name of its own or of its partner: back home through
        // a free temporary name, so that no move replaces anything.
        for (const auto& [from, original] : moved) fs::rename(from, dir / ("back-" + original));
        for (const auto& [from, original] : moved) {
            ASSERT_FALSE(fs::exists(dir / original)) << original;
            fs::rename(dir / ("back-" + original), dir / original);
        }
    }
}

}  // namespace
}  // namespace tarvello
