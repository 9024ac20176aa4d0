/*
 * Folds the lesser mixes and stems of one piece into its best mix. Files are grouped into families
 * by a key built from the name's motif, spot length, language and version; a family of two or more
 * picks a keeper by role, and a stem or lower-ranked mix is left out only when its remaining name
 * words equal the keeper's. The result holds the kept files in input order and pairs each ignored
 * file with its keeper.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello::DeduzEzuruEngine {
namespace {

const std::string absent = "\u00B7";

// Rank 0 bars a file from becoming keeper; stems get it through the default case.
int mixPriority(AudioRole role) {
    switch (role) {
        case AudioRole::webMix: return 3;
        case AudioRole::fullMix: return 2;
        case AudioRole::broadcastMix: return 1;
        default: return 0;
    }
}

// Ranges are half-open: [0, 4) and [4, 8) touch without overlapping, and an empty range overlaps
// nothing.
bool rangesOverlap(const MatchRange& a, const MatchRange& b) {
    return a.upperBound > a.lowerBound && b.upperBound > b.lowerBound && a.lowerBound < b.upperBound &&
           b.lowerBound < a.upperBound;
}

}  // namespace

std::string audioSiblingKey(const FileProfile& profile) {
    std::string key;
    // The signature is a sorted set already.
    for (const std::string& token : FileProfile::motifSignature(profile)) key += token + "|";
    // A missing field still fills its slot, so later fields don't shift into it: motifs harbor and
    // night, length 30, no language and version v2 give harbor|night|30|·|v2.
    key += profile.spotLength.value_or(absent) + "|" + profile.language.value_or(absent) + "|" +
           profile.version.value_or(absent);
    return key;
}

std::vector<std::string> contentTokens(const FileProfile& profile) {
    const std::vector<MatchRange> attributes = attributeRanges(profile);
    std::vector<std::string> content;
    for (const RangedToken& token : profile.rangedTokens) {
        if (std::any_of(attributes.begin(), attributes.end(),
                        [&](const MatchRange& range) { return rangesOverlap(range, token.range); }))
            continue;
        std::string normal = normalizedToken(token.token);
        if (!FileProfile::roleKeywords().contains(normal)) content.push_back(std::move(normal));
    }
    // Name order and repeats are preserved, so two names with the same words in another order
    // compare as different content.
    return content;
}

AudioSiblings audioSiblings(std::vector<ProfiledItem> audioProfiles) {
    // Families in the order their first file appears; found by hash, as a
    // run's keys share their long beginnings.
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::vector<const ProfiledItem*>> families;
    // Families point into `audioProfiles`, so its elements must stay in place and unmoved until
    // the last loop.
    for (const ProfiledItem& audio : audioProfiles) {
        std::string key = audioSiblingKey(audio.second);
        auto& family = families[key];
        if (family.empty()) keys.push_back(std::move(key));
        family.push_back(&audio);
    }
    AudioSiblings result;
    std::unordered_set<MatchURL, MatchURLHash> leftOut;
    for (const std::string& key : keys) {
        const auto& family = families[key];
        if (family.size() < 2) continue;
        const ProfiledItem* keeper = nullptr;
        std::string keeperKey;
        for (const ProfiledItem* file : family) {
            const int priority = mixPriority(file->second.role);
            if (priority == 0) continue;
            std::string tieBreak = FileProfile::nameSortKey(file->first.url);
            const int keeperPriority = keeper ? mixPriority(keeper->second.role) : 0;
            // Equal ranks fall back to the name's sort key and then the URL text, which keeps the
            // choice independent of input order.
            const bool replaces = !keeper || priority > keeperPriority ||
                                  (priority == keeperPriority &&
                                   (tieBreak < keeperKey ||
                                    (tieBreak == keeperKey &&
                                     absoluteString(file->first.url) < absoluteString(keeper->first.url))));
            if (replaces) {
                keeper = file;
                keeperKey = std::move(tieBreak);
            }
        }
        if (!keeper) continue;
        const std::vector<std::string> keptContent = contentTokens(keeper->second);
        const int keeperPriority = mixPriority(keeper->second.role);
        for (const ProfiledItem* file : family) {
            if (file->first.url == keeper->first.url) continue;
            const int priority = mixPriority(file->second.role);
            // Beside a webMix keeper (3), a fullMix (2) or a stem may go, while a second webMix
            // stays.
            const bool lesser = file->second.role == AudioRole::stem || (priority > 0 && priority < keeperPriority);
            if (!lesser || contentTokens(file->second) != keptContent) continue;
            result.ignored.push_back({file->first.url, keeper->first.url});
            leftOut.insert(file->first.url);
        }
    }
    result.kept.reserve(audioProfiles.size() - leftOut.size());
    for (ProfiledItem& audio : audioProfiles)
        if (!leftOut.contains(audio.first.url)) result.kept.push_back(std::move(audio));
    return result;
}

}  // namespace tarvello::DeduzEzuruEngine
