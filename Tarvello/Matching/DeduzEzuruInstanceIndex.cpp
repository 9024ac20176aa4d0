/*
 * Turns the numbers that names give their words into an index, then narrows a whole file list down
 * to the candidates for one name. The constructor fills one entry per counted word; open picks a
 * single word by estimated count and builds its answer from that word's entry through
 * unnumberedOf. Positions refer to the file list given at construction and stay in ascending order
 * throughout, which the gap walk and the final merge rely on.
 */
#include "Tarvello/Matching/DeduzEzuruInstanceIndex.h"

#include <algorithm>

namespace tarvello::DeduzEzuruEngine {

// The word set is kept as a pointer, so it must outlive the index; the files are read here and not
// kept.
InstanceIndex::InstanceIndex(const std::vector<ProfiledItem>& files, const std::set<std::string>* words)
    : fileCount_(files.size()), words_(words) {
    for (std::size_t j = 0; j < files.size(); ++j) {
        std::set<std::string> numbered;
        for (const auto& [word, number] : instancePairs(files[j].second)) {
            if (!counts(word)) continue;
            Word& entry = index_[word];
            // A name may number one word twice; the set keeps its position from entering numbering
            // more than once.
            if (numbered.insert(word).second) entry.numbering.push_back(j);
            auto& withNumber = entry.byNumber[number];
            // Positions arrive in ascending order, so a repeat can only sit at the back.
            if (withNumber.empty() || withNumber.back() != j) withNumber.push_back(j);
        }
    }
    for (auto& [word, entry] : index_)
        if (entry.numbering.size() * 2 > fileCount_) {
            // The list must be built before the flag is set, or unnumberedOf would hand back the
            // still empty list. Of 10 files, 6 numbering the word are enough for a stored list, 5
            // are not.
            entry.unnumbered = unnumberedOf(entry);
            entry.listsUnnumbered = true;
        }
}

std::vector<std::size_t> InstanceIndex::unnumberedOf(const Word& word) const {
    if (word.listsUnnumbered) return word.unnumbered;
    std::vector<std::size_t> out;
    out.reserve(fileCount_ - word.numbering.size());
    std::size_t next = 0;
    // Emits the gaps between numbering positions: with 5 files and numbering 1 and 3, the result
    // is 0, 2, 4.
    for (const std::size_t j : word.numbering) {
        for (; next < j; ++next) out.push_back(next);
        next = j + 1;
    }
    for (; next < fileCount_; ++next) out.push_back(next);
    return out;
}

std::vector<std::size_t> InstanceIndex::open(const FileProfile& name) const {
    std::map<std::string, std::vector<const std::string*>> numbersOf;
    const std::vector<InstancePair> pairs = instancePairs(name);
    for (const auto& [word, number] : pairs)
        if (counts(word)) numbersOf[word].push_back(&number);
    const Word* narrowest = nullptr;
    const std::vector<const std::string*>* narrowestNumbers = nullptr;
    std::size_t least = fileCount_;
    for (const auto& [word, numbers] : numbersOf) {
        const auto found = index_.find(word);
        if (found == index_.end()) continue;
        std::size_t count = fileCount_ - found->second.numbering.size();
        for (const std::string* number : numbers)
            if (const auto with = found->second.byNumber.find(*number); with != found->second.byNumber.end())
                count += with->second.size();
        // The count is an upper bound, since a file carrying two of the name's numbers is counted
        // twice. A word that does not get below the full file count is not chosen.
        if (count < least) least = count, narrowest = &found->second, narrowestNumbers = &numbers;
    }
    std::vector<std::size_t> out;
    if (!narrowest) {
        out.resize(fileCount_);
        for (std::size_t j = 0; j < fileCount_; ++j) out[j] = j;
        return out;
    }
    // The files that do not number the word, then those of the name's numbers for it.
    out = unnumberedOf(*narrowest);
    out.reserve(least);
    const auto numbered = static_cast<std::ptrdiff_t>(out.size());
    for (const std::string* number : *narrowestNumbers)
        if (const auto with = narrowest->byNumber.find(*number); with != narrowest->byNumber.end())
            out.insert(out.end(), with->second.begin(), with->second.end());
    // Several numbers may bring the same file, so this half is sorted and made unique. It shares
    // no position with the unnumbered half, so the merge yields no duplicates.
    std::sort(out.begin() + numbered, out.end());
    out.erase(std::unique(out.begin() + numbered, out.end()), out.end());
    std::inplace_merge(out.begin(), out.begin() + numbered, out.end());
    return out;
}

}  // namespace tarvello::DeduzEzuruEngine
