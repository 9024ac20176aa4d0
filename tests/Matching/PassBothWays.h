#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Tarvello/Matching/DeduzEzuruMatching.h"

namespace tarvello::testing {

// The pass as the application runs it, which scores only the pairs the names'
// numbered words leave open, beside the same pass with every pair scored: the
// two results must be the same in every field. Returns the first.
inline MatchResult matchedBothWays(const std::vector<MatchItem>& videos, const std::vector<MatchItem>& audios,
                                   const std::vector<MatchPair>& settled, std::int64_t toleranceQuarterFrames,
                                   std::optional<double> toleranceSeconds, bool trustMetadataCreationDate,
                                   bool automaticallyAssignVersions, const std::set<MatchPair>& rejected,
                                   const std::vector<DeduzEzuruEngine::LearnedRule>& rules) {
    namespace E = DeduzEzuruEngine;
    MatchResult narrowed = E::match(videos, audios, settled, toleranceQuarterFrames, toleranceSeconds,
                                    trustMetadataCreationDate, automaticallyAssignVersions, rejected, rules);
    const MatchResult full = E::matchScoringEveryPair(videos, audios, settled, toleranceQuarterFrames, toleranceSeconds,
                                                      trustMetadataCreationDate, automaticallyAssignVersions, rejected, rules);
    if (!(narrowed == full)) {
        std::istringstream a(E::dumpMatchResult(narrowed)), b(E::dumpMatchResult(full));
        std::string lineA, lineB;
        int line = 1;
        while (std::getline(a, lineA) && std::getline(b, lineB) && lineA == lineB) ++line;
        ADD_FAILURE() << "scoring only the open pairs changed the result at line " << line << ":\n  " << lineA
                      << "\nwhere every pair scored gives\n  " << lineB;
    }
    // Every pass written out where asked, to compare two builds' results pair by pair.
    if (const char* dump = std::getenv("TARVELLO_PASS_DUMP")) {
        std::ofstream out(dump, std::ios::app);
        out << "=== " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << "\n"
            << E::dumpMatchResult(narrowed) << "\n";
    }
    return narrowed;
}

}  // namespace tarvello::testing
