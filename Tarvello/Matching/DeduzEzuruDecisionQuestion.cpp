/*
 * Picks the ambiguous audio file most worth asking about and works out which other files hang on
 * the answer. The scored edges are first cut down to those between unmatched audio and untaken
 * pictures; the groups these form are measured, and the file in the largest one wins. Each
 * candidate offered is then forced through the global assignment in turn, and comparing the
 * resulting assignments yields the affected files. The inputs are only read, and the memo of group
 * sizes lives for a single call.
 */
#include "Tarvello/Matching/DeduzEzuruDecisionQuestion.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Matching/DeduzEzuruGlobalAssignment.h"

namespace tarvello::DeduzEzuruEngine {

namespace {

using QuestionEdge = DeduzEzuruGlobalAssignment::Edge;

// The pictures and mixes of a pass are looked up by hash: a tree of paths
// compares them component by component at every step.
template <class Value>
using URLMap = std::unordered_map<MatchURL, Value, MatchURLHash>;
using URLSet = std::unordered_set<MatchURL, MatchURLHash>;

// The open edges of a pass: unmatched audio to pictures nobody holds.
struct QuestionOpenEdges {
    std::vector<QuestionEdge> edges;
    URLMap<std::vector<MatchURL>> picturesOfAudio;
    URLMap<std::vector<MatchURL>> audioOfPicture;
};

// Both maps are filled from the same edge, so each picture listed for an audio file has an entry
// in `audioOfPicture`; the unchecked-looking `at` in the group walk relies on this.
QuestionOpenEdges questionOpenEdges(const std::vector<QuestionEdge>& all, const std::set<MatchURL>& unmatched,
                                    const URLSet& taken) {
    QuestionOpenEdges open;
    for (const auto& edge : all) {
        if (!unmatched.contains(edge.audio) || taken.contains(edge.video)) continue;
        open.edges.push_back(edge);
        open.picturesOfAudio[edge.audio].push_back(edge.video);
        open.audioOfPicture[edge.video].push_back(edge.audio);
    }
    return open;
}

// Counts the audio files reachable from `start` over open edges and notes the
// count for each of them, so that every group is walked once.
std::size_t questionGroupSize(const MatchURL& start, const QuestionOpenEdges& open, URLMap<std::size_t>& memo) {
    if (auto known = memo.find(start); known != memo.end()) return known->second;
    URLSet visited{start};
    URLSet seenPictures;
    std::vector<MatchURL> stack{start};
    while (!stack.empty()) {
        const MatchURL audio = std::move(stack.back());
        stack.pop_back();
        const auto pictures = open.picturesOfAudio.find(audio);
        if (pictures == open.picturesOfAudio.end()) continue;
        for (const auto& picture : pictures->second) {
            // A picture's audio list is expanded once, however many files of the group lead to it.
            if (!seenPictures.insert(picture).second) continue;
            for (const auto& other : open.audioOfPicture.at(picture))
                if (visited.insert(other).second) stack.push_back(other);
        }
    }
    for (const auto& audio : visited) memo[audio] = visited.size();
    return visited.size();
}

}  // namespace

std::optional<MatchDecisionQuestion> decisionQuestion(const std::vector<DeduzEzuruGlobalAssignment::Edge>& edges,
                                                      const MatchResult& result) {
    std::set<MatchURL> unmatched;
    for (const auto& entry : result.unmatchedAudio) unmatched.insert(entry.audioURL);
    URLSet taken;
    for (const auto& pair : result.pairs) taken.insert(pair.videoURL);
    const QuestionOpenEdges open = questionOpenEdges(edges, unmatched, taken);

    // The pointers refer into `result`, which outlives this call, so no candidate list is copied
    // while the best is sought.
    struct Choice {
        const MatchURL* audio;
        const std::vector<MatchURL>* candidates;
        std::size_t size;
    };
    std::optional<Choice> best;
    URLMap<std::size_t> memo;
    for (const auto& entry : result.unmatchedAudio) {
        const auto* ambiguous = std::get_if<UnmatchedReason::Ambiguous>(&entry.reason.value);
        if (!ambiguous || ambiguous->candidates.size() < 2) continue;
        const auto pictures = open.picturesOfAudio.find(entry.audioURL);
        if (pictures == open.picturesOfAudio.end()) continue;
        // One candidate that is taken or has no open edge rules the whole entry out, so each
        // answer offered can still be given.
        const bool allOpen = std::all_of(ambiguous->candidates.begin(), ambiguous->candidates.end(), [&](const auto& c) {
            return std::find(pictures->second.begin(), pictures->second.end(), c) != pictures->second.end();
        });
        if (!allOpen) continue;
        const std::size_t size = questionGroupSize(entry.audioURL, open, memo);
        const std::size_t count = ambiguous->candidates.size();
        // A larger group wins first, then fewer candidates, then the lower URL text. A file in a
        // group of 5 with three candidates beats one in a group of 4 with two; at equal group size
        // the one with two would win.
        const bool better = !best || size > best->size ||
                            (size == best->size &&
                             (count < best->candidates->size() ||
                              (count == best->candidates->size() &&
                               absoluteString(entry.audioURL) < absoluteString(*best->audio))));
        if (better) best = Choice{&entry.audioURL, &ambiguous->candidates, size};
    }
    if (!best) return std::nullopt;

    MatchDecisionQuestion question;
    question.audioURL = *best->audio;
    // Entries with fewer than two candidates were skipped above, so two or three are offered,
    // taken from the front of the list in its order.
    const std::size_t offered = std::min<std::size_t>(best->candidates->size(), 3);
    question.candidateURLs.assign(best->candidates->begin(), best->candidates->begin() + static_cast<std::ptrdiff_t>(offered));

    // Each offered answer, forced, gives an assignment of the open files; a file
    // is affected when its picture differs between any two of them.
    std::vector<std::map<MatchURL, MatchURL>> answers;
    bool anyAnswerPlaces = false;
    for (const auto& candidate : question.candidateURLs) {
        // Only open edges go in, so pairs already made in `result` are not reconsidered by any
        // answer.
        const auto solution =
            DeduzEzuruGlobalAssignment::solve(open.edges, MatchPair{question.audioURL, candidate}, 0.1);
        anyAnswerPlaces = anyAnswerPlaces || !solution.pairs.empty();
        std::map<MatchURL, MatchURL> pictureOf;
        for (const auto& pair : solution.pairs) pictureOf[pair.audioURL] = pair.videoURL;
        answers.push_back(std::move(pictureOf));
    }
    // A file left without a picture gives an empty optional, so being placed under one answer and
    // unplaced under another counts as a difference.
    const auto pictureIn = [](const std::map<MatchURL, MatchURL>& answer, const MatchURL& audio) {
        const auto found = answer.find(audio);
        return found == answer.end() ? std::optional<MatchURL>() : std::optional<MatchURL>(found->second);
    };
    for (const auto& audio : unmatched) {
        // The file asked about counts as affected as soon as any answer yields a pair, without
        // comparing its own pictures.
        bool affected = audio == question.audioURL && anyAnswerPlaces;
        // Comparing with the first answer is enough: if all the others equal it, they equal each
        // other. Pictures P1, P1, P2 mark the file at the third answer.
        for (std::size_t i = 1; i < answers.size() && !affected; ++i)
            affected = pictureIn(answers[i], audio) != pictureIn(answers.front(), audio);
        if (affected) question.affectedAudioURLs.push_back(audio);
    }
    // `unmatched` runs in the order of MatchURL's own comparison, so the list is put into URL text
    // order here.
    std::stable_sort(question.affectedAudioURLs.begin(), question.affectedAudioURLs.end(),
                     [](const MatchURL& a, const MatchURL& b) { return absoluteString(a) < absoluteString(b); });
    return question;
}

}  // namespace tarvello::DeduzEzuruEngine
