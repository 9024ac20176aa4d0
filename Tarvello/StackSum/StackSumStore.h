#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tarvello {

// Stem stacks of a workspace: main track to its additional tracks, in stack
// order. A plain value; every refused edit leaves it exactly as it was.
struct StackSumStore {
    using Path = std::filesystem::path;

    // Additional tracks one stack holds at most.
    static constexpr std::size_t capacity = 32;
    // targetLocked is the application state's own answer, never the store's.
    enum class AddResult { success, nested, duplicate, capacityExceeded, noop, targetLocked };
    enum class PromoteOutcome { promoted, notInStack, shared };

    std::map<Path, std::vector<Path>> stacks;

    // One pair per key, empty stacks included.
    std::vector<std::pair<Path, std::vector<Path>>> allStacks() const;
    // Appends one track without any check (building a known state).
    void add(const Path& additionalTrack, const Path& mainTrack);
    // Appends the tracks to every target's stack, or changes nothing and says
    // why not: nested before duplicate before capacity.
    AddResult add(const std::vector<Path>& tracks, const std::vector<Path>& targets);
    // Every occurrence goes; an emptied stack goes too.
    void removeAdditionalTrack(const Path& additionalTrack, const Path& mainTrack);
    // The stack's tracks in order, empty when there was none.
    std::vector<Path> removeStack(const Path& mainTrack);
    // The stack of `from` becomes the stack of `to`; refused (false) when
    // `from` heads nothing or `to` heads or belongs to a stack already.
    bool moveStack(const Path& from, const Path& to);
    // Drops the main track: the first of its tracks that heads no stack and
    // stands in no other becomes main of the rest and is returned.
    std::optional<Path> removeMainTrack(const Path& mainTrack);
    // The track takes the main track's place; the former main track heads its new stack.
    PromoteOutcome promote(const Path& track, const Path& mainTrack);

    // Keys with a non-empty stack.
    bool isMainTrack(const Path& url) const;
    // URLs that stand in a stack and head one of their own.
    std::set<Path> nestedTracks() const;

    friend bool operator==(const StackSumStore&, const StackSumStore&) = default;
};

}  // namespace tarvello
