#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "Tarvello/App/State/AppStateRecords.h"
#include "Tarvello/Matching/MatchDataModel.h"

namespace tarvello {

// One run of an unmatched entry's nearest-picture look-up; a new value
// restarts it. Lists compare in order, so reordered candidates restart it too.
struct SuggestionTaskKey {
    std::filesystem::path audioURL;
    std::vector<std::filesystem::path> displayCandidates;
    std::vector<std::filesystem::path> pairedVideos;
    std::uint64_t revision = 0;
    friend bool operator==(const SuggestionTaskKey&, const SuggestionTaskKey&) = default;
};

// What the assignments list reports of its own layout.
struct AssignmentSectionLayout {
    std::uint64_t generation = 0;
    double height = 0;
    friend bool operator==(const AssignmentSectionLayout&, const AssignmentSectionLayout&) = default;
};

// The inspector's measured scroll geometry.
struct InspectorViewport {
    double offset = 0;
    double height = 0;
    double contentHeight = 0;
    friend bool operator==(const InspectorViewport&, const InspectorViewport&) = default;
};

// The rows the inspector can be scrolled to: the listed assignments while
// their section is open, then every unmatched audio of the result.
std::vector<InspectorScrollTarget> inspectorScrollTargets(bool assignmentsExpanded, const AssignmentEvidenceIndex& index,
                                                          const std::optional<MatchResult>& result);

// Pairs whose evidence holds automatic assignment back, by audio.
std::map<std::filesystem::path, std::vector<MatchPair>> blockedCandidatesByAudio(const MatchResult& result);
// An entry's share: sorted by the picture's path text, at most three.
std::vector<MatchPair> entryBlockedCandidates(const std::map<std::filesystem::path, std::vector<MatchPair>>& blocked,
                                              const std::filesystem::path& audioURL);

// The decision question is shown when one is open, the user did not leave
// this very question open, and matching neither works nor rests.
bool showsDecisionQuestion(const std::optional<MatchDecisionQuestion>& open,
                           const std::optional<MatchDecisionQuestion>& dismissed, bool busy, bool paused);

}  // namespace tarvello
