// Renaming 10,000 existing files in place, in one folder and spread over 100
// folders: planning alone, and a rename with its undo beside a Python loop of
// os.rename doing the same renames there and back (no check against
// replacing, no identity, no plan). Ratios are peer / ours.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Files/FileOps.h"
#include "Tarvello/NameShift/NameShiftExistingFiles.h"
#include "Tarvello/NameShift/NameShiftRenamer.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

constexpr int kFiles = 10000;

struct Layout {
    fs::path root;
    std::vector<NameShiftRenameCandidate> candidates;
};

// `folders` folders sharing 10,000 small files; made once per layout.
const Layout& layout(int folders) {
    static std::map<int, Layout> made;
    auto& entry = made[folders];
    if (!entry.root.empty()) return entry;
    entry.root = fs::temp_directory_path() / ("tarvello-bench-rename-" + std::to_string(folders));
    fs::remove_all(entry.root);
    for (int i = 0; i < kFiles; ++i) {
        const fs::path folder = entry.root / ("Reel " + std::to_string(i % folders));
        fs::create_directories(folder);
        const fs::path file = folder / ("Take " + std::to_string(i) + ".wav");
        std::ofstream(file) << i;
        entry.candidates.push_back({makeUUIDString(), file, NameShiftRenameCandidate::Kind::file, ""});
    }
    return entry;
}

NameShiftRules suffixRules() {
    NameShiftRules rules;
    rules.suffix = "_v2";
    rules.correctSpelling = false;
    return rules;
}

std::vector<NameShiftRenameOperation> operationsOf(const std::vector<NameShiftRenamePlan>& plans,
                                                   const Layout& files) {
    std::vector<NameShiftRenameOperation> operations;
    for (std::size_t i = 0; i < plans.size(); ++i)
        operations.push_back({plans[i].id, files.candidates[i].url, plans[i].decision.newName});
    return operations;
}

void BM_Plan(benchmark::State& state) {
    const Layout& files = layout(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto planned = NameShiftExistingFiles::plans(files.candidates, {}, {}, suffixRules(),
                                                     std::chrono::system_clock::now(), {}, false);
        benchmark::DoNotOptimize(planned.plans.data());
    }
}

void BM_RenameAndUndo(benchmark::State& state) {
    const int folders = static_cast<int>(state.range(0));
    const Layout& files = layout(folders);
    const auto planned = NameShiftExistingFiles::plans(files.candidates, {}, {}, suffixRules(),
                                                       std::chrono::system_clock::now(), {}, false);
    const auto operations = operationsOf(planned.plans, files);
    const std::string script =
        "import os, sys\n"
        "root = sys.argv[1]\n"
        "for d in sorted(os.listdir(root)):\n"
        "    p = os.path.join(root, d)\n"
        "    names = os.listdir(p)\n"
        "    for n in names:\n"
        "        s, e = os.path.splitext(n)\n"
        "        os.rename(os.path.join(p, n), os.path.join(p, s + '_v2' + e))\n"
        "    for n in names:\n"
        "        s, e = os.path.splitext(n)\n"
        "        os.rename(os.path.join(p, s + '_v2' + e), os.path.join(p, n))\n";
    bench::compareInterleaved(
        state, "rename and undo 10,000 files in " + std::to_string(folders) + " folder(s) vs os.rename",
        [&] {
            const auto outcomes = NameShiftRenamer::perform(operations);
            const auto undo = NameShiftRenamer::undoPlan(operations, outcomes);
            NameShiftRenamer::undo(undo.operations, undo.identities);
        },
        [&] { if (!bench::runProgram({"/usr/bin/python3", "-c", script, files.root.string()})) state.SkipWithError("python3 failed"); }, bench::roundsOr(3));
}

BENCHMARK(BM_Plan)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RenameAndUndo)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    bench::printComparisons();
    for (int folders : {1, 100}) fs::remove_all(layout(folders).root);
    benchmark::Shutdown();
    return 0;
}
