// Renaming 10,000 delivery names by rules: the edit mode with cleanup and
// spelling (cold: every word new to the spelling cache; cached: all answers
// known), and the rebuild mode from tokens, in microseconds per name. Side by
// side: the independent Python version of the same rules over the same names
// (tools/nameshift), and the bare Hunspell work the cold run cannot avoid
// (checking each distinct word in both languages and asking for corrections).
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Spelling/SpellChecker.h"
#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftSpelling.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

// Sets both the size of the name list and the divisor in perName, so the figures per name stay
// right when it changes.
constexpr int kNames = 10000;
const std::vector<std::string> spellingLanguages = {"en_US", "de_DE"};

// Delivery names as a post house writes them, with a share of typing errors.
const std::vector<std::string>& benchNames() {
    static const std::vector<std::string> names = [] {
        const std::vector<std::string> clients = {"ClientX", "Nordwind", "Blaupause", "Sunrise", "Kranich"};
        const std::vector<std::string> words = {
            "Recieve", "Dialogue", "Atmosphere", "Comming", "Tomorow", "Summer",   "Winter",  "Promotion",
            "Mastr",   "Trailer",  "Teaser",     "Finall",  "Version", "Spirit",   "Journey", "Freedom",
            "Kitchen", "Garden",   "Weekend",    "Wierd",   "Bridge",  "Morning",  "Evening", "Campaign",
            "Stimme",  "Sprecher", "Fernsehen",  "Werbung", "Abnahme", "Lautheit", "Fassung", "Sendung"};
        std::vector<std::string> made;
        for (int i = 0; i < kNames; ++i) {
            // There are 32 words, and 7 and 13 share no factor with 32, so each index passes
            // through the whole list before it repeats. The result is the same on every run. For i
            // = 0, a is 3 and b is 5, which gives "ClientX_TMP_Comming__Summer_Mix_v1", then "
            // Tomorow0" and " (Mastrs)" from the two conditions below.
            const std::size_t a = std::size_t(i * 7 + 3) % words.size(), b = std::size_t(i * 13 + 5) % words.size();
            std::string name = clients[std::size_t(i) % clients.size()] + "_TMP_" + words[a] + "__" + words[b] + "_Mix_v" +
                               std::to_string(1 + i % 9);
            // Some words carry a number, so that the checker meets many distinct words.
            if (i % 3 == 0) name += " " + words[(a + 1) % words.size()] + std::to_string(i % 50);
            if (i % 4 == 0) name += " (" + words[(b + 3) % words.size()] + "s)";
            made.push_back(name);
        }
        return made;
    }();
    return names;
}

NameShiftRules editRules() {
    NameShiftRules rules;
    // "TMP_" and "Mix" occur in every name benchNames makes, so the remove and replace rules have
    // work to do each time. Changing the name pattern there means changing these too.
    rules.remove = "TMP_";
    rules.find = "Mix";
    rules.replacement = "Stereo";
    rules.prefix = "{date}_";
    rules.suffix = "_{loudness}";
    rules.magicCleanup = true;
    rules.correctSpelling = true;
    rules.bumpVersion = true;
    return rules;
}

NameShiftRules rebuildRules() {
    NameShiftRules rules;
    // No spelling rule is set here, unlike in editRules; the work is driven by the pattern.
    rules.mode = NameShiftNamingMode::rebuild;
    rules.pattern = "{date}_{audio}_{001}_{time-hhmm}_{format}";
    return rules;
}

// The display settings are read once, as a caller naming a batch does.
NameShiftContext benchContext(const std::string& name, std::int64_t sequence) {
    static const NameShiftContext sample = NameShiftContext::sample();
    // Each call works on its own copy of the sample, so the fields set for one name don't leak
    // into the next. After the first call a name costs this copy and not a new reading of the
    // settings.
    NameShiftContext context = sample;
    context.audio = name;
    context.loudness = "-23LUFS";
    context.fileExtension = "wav";
    context.sequence = sequence;
    return context;
}

SpellChecker& benchChecker() {
    // Allocated once and not deleted, so the checker stays valid for any lookup until the process
    // ends.
    static SpellChecker* checker = [] {
        auto* made = new SpellChecker();
        // Dictionaries load once, outside every timing.
        for (const auto& language : spellingLanguages) made->isMisspelled("warmup", language);
        return made;
    }();
    return *checker;
}

NameShiftSpelling::Lookup hunspellLookup() {
    // The lambda captures nothing: it reaches the shared checker and the language list by name, so
    // it can outlive this call. Spelling objects built from it share the loaded dictionaries but
    // not their lookup counts or known answers.
    return [](const std::string& word) {
        return NameShiftSpelling::lookupInLanguages(word, spellingLanguages, benchChecker());
    };
}

std::size_t renameAll(const NameShiftRules& rules, NameShiftSpelling& spelling) {
    // The summed name lengths give callers a value to pass to DoNotOptimize, so that the renaming
    // can't be dropped as unused. The index serves as the sequence number, and the caller's
    // spelling object carries its cache from one name to the next.
    std::size_t bytes = 0;
    const auto& names = benchNames();
    for (std::size_t i = 0; i < names.size(); ++i)
        bytes += NameShiftEngine::applyRules(rules, names[i], benchContext(names[i], std::int64_t(i)), spelling).name.size();
    return bytes;
}

void perName(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kNames);
    // The rate flag divides by the elapsed seconds and the invert flag turns the result over.
    // Three iterations in 0.6 s give 30,000 / 1e6 = 0.03, divided by 0.6 = 0.05, inverted 20
    // microseconds per name. Call this after the loop, when the iteration count is complete.
    state.counters["us_per_name"] =
        benchmark::Counter(double(kNames) * double(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EditWithSpellingCold(benchmark::State& state) {
    for (auto _ : state) {
        // A new object in every iteration starts with an empty cache; moved out of the loop, it
        // would make the second iteration a cached run.
        NameShiftSpelling spelling(hunspellLookup());
        benchmark::DoNotOptimize(renameAll(editRules(), spelling));
        state.counters["lookups"] = double(spelling.lookupCount());
    }
    perName(state);
}

void BM_EditWithSpellingCached(benchmark::State& state) {
    NameShiftSpelling spelling(hunspellLookup());
    // This untimed pass fills the cache, so that the timed passes find their answers there.
    renameAll(editRules(), spelling);
    for (auto _ : state) benchmark::DoNotOptimize(renameAll(editRules(), spelling));
    perName(state);
}

void BM_Rebuild(benchmark::State& state) {
    // renameAll needs a spelling object even though these rules don't turn correction on.
    NameShiftSpelling spelling(hunspellLookup());
    for (auto _ : state) benchmark::DoNotOptimize(renameAll(rebuildRules(), spelling));
    perName(state);
}

// The floor of a cold run: each distinct word the corrector asks about,
// checked in both languages (and capitalized), with a correction asked for
// where both find it misspelled.
void BM_HunspellDistinctWords(benchmark::State& state) {
    // The set keeps one copy of each word. Words under five bytes, such as "Mix", and words
    // holding anything but letters are left out.
    std::set<std::string> words;
    for (const auto& name : benchNames())
        for (const auto& word : NameShiftSpelling::words(name))
            if (word.size() >= 5 && std::all_of(word.begin(), word.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
                words.insert(word);
    for (auto _ : state) {
        // Each iteration gets a new checker, and the warm-up words load its dictionaries while the
        // clock is stopped.
        state.PauseTiming();
        SpellChecker checker;
        for (const auto& language : spellingLanguages) checker.isMisspelled("warmup", language);
        state.ResumeTiming();
        std::size_t corrections = 0;
        for (const auto& word : words) {
            bool everywhere = true;
            // The && ends the questions early: a word the first language accepts is not looked up
            // in the second. Corrections are requested just for words that both refuse.
            for (const auto& language : spellingLanguages) everywhere = everywhere && checker.isMisspelled(word, language);
            if (everywhere)
                for (const auto& language : spellingLanguages) corrections += checker.correction(word, language).has_value();
        }
        benchmark::DoNotOptimize(corrections);
        state.counters["words"] = double(words.size());
    }
    // The time is divided by the 10,000 names and not by the distinct words, so that the figure
    // can stand beside the cold run's.
    perName(state);
}

// The same 10,000 names and edit rules (spelling through a fixed table), in
// the engine and in the Python version.
void BM_EngineBesidePythonVersion(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / "tarvello-bench-name-shift";
    fs::create_directories(dir);
    const fs::path cases = dir / "cases.jsonl";
    // The lookup in `ours` is an exact find, so these lower-case keys answer only words that are
    // asked for in lower case.
    const std::map<std::string, std::string> table = {{"recieve", "receive"}, {"comming", "coming"},
                                                      {"tomorow", "tomorrow"}, {"finall", "final"},
                                                      {"wierd", "weird"}};
    {
        // The surrounding block closes the stream, and so flushes the file, before the Python
        // process opens it.
        std::ofstream out(cases);
        const auto& names = benchNames();
        for (std::size_t i = 0; i < names.size(); ++i) {
            const NameShiftContext context = benchContext(names[i], std::int64_t(i));
            nlohmann::json tokens = nlohmann::json::object();
            for (NameShiftToken token : NameShiftToken::allCases()) {
                // Token values are worked out here and written down, with null for a token that
                // has no value, so the script gets the same values as the engine.
                const auto value = token.value(context);
                tokens[std::string(token.rawValue())] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
            }
            nlohmann::json line = {{"name", names[i]}, {"rules", editRules().toJSON()}, {"tokens", tokens},
                                   {"sequence", std::int64_t(i)}, {"extension", "wav"}};
            // The table goes into the first line alone; later lines make sense only to a reader
            // that keeps it.
            if (i == 0) line["spelling"] = table;
            // dump() without an indent puts no line breaks into the text, which keeps one case to
            // a line.
            out << line.dump() << "\n";
        }
    }
    // Without the variable the script is looked for below the current directory.
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    const std::string script = (fs::path(root ? root : ".") / "tools/nameshift/name_shift_reference.py").string();
    auto ours = [&] {
        // Built inside the callable, so each round starts with an empty spelling cache.
        NameShiftSpelling spelling([&](const std::string& word) -> std::optional<std::string> {
            if (auto found = table.find(word); found != table.end()) return found->second;
            return std::nullopt;
        });
        benchmark::DoNotOptimize(renameAll(editRules(), spelling));
    };
    auto peer = [&] {
        // A round covers a whole interpreter run, with reading the cases and writing the results.
        if (!bench::runProgram({"/usr/bin/python3", script, cases.string(), (dir / "results.jsonl").string()}))
            state.SkipWithError("the Python version failed (TARVELLO_SOURCE_ROOT set to the source tree?)");
    };
    // No loop over `state` stands here; it is passed on with both callables, and the registration
    // below asks for a single iteration.
    bench::compareInterleaved(state, "10,000 names, edit rules, engine beside Python", ours, peer, bench::roundsOr(3));
}

// What every output's context costs before any rule runs: the display settings.
void BM_ContextDisplaySettings(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(NameShiftContext::sample());
}

// "/iterations:3/real_time" becomes part of the name that main uses for its ratio, so a new count
// has to be entered there too.
BENCHMARK(BM_EditWithSpellingCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EditWithSpellingCached)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_HunspellDistinctWords)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ContextDisplaySettings)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EngineBesidePythonVersion)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Names and dictionaries are built here; otherwise the first benchmark to use them would pay
    // for them.
    benchNames();
    benchChecker();
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The bare Hunspell time comes first as the peer. It covers part of what the cold run does, so
    // the comparison shows how much the engine adds.
    reporter.printRatio("BM_HunspellDistinctWords/iterations:3/real_time", "BM_EditWithSpellingCold/iterations:3/real_time",
                        "cold run beside its bare Hunspell work");
    tarvello::bench::printComparisons();
    benchmark::Shutdown();
}
