/*
 * Runs the stem decision on hand-made scores and names, and compares role, confidence and reason.
 * The table walks through the outcomes: a clear winner, scores too close to call, a declared
 * source name, name words that raise a score, and scores too low to count.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Tarvello/AAF/Render/AAFSemanticDecisionRule.h"

namespace tarvello {
namespace {

using Names = std::optional<std::string>;

struct DecisionCase {
    const char* what;
    AAFSemanticEvidence evidence;
    Names track, clip, source;
    AAFStemRole role;
    double confidence;
    const char* reason;
};

// Ambience and percussion default to zero, so the cases here set the first four scores only.
AAFSemanticEvidence scores(double speech, double singing, double music, double effects, double ambience = 0,
                           double percussion = 0) {
    return {speech, singing, music, effects, ambience, percussion};
}

TEST(AAFSemanticDecision, ScoresAndNamesGiveTheStem) {
    using namespace AAFSemanticRule;
    // A clear winner's confidence is 0.55 * top + 0.45 * (top - second) / top: 0.8 against 0.2
    // gives 0.44 + 0.3375 = 0.7775. The word DX lifts speech from 0.4 to 0.5, hence 0.635 in place
    // of 0.5575. An ambiguous pair reports its top score instead, and the result is capped at 1.
    const DecisionCase cases[] = {
        {"silence", scores(0, 0, 0, 0), {}, {}, {}, AAFStemRole::sounds, 0.3, residualReason},
        {"close speech and music", scores(0.6, 0, 0.5, 0), {}, {}, {}, AAFStemRole::unclassified, 0.6, ambiguousReason},
        {"clear speech", scores(0.8, 0, 0.2, 0), {}, {}, {}, AAFStemRole::voice, 0.7775, metadataReason},
        {"singing alone", scores(0, 1, 0, 0), {}, {}, {}, AAFStemRole::music, 0.956, metadataReason},
        {"declared room tone", scores(0.5, 0, 0.1, 0.1), {}, {}, "Room Tone 01.wav", AAFStemRole::sounds, 0.66775,
         declaredSourceReason},
        {"declared source under strong music", scores(0.5, 0, 0.9, 0.1), {}, {}, "Room Tone 01.wav", AAFStemRole::music,
         0.55 * 0.9 + 0.45 * (0.9 - 0.5) / 0.9, declaredSourceReason},
        {"track name DX boosts", scores(0.4, 0, 0.1, 0.1), "DX 1", {}, {}, AAFStemRole::voice, 0.635, metadataReason},
        {"DXF is no word", scores(0.4, 0, 0.1, 0.1), "DXF", {}, {}, AAFStemRole::voice, 0.5575, metadataReason},
        {"underscores are boundaries", scores(0.4, 0, 0.1, 0.1), {}, "DX_01", {}, AAFStemRole::voice, 0.635,
         metadataReason},
        {"vocals hold no vo", scores(0.4, 0, 0.1, 0.1), "vocals", {}, {}, AAFStemRole::voice, 0.5575, metadataReason},
        {"a tie is ambiguous", scores(0.5, 0, 0.5, 0), {}, {}, {}, AAFStemRole::unclassified, 0.5, ambiguousReason},
        {"below the floor", scores(0.07, 0, 0.0, 0.0), "music", {}, {}, AAFStemRole::sounds, 0.3, residualReason},
        {"boost past one stays a confidence of at most one", scores(1, 0, 0, 0), "Dialog", "VO", {},
         AAFStemRole::voice, 1.0, metadataReason},
    };
    for (const auto& c : cases) {
        const auto d = decision(c.evidence, c.track, c.clip, c.source);
        EXPECT_EQ(d.role, c.role) << c.what;
        // The expected values are worked out in decimals, so tiny binary rounding differences are
        // tolerated.
        EXPECT_NEAR(d.confidence, c.confidence, 1e-9) << c.what;
        EXPECT_EQ(d.reason, c.reason) << c.what;
    }
}

}  // namespace
}  // namespace tarvello
