#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Tarvello/AAF/Export/AAFExportDocument.h"
#include "Tarvello/AAF/Export/AAFExportPlanBuilder.h"
#include "Tarvello/AAF/Timeline/AAFTrackState.h"

namespace tarvello::AAFExportPlanBuilder {

struct RoleClip {
    AAFStemRole role = AAFStemRole::other;
    AAFExportDocument::Clip clip;
    friend bool operator==(const RoleClip&, const RoleClip&) = default;
};

// One exported event: the event as exported, its grouping pan and its clips in piece order.
struct Aufgebaut {
    AAFClipEvent event;
    std::optional<double> pan;
    std::vector<RoleClip> clips;
};

// What clips must share to travel on one export track.
struct Key {
    AAFStemRole role = AAFStemRole::other;
    std::string track;
    std::optional<double> pan{};  // mono groups only
    bool stereo = false;
    std::optional<std::string> rechteSpur{};
    friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
};

struct Group {
    Key key;
    std::vector<AAFExportDocument::Clip> clips;
    // For a lane pair: the right-hand clip under the id of its left-hand clip.
    std::map<std::string, AAFExportDocument::Clip> rechts;
};

// A lane's end among the lanes' ends; ordered by frame, then lane.
struct End {
    std::int64_t frame = 0;
    int lane = 0;
    friend auto operator<=>(const End&, const End&) = default;
};

using RoleIndex = std::map<AAFStemRole, int>;
using NameOrigins = std::unordered_map<std::string, AAFClipEvent::ExportTrackNameOrigin>;

inline constexpr std::array<AAFStemRole, 4> exportRoleOrder{AAFStemRole::music, AAFStemRole::sounds,
                                                            AAFStemRole::voice, AAFStemRole::other};
// music 0, sounds 1, voice 2, other 3; unclassified has no position.
const RoleIndex& roleIndex();
std::string_view roleWord(AAFStemRole role);

bool clipsMatchForPair(const AAFExportDocument::Clip& a, const AAFExportDocument::Clip& b);
// Both lists non-empty and of equal length (the caller checks).
bool clipsPairUp(const std::vector<RoleClip>& left, const std::vector<RoleClip>& right);

// Role position (none counts 4), then the source track's index, then creation order.
std::vector<std::pair<std::size_t, Group>> orderGroups(std::vector<std::pair<std::size_t, Group>> groups,
                                                       const RoleIndex& roles,
                                                       const std::unordered_map<std::string, AAFTrackState>& tracks);
// Edges of clips (by clip id) that the import softened but that are written
// without a fade, as the clip's own fade over its whole length leaves no room.
struct LoneEdges {
    std::unordered_set<std::string> starts, ends;
};
// The fewest lanes of non-overlapping clips; clips that touch share a lane,
// and so do two that cross-fade (the second on the first's lane). A lone edge
// never meets another clip unfaded on a lane, where a reader would join the two.
std::vector<std::vector<AAFExportDocument::Clip>> assignLanes(const std::vector<AAFExportDocument::Clip>& clips,
                                                              const LoneEdges& lone = {});
std::vector<AAFExportDocument::Clip> rightPartners(const std::vector<AAFExportDocument::Clip>& lane, const Group& group);

// The track's name ("2 Sound — Atmo L") and its base name. `side`: true for
// the left-hand track of a lane pair, false for the right-hand one.
std::pair<std::string, std::string> trackName(const AAFTrackState& track, std::optional<bool> side,
                                              const NameOrigins& origins, const Key& key,
                                              const AAFTrackState* rightTrack, const RoleIndex& roles = roleIndex());

}  // namespace tarvello::AAFExportPlanBuilder
