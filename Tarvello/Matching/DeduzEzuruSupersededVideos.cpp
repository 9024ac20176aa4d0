/*
 * Decides which pictures of a run are kept and which give way to an exact copy or to a newer
 * version. The profiles are first copied and settled against each other and the mixes, then
 * pictures with equal content hashes are reduced to one. What remains is weighed in pairs:
 * `isVersionSibling`, which builds on `isSameSpot`, says whether two are versions of one picture,
 * and the recency order says which is newer. Pictures backed by a mix are never replaced as older
 * versions, and circles in the newer-than relation are found as strongly connected components.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "Platform/Errors/Cancellation.h"

#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Matching/DeduzEzuruInstanceIndex.h"
#include "Tarvello/Matching/DeduzEzuruGuideTracks.h"

namespace tarvello::DeduzEzuruEngine {
namespace {

// The limit itself still passes, since the tests ask for a greater difference: 0.5 apart is one
// spot, 0.6 is not.
constexpr double sameSpotRuntime = 0.5;
// Applied on top of `sameSpotRuntime`: pictures 0.1 apart can be the same spot but not versions of
// each other.
constexpr double versionSiblingRuntime = 0.002;
const std::string duplicateReason = "Exakte Dublette (identischer Content-Hash)";
// Only the beginning of the reason; the basis given by the recency order is appended to it.
const std::string olderVersionReason = "Ältere Fassung — ";

// The smallest difference between the running times of two files: measured
// ones when both have some, else all; none when either has none.
std::optional<double> smallestRuntimeDifference(const ProfiledItem& a, const ProfiledItem& b) {
    std::vector<RuntimeHypothesis> first = runtimeHypotheses(a.first, a.second);
    std::vector<RuntimeHypothesis> second = runtimeHypotheses(b.first, b.second);
    if (first.empty() || second.empty()) return std::nullopt;
    // Takes its list by value, so the full lists survive for the case that only one side has
    // measured times.
    const auto measured = [](std::vector<RuntimeHypothesis> list) {
        std::erase_if(list, [](const RuntimeHypothesis& h) { return h.source == RuntimeSource::nominal; });
        return list;
    };
    std::vector<RuntimeHypothesis> firstMeasured = measured(first), secondMeasured = measured(second);
    // Both lists are narrowed or neither. If one file has a measured 20.1 and a nominal 20 and the
    // other only a nominal 20, all are compared and the result is 0.
    if (!firstMeasured.empty() && !secondMeasured.empty()) {
        first = std::move(firstMeasured);
        second = std::move(secondMeasured);
    }
    double smallest = std::numeric_limits<double>::infinity();
    for (const RuntimeHypothesis& x : first)
        for (const RuntimeHypothesis& y : second) smallest = std::min(smallest, std::fabs(x.value - y.value));
    return smallest;
}

// An unknown value agrees with everything, so agreement does not carry over: a 20 and a 30 both
// match a picture without a length, but not each other.
bool equalWhereBothKnown(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return !a || !b || *a == *b;
}

bool sharesWord(const std::set<std::string>& a, const std::set<std::string>& b) {
    return std::any_of(a.begin(), a.end(), [&](const std::string& w) { return b.contains(w); });
}

// Gathers the normalized forms, so two names that write the same cut word differently still
// compare equal in `isVersionSibling`.
std::set<std::string> cutWords(const FileProfile& profile) {
    std::set<std::string> words;
    for (const std::string& word : profile.coreTokens) {
        std::string normal = normalizedToken(word);
        if (AudioRoleCatalog::cutVariantTerms().contains(normal)) words.insert(std::move(normal));
    }
    return words;
}

std::string pictureFileName(const MatchItem& item) { return item.url.filename().native(); }

// A mix that can be of this picture's spot: its length, language and words agree.
// `byIdentity`: or the two names are one item's, whatever their words.
bool mixOfTheSpot(const ProfiledItem& audio, const ProfiledItem& video, bool byIdentity = false) {
    const FileProfile& sound = audio.second;
    const FileProfile& picture = video.second;
    if (!equalWhereBothKnown(sound.spotLength, picture.spotLength) || !equalWhereBothKnown(sound.language, picture.language))
        return false;
    // A running time unknown on either side is no objection; only a known difference above the
    // limit rules the mix out.
    const auto difference = smallestRuntimeDifference(audio, video);
    if (difference && *difference > sameSpotRuntime) return false;
    return sharesWord(sound.coreTokens, picture.coreTokens) ||
           (byIdentity && nameIdentity(sound, picture).relation == NameIdentity::Relation::same);
}

// A mix dated the picture's day backs it as a mix of its version would: the
// episodes of a daily show are told apart by their dates, not replaced.
bool hasAudioBackedDate(const ProfiledItem& video, const std::vector<ProfiledItem>& audioProfiles) {
    const auto& date = video.second.productionDate;
    // Without this check a picture with no date would equal every mix with no date, as two empty
    // optionals compare equal.
    if (!date) return false;
    return std::any_of(audioProfiles.begin(), audioProfiles.end(), [&](const ProfiledItem& audio) {
        return audio.second.productionDate == date && mixOfTheSpot(audio, video, true);
    });
}

}  // namespace

// Asks only the mixes filed under exactly this picture's version, and one that fits the spot is
// enough. Names of the same identity do not help here as they do for dates: the mix has to share a
// word with the picture.
bool hasAudioBackedExactVersion(const ProfiledItem& video,
                                const std::map<VersionIdentity, std::vector<ProfiledItem>>& audioByVersion) {
    const FileProfile& picture = video.second;
    if (!picture.versionIdentity) return false;
    const auto group = audioByVersion.find(*picture.versionIdentity);
    if (group == audioByVersion.end()) return false;
    return std::any_of(group->second.begin(), group->second.end(),
                       [&](const ProfiledItem& audio) { return mixOfTheSpot(audio, video); });
}

// Most tests are vetoes that pass when a value is unknown on one side. Passing them all is not
// enough: the words must also be nested, and either be equal or be supported by a matching length
// or running time.
bool isSameSpot(const ProfiledItem& a, const ProfiledItem& b) {
    const FileProfile& first = a.second;
    const FileProfile& second = b.second;
    // Every test below must hold; the cheap ones come first, for every two
    // pictures of a drop are asked.
    if (!equalWhereBothKnown(first.spotLength, second.spotLength)) return false;
    // Case alone never makes two pictures one: named alike but for case, or
    // for what parts their words ("Logo 01", "Logo-01"), they are two
    // pictures, not versions of one.
    if (first.foldedTwinName == second.foldedTwinName &&
        (first.twinName != second.twinName || first.twinPartings != second.twinPartings))
        return false;
    // Nor do other sizes or frame rates: the UHD cut is no version of the HD one.
    for (const auto& [a, b] : {std::pair{&first.pictureSizes, &second.pictureSizes}, std::pair{&first.frameRates, &second.frameRates}})
        if (!a->empty() && !b->empty() && std::none_of(a->begin(), a->end(), [&](const std::string& v) { return b->contains(v); }))
            return false;
    // Nor does a size beside a rate: the 720p cut is no version of the 30fps one.
    const bool firstFormats = !first.pictureSizes.empty() || !first.frameRates.empty();
    // A size on one side and a rate on the other cannot be compared, so they count as different.
    // When both names have sizes, or both have rates, the loop above has already compared that
    // kind and this test lets them through.
    const bool secondFormats = !second.pictureSizes.empty() || !second.frameRates.empty();
    if (firstFormats && secondFormats && (first.pictureSizes.empty() || second.pictureSizes.empty()) &&
        (first.frameRates.empty() || second.frameRates.empty()))
        return false;
    // Nor do folders that tell the files apart: ep1/ and ep2/ hold two scenes.
    if (inOtherFolders(first, second)) return false;
    // Nor do names that number other scenes, setups or takes ("1A-3", "1B-2"),
    // whatever words the numbers follow.
    if (!first.identityMarks.empty() && !second.identityMarks.empty() && first.identityMarks != second.identityMarks)
        return false;
    // Equality was tested at the top, so it is enough here that both lengths are known. A length
    // missing on one side passes as no conflict but does not count as support.
    const bool spotLengthMatched = first.spotLength && second.spotLength;
    if (!equalWhereBothKnown(first.nameAspectTag, second.nameAspectTag) ||
        (first.language && second.language && FileProfile::otherLanguages(*first.language, *second.language)))
        return false;

    const std::vector<InstancePair> firstPairs = instancePairs(first), secondPairs = instancePairs(second);
    // When both names number the same word, the second's number must be among the first's: ("ep",
    // 2) passes against ("ep", 1) and ("ep", 2), while ("ep", 3) does not. A word numbered in only
    // one name is no conflict.
    for (const auto& [word, number] : secondPairs) {
        bool named = false, same = false;
        for (const auto& [firstWord, firstNumber] : firstPairs)
            if (firstWord == word) named = true, same = same || firstNumber == number;
        if (named && !same) return false;
    }
    // Names told apart by a run of numbers (a timecode) are other parts, no versions.
    if (numberRunRelation(first, second) == InstanceRelation::conflict) return false;
    bool runtimeMatched = false;
    // An unknown difference neither rejects the pair nor sets `runtimeMatched`, so the words or
    // the spot length then have to decide at the end.
    if (const auto difference = smallestRuntimeDifference(a, b)) {
        if (*difference > sameSpotRuntime) return false;
        runtimeMatched = true;
    }

    const auto& x = first.coreTokens;
    const auto& y = second.coreTokens;
    // An empty set would count as nested in any other, so a word in common is required before the
    // nesting test.
    if (x.empty() || y.empty() || !sharesWord(x, y)) return false;
    // `std::includes` needs sorted ranges, which `std::set` provides. {a, b} is nested in {a, b,
    // c}, but {a, b} and {a, c} are not nested and are rejected even at equal running times.
    const bool nested = std::includes(x.begin(), x.end(), y.begin(), y.end()) ||
                        std::includes(y.begin(), y.end(), x.begin(), x.end());
    if (!nested) return false;
    // Nor do names of two items: one letter, one digit or one symbol apart.
    if (nameIdentity(first, second).relation == NameIdentity::Relation::differs) return false;
    // Extra words in one name are accepted only if running time or spot length speaks for the
    // pair; with identical words neither is needed.
    return runtimeMatched || spotLengthMatched || x == y;
}

// Stricter than `isSameSpot`, because a picture may be replaced on the strength of this answer.
// Both must have the same cut words, and running times, where known, must be almost equal.
bool isVersionSibling(const ProfiledItem& a, const ProfiledItem& b) {
    if (!isSameSpot(a, b)) return false;
    const FileProfile& first = a.second;
    const FileProfile& second = b.second;
    if (cutWords(first) != cutWords(second)) return false;
    // The same number with different suffixes means parallel variants, not successors: 3a does not
    // replace 3b. With different numbers the suffixes do not matter.
    if (first.versionIdentity && second.versionIdentity &&
        first.versionIdentity->number == second.versionIdentity->number &&
        first.versionIdentity->suffix != second.versionIdentity->suffix)
        return false;
    if (const auto difference = smallestRuntimeDifference(a, b); difference && *difference > versionSiblingRuntime)
        return false;
    // One version number in either name explains differing words. Without any, {a, b} and {a, b,
    // c} are no versions of each other, even though `isSameSpot` may accept them.
    if (highestVersionNumber(pictureFileName(a.first)) != 0 || highestVersionNumber(pictureFileName(b.first)) != 0) return true;
    return first.coreTokens == second.coreTokens;
}

// Returns 0 when the name has no version slot and raises negative values to 0, so callers read 0
// as "no version number".
std::int64_t highestVersionNumber(std::string_view name) {
    const std::vector<std::int64_t> slots = versionSlots(name);
    return slots.empty() ? 0 : std::max<std::int64_t>(0, *std::max_element(slots.begin(), slots.end()));
}

// Tarjan's algorithm: gives each node the number of its component, and two nodes share a number
// exactly when each can be reached from the other. With the edges 0→1, 1→0 and 2→0 the result is
// {0, 0, 1}.
std::vector<std::size_t> stronglyConnectedComponents(std::size_t nodeCount,
                                                     const std::vector<std::vector<std::size_t>>& successors) {
    // Marks both nodes without an index and nodes without a component; no real index reaches this
    // value.
    constexpr std::size_t unvisited = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> index(nodeCount, unvisited), lowLink(nodeCount, 0), component(nodeCount, unvisited);
    std::vector<bool> onStack(nodeCount, false);
    std::vector<std::size_t> stack;
    std::size_t nextIndex = 0, nextComponent = 0;
    // Depth-first without recursion: each frame is a node and its next successor.
    std::vector<std::pair<std::size_t, std::size_t>> frames;
    for (std::size_t start = 0; start < nodeCount; ++start) {
        if (index[start] != unvisited) continue;
        frames.push_back({start, 0});
        index[start] = lowLink[start] = nextIndex++;
        stack.push_back(start);
        onStack[start] = true;
        while (!frames.empty()) {
            auto& [node, next] = frames.back();
            const std::vector<std::size_t> none;
            // A node beyond the end of `successors` has no edges. `none` is a named const vector
            // so that both branches are lvalues and the list is bound without a copy.
            const auto& edges = node < successors.size() ? successors[node] : none;
            if (next < edges.size()) {
                // The frame moves on before a new one is pushed. The push can reallocate `frames`
                // and invalidate `node` and `next`, so neither is used after it.
                const std::size_t to = edges[next++];
                if (to >= nodeCount) continue;
                if (index[to] == unvisited) {
                    index[to] = lowLink[to] = nextIndex++;
                    stack.push_back(to);
                    onStack[to] = true;
                    frames.push_back({to, 0});
                } else if (onStack[to]) {
                    // Only nodes still on the stack count. One that has left it belongs to a
                    // finished component and would wrongly pull this node towards it.
                    lowLink[node] = std::min(lowLink[node], index[to]);
                }
                continue;
            }
            // Copied because `node` refers into the frame that the next line removes.
            const std::size_t finished = node;
            frames.pop_back();
            // Does what the return from a recursive call would do: the parent can reach whatever
            // its finished child can reach.
            if (!frames.empty()) lowLink[frames.back().first] = std::min(lowLink[frames.back().first], lowLink[finished]);
            // Equal values mean the node reaches nothing older on the stack, so it and everything
            // above it form one component. Otherwise it stays there until its component's first
            // node finishes.
            if (lowLink[finished] != index[finished]) continue;
            std::size_t member = unvisited;
            do {
                member = stack.back();
                stack.pop_back();
                onStack[member] = false;
                component[member] = nextComponent;
            } while (member != finished);
            ++nextComponent;
        }
    }
    return component;
}

// Builds one profile per picture in the given order, checking for a stop before each, and leaves
// every decision to `supersededProfiledVideos`.
SupersededPictures supersededVideos(const std::vector<MatchItem>& videos, bool trustMetadataCreationDate,
                                    bool automaticallyAssignVersions, const std::vector<ProfiledItem>& audioProfiles,
                                    const GuideTracks* guides, const std::stop_token& stop, bool everyPair) {
    std::vector<ProfiledItem> profiled;
    profiled.reserve(videos.size());
    for (const MatchItem& video : videos) {
        throwIfCancelled(stop);
        profiled.emplace_back(video, FileProfile(video));
    }
    return supersededProfiledVideos(profiled, trustMetadataCreationDate, automaticallyAssignVersions, audioProfiles,
                                    guides, stop, everyPair);
}

// The order of steps matters: names are settled before any recency is read, duplicates leave
// before versions are weighed, and all newer-than relations are known before the first picture is
// replaced.
SupersededPictures supersededProfiledVideos(const std::vector<ProfiledItem>& profiledVideos,
                                            bool trustMetadataCreationDate, bool automaticallyAssignVersions,
                                            const std::vector<ProfiledItem>& audioProfiles, const GuideTracks* guides,
                                            const std::stop_token& stop, bool everyPair) {
    SupersededPictures result;
    // With fewer than two pictures nothing can be replaced: a single one is kept as the current
    // revision, and an empty run gives an empty result.
    if (profiledVideos.size() < 2) {
        for (const ProfiledItem& video : profiledVideos) result.kept.push_back(video.first);
        if (result.kept.size() == 1) result.retention[result.kept.front().url] = VideoRetentionReason::currentRevision;
        return result;
    }
    // Copies of the pictures' profiles, read against the mixes for this check
    // alone. A path written twice has the profile of its first writing.
    std::vector<FileProfile> profiles;
    profiles.reserve(profiledVideos.size());
    for (const ProfiledItem& video : profiledVideos) profiles.push_back(video.second);
    // The keys are views of the paths in `profiledVideos`, so that list has to stay unchanged
    // while the map is in use.
    std::unordered_map<std::string_view, std::size_t> profileAt;
    // Marks profiles that serve more than one entry of the run; these must be copied, not moved,
    // further down.
    std::vector<char> shared(profiles.size(), 0);
    {
        // The run in the order of its paths, as the pictures' names are read against each other.
        std::vector<std::size_t> inPathOrder(profiles.size());
        for (std::size_t i = 0; i < inPathOrder.size(); ++i) inPathOrder[i] = i;
        // Stable, so among entries with the same path the one given first comes first and supplies
        // the profile.
        std::stable_sort(inPathOrder.begin(), inPathOrder.end(), [&](std::size_t a, std::size_t b) {
            return profiledVideos[a].first.url < profiledVideos[b].first.url;
        });
        std::vector<FileProfile*> run;
        for (std::size_t k = 0; k < inPathOrder.size(); ++k) {
            const std::size_t i = inPathOrder[k];
            const MatchURL& url = profiledVideos[i].first.url;
            // Equal paths are neighbours after sorting. A third entry finds the first one's
            // profile through the second, and only the first goes into `run`, so no path is
            // counted twice.
            if (k > 0 && profiledVideos[inPathOrder[k - 1]].first.url == url) {
                const std::size_t first = profileAt.at(profiledVideos[inPathOrder[k - 1]].first.url.native());
                profileAt.emplace(url.native(), first);
                shared[first] = 1;
                continue;
            }
            profileAt.emplace(url.native(), i);
            // The pointers stay valid because `profiles` has its full size already and does not
            // grow.
            run.push_back(&profiles[i]);
        }
        std::vector<const FileProfile*> mixes;
        for (const ProfiledItem& audio : audioProfiles) mixes.push_back(&audio.second);
        // These passes receive writable pointers into `profiles`, so all comparisons below see
        // what they settle. The mixes and the caller's own profiles are passed as const.
        settleDateOrders(run, mixes);
        settleLanguageCodes(run, mixes);
        settleRunTogetherRates(run, mixes);
        countSeriesNumbers(run);
        assignFolderInstances(run, foldersTellingApart({run.begin(), run.end()}, mixes));
        countPictureFolderNumbers(run, mixes);
    }
    // Reads from `profiles` and can therefore be used only until those are moved into `remaining`;
    // `newerRemaining` takes over after that.
    const auto newer = [&](const MatchItem& a, const MatchItem& b) {
        return recencyOrder(profiles[profileAt.at(a.url.native())], profiles[profileAt.at(b.url.native())],
                            trustMetadataCreationDate);
    };

    // Exact duplicates, group by group in the order the hashes first appear.
    std::vector<std::string> hashes;
    // A map runs in the order of the hash text, so `hashes` separately keeps the order of first
    // appearance in which the results are reported.
    std::map<std::string, std::vector<const MatchItem*>> groups;
    for (const ProfiledItem& picture : profiledVideos) {
        const MatchItem& video = picture.first;
        // A picture without a content hash is never called an exact duplicate; it goes on to the
        // version check.
        if (!video.contentHash) continue;
        auto& group = groups[*video.contentHash];
        if (group.empty()) hashes.push_back(*video.contentHash);
        group.push_back(&video);
    }
    std::set<MatchURL> setAside;
    for (const std::string& hash : hashes) {
        const auto& group = groups[hash];
        if (group.size() < 2) continue;
        // The first of the group stays unless a later one is strictly newer, so on a tie the
        // earliest entry is kept.
        const MatchItem* keeper = group.front();
        for (std::size_t i = 1; i < group.size(); ++i)
            if (newer(*group[i], *keeper).order == 1) keeper = group[i];
        for (const MatchItem* video : group) {
            // The same path listed twice is one file and must not be reported as replaced by
            // itself.
            if (video->url == keeper->url) continue;
            result.superseded.push_back({video->url, keeper->url, duplicateReason});
            setAside.insert(video->url);
        }
    }

    // The profiles move over to the pictures that remain; the recency of those is read from there.
    std::vector<ProfiledItem> remaining;
    remaining.reserve(profiledVideos.size());
    for (std::size_t i = 0; i < profiledVideos.size(); ++i) {
        const MatchItem& video = profiledVideos[i].first;
        if (!setAside.empty() && setAside.contains(video.url)) continue;
        const std::size_t at = profileAt.at(video.url.native());
        // A profile is moved only by the entry that owns it and only if no other entry uses it.
        // Moving a shared one would leave the other entries with an emptied profile.
        if (at == i && !shared[i]) remaining.emplace_back(video, std::move(profiles[i]));
        else remaining.emplace_back(video, profiles[at]);
    }
    const auto newerRemaining = [&](std::size_t a, std::size_t b) {
        return recencyOrder(remaining[a].second, remaining[b].second, trustMetadataCreationDate);
    };
    std::map<VersionIdentity, std::vector<ProfiledItem>> audioByVersion;
    for (const ProfiledItem& audio : audioProfiles)
        if (audio.second.versionIdentity) audioByVersion[*audio.second.versionIdentity].push_back(audio);

    // True only when both pictures have a guide and the two paths differ; such pictures never
    // replace each other. Without guides, or with one missing, this raises no objection.
    const auto carryOtherMixes = [&](const ProfiledItem& a, const ProfiledItem& b) {
        const MatchURL* first = guides ? guides->guide(a.first.url) : nullptr;
        const MatchURL* second = first ? guides->guide(b.first.url) : nullptr;
        return second && first->native() != second->native();
    };
    const std::size_t count = remaining.size();
    std::vector<bool> audioBacked(count, false);
    std::vector<std::vector<std::pair<std::size_t, std::string>>> newerVersions(count);
    std::vector<std::vector<std::size_t>> newerThan(count);
    // A picture that numbers a word of another's with none of its numbers is
    // no version of it (`isSameSpot`): only the others are weighed.
    const InstanceIndex instances(remaining, nullptr);
    for (std::size_t x = 0; x < count; ++x) {
        // Each picture is weighed against every mix and picture: a stop is seen within one.
        throwIfCancelled(stop);
        // A backed picture looks for no newer version of itself, but it can still be the newer
        // version that replaces another picture.
        if (hasAudioBackedExactVersion(remaining[x], audioByVersion) || hasAudioBackedDate(remaining[x], audioProfiles)) {
            audioBacked[x] = true;
            continue;
        }
        std::vector<std::size_t> open;
        if (everyPair)
            for (std::size_t y = 0; y < count; ++y) open.push_back(y);
        else
            open = instances.open(remaining[x].second);
        for (const std::size_t y : open) {
            // Comparing paths also skips the picture itself and a second entry of the same file.
            if (remaining[y].first.url == remaining[x].first.url || carryOtherMixes(remaining[x], remaining[y]) ||
                !isVersionSibling(remaining[x], remaining[y]))
                continue;
            RecencyOrder order = newerRemaining(y, x);
            // Only 1 says that y is newer than x; with any other result, no relation is recorded
            // from this side.
            if (order.order != 1) continue;
            newerVersions[x].emplace_back(y, std::move(order.basis));
            newerThan[x].push_back(y);
        }
    }
    // Pictures whose recency relations run in a circle never replace one another.
    const std::vector<std::size_t> component = stronglyConnectedComponents(count, newerThan);

    for (std::size_t x = 0; x < count; ++x) {
        const MatchURL& url = remaining[x].first.url;
        if (audioBacked[x]) {
            result.retention[url] = VideoRetentionReason::audioBackedExactVersion;
            continue;
        }
        const std::pair<std::size_t, std::string>* candidate = nullptr;
        for (const auto& version : newerVersions[x]) {
            // If A gives way to B, B to C and C to A, all three share a component and none
            // replaces another. A picture D outside the circle that is newer than A can still
            // replace A.
            if (component[version.first] == component[x]) continue;
            // Keeps the newest of the possible replacements; where recency does not decide, the
            // one found first stays.
            if (!candidate || newerRemaining(version.first, candidate->first).order == 1)
                candidate = &version;
        }
        // Reached when no newer version was found and also when every newer one lies in the same
        // circle.
        if (!candidate) {
            result.retention[url] = VideoRetentionReason::currentRevision;
        } else if (automaticallyAssignVersions) {
            result.retention[url] = VideoRetentionReason::versionAutomationAlternative;
        } else {
            result.superseded.push_back({url, remaining[candidate->first].first.url, olderVersionReason + candidate->second});
        }
    }

    // Exact duplicates and replaced versions never received a retention entry, so its presence
    // decides what is kept.
    for (const ProfiledItem& video : profiledVideos)
        if (result.retention.contains(video.first.url)) result.kept.push_back(video.first);
    // Sorting by address makes the order of the kept pictures independent of the order in which
    // they were given.
    std::stable_sort(result.kept.begin(), result.kept.end(), [](const MatchItem& a, const MatchItem& b) {
        return absoluteString(a.url) < absoluteString(b.url);
    });
    return result;
}

}  // namespace tarvello::DeduzEzuruEngine
