/*
 * Checks which open audio file the user is asked about and which files that answer would affect.
 * The helpers build a MatchResult by hand, and asked() passes it with the scored audio-to-picture
 * edges to decisionQuestion, which returns nullopt when there is nothing to ask. The tests cover
 * eligibility first, then the ranking between several eligible files, then the list of affected
 * files.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Tarvello/Matching/DeduzEzuruDecisionQuestion.h"
#include "Tarvello/Matching/DeduzEzuruGlobalAssignment.h"

namespace tarvello {
namespace {

using QuestionEdges = std::vector<DeduzEzuruGlobalAssignment::Edge>;
using URLs = std::vector<MatchURL>;

UnmatchedAudio ambiguousAudio(const std::string& audio, URLs candidates) {
    return {audio, UnmatchedReason{UnmatchedReason::Ambiguous{std::move(candidates)}}, {}, {}, {}};
}

// The default reason is not Ambiguous, so such a file is never the one asked about, but it can
// still count in a group and be affected.
UnmatchedAudio unplacedAudio(const std::string& audio) { return {audio, UnmatchedReason{}, {}, {}, {}}; }

MatchResult questionResult(std::vector<UnmatchedAudio> unmatched, std::vector<MatchPair> pairs = {}) {
    MatchResult result;
    result.unmatchedAudio = std::move(unmatched);
    result.pairs = std::move(pairs);
    return result;
}

std::optional<MatchDecisionQuestion> asked(const QuestionEdges& edges, const MatchResult& result) {
    return DeduzEzuruEngine::decisionQuestion(edges, result);
}

TEST(DecisionQuestion, OnlyAnAmbiguousFileWithEveryCandidateOpenIsAsked) {
    const QuestionEdges edges = {{"/a/A.wav", "/v/X.mov", 0.5}, {"/a/A.wav", "/v/Y.mov", 0.5}, {"/a/B.wav", "/v/X.mov", 0.9}};
    EXPECT_FALSE(asked(edges, questionResult({})));
    // A has two edges here, yet edges alone are not enough: the result must also call the file
    // ambiguous.
    EXPECT_FALSE(asked(edges, questionResult({unplacedAudio("/a/A.wav")})));
    EXPECT_FALSE(asked(edges, questionResult({ambiguousAudio("/a/A.wav", {"/v/X.mov"})}))) << "one candidate";
    EXPECT_FALSE(asked(edges, questionResult({ambiguousAudio("/a/A.wav", {"/v/X.mov", "/v/Z.mov"})})))
        << "no edge to a candidate";
    EXPECT_FALSE(asked(edges, questionResult({ambiguousAudio("/a/A.wav", {"/v/X.mov", "/v/Y.mov"})},
                                             {{"/a/B.wav", "/v/X.mov"}})))
        << "a candidate already taken";
    const auto question = asked(edges, questionResult({ambiguousAudio("/a/A.wav", {"/v/Y.mov", "/v/X.mov"})}));
    ASSERT_TRUE(question);
    // The candidates keep the order of the reason, Y before X, not that of the edges. B has an
    // edge to X but is not among the unmatched files, so it is not listed as affected.
    EXPECT_EQ(*question, (MatchDecisionQuestion{"/a/A.wav", {"/v/Y.mov", "/v/X.mov"}, {"/a/A.wav"}}));
}

TEST(DecisionQuestion, TheLargestOpenGroupWinsThenFewerCandidatesThenTheURL) {
    // A1, A2 and A3 share pictures; B is alone; C and D are two more loners.
    const QuestionEdges edges = {
        {"/a/A1.wav", "/v/P.mov", 0.5}, {"/a/A1.wav", "/v/Q.mov", 0.5}, {"/a/A1.wav", "/v/R.mov", 0.5},
        {"/a/A2.wav", "/v/Q.mov", 0.5}, {"/a/A3.wav", "/v/R.mov", 0.5}, {"/a/B.wav", "/v/S.mov", 0.5},
        {"/a/B.wav", "/v/T.mov", 0.5},  {"/a/C.wav", "/v/U.mov", 0.5},  {"/a/C.wav", "/v/W.mov", 0.5},
        {"/a/C.wav", "/v/Z.mov", 0.5},  {"/a/D.wav", "/v/J.mov", 0.5},  {"/a/D.wav", "/v/K.mov", 0.5},
    };
    const auto a1 = ambiguousAudio("/a/A1.wav", {"/v/P.mov", "/v/Q.mov", "/v/R.mov"});
    const auto b = ambiguousAudio("/a/B.wav", {"/v/S.mov", "/v/T.mov"});
    const auto c = ambiguousAudio("/a/C.wav", {"/v/U.mov", "/v/W.mov", "/v/Z.mov"});
    const auto d = ambiguousAudio("/a/D.wav", {"/v/J.mov", "/v/K.mov"});
    // A2 and A3 have no picture in common and are joined only through A1, by Q and R. B is listed
    // first and has two candidates against three, so only the group size can put A1 ahead.
    const auto first = asked(edges, questionResult({b, a1, unplacedAudio("/a/A2.wav"), unplacedAudio("/a/A3.wav")}));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->audioURL, "/a/A1.wav") << "a group of three beats fewer candidates";
    // Giving A1 the picture Q leaves A2 without one, giving it R does the same to A3, and P leaves
    // both placed. Their outcome changes with the answer, which makes them affected.
    EXPECT_EQ(first->affectedAudioURLs, (URLs{"/a/A1.wav", "/a/A2.wav", "/a/A3.wav"}));
    EXPECT_EQ(asked(edges, questionResult({c, b}))->audioURL, "/a/B.wav") << "fewer candidates";
    // B and D tie on group size and candidate count. Both input orders are tried, so the URL must
    // decide and not the position.
    EXPECT_EQ(asked(edges, questionResult({d, b}))->audioURL, "/a/B.wav") << "the smaller URL";
    EXPECT_EQ(asked(edges, questionResult({b, d}))->audioURL, "/a/B.wav");
}

TEST(DecisionQuestion, AffectedFilesComeFromTheFirstThreeAnswersOfTheirGroupOnly) {
    // E takes whichever picture A leaves free; F is elsewhere.
    QuestionEdges edges = {{"/a/A.wav", "/v/X.mov", 0.6}, {"/a/A.wav", "/v/Y.mov", 0.6}, {"/a/E.wav", "/v/X.mov", 0.4},
                           {"/a/E.wav", "/v/Y.mov", 0.4}, {"/a/F.wav", "/v/G.mov", 0.7}, {"/a/F.wav", "/v/H.mov", 0.7}};
    // Raises A to five candidates, two more than the question may offer.
    for (const char* extra : {"/v/V1.mov", "/v/V2.mov", "/v/V3.mov"}) edges.push_back({"/a/A.wav", extra, 0.6});
    const auto unmatched = std::vector<UnmatchedAudio>{
        ambiguousAudio("/a/A.wav", {"/v/X.mov", "/v/Y.mov", "/v/V1.mov", "/v/V2.mov", "/v/V3.mov"}),
        unplacedAudio("/a/F.wav"), unplacedAudio("/a/E.wav")};
    const auto question = asked(edges, questionResult(unmatched));
    ASSERT_TRUE(question);
    EXPECT_EQ(question->candidateURLs, (URLs{"/v/X.mov", "/v/Y.mov", "/v/V1.mov"}));
    // If A takes X, E is left with Y, and the other way round, so E depends on the answer. F
    // shares no picture with A and stays out, although it is unmatched too.
    EXPECT_EQ(question->affectedAudioURLs, (URLs{"/a/A.wav", "/a/E.wav"}));

    // An answer that places nothing: every file another answer places is affected.
    const QuestionEdges unusable = {{"/a/A.wav", "/v/X.mov", 0}, {"/a/A.wav", "/v/Y.mov", 0.6}, {"/a/E.wav", "/v/X.mov", 0.4}};
    // The edge from A to X scores 0, so that answer places nothing. Answering Y places A there and
    // leaves X to E at 0.4, so both files differ between the answers.
    const auto empty = asked(unusable, questionResult({ambiguousAudio("/a/A.wav", {"/v/X.mov", "/v/Y.mov"}),
                                                       unplacedAudio("/a/E.wav")}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->affectedAudioURLs, (URLs{"/a/A.wav", "/a/E.wav"}));
}

}  // namespace
}  // namespace tarvello
