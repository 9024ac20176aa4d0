#include "Tarvello/Matching/DeduzEzuruNameText.h"

#include <charconv>

#include "Platform/Text/GraphemeClusters.h"
#include "Platform/Text/UnicodeScalars.h"

namespace tarvello::DeduzEzuruEngine::NameText {
namespace {

template <class Test>
bool everyCharacter(std::string_view text, Test test) {
    const auto clusters = unicode::graphemeClusters(text);
    for (std::size_t i = 0; i < clusters.count(); ++i)
        if (!test(clusters.character(i))) return false;
    return true;
}

}  // namespace

bool isNumericCharacter(std::u32string_view character) {
    return !character.empty() && unicode::hasNumericType(character.front());
}

bool isLetterCharacter(std::u32string_view character) {
    return !character.empty() && unicode::isAlphabetic(character.front());
}

std::size_t characterCount(std::string_view text) { return unicode::graphemeClusters(text).count(); }

bool allNumeric(std::string_view text) { return everyCharacter(text, isNumericCharacter); }

bool allLetters(std::string_view text) { return everyCharacter(text, isLetterCharacter); }

bool anyNonNumeric(std::string_view text) { return !allNumeric(text); }

std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace tarvello::DeduzEzuruEngine::NameText
