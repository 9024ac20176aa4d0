#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello::DeduzEzuruEngine {

// The files of one side by the numbers their names give their words
// (`instancePairs`), so that a name finds the files that can be its own
// instance without weighing every file: a file that numbers one of the name's
// words, and numbers it with none of the name's numbers for it, is another
// instance (scene 4 beside scene 3). Of the name's words the one that leaves
// the fewest files open is taken; every other file is handed out.
class InstanceIndex {
public:
    // `words`: the words that count, every word when none are given.
    InstanceIndex(const std::vector<ProfiledItem>& files, const std::set<std::string>* words);

    // The positions of the files that no word of `name` tells apart from it, ascending.
    std::vector<std::size_t> open(const FileProfile& name) const;

private:
    struct Word {
        std::vector<std::size_t> numbering;  // the files that number the word, ascending
        // The others, ascending, kept where the word numbers most files: every
        // name of the word leaves them open, and finding them again among the
        // many that number it for each name would weigh every file each time.
        std::vector<std::size_t> unnumbered;
        bool listsUnnumbered = false;
        std::map<std::string, std::vector<std::size_t>> byNumber;
    };
    bool counts(const std::string& word) const { return !words_ || words_->contains(word); }
    std::vector<std::size_t> unnumberedOf(const Word& word) const;
    std::size_t fileCount_;
    const std::set<std::string>* words_;
    std::map<std::string, Word> index_;
};

}  // namespace tarvello::DeduzEzuruEngine
