#include "Tarvello/App/Records/ContentHashWork.h"

#include <map>
#include <unordered_map>

namespace tarvello::ContentHashing {

std::vector<std::vector<ContentHashCandidate>> candidateGroups(const std::vector<MediaFile>& videos) {
    std::map<std::int64_t, std::size_t> groupOfSize;
    std::vector<std::vector<ContentHashCandidate>> groups;
    for (const MediaFile& file : videos) {
        if (file.isLoading || !file.fileSize) continue;
        auto [slot, added] = groupOfSize.try_emplace(*file.fileSize, groups.size());
        if (added) groups.emplace_back();
        groups[slot->second].push_back({file.url(), *file.fileSize, file.contentPrefingerprint, file.contentHash});
    }
    std::erase_if(groups, [](const auto& group) { return group.size() < 2; });
    return groups;
}

ContentHashWork contentHashWork(const std::vector<ContentHashCandidate>& candidates) {
    ContentHashWork work;
    if (candidates.size() < 2) return work;
    for (const auto& candidate : candidates)
        if (candidate.size < largeFileSize && !candidate.fullHash) work.fullHashURLs.push_back(candidate.url);

    // Groups kept in order of first appearance, so the result does not depend on hashing.
    std::unordered_map<std::string, std::size_t> groupOf;
    std::vector<std::vector<const ContentHashCandidate*>> groups;
    for (const auto& candidate : candidates) {
        if (candidate.size < largeFileSize) continue;
        if (!candidate.prefingerprint) {
            work.prefingerprintURLs.push_back(candidate.url);
            continue;
        }
        auto [slot, added] = groupOf.try_emplace(*candidate.prefingerprint, groups.size());
        if (added) groups.emplace_back();
        groups[slot->second].push_back(&candidate);
    }
    for (const auto& group : groups) {
        if (group.size() < 2) continue;
        for (const ContentHashCandidate* member : group)
            if (!member->fullHash) work.fullHashURLs.push_back(member->url);
    }
    return work;
}

}  // namespace tarvello::ContentHashing
