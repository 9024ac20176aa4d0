/*
 * Decides which of two files is the later one and names the clue that decided. recencyOrder tries
 * its clues one after another and returns at the first that tells the files apart: dates, versions
 * and numbers in the names, picture stage and at last the path. A result of 1 means the first file
 * is later, -1 the second. The helpers return no value when their clue is silent, which sends the
 * search on to the next.
 */
#include <algorithm>
#include <chrono>

#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Matching/DeduzEzuruNameText.h"

namespace tarvello::DeduzEzuruEngine {
namespace {

// File dates within this of each other say nothing about which came later.
constexpr std::chrono::seconds dateTolerance{2};

// Callers must have ruled out equal dates, which would give -1 whichever file comes first.
std::int64_t laterWins(const MatchDate& first, const MatchDate& second) { return first > second ? 1 : -1; }

std::optional<std::int64_t> datesDecide(const std::optional<MatchDate>& first, const std::optional<MatchDate>& second) {
    if (!first || !second) return std::nullopt;
    // Subtracts the earlier date from the later, so the difference is never negative and one
    // comparison with the tolerance will do. A gap of exactly two seconds is still undecided.
    const auto difference = *first > *second ? *first - *second : *second - *first;
    if (difference <= dateTolerance) return std::nullopt;
    return laterWins(*first, *second);
}

std::string recencyFileName(const FileProfile& profile) { return profile.item.url.filename().native(); }

}  // namespace

// Lists the version numbers of a name in order. The tokens "v", "3", "final" give 3 and 1: a
// "final" without a number counts as 1, while a bare "v" or "rev" gives nothing.
std::vector<std::int64_t> versionSlots(std::string_view name) {
    const std::vector<std::string> t = tokens(name);
    std::vector<std::int64_t> slots;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto next = i + 1 < t.size() ? NameText::parseInteger(t[i + 1]) : std::nullopt;
        if ((t[i] == "v" || t[i] == "rev" || t[i] == "final") && next) {
            slots.push_back(next.value_or(0));
            // Skips the number just used as this word's version.
            ++i;
        } else if (t[i] == "final") {
            slots.push_back(1);
        }
    }
    return slots;
}

std::optional<std::int64_t> structuralNumberOrder(std::string_view firstName, std::string_view secondName,
                                                  const FileProfile& first, const FileProfile& second) {
    const std::vector<std::string> a = tokens(firstName), b = tokens(secondName);
    // Only names of the same shape can be compared slot by slot; names with the same tokens have
    // nothing to decide.
    if (a.size() != b.size() || a == b) return std::nullopt;
    std::set<std::string> protectedWords;
    for (const FileProfile* profile : {&first, &second})
        for (const auto& [word, number] : instancePairs(*profile)) protectedWords.insert(word);

    std::optional<std::int64_t> outcome;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        // Up to four characters, so an eight-digit date or a long identifier ends the comparison
        // instead of deciding it.
        const auto shortNumber = [](const std::string& token) {
            return NameText::allNumeric(token) && NameText::characterCount(token) <= 4;
        };
        if (!shortNumber(a[i]) || !shortNumber(b[i])) return std::nullopt;
        const auto x = NameText::parseInteger(a[i]), y = NameText::parseInteger(b[i]);
        // parseInteger takes decimal digits only, so a token that is numeric in some other way
        // ends the comparison here.
        if (!x || !y) return std::nullopt;
        // A picture size (1920 x 1080) and a numbered word never decide.
        if (i > 0 && (protectedWords.contains(countedWord(a[i - 1])) || a[i - 1] == "x")) return std::nullopt;
        if (i + 1 < a.size() && a[i + 1] == "x") return std::nullopt;
        // The first difference decides, but the loop goes on, since any later difference that is
        // no free short number still withdraws the answer. "spot 3 cut 1" against "spot 2 cut 5"
        // gives 1.
        if (!outcome) outcome = *y < *x ? 1 : -1;
    }
    return outcome;
}

RecencyOrder recencyOrder(const FileProfile& first, const FileProfile& second, bool trustMetadataCreationDate) {
    const ProfiledFacts& a = first.item;
    const ProfiledFacts& b = second.item;
    if (trustMetadataCreationDate)
        if (const auto order = datesDecide(a.metadataCreationDate, b.metadataCreationDate))
            return {*order, "metaCreation"};
    if (first.productionDate && second.productionDate && *first.productionDate != *second.productionDate)
        return {laterWins(*first.productionDate, *second.productionDate), "prodDate"};

    const std::string firstName = recencyFileName(first), secondName = recencyFileName(second);
    const std::vector<std::int64_t> firstSlots = versionSlots(firstName), secondSlots = versionSlots(secondName);
    if (!firstSlots.empty() && !secondSlots.empty()) {
        // Only the slots both names have are compared: 3, 1 against 3 is a tie here and passes to
        // the next clue.
        for (std::size_t i = 0; i < std::min(firstSlots.size(), secondSlots.size()); ++i)
            if (firstSlots[i] != secondSlots[i]) return {firstSlots[i] > secondSlots[i] ? 1 : -1, "versionSlots"};
    }
    // A file's birth is when this copy was written: every copy renews it, so
    // the versions written in the names and the production dates come first.
    if (const auto order = datesDecide(a.creationDate, b.creationDate)) return {*order, "creation"};
    if (const auto order = structuralNumberOrder(firstName, secondName, first, second))
        return {*order, "structuralSlots"};

    if (first.productionDate.has_value() != second.productionDate.has_value()) {
        // A date on one side only favours that file, unless its name carries a numeric identifier;
        // then this clue stays silent.
        const FileProfile& dated = first.productionDate ? first : second;
        if (!hasNumericIdentifier(dated)) return {first.productionDate ? 1 : -1, "datedSide"};
    }
    // Relies on the order of the stage values: the greater one counts as later, and an unknown
    // stage on either side leaves the question open.
    if (first.pictureStage != PictureFinishStage::unknown && second.pictureStage != PictureFinishStage::unknown &&
        first.pictureStage != second.pictureStage)
        return {first.pictureStage > second.pictureStage ? 1 : -1, "stage"};
    // Unlike the creation date this has no tolerance, so any difference decides.
    if (a.modificationDate && b.modificationDate && *a.modificationDate != *b.modificationDate)
        return {laterWins(*a.modificationDate, *b.modificationDate), "modification"};
    // Last resort, so that there is always an answer: the path that sorts higher counts as later,
    // whatever the order of the arguments.
    return {absoluteString(b.url) < absoluteString(a.url) ? 1 : -1, "path"};
}

}  // namespace tarvello::DeduzEzuruEngine
