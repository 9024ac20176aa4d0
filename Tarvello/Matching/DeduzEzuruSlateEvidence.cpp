/*
 * Reads the lines of a slate as if they were one picture's file name, so that `FileProfile` does
 * the parsing and its words, spot length, language and version become the evidence.
 */
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello::DeduzEzuruEngine {
namespace {

constexpr std::u32string_view slateSeparators = U"/\\:\n\r\t";

// The line's parts joined with "_", white space trimmed at both ends.
std::string slateLine(std::string_view line) {
    // Split by code point, not by byte, so no multi-byte character is cut. Runs of separators
    // leave no empty part: "A:/B" gives "A_B".
    std::u32string joined, part;
    const auto flush = [&] {
        if (part.empty()) return;
        if (!joined.empty()) joined += U'_';
        joined += part;
        part.clear();
    };
    for (char32_t c : unicode::scalars(line)) {
        if (slateSeparators.find(c) != std::u32string_view::npos)
            flush();
        else
            part += c;
    }
    flush();
    std::size_t from = 0, to = joined.size();
    while (from < to && unicode::isWhiteSpace(joined[from])) ++from;
    while (to > from && unicode::isWhiteSpace(joined[to - 1])) --to;
    return unicode::utf8(std::u32string_view(joined).substr(from, to - from));
}

}  // namespace

std::optional<VisualSlateEvidence> slateEvidence(const std::vector<std::string>& lines) {
    std::string name;
    for (const std::string& line : lines) {
        const std::string kept = slateLine(line);
        // A blank line is skipped before the underscore is added, so it leaves no doubled "_".
        if (kept.empty()) continue;
        if (!name.empty()) name += '_';
        name += kept;
    }
    if (name.empty()) return std::nullopt;
    // The lines are read as the name of a made-up picture.
    MatchItem item;
    // `slateLine` has replaced every slash, so the text stays one path component below the folder.
    item.url = MatchURL("/Slate") / (name + ".mov");
    const FileProfile profile(item);
    // One finding of the four is enough to count as evidence.
    if (profile.coreTokens.empty() && !profile.spotLength && !profile.language && !profile.version)
        return std::nullopt;
    return VisualSlateEvidence{profile.coreTokens, slateConfidence, profile.spotLength, profile.language,
                               profile.version};
}

}  // namespace tarvello::DeduzEzuruEngine
