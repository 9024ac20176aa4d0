// The engine against an independent Python version of pattern expansion and
// rule application, over random names and rules: same name, same adjustments
// in the same order, same missing and unknown tokens. The case count comes
// from TARVELLO_NAME_SHIFT_REFERENCE_CASES (a few thousand by default).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftSpelling.h"
#include "support/MediaFixtures.h"
#include "support/NameShiftFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string> referenceSpellingTable = {
    {"recieve", "receive"}, {"finall", "final"}, {"comming", "coming"}, {"wierd", "weird"},
    {"weird", "wired"},     {"tomorow", "tomorrow"}, {"mastr", "master"}, {"folow", "fol-low"}};

// What names and rule texts are made of: plain words, separators, tokens and
// the characters that make renaming hard (marks, clusters, controls, long runs).
const std::vector<std::string>& referenceFragments() {
    static const std::vector<std::string> fragments = {
        "Mix", "Spot", "final", "Final", "FINAL", "Take", "a", "b", "A", "v3", "V009", "v99", "v2.1", "rev3",
        "v1234567", "_", "-", " ", "  ", "__", "--", ".", "..", "(", ")", "()", "[]", "( )", "[ ]", "{", "}",
        "{date}", "{DATE}", "{video}", "{audio}", "{loudness}", "{format}", "{length}", "{channels}", "{time-5}",
        "{01}", "{001}", "{x}", "{}", "{a{date}", "/", "\\", ":", std::string(1, '\0'), "\n", "\t", "\u00a0",
        "\u3000", "\u2013", "240311", "20240311", "2403", "-3dB", "Caf\u00e9", "Cafe\u0301", "e", "\u0301",
        "\u00c4", "\u00df", "\u03a3\u03b1\u03c3", "\u6771\u4eac", "\U0001F3AC", "\U0001F469\u200D\U0001F467",
        "\U0001F1E9\U0001F1EA", "\u0663", "\u0130", "Recieve", "RECIEVE", "recieve", "ReCieve", "finall",
        "Comming", "wierd", "tomorow", "mastr", "folow", "valhalla", "Mix2", std::string(120, 'L'),
        std::string(90, 'z') + "\u00e9\u00e9\u00e9"};
    return fragments;
}

class ReferenceCases {
public:
    explicit ReferenceCases(std::uint64_t seed) : random_(seed) {}

    std::string text(int most) {
        const auto& fragments = referenceFragments();
        std::string out;
        const int count = std::uniform_int_distribution<int>(0, most)(random_);
        for (int i = 0; i < count; ++i) out += fragments[pick(fragments.size())];
        return out;
    }

    NameShiftRules rules() {
        NameShiftRules r;
        auto maybe = [&](int most) { return chance(2) ? text(most) : std::string(); };
        r.remove = maybe(2);
        r.find = maybe(2);
        r.replacement = maybe(2);
        r.prefix = chance(6) ? "{date}_" : maybe(3);
        r.suffix = maybe(3);
        r.magicCleanup = chance(2);
        r.correctSpelling = !chance(3);
        r.removeIgnoresCase = chance(2);
        r.replaceIgnoresCase = chance(2);
        r.replaceOccurrence = allNameShiftReplaceOccurrences()[pick(3)];
        r.bumpVersion = chance(3);
        r.mode = chance(5) ? NameShiftNamingMode::rebuild : NameShiftNamingMode::edit;
        r.pattern = maybe(6);
        return r;
    }

    NameShiftContext context() {
        NameShiftContext c = testing::fixedContext(testing::localTime(2020 + int(pick(8)), 1 + int(pick(12)),
                                                                      1 + int(pick(28)), int(pick(24)), int(pick(60))));
        const char* names[] = {nullptr, "", "Spot_A", "Cafe\u0301 Noir", "Mix:1"};
        auto name = [&]() -> std::optional<std::string> {
            const char* chosen = names[pick(5)];
            return chosen ? std::optional<std::string>(chosen) : std::nullopt;
        };
        c.video = name();
        c.audio = name();
        c.loudness = chance(2) ? std::optional<std::string>("-23LUFS") : std::nullopt;
        const std::string extensions[] = {"wav", "WAV", "mov", "", "aiff", std::string(120, 'x'), std::string(215, 'y')};
        c.fileExtension = extensions[pick(std::size(extensions))];
        if (chance(2)) c.sequence = std::int64_t(pick(150));
        if (chance(2)) c.media = NameShiftMediaFacts{double(pick(100000)) / 100.0, "5.1", 25.0};
        c.uses12HourClock = chance(2);
        return c;
    }

    // Some names begin with a date, or with the rules' own prefix or end with their suffix.
    std::string name(const NameShiftRules& rules) {
        std::string n = text(8);
        if (n.empty()) n = "Take";
        if (chance(6)) n = (chance(2) ? "240311_" : "20240311 ") + n;
        if (chance(5) && rules.prefix.find('{') == std::string::npos) n = rules.prefix + n;
        if (chance(5) && rules.suffix.find('{') == std::string::npos) n += rules.suffix;
        return n;
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    bool chance(int n) { return pick(std::size_t(n)) == 0; }
    std::mt19937_64 random_;
};

nlohmann::json referenceAdjustments(const std::vector<NameShiftResult::Adjustment>& adjustments) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& adjustment : adjustments) {
        std::ostringstream kind;
        kind << NameShiftResult::Adjustment::of(adjustment.kind);
        out.push_back({kind.str(), adjustment.text});
    }
    return out;
}

nlohmann::json referenceTokenList(const std::vector<NameShiftToken>& tokens) {
    nlohmann::json out = nlohmann::json::array();
    for (NameShiftToken token : tokens) out.push_back(std::string(token.rawValue()));
    return out;
}

TEST(NameShiftReference, AgreesWithTheIndependentVersion) {
    const char* count = std::getenv("TARVELLO_NAME_SHIFT_REFERENCE_CASES");
    const int cases = count ? std::atoi(count) : 3000;
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    const fs::path script = fs::path(root ? root : ".") / "tools/nameshift/name_shift_reference.py";
    ASSERT_TRUE(fs::exists(script)) << script;

    testing::TempDir dir;
    ReferenceCases random(20240311);
    auto spelling = testing::tableSpelling(referenceSpellingTable);
    std::vector<nlohmann::json> inputs, expected;
    {
        std::ofstream out(dir / "cases.jsonl");
        for (int i = 0; i < cases; ++i) {
            const NameShiftRules rules = random.rules();
            const NameShiftContext context = random.context();
            const std::string name = random.name(rules);
            nlohmann::json tokens = nlohmann::json::object();
            for (NameShiftToken token : NameShiftToken::allCases()) {
                const auto value = token.value(context);
                tokens[std::string(token.rawValue())] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
            }
            nlohmann::json input = {{"name", name},
                                    {"rules", rules.toJSON()},
                                    {"tokens", tokens},
                                    {"sequence", context.sequence ? nlohmann::json(*context.sequence) : nullptr},
                                    {"extension", context.fileExtension}};
            if (i == 0) input["spelling"] = referenceSpellingTable;
            out << input.dump() << "\n";
            const NameShiftResult result = NameShiftEngine::applyRules(rules, name, context, *spelling);
            expected.push_back({{"name", result.name},
                                {"missing", referenceTokenList(result.missingTokens)},
                                {"unknown", result.unknownTokens},
                                {"adjustments", referenceAdjustments(result.adjustments)},
                                {"addedPrefix", result.addedPrefix},
                                {"addedSuffix", result.addedSuffix}});
            inputs.push_back(std::move(input));
        }
    }
    const auto run = testing::runTool({"/usr/bin/python3", script.string(), (dir / "cases.jsonl").string(),
                                       (dir / "results.jsonl").string()},
                                      std::chrono::minutes(20));
    ASSERT_EQ(run.exitCode, 0) << run.output;

    std::ifstream results(dir / "results.jsonl");
    std::string line;
    int compared = 0, differing = 0;
    while (std::getline(results, line) && compared < cases) {
        const auto reference = nlohmann::json::parse(line);
        const auto& ours = expected[std::size_t(compared)];
        for (const char* field : {"name", "missing", "unknown", "adjustments", "addedPrefix", "addedSuffix"}) {
            if (reference[field] == ours[field]) continue;
            if (++differing <= 10)
                ADD_FAILURE() << "case " << compared << " field " << field << "\n  input: " << inputs[std::size_t(compared)].dump()
                              << "\n  engine: " << ours[field].dump() << "\n  reference: " << reference[field].dump();
        }
        ++compared;
    }
    EXPECT_EQ(compared, cases);
    EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace tarvello
