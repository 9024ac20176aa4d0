/*
 * Edits a map from main tracks to their ordered additional tracks while keeping edits from nesting
 * one stack in another. The bulk add checks every target, builds the change in a copy and commits
 * it only if no new nesting appears. moveStack, removeMainTrack and promote give a stack a new
 * head and first make sure that this head stands in no other stack. The single-track add skips all
 * of these checks.
 */
#include "Tarvello/StackSum/StackSumStore.h"

#include <algorithm>

namespace tarvello {

namespace {
bool stackHolds(const std::vector<StackSumStore::Path>& stack, const StackSumStore::Path& url) {
    return std::find(stack.begin(), stack.end(), url) != stack.end();
}

bool standsInOtherStack(const StackSumStore& store, const StackSumStore::Path& url, const StackSumStore::Path& except) {
    for (const auto& [main, stack] : store.stacks)
        if (main != except && stackHolds(stack, url)) return true;
    return false;
}
}  // namespace

std::vector<std::pair<StackSumStore::Path, std::vector<StackSumStore::Path>>> StackSumStore::allStacks() const {
    return {stacks.begin(), stacks.end()};
}

bool StackSumStore::isMainTrack(const Path& url) const {
    auto it = stacks.find(url);
    // A key left with an empty stack does not make its track a main track.
    return it != stacks.end() && !it->second.empty();
}

std::set<StackSumStore::Path> StackSumStore::nestedTracks() const {
    std::set<Path> nested;
    for (const auto& [main, stack] : stacks)
        for (const Path& track : stack)
            if (isMainTrack(track)) nested.insert(track);
    return nested;
}

void StackSumStore::add(const Path& additionalTrack, const Path& mainTrack) {
    stacks[mainTrack].push_back(additionalTrack);
}

StackSumStore::AddResult StackSumStore::add(const std::vector<Path>& tracks, const std::vector<Path>& targets) {
    std::vector<Path> unique;
    for (const Path& track : tracks)
        if (!stackHolds(unique, track)) unique.push_back(track);
    if (unique.empty() || targets.empty()) return AddResult::noop;

    // The flags are collected over all targets before an answer is given, so a nested track found
    // at the last target still outranks a duplicate at the first.
    bool nested = false, duplicate = false, overCapacity = false;
    for (const Path& target : targets) {
        auto it = stacks.find(target);
        const std::vector<Path> none;
        const std::vector<Path>& existing = it == stacks.end() ? none : it->second;
        std::size_t fresh = 0;
        for (const Path& track : unique) {
            // Adding A and B to A and C skips A for its own stack, which takes only B.
            if (track == target) continue;
            if (isMainTrack(track)) nested = true;
            if (stackHolds(existing, track))
                duplicate = true;
            else
                ++fresh;
        }
        // 30 tracks and 3 fresh ones make 33 and exceed the 32 allowed.
        if (existing.size() + fresh > capacity) overCapacity = true;
    }
    if (nested) return AddResult::nested;
    if (duplicate) return AddResult::duplicate;
    if (overCapacity) return AddResult::capacityExceeded;

    StackSumStore copy = *this;
    for (const Path& target : targets) {
        auto it = copy.stacks.find(target);
        std::vector<Path> stack = it == copy.stacks.end() ? std::vector<Path>{} : it->second;
        const std::size_t before = stack.size();
        for (const Path& track : unique)
            if (track != target && !stackHolds(stack, track)) stack.push_back(track);
        // Leaving an unchanged stack alone keeps an empty one from appearing for a target that was
        // offered only itself.
        if (stack.size() != before) copy.stacks[target] = std::move(stack);
    }
    // Targets that stand in stacks, or are added into each other, would nest
    // stacks in ways the per-target check above cannot see.
    const std::set<Path> nestedBefore = nestedTracks();
    // Only new nesting refuses the edit. If B holds A, adding X to A would make A a nested head,
    // which the first loop misses because it tests X and not A.
    for (const Path& url : copy.nestedTracks())
        if (!nestedBefore.contains(url)) return AddResult::nested;
    *this = std::move(copy);
    return AddResult::success;
}

void StackSumStore::removeAdditionalTrack(const Path& additionalTrack, const Path& mainTrack) {
    auto it = stacks.find(mainTrack);
    if (it == stacks.end()) return;
    std::erase(it->second, additionalTrack);
    if (it->second.empty()) stacks.erase(it);
}

std::vector<StackSumStore::Path> StackSumStore::removeStack(const Path& mainTrack) {
    auto it = stacks.find(mainTrack);
    if (it == stacks.end()) return {};
    std::vector<Path> tracks = std::move(it->second);
    stacks.erase(it);
    return tracks;
}

bool StackSumStore::moveStack(const Path& from, const Path& to) {
    auto it = stacks.find(from);
    if (it == stacks.end() || stacks.contains(to)) return false;
    // A new head found in the very stack being moved is refused too, as it would then stand under
    // itself.
    for (const auto& [main, tracks] : stacks)
        if (stackHolds(tracks, to)) return false;
    // Extracting the node lets the key change without copying the track list.
    auto node = stacks.extract(it);
    node.key() = to;
    stacks.insert(std::move(node));
    return true;
}

std::optional<StackSumStore::Path> StackSumStore::removeMainTrack(const Path& mainTrack) {
    auto it = stacks.find(mainTrack);
    if (it == stacks.end()) return std::nullopt;
    std::optional<Path> picked;
    // With M holding A, B and C, and A also standing elsewhere, B is picked and heads A and C. If
    // no track qualifies, the whole stack is dropped.
    for (const Path& track : it->second)
        if (!isMainTrack(track) && !standsInOtherStack(*this, track, mainTrack)) {
            picked = track;
            break;
        }
    std::vector<Path> former = std::move(it->second);
    stacks.erase(it);
    if (!picked) return std::nullopt;
    std::erase(former, *picked);
    // A lone picked track is returned but gets no entry, so no empty stack arises.
    if (!former.empty()) stacks[*picked] = std::move(former);
    return picked;
}

StackSumStore::PromoteOutcome StackSumStore::promote(const Path& track, const Path& mainTrack) {
    auto it = stacks.find(mainTrack);
    if (it == stacks.end() || !stackHolds(it->second, track)) return PromoteOutcome::notInStack;
    if (isMainTrack(track) || standsInOtherStack(*this, track, mainTrack)) return PromoteOutcome::shared;
    // Promoting B when M holds A, B and C gives B the stack M, A, C.
    std::vector<Path> stack{mainTrack};
    for (const Path& other : it->second)
        if (other != track) stack.push_back(other);
    stacks.erase(it);
    stacks[track] = std::move(stack);
    return PromoteOutcome::promoted;
}

}  // namespace tarvello
