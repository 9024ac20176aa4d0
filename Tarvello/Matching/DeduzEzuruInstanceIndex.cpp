#include "Tarvello/Matching/DeduzEzuruInstanceIndex.h"

#include <algorithm>

namespace tarvello::DeduzEzuruEngine {

InstanceIndex::InstanceIndex(const std::vector<ProfiledItem>& files, const std::set<std::string>* words)
    : fileCount_(files.size()), words_(words) {
    for (std::size_t j = 0; j < files.size(); ++j) {
        std::set<std::string> numbered;
        for (const auto& [word, number] : instancePairs(files[j].second)) {
            if (!counts(word)) continue;
            Word& entry = index_[word];
            if (numbered.insert(word).second) entry.numbering.push_back(j);
            auto& withNumber = entry.byNumber[number];
            if (withNumber.empty() || withNumber.back() != j) withNumber.push_back(j);
        }
    }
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
        if (count < least) least = count, narrowest = &found->second, narrowestNumbers = &numbers;
    }
    std::vector<std::size_t> out;
    if (!narrowest) {
        out.resize(fileCount_);
        for (std::size_t j = 0; j < fileCount_; ++j) out[j] = j;
        return out;
    }
    out.reserve(least);
    // The files that do not number the word, then those of the name's numbers for it.
    std::size_t next = 0;
    for (const std::size_t j : narrowest->numbering) {
        for (; next < j; ++next) out.push_back(next);
        next = j + 1;
    }
    for (; next < fileCount_; ++next) out.push_back(next);
    for (const std::string* number : *narrowestNumbers)
        if (const auto with = narrowest->byNumber.find(*number); with != narrowest->byNumber.end())
            out.insert(out.end(), with->second.begin(), with->second.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace tarvello::DeduzEzuruEngine
