#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <tuple>

#include "Platform/Text/GraphemeClusters.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Matching/DeduzEzuruNameText.h"

namespace tarvello::DeduzEzuruEngine {
namespace {

constexpr double fuzzyAcceptance = 0.82;
constexpr double tokenLengthTolerance = 1 - fuzzyAcceptance;
constexpr double nameLengthTolerance = 0.18;
constexpr double folderBase = 0.15;
constexpr double folderFallback = 0.3;

using Characters = std::vector<std::u32string>;

Characters charactersOf(std::string_view word) {
    const auto clusters = unicode::graphemeClusters(word);
    Characters out;
    out.reserve(clusters.count());
    for (std::size_t i = 0; i < clusters.count(); ++i) out.emplace_back(clusters.character(i));
    return out;
}

// The edit distance when it is at most `limit`, else limit + 1. Only the band
// of cells within `limit` of the diagonal can hold such a distance.
std::size_t boundedEditDistance(const Characters& a, const Characters& b, std::size_t limit) {
    const std::size_t n = a.size(), m = b.size();
    if ((n > m ? n - m : m - n) > limit) return limit + 1;
    const std::size_t beyond = limit + 1;
    std::vector<std::size_t> previous(m + 1, beyond), current(m + 1, beyond);
    for (std::size_t j = 0; j <= std::min(m, limit); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        const std::size_t from = i > limit ? i - limit : 1;
        const std::size_t to = std::min(m, i + limit);
        // Cells next to the band count as out of reach; the rest is never read.
        current[from - 1] = i <= limit && from == 1 ? i : beyond;
        if (to < m) current[to + 1] = beyond;
        std::size_t rowMinimum = current[from - 1];
        for (std::size_t j = from; j <= to; ++j) {
            const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            const std::size_t deletion = previous[j] + 1;
            const std::size_t insertion = current[j - 1] + 1;
            current[j] = std::min({substitution, deletion, insertion, beyond});
            rowMinimum = std::min(rowMinimum, current[j]);
        }
        if (rowMinimum > limit) return beyond;
        std::swap(previous, current);
    }
    return std::min(previous[m], beyond);
}

// 1 - distance / longer length, when the lengths are close enough to compare
// and the result reaches the fuzzy acceptance; below it nothing counts.
std::optional<double> acceptedSimilarity(const Characters& x, const Characters& y, double lengthTolerance) {
    const std::size_t longer = std::max(x.size(), y.size());
    if (longer < 1) return std::nullopt;
    const double lengthDifference = static_cast<double>(x.size() > y.size() ? x.size() - y.size() : y.size() - x.size());
    if (lengthDifference > static_cast<double>(longer) * lengthTolerance) return std::nullopt;
    if (x == y) return 1.0;
    const auto limit = static_cast<std::size_t>(std::ceil(static_cast<double>(longer) * (1 - fuzzyAcceptance))) + 1;
    const std::size_t distance = boundedEditDistance(x, y, limit);
    if (distance > limit) return std::nullopt;
    const double similarity = 1.0 - static_cast<double>(distance) / static_cast<double>(longer);
    return similarity >= fuzzyAcceptance ? std::optional(similarity) : std::nullopt;
}

std::vector<std::string> folderParts(const FileProfile& profile) {
    std::vector<std::string> out;
    for (const auto& part : profile.item.url.parent_path()) out.push_back(unicode::lowercased(part.native()));
    return out;
}

// The date a name carries counts as one more numbered instance: the day of a
// daily show tells its episodes apart as an episode number would. No token
// has an underscore, so the word cannot meet one of the name's own.
const std::string datedInstance = "_date";
// So does a run of numbers no word counts, a timecode above all.
const std::string numberRunInstance = "_run";
const std::string formatKindInstance = "_formatKind";

// The day of a date, or the second of an instant, as the number of its instance.
std::string datedNumber(const MatchDate& date, bool instant) {
    using namespace std::chrono;
    if (instant) return "t" + std::to_string(floor<seconds>(date).time_since_epoch().count());
    return std::to_string(floor<days>(date).time_since_epoch().count());
}

// The dates a name can mean: the date it writes, or, where the run has not
// told which way round a date written with the year last stands, both.
std::vector<MatchDate> possibleDates(const FileProfile& profile) {
    if (profile.productionDate) return {*profile.productionDate};
    std::vector<MatchDate> out;
    if (const auto& both = profile.yearLastDate)
        for (const auto& reading : {both->dayFirst, both->monthFirst})
            if (reading) out.push_back(*reading);
    return out;
}

bool writesTime(const FileProfile& profile) {
    return profile.productionDate ? profile.productionInstant : profile.yearLastDate && profile.yearLastDate->instant;
}

// Two names can name one instance: the same second where both write the time
// of day (a live show's takes of one day), else the same day, in one of the
// ways each can be read.
bool sameDated(const FileProfile& a, const FileProfile& b) {
    using namespace std::chrono;
    const bool instants = writesTime(a) && writesTime(b);
    for (const MatchDate& x : possibleDates(a))
        for (const MatchDate& y : possibleDates(b))
            if (instants ? floor<seconds>(x) == floor<seconds>(y) : floor<days>(x) == floor<days>(y)) return true;
    return false;
}

std::map<std::string, std::set<std::string>> instanceNumbers(const FileProfile& profile,
                                                              const std::set<std::string>* onlyWords) {
    std::map<std::string, std::set<std::string>> numbers;
    for (auto& [word, number] : instancePairs(profile))
        if (!onlyWords || onlyWords->contains(word)) numbers[word].insert(number);
    if (!onlyWords || onlyWords->contains(datedInstance))
        for (const MatchDate& date : possibleDates(profile)) numbers[datedInstance].insert(datedNumber(date, writesTime(profile)));
    if (!onlyWords || onlyWords->contains(folderInstance))
        for (const std::string& folder : profile.folderInstances) numbers[folderInstance].insert(folder);
    if (profile.nameAspectTag && (!onlyWords || onlyWords->contains(aspectInstance)))
        numbers[aspectInstance].insert(*profile.nameAspectTag);
    for (const auto& [word, values] : {std::pair{&sizeInstance, &profile.pictureSizes}, std::pair{&rateInstance, &profile.frameRates}})
        if (!values->empty() && (!onlyWords || onlyWords->contains(*word))) numbers[*word].insert(values->begin(), values->end());
    // Which kinds of format a name writes: a run that writes sizes on some
    // names and rates on others tells its cuts apart by them.
    if (!onlyWords || onlyWords->contains(formatKindInstance)) {
        if (!profile.pictureSizes.empty()) numbers[formatKindInstance].insert("size");
        if (!profile.frameRates.empty()) numbers[formatKindInstance].insert("rate");
    }
    if (!onlyWords || onlyWords->contains(numberRunInstance)) {
        for (const std::string& run : profile.numberedInstances ? profile.numberRuns : countedNumberRuns(profile))
            numbers[numberRunInstance].insert(run);
    }
    return numbers;
}

}  // namespace

std::size_t editDistance(std::string_view a, std::string_view b) {
    const Characters x = charactersOf(a), y = charactersOf(b);
    return boundedEditDistance(x, y, std::max(x.size(), y.size()));
}

double weightedNameSimilarity(const FileProfile& audio, const FileProfile& video,
                              const std::map<std::string, std::int64_t>& wordCounts, std::int64_t fileCount) {
    if (audio.coreTokens.empty()) return 0;
    std::set<std::string> targets = video.coreTokens;
    for (const auto& entry : video.adjacentJoinSpans) targets.insert(entry.first);

    // Words written apart in the audio's name that the picture writes as one.
    std::set<std::string> joined;
    std::vector<const std::string*> coreInOrder;
    for (const RangedToken& token : audio.rangedTokens)
        if (audio.coreTokens.contains(token.token)) coreInOrder.push_back(&token.token);
    for (std::size_t i = 0; i + 1 < coreInOrder.size(); ++i) {
        if (video.coreTokens.contains(*coreInOrder[i] + *coreInOrder[i + 1])) {
            joined.insert(*coreInOrder[i]);
            joined.insert(*coreInOrder[i + 1]);
        }
    }

    std::vector<std::pair<Characters, const std::string*>> targetCharacters;
    const double files = static_cast<double>(std::max<std::int64_t>(fileCount, 1));
    const double base = std::log(files + 1);
    double total = 0, matched = 0;
    for (const std::string& word : audio.coreTokens) {
        const auto count = wordCounts.find(word);
        const double frequency = count == wordCounts.end() ? 1.0 : static_cast<double>(std::max<std::int64_t>(count->second, 1));
        const double weight = std::log((files + 1) / frequency) / base;
        total += weight;
        if (targets.contains(word) || joined.contains(word)) {
            matched += weight;
            continue;
        }
        if (targetCharacters.empty())
            for (const std::string& target : targets) targetCharacters.emplace_back(charactersOf(target), &target);
        const Characters characters = charactersOf(word);
        double best = 0;
        for (const auto& [target, text] : targetCharacters)
            if (const auto similarity = acceptedSimilarity(characters, target, nameLengthTolerance))
                best = std::max(best, *similarity);
        matched += weight * best;
    }
    return total > 0 ? matched / total : 0;
}

TokenSim tokenSimilarity(const std::set<std::string>& a, const std::set<std::string>& b) {
    if (a.empty() || b.empty()) return {};
    std::set<std::string> used;
    for (const std::string& word : a)
        if (b.contains(word)) used.insert(word);
    const auto shared = static_cast<std::int64_t>(used.size());
    double score = static_cast<double>(shared);
    std::vector<std::pair<Characters, const std::string*>> candidates;
    for (const std::string& word : b)
        if (!used.contains(word)) candidates.emplace_back(charactersOf(word), &word);
    std::vector<bool> taken(candidates.size(), false);
    for (const std::string& word : a) {
        if (b.contains(word)) continue;
        const Characters characters = charactersOf(word);
        std::optional<std::size_t> best;
        double bestSimilarity = 0;
        // Candidates come in ascending order, so a tie keeps the first.
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (taken[i]) continue;
            const auto similarity = acceptedSimilarity(characters, candidates[i].first, tokenLengthTolerance);
            if (similarity && (!best || *similarity > bestSimilarity)) {
                best = i;
                bestSimilarity = *similarity;
            }
        }
        if (!best) continue;
        score += bestSimilarity;
        taken[*best] = true;
    }
    const double larger = static_cast<double>(std::max(a.size(), b.size()));
    return {std::min(score / larger, 1.0), shared};
}

double folderSimilarity(const FileProfile& a, const FileProfile& b) {
    const std::vector<std::string> first = folderParts(a), second = folderParts(b);
    if (first.empty() || second.empty()) return folderFallback;
    std::size_t common = 0;
    while (common < std::min(first.size(), second.size()) && first[common] == second[common]) ++common;
    const double ratio = static_cast<double>(common) / static_cast<double>(std::max(first.size(), second.size()));
    return std::min(ratio + folderBase, 1.0);
}

std::int64_t commonTokenPrefixLength(const FileProfile& a, const FileProfile& b) {
    std::size_t common = 0;
    while (common < std::min(a.rangedTokens.size(), b.rangedTokens.size()) &&
           a.rangedTokens[common].token == b.rangedTokens[common].token)
        ++common;
    return static_cast<std::int64_t>(common);
}

std::set<std::string> varyingStructuralWords(const std::vector<ProfiledItem>& files) { return varyingStructuralWords(files, {}); }

std::set<std::string> varyingStructuralWords(const std::vector<ProfiledItem>& files, const std::vector<ProfiledItem>& others) {
    std::vector<const FileProfile*> profiles;
    profiles.reserve(files.size() + others.size());
    for (const auto* side : {&files, &others})
        for (const auto& file : *side) profiles.push_back(&file.second);
    return varyingStructuralWordsOf(profiles);
}

std::set<std::string> varyingStructuralWordsOf(const std::vector<const FileProfile*>& profiles) {
    std::map<std::string, std::set<std::string>> numbers;
    for (const FileProfile* profile : profiles)
        for (auto& [word, found] : instanceNumbers(*profile, nullptr)) numbers[word].insert(found.begin(), found.end());
    std::set<std::string> varying;
    for (const auto& [word, found] : numbers)
        if (found.size() >= 2) varying.insert(word);
    return varying;
}

DistinguishedTwins distinguishedTwinNames(const std::vector<ProfiledItem>& videos, const std::vector<ProfiledItem>& audios) {
    DistinguishedTwins out;
    for (const auto* side : {&videos, &audios}) {
        std::map<std::string_view, const FileProfile*> firstWritten;
        for (const ProfiledItem& file : *side) {
            const FileProfile& profile = file.second;
            if (profile.foldedTwinName.empty()) continue;
            const auto [known, added] = firstWritten.emplace(profile.foldedTwinName, &profile);
            if (added) continue;
            if (known->second->twinName != profile.twinName) out.byCase.insert(profile.foldedTwinName);
            if (known->second->twinPartings != profile.twinPartings) out.byParting.insert(profile.foldedTwinName);
        }
    }
    return out;
}

namespace {

// Folders that tell the run's files apart and tell these two apart.
bool otherFolders(const FileProfile& a, const FileProfile& b) {
    if (a.folderInstances.empty() || b.folderInstances.empty()) return false;
    std::vector<std::string> shared;
    std::set_intersection(a.folderInstances.begin(), a.folderInstances.end(), b.folderInstances.begin(),
                          b.folderInstances.end(), std::back_inserter(shared));
    return shared.empty();
}

}  // namespace

namespace {

// Which units of each sequence a longest common subsequence leaves over.
void unitsLeftOver(const std::vector<std::string>& a, const std::vector<std::string>& b, std::vector<bool>& aLeft,
                   std::vector<bool>& bLeft) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::uint16_t> table((n + 1) * (m + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return table[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            at(i, j) = a[i] == b[j] ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1) : std::max(at(i + 1, j), at(i, j + 1));
    aLeft.assign(n, true);
    bLeft.assign(m, true);
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
        if (a[i] == b[j]) {
            aLeft[i++] = false;
            bLeft[j++] = false;
        } else if (at(i + 1, j) >= at(i, j + 1)) {
            ++i;
        } else {
            ++j;
        }
    }
}

bool isNumberUnit(const std::string& unit) {
    return !unit.empty() && std::all_of(unit.begin(), unit.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The units left over that say something: a season that one name leaves out
// (S01E03 beside Ep.3), and what the other file's folders write (ep1/ of
// ep1/Scene_002 beside ep1_Scene_002), say nothing.
std::vector<std::string> tellingUnits(const std::vector<std::string>& units, const std::vector<bool>& left,
                                      const std::set<std::string>& otherFolders) {
    static const std::set<std::string> seasonWords{"s", "season", "staffel"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (!left[i]) continue;
        if (seasonWords.contains(units[i]) && i + 1 < units.size() && left[i + 1] && isNumberUnit(units[i + 1])) {
            ++i;
            continue;
        }
        if (otherFolders.contains(units[i])) continue;
        out.push_back(units[i]);
    }
    return out;
}

// A letter, a sign or a number: what tells the items of a run apart.
bool isMark(const std::string& unit) { return isNumberUnit(unit) || NameText::characterCount(unit) == 1; }

NameIdentity identityOver(const std::vector<std::string>& a, const std::vector<std::string>& b, const FileProfile& first,
                          const FileProfile& second) {
    std::vector<bool> aLeft, bLeft;
    unitsLeftOver(a, b, aLeft, bLeft);
    NameIdentity out;
    using R = NameIdentity::Relation;
    const bool shared = std::any_of(aLeft.begin(), aLeft.end(), [](bool left) { return !left; });
    out.onlyFirst = tellingUnits(a, aLeft, second.folderUnits);
    out.onlySecond = tellingUnits(b, bLeft, first.folderUnits);
    if (shared && (out.onlyFirst.empty() || out.onlySecond.empty())) {
        out.relation = out.onlyFirst.empty() && out.onlySecond.empty() ? R::same : R::omits;
        return out;
    }
    if (out.onlyFirst.empty() || out.onlySecond.empty()) return out;
    // What each writes in place of the other's: letters, signs and numbers
    // that tell items apart, another number, or a few characters apart (a
    // letter, a digit, a look-alike, a symbol within a word): two items;
    // further apart, words the rules do not read, or nothing shared at all.
    std::string firstWrites, secondWrites;
    for (const std::string& unit : out.onlyFirst) firstWrites += unit;
    for (const std::string& unit : out.onlySecond) secondWrites += unit;
    // The same written apart otherwise ("Fjär_den" beside "Fjärden").
    if (shared && firstWrites == secondWrites) {
        out = {R::same, {}, {}};
        return out;
    }
    const std::size_t longer = std::max(NameText::characterCount(firstWrites), NameText::characterCount(secondWrites));
    const bool near = editDistance(firstWrites, secondWrites) <= std::max<std::size_t>(1, longer / 3);
    const auto all = [](const std::vector<std::string>& units, bool (*test)(const std::string&)) {
        return std::all_of(units.begin(), units.end(), test);
    };
    const auto any = [](const std::vector<std::string>& units, bool (*test)(const std::string&)) {
        return std::any_of(units.begin(), units.end(), test);
    };
    const bool marks = all(out.onlyFirst, isMark) && all(out.onlySecond, isMark);
    const bool numbers = any(out.onlyFirst, isNumberUnit) && any(out.onlySecond, isNumberUnit);
    if (near || (shared && (marks || numbers))) out.relation = R::differs;
    else if (shared) out.relation = R::unlike;
    return out;
}

// The units with the words between two numbers joined.
std::vector<std::string> joinedRuns(const std::vector<std::string>& units) {
    std::vector<std::string> runs;
    bool afterWord = false;
    for (const std::string& unit : units) {
        const bool word = !isNumberUnit(unit);
        if (word && afterWord) runs.back() += unit;
        else runs.push_back(unit);
        afterWord = word;
    }
    return runs;
}

// The units without a season that the other name does not number (S01E03 beside Ep.3).
std::vector<std::string> withoutSeason(const std::vector<std::string>& units) {
    static const std::set<std::string> seasonWords{"s", "season", "staffel"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (seasonWords.contains(units[i]) && i + 1 < units.size() && isNumberUnit(units[i + 1])) {
            ++i;
            continue;
        }
        out.push_back(units[i]);
    }
    return out;
}

}  // namespace

NameIdentity nameIdentity(const FileProfile& a, const FileProfile& b) {
    if (a.identityUnits.empty() || b.identityUnits.empty()) return {};
    if (a.identityKey == b.identityKey) return {NameIdentity::Relation::same, {}, {}};
    // Unit by unit, and with the words between two numbers joined: a name
    // that writes a word apart that the other writes as one is alike there.
    // Of the readings the one that finds the names closest holds.
    NameIdentity best = identityOver(a.identityUnits, b.identityUnits, a, b);
    if (best.relation == NameIdentity::Relation::same) return best;
    const auto closer = [&](NameIdentity other) {
        const auto rank = [](NameIdentity::Relation r) {
            using R = NameIdentity::Relation;
            return r == R::same ? 0 : r == R::omits ? 1 : r == R::differs ? 2 : r == R::unlike ? 3 : 4;
        };
        if (rank(other.relation) < rank(best.relation)) best = std::move(other);
    };
    closer(identityOver(a.identityRuns, b.identityRuns, a, b));
    const std::vector<std::string> aWithout = withoutSeason(a.identityUnits), bWithout = withoutSeason(b.identityUnits);
    if ((aWithout.size() != a.identityUnits.size() || bWithout.size() != b.identityUnits.size()) && !aWithout.empty() &&
        !bWithout.empty())
        closer(identityOver(joinedRuns(aWithout), joinedRuns(bWithout), a, b));
    return best;
}

bool twinNames(const FileProfile& a, const FileProfile& b, const DistinguishedTwins& distinguished) {
    if (a.foldedTwinName.empty() || a.foldedTwinName != b.foldedTwinName || otherFolders(a, b)) return false;
    return !otherWritingOfTwinName(a, b, distinguished);
}

std::optional<std::string_view> otherWritingOfTwinName(const FileProfile& a, const FileProfile& b,
                                                       const DistinguishedTwins& distinguished) {
    if (a.foldedTwinName.empty() || a.foldedTwinName != b.foldedTwinName) return std::nullopt;
    if (a.twinName != b.twinName && distinguished.byCase.contains(a.foldedTwinName)) return "match.note.otherCase";
    if (a.twinPartings != b.twinPartings && distinguished.byParting.contains(a.foldedTwinName))
        return "match.note.otherParting";
    return std::nullopt;
}

std::set<std::string> foldersTellingApart(const std::vector<const FileProfile*>& videos,
                                          const std::vector<const FileProfile*>& audios) {
    // The folders present in the paths of some files of a side, not of all.
    const auto varying = [](const std::vector<const FileProfile*>& side) {
        std::map<std::string, std::size_t> count;
        for (const FileProfile* profile : side) {
            std::set<std::string> own;
            for (const auto& part : profile->item.url.parent_path()) own.insert(part.native());
            for (const std::string& folder : own) ++count[folder];
        }
        std::set<std::string> out;
        for (const auto& [folder, files] : count)
            if (files < side.size()) out.insert(folder);
        return out;
    };
    const std::set<std::string> videoVarying = varying(videos), audioVarying = varying(audios);
    std::set<std::string> both;
    std::set_intersection(videoVarying.begin(), videoVarying.end(), audioVarying.begin(), audioVarying.end(),
                          std::inserter(both, both.end()));
    return both;
}

void assignFolderInstances(const std::vector<FileProfile*>& profiles, const std::set<std::string>& telling) {
    for (FileProfile* profile : profiles) {
        profile->folderInstances.clear();
        if (telling.empty()) continue;
        std::set<std::string> own;
        for (const auto& part : profile->item.url.parent_path()) own.insert(part.native());
        std::set_intersection(own.begin(), own.end(), telling.begin(), telling.end(),
                              std::back_inserter(profile->folderInstances));
    }
}

void countFolderInstances(const std::vector<FileProfile*>& videos, const std::vector<FileProfile*>& audios) {
    const std::set<std::string> telling = foldersTellingApart({videos.begin(), videos.end()}, {audios.begin(), audios.end()});
    assignFolderInstances(videos, telling);
    assignFolderInstances(audios, telling);
}

bool inOtherFolders(const FileProfile& a, const FileProfile& b) { return otherFolders(a, b); }

namespace {

// How many of a side's files lie in each folder.
std::map<std::string, std::size_t> filesPerFolder(const std::vector<const FileProfile*>& side) {
    std::map<std::string, std::size_t> count;
    for (const FileProfile* profile : side) {
        std::set<std::string> own;
        for (const auto& part : profile->item.url.parent_path()) own.insert(part.native());
        for (const std::string& folder : own) ++count[folder];
    }
    return count;
}

// The numbered words of the folders that tell `side`'s files apart, added to
// each file's own. `other` and `otherFiles` are the other side's folders.
void numberByFolders(const std::vector<FileProfile*>& side, const std::map<std::string, std::size_t>& own,
                     const std::map<std::string, std::size_t>& other, std::size_t otherFiles,
                     std::map<std::string, std::vector<InstancePair>>& numbersOf) {
    const auto varies = [](const std::map<std::string, std::size_t>& count, const std::string& folder, std::size_t files) {
        const auto found = count.find(folder);
        return found != count.end() && found->second < files;
    };
    for (FileProfile* profile : side) {
        std::vector<InstancePair> pairs = instancePairs(*profile);
        bool added = false;
        for (const auto& part : profile->item.url.parent_path()) {
            const std::string& folder = part.native();
            // Folders every file of the side lies in tell none of them apart.
            if (!varies(own, folder, side.size())) continue;
            // A folder the other side has no part in numbers what that side's
            // names number; one that tells the files of both sides apart
            // numbers only what their folders do.
            std::string scope;
            if (other.contains(folder)) {
                if (!varies(other, folder, otherFiles)) continue;
                scope = folderInstance + "_";
            }
            auto known = numbersOf.find(folder);
            // A folder has no extension: its whole name is read as a file's name before one.
            if (known == numbersOf.end())
                known = numbersOf.emplace(folder, instancePairs(FileProfile(MatchItem{MatchURL(folder + ".folder")}))).first;
            for (const auto& [word, number] : known->second) {
                InstancePair pair{scope + word, number};
                if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(std::move(pair)), added = true;
            }
        }
        if (added) profile->numberedInstances = std::move(pairs);
    }
}

}  // namespace

void countFolderNumbers(const std::vector<FileProfile*>& videos, const std::vector<FileProfile*>& audios) {
    const auto videoFolders = filesPerFolder({videos.begin(), videos.end()});
    const auto audioFolders = filesPerFolder({audios.begin(), audios.end()});
    std::map<std::string, std::vector<InstancePair>> numbersOf;
    numberByFolders(videos, videoFolders, audioFolders, audios.size(), numbersOf);
    numberByFolders(audios, audioFolders, videoFolders, videos.size(), numbersOf);
}

void countPictureFolderNumbers(const std::vector<FileProfile*>& videos, const std::vector<const FileProfile*>& audios) {
    std::map<std::string, std::vector<InstancePair>> numbersOf;
    numberByFolders(videos, filesPerFolder({videos.begin(), videos.end()}), filesPerFolder(audios), audios.size(), numbersOf);
}

InstanceRelation instanceRelation(const FileProfile& audio, const FileProfile& video,
                                  const std::set<std::string>& varyingWords) {
    if (varyingWords.empty()) return InstanceRelation::neutral;
    // A pass asks this for every pair: the profiles' own pairs are read in
    // place, without building the word tables.
    std::optional<std::vector<InstancePair>> audioRead, videoRead;
    const auto& audioPairs = audio.numberedInstances ? *audio.numberedInstances : audioRead.emplace(readInstancePairs(audio));
    const auto& videoPairs = video.numberedInstances ? *video.numberedInstances : videoRead.emplace(readInstancePairs(video));
    bool anchored = false;
    for (std::size_t i = 0; i < audioPairs.size(); ++i) {
        const std::string& word = audioPairs[i].first;
        const auto earlier = [&](std::size_t k) { return audioPairs[k].first == word; };
        bool seen = false;
        for (std::size_t k = 0; k < i && !seen; ++k) seen = earlier(k);
        if (seen || !varyingWords.contains(word)) continue;
        bool onPicture = false, shared = false;
        for (const auto& [pictureWord, pictureNumber] : videoPairs) {
            if (pictureWord != word) continue;
            onPicture = true;
            for (std::size_t k = i; k < audioPairs.size() && !shared; ++k)
                shared = audioPairs[k].first == word && audioPairs[k].second == pictureNumber;
        }
        if (!onPicture) continue;
        if (!shared) return InstanceRelation::conflict;
        anchored = true;
    }
    if (!possibleDates(audio).empty() && !possibleDates(video).empty() && varyingWords.contains(datedInstance)) {
        if (!sameDated(audio, video)) return InstanceRelation::conflict;
        anchored = true;
    }
    // Folders that tell the files apart: a mix of ep1/ is not for a picture of ep2/.
    if (!audio.folderInstances.empty() && !video.folderInstances.empty() && varyingWords.contains(folderInstance)) {
        if (otherFolders(audio, video)) return InstanceRelation::conflict;
        anchored = true;
    }
    // An aspect tag on both names: the 16x9 cut of a spot is not its 1x1 cut.
    if (audio.nameAspectTag && video.nameAspectTag && varyingWords.contains(aspectInstance)) {
        if (*audio.nameAspectTag != *video.nameAspectTag) return InstanceRelation::conflict;
        anchored = true;
    }
    // Nor is its UHD cut its HD one, nor its 23.976 one its 29.97 one.
    for (const auto& [word, a, b] : {std::tuple{&sizeInstance, &audio.pictureSizes, &video.pictureSizes},
                                     std::tuple{&rateInstance, &audio.frameRates, &video.frameRates}}) {
        if (a->empty() || b->empty() || !varyingWords.contains(*word)) continue;
        if (std::none_of(a->begin(), a->end(), [&](const std::string& value) { return b->contains(value); }))
            return InstanceRelation::conflict;
        anchored = true;
    }
    // A size on one name and a rate on the other, and neither written on
    // both: the 720p cut of a spot is not its 30fps cut.
    if (varyingWords.contains(formatKindInstance) &&
        (!audio.pictureSizes.empty() || !audio.frameRates.empty()) &&
        (!video.pictureSizes.empty() || !video.frameRates.empty()) &&
        (audio.pictureSizes.empty() || video.pictureSizes.empty()) && (audio.frameRates.empty() || video.frameRates.empty()))
        return InstanceRelation::conflict;
    if (varyingWords.contains(numberRunInstance)) {
        const InstanceRelation runs = numberRunRelation(audio, video);
        if (runs == InstanceRelation::conflict) return runs;
        anchored = anchored || runs == InstanceRelation::anchor;
    }
    return anchored ? InstanceRelation::anchor : InstanceRelation::neutral;
}

std::set<std::string> motifTokens(const std::map<std::string, std::int64_t>& videoCounts, std::int64_t videoCount,
                                  const std::map<std::string, std::int64_t>& audioCounts, std::int64_t audioCount) {
    std::set<std::string> motifs;
    for (const auto& [word, pictures] : videoCounts) {
        const auto audio = audioCounts.find(word);
        const std::int64_t sounds = audio == audioCounts.end() ? 0 : audio->second;
        if (pictures < 1 || sounds < 1 || (pictures >= videoCount && sounds >= audioCount)) continue;
        if (!FileProfile::roleKeywords().contains(normalizedToken(word))) motifs.insert(word);
    }
    return motifs;
}

}  // namespace tarvello::DeduzEzuruEngine
