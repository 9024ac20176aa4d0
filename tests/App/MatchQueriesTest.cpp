// What the matching views ask of the state: reasons and their export, confidence,
// candidates, the nearest suggestion (computed once per result), the open question
// and its answer, and the header counts.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "MatchReviewFixture.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

QCoro::Task<std::optional<fs::path>> chooseReportFile(fs::path file) { co_return file; }

std::string readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

UnmatchedAudio unmatchedEntry(const fs::path& audio, UnmatchedReason reason) {
    return UnmatchedAudio{audio, std::move(reason), {}, {}, {}};
}

class MatchQueries : public testing::MatchReviewFixture {
public:
    // Three pictures and two sounds, listed without running the engine.
    void workspace() {
        std::vector<MediaFile> videos, audio;
        for (const char* name : {"P1.mov", "P2.mov", "P3.mov"})
            videos.push_back(testing::reviewMedia(file(name), MediaKind::video, 30.0));
        for (const char* name : {"A.wav", "B.wav"}) audio.push_back(testing::reviewMedia(file(name), MediaKind::audio, 30.5));
        state->deduzEzuruVideos.set(videos);
        state->audioFiles.set(audio);
    }
    // The workspace with the ambiguous result and no pair state.
    void freshWorkspace() {
        workspace();
        for (auto* set : {&state->deduzEzuruPairsPreparing, &state->deduzEzuruProcessedPairs, &state->deduzEzuruRejectedPairs})
            set->set({});
        state->deduzEzuruSettledPairs.set({});
        state->isDeduzEzuruPaused.set(false);
        state->blackLeadAnalysisCount.set(0);
        state->deduzEzuruResult.set(ambiguousResult());
    }
    MatchDecisionQuestion question() const { return {url("A.wav"), {url("P1.mov"), url("P2.mov")}, {url("A.wav"), url("B.wav")}}; }
    MatchResult ambiguousResult() const {
        MatchResult result;
        result.unmatchedAudio = {unmatchedEntry(url("A.wav"), {UnmatchedReason::Ambiguous{{url("P1.mov"), url("P2.mov")}}}),
                                 unmatchedEntry(url("B.wav"), {UnmatchedReason::NoLengthMatch{}})};
        result.videosWithoutAudio = {url("P1.mov"), url("P2.mov"), url("P3.mov")};
        result.decisionQuestion = question();
        return result;
    }
};

TEST_F(MatchQueries, ReasonRowsAndTheExportedReportReadAsExpected) {
    const std::vector<UnmatchedAudio> entries = {
        unmatchedEntry("/mix/Long_Cut_mix.wav", {UnmatchedReason::NoLengthMatch{}}),
        unmatchedEntry("/mix/Taken_Apart.wav", {UnmatchedReason::ManuallyUnassigned{}}),
        unmatchedEntry("/mix/Waiting.wav", {UnmatchedReason::AutomaticAssignmentPaused{}}),
        unmatchedEntry("/mix/Two_Ways.wav", {UnmatchedReason::Ambiguous{{"/pic/Two_Ways_A.mov", "/pic/Two_Ways_B.mov"}}}),
        unmatchedEntry("/mix/Nowhere.wav", {UnmatchedReason::Ambiguous{{}}}),
    };
    const auto header = state->unmatchedReasonText(entries[4]);
    EXPECT_EQ(header.name, "Nowhere.wav");
    EXPECT_EQ(header.lines, std::vector<std::string>{localized("export.unmatched.ambiguousHeader")})
        << "an ambiguous file without candidates has the header line only";

    const fs::path saved = dir / "report.txt";
    auto& manager = state->jobManager();
    int panels = 0;
    manager.textReportSavePanel = [&](JobManager::TextReportSavePanel) {
        ++panels;
        return chooseReportFile(saved);
    };
    manager.openTextReport = [](const fs::path&) { return true; };
    state->exportUnmatchedAudioReport();
    EXPECT_EQ(panels, 0) << "without a result nothing is exported";

    workspace();
    MatchResult result;
    result.unmatchedAudio = entries;
    state->deduzEzuruResult.set(result);
    state->exportUnmatchedAudioReport();
    ASSERT_TRUE(testing::spinUntil([&] { return fs::exists(saved); }, 10s));
    // The third line is the export's date and time; the rest is compared byte for byte.
    std::string written = readWhole(saved);
    const auto first = written.find('\n'), second = written.find('\n', first + 1), third = written.find('\n', second + 1);
    ASSERT_NE(third, std::string::npos);
    EXPECT_GT(third - second, 1u);
    written.replace(second + 1, third - second - 1, "<date>");
    const fs::path expected = fs::path(std::getenv("TARVELLO_SOURCE_ROOT") ? std::getenv("TARVELLO_SOURCE_ROOT") : ".") /
                              "tests/App/expected/unmatched-audio-report.en.txt";
    EXPECT_EQ(written, readWhole(expected));
}

TEST_F(MatchQueries, WithoutAResultQueriesAnswerNothingButCandidatesStillWork) {
    workspace();
    EXPECT_FALSE(state->isAudioAssignedInDeduzEzuru(url("A.wav")));
    EXPECT_FALSE(state->deduzEzuruConfidence(url("A.wav")));
    EXPECT_FALSE(state->programAudioStartOffset(url("A.wav")));
    EXPECT_FALSE(state->canRetryDeduzEzuru());
    EXPECT_FALSE(state->openDeduzEzuruQuestion());
    EXPECT_EQ(state->deduzEzuruSummaryCounts(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    EXPECT_EQ(state->deduzEzuruTierCounts(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    const std::vector<fs::path> all = {url("P1.mov"), url("P2.mov"), url("P3.mov")};
    EXPECT_EQ(state->unmatchedCandidateRows(url("A.wav"), all), all);
    const auto suggestion = state->nearestCandidateSuggestion(url("A.wav"));
    ASSERT_TRUE(suggestion);
    EXPECT_EQ(suggestion->videoURL, url("P1.mov")) << "equal differences: the earlier picture stays";
    EXPECT_EQ(suggestion->videoName, "P1.mov");
    EXPECT_DOUBLE_EQ(suggestion->audioDuration - suggestion->videoDuration, 0.5);
    EXPECT_EQ(suggestion->evaluation.toleranceQuarterFrames, 0);
}

TEST_F(MatchQueries, ConfidenceCountsAndRetryFollowTheResult) {
    workspace();
    const MatchPair a1{url("A.wav"), url("P1.mov")}, a2{url("A.wav"), url("P2.mov")}, b3{url("B.wav"), url("P3.mov")};
    MatchResult result;
    result.pairs = {a1, a2, b3};
    result.pairConfidence = {{a1, MatchConfidence::high}, {a2, MatchConfidence::low}};
    result.unmatchedAudio = {unmatchedEntry(url("C.wav"), {UnmatchedReason::NoLengthMatch{}})};
    state->deduzEzuruResult.set(result);
    state->deduzEzuruProcessedPairs.set({{url("Z.wav"), url("P3.mov")}, {url("Y.wav"), url("P9.mov")}});
    EXPECT_EQ(state->deduzEzuruConfidence(url("A.wav")), MatchConfidence::low) << "the weakest pair shows";
    EXPECT_FALSE(state->deduzEzuruConfidence(url("B.wav"))) << "no entry, no confidence";
    EXPECT_TRUE(state->isAudioAssignedInDeduzEzuru(url("B.wav")));
    EXPECT_EQ(state->deduzEzuruTierCounts(), std::make_pair(std::int64_t{1}, std::int64_t{1}));
    EXPECT_EQ(state->deduzEzuruSummaryCounts(), std::make_pair(std::int64_t{4}, std::int64_t{1}))
        << "P3 counts once though processed and paired";

    // A retry needs a free picture and a tolerance below 1.0 s (step 5 at 25 fps is exactly 1.0).
    EXPECT_FALSE(state->canRetryDeduzEzuru()) << "every picture is paired";
    state->deduzEzuruVideos.modify([&](auto& v) { v.push_back(testing::reviewMedia(file("P4.mov"), MediaKind::video, 9.0)); });
    EXPECT_TRUE(state->canRetryDeduzEzuru());
    state->deduzEzuruRetryStep.set(4);
    EXPECT_TRUE(state->canRetryDeduzEzuru());
    state->deduzEzuruRetryStep.set(5);
    EXPECT_FALSE(state->canRetryDeduzEzuru());
}

TEST_F(MatchQueries, CandidatesLeaveOutPicturesThatAreTakenOrRejected) {
    workspace();
    const fs::path a = url("A.wav");
    const std::vector<fs::path> all = {url("P1.mov"), url("P2.mov"), url("P3.mov")};
    struct Row {
        const char* what;
        std::function<void(AppState&)> take;
    };
    const std::vector<Row> rows = {
        {"held by another sound in the result", [&](AppState& s) {
             MatchResult r;
             r.pairs = {{url("B.wav"), url("P2.mov")}};
             s.deduzEzuruResult.set(r);
         }},
        {"settled", [&](AppState& s) { s.deduzEzuruSettledPairs.set({{url("B.wav"), url("P2.mov")}}); }},
        {"preparing", [&](AppState& s) { s.deduzEzuruPairsPreparing.set({{url("B.wav"), url("P2.mov")}}); }},
        {"processed", [&](AppState& s) { s.deduzEzuruProcessedPairs.set({{url("B.wav"), url("P2.mov")}}); }},
        {"rejected with this sound", [&](AppState& s) { s.deduzEzuruRejectedPairs.set({{a, url("P2.mov")}}); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        state->deduzEzuruResult.set(std::nullopt);
        for (auto* set : {&state->deduzEzuruPairsPreparing, &state->deduzEzuruProcessedPairs, &state->deduzEzuruRejectedPairs})
            set->set({});
        state->deduzEzuruSettledPairs.set({});
        row.take(*state);
        EXPECT_EQ(state->unmatchedCandidateRows(a, all), (std::vector<fs::path>{url("P1.mov"), url("P3.mov")}));
    }
    EXPECT_EQ(state->unmatchedCandidateRows(url("B.wav"), {url("P2.mov")}), std::vector<fs::path>{url("P2.mov")})
        << "a rejection binds only its own sound";
}

// The older version ties with its replacement in length and comes first, yet is
// never the suggestion while the replacement is listed.
TEST_F(MatchQueries, TheSuggestionIsNeverASupersededPictureWhileItsNewerVersionIsListed) {
    std::vector<MediaFile> videos;
    for (const char* name : {"Spot v2.mov", "Spot v3.mov"})
        videos.push_back(testing::reviewMedia(file(name), MediaKind::video, 30.0));
    state->deduzEzuruVideos.set(videos);
    state->audioFiles.set({testing::reviewMedia(file("Spot v3 stereo.wav"), MediaKind::audio, 30.0)});
    MatchResult result;
    result.supersededVideos = {SupersededVideo{url("Spot v2.mov"), url("Spot v3.mov"), "older"}};
    state->deduzEzuruResult.set(result);
    const auto suggestion = state->nearestCandidateSuggestion(url("Spot v3 stereo.wav"));
    ASSERT_TRUE(suggestion);
    EXPECT_EQ(suggestion->videoURL, url("Spot v3.mov"));
    // The newer version taken by another mix: still not the older one.
    result.pairs = {{url("Spot v3 5.1.wav"), url("Spot v3.mov")}};
    state->deduzEzuruResult.set(result);
    EXPECT_FALSE(state->nearestCandidateSuggestion(url("Spot v3 stereo.wav")));
    // Once the newer version is gone from the list the older one is a picture like any other.
    state->deduzEzuruVideos.set({videos[0]});
    state->deduzEzuruResult.set(result);
    ASSERT_TRUE(state->nearestCandidateSuggestion(url("Spot v3 stereo.wav")));
    EXPECT_EQ(state->nearestCandidateSuggestion(url("Spot v3 stereo.wav"))->videoURL, url("Spot v2.mov"));
}

TEST_F(MatchQueries, TheNearestSuggestionIsComputedOncePerResult) {
    workspace();
    state->deduzEzuruResult.set(MatchResult{});
    const fs::path a = url("A.wav");
    ASSERT_EQ(state->nearestCandidateSuggestion(a)->videoURL, url("P1.mov"));
    // A nearer picture alone does not refresh the cached suggestion.
    state->deduzEzuruVideos.modify([&](auto& v) { v.push_back(testing::reviewMedia(file("P0.mov"), MediaKind::video, 30.5)); });
    EXPECT_EQ(state->nearestCandidateSuggestion(a)->videoURL, url("P1.mov"));
    MatchResult again;
    again.videosWithoutAudio = {url("P0.mov")};
    state->deduzEzuruResult.set(again);
    EXPECT_EQ(state->nearestCandidateSuggestion(a)->videoURL, url("P0.mov")) << "a new result computes it again";

    // Nothing found is cached as well; no duration, or a pause, gives nothing.
    state->audioFiles.modify([&](auto& files) {
        files.push_back(testing::reviewMedia(file("Far.wav"), MediaKind::audio, 80.0));
        files.push_back(testing::audioMedia(file("NoLength.wav")));
        files.back().duration = std::nullopt;
    });
    EXPECT_FALSE(state->nearestCandidateSuggestion(url("Far.wav")));
    state->deduzEzuruVideos.modify([&](auto& v) { v.push_back(testing::reviewMedia(file("P80.mov"), MediaKind::video, 81.0)); });
    EXPECT_FALSE(state->nearestCandidateSuggestion(url("Far.wav"))) << "the absent suggestion stays cached";
    state->deduzEzuruResult.set(MatchResult{});
    EXPECT_TRUE(state->nearestCandidateSuggestion(url("Far.wav")));
    EXPECT_FALSE(state->nearestCandidateSuggestion(url("NoLength.wav")));
    state->isDeduzEzuruPaused.set(true);
    EXPECT_FALSE(state->computeNearestCandidateSuggestion(a));
    state->isDeduzEzuruPaused.set(false);
    // The rejected picture is passed over; a picture of the result is taken.
    state->deduzEzuruRejectedPairs.set({{a, url("P0.mov")}});
    MatchResult paired;
    paired.pairs = {{url("B.wav"), url("P1.mov")}};
    state->deduzEzuruResult.set(paired);
    EXPECT_EQ(state->nearestCandidateSuggestion(a)->videoURL, url("P2.mov"));
}

TEST_F(MatchQueries, TheQuestionIsOfferedWhileItCanStillBeAnswered) {
    workspace();
    const fs::path a = url("A.wav");
    struct Row {
        const char* what;
        std::function<void(AppState&)> change;
    };
    const std::vector<Row> rows = {
        {"a candidate is taken", [&](AppState& s) { s.deduzEzuruSettledPairs.set({{url("B.wav"), url("P2.mov")}}); }},
        {"its sound is settled elsewhere", [&](AppState& s) { s.deduzEzuruSettledPairs.set({{a, url("P3.mov")}}); }},
        {"its sound is being prepared", [&](AppState& s) { s.deduzEzuruPairsPreparing.set({{a, url("P3.mov")}}); }},
        {"a named sound left", [&](AppState& s) {
             s.audioFiles.modify([&](auto& f) { f.pop_back(); });
         }},
        {"a candidate picture left", [&](AppState& s) {
             s.deduzEzuruVideos.modify([&](auto& v) { v.erase(v.begin()); });
         }},
        {"paused", [](AppState& s) { s.isDeduzEzuruPaused.set(true); }},
        {"busy", [](AppState& s) { s.blackLeadAnalysisCount.set(1); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        freshWorkspace();
        ASSERT_EQ(state->openDeduzEzuruQuestion(), question());
        row.change(*state);
        EXPECT_FALSE(state->openDeduzEzuruQuestion());
        EXPECT_FALSE(state->answerDeduzEzuruQuestion(question(), url("P1.mov")));
    }

    freshWorkspace();
    MatchDecisionQuestion changed = question();
    changed.affectedAudioURLs.pop_back();
    const auto before = facts(false);
    EXPECT_FALSE(state->answerDeduzEzuruQuestion(changed, url("P1.mov")));
    EXPECT_FALSE(state->answerDeduzEzuruQuestion(question(), url("P3.mov"))) << "not a candidate";
    EXPECT_TRUE(facts(false) == before);
    EXPECT_TRUE(state->undoStack().empty());

    ASSERT_TRUE(state->answerDeduzEzuruQuestion(question(), url("P2.mov")));
    EXPECT_EQ(state->deduzEzuruSettledPairs(), (std::vector<MatchPair>{{a, url("P2.mov")}}));
    EXPECT_FALSE(state->deduzEzuruResult()->decisionQuestion);
    EXPECT_EQ(state->undoStack().size(), 1u);
    EXPECT_TRUE(DeduzEzuruLernspeicher::shared().rules().empty()) << "an answer teaches nothing";
}

}  // namespace
}  // namespace tarvello
