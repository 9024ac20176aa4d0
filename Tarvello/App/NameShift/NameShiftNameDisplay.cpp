/*
 * Fits a file name into a given width and makes its invisible characters visible. fit splits the
 * name with segments, cuts the parts with shortened until the caller's measure accepts them, and
 * has joined turn them back into one text with marked ranges. The measure is handed the whole list
 * of parts, so segmentWidth can weigh marked and plain runs in different fonts. In the second
 * half, kind sorts single characters, and revealed and notes build on its answer.
 */
#include "Tarvello/App/NameShift/NameShiftNameDisplay.h"

#include <QApplication>
#include <QChar>
#include <QFont>
#include <QFontMetricsF>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/NameShift/NameShiftText.h"

namespace tarvello::NameShiftElision {

namespace {

// Counts as one character, so joined moves later offsets on by one for it, however many characters
// it replaces.
const std::string ellipsis = "\u2026";

bool isSeparator(const std::string& character) {
    static const std::array<std::string, 4> separators{"_", "-", " ", "."};
    return std::find(separators.begin(), separators.end(), character) != separators.end();
}

std::string concatenated(const std::vector<std::string>& characters, std::size_t first, std::size_t last) {
    std::string text;
    for (std::size_t i = first; i < last; ++i) text += characters[i];
    return text;
}

}  // namespace

// The ranges may come unsorted and may overlap; `e` is the end of what has been taken, so no
// character appears twice. For "abcdef" with {1,3} and {2,5} the result is "a", marked "bc",
// marked "de", "f": overlapping ranges stay separate neighbours.
std::vector<Segment> segments(std::string_view name, const Ranges& marked) {
    const auto characters = NameShiftText::characters(name);
    const std::size_t n = characters.size();
    Ranges sorted = marked;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Segment> result;
    std::size_t e = 0;
    for (const auto& [lower, upper] : sorted) {
        // Ranges past the end are clipped to it; one that becomes empty, or lies inside what was
        // already taken, is skipped.
        const std::size_t lo = std::min(lower, n);
        const std::size_t hi = std::min(upper, n);
        const std::size_t s = std::max(e, lo);
        if (s >= hi) continue;
        if (e < lo) result.push_back({concatenated(characters, e, lo), false});
        result.push_back({concatenated(characters, s, hi), true});
        e = hi;
    }
    if (e < n) result.push_back({concatenated(characters, e, n), false});
    return result;
}

// Offsets are counted from the texts as they now stand, so the ranges fit the shortened name. A
// marked part cut down to the ellipsis still gets a range of one character.
Fitted joined(const std::vector<Segment>& segments) {
    Fitted fitted;
    std::size_t offset = 0;
    for (const auto& segment : segments) {
        const std::size_t count = NameShiftText::characterCount(segment.text);
        if (segment.marked && count > 0) fitted.marked.emplace_back(offset, offset + count);
        fitted.text += segment.text;
        offset += count;
    }
    return fitted;
}

// An unmarked part with a marked neighbour on exactly one side is cut at its start and keeps its
// tail; with marked neighbours on both sides or on none it is cut in the middle.
Cut cutPosition(const std::vector<Segment>& segments, std::size_t index) {
    if (segments[index].marked) return Cut::middle;
    const bool before = index > 0 && segments[index - 1].marked;
    const bool after = index + 1 < segments.size() && segments[index + 1].marked;
    return before == after ? Cut::middle : Cut::start;
}

// A middle cut gives the odd character to the head: 7 kept of "abcdefghij" gives "abcd…hij". Below
// 6 kept (3 for a start cut) only the ellipsis is left.
std::string shortened(const std::vector<std::string>& characters, std::size_t kept, Cut cut) {
    const std::size_t c = characters.size();
    if (kept >= c) return concatenated(characters, 0, c);
    if (cut == Cut::middle) {
        if (kept < 6) return ellipsis;
        const std::size_t h = (kept + 1) / 2;
        return concatenated(characters, 0, h) + ellipsis + concatenated(characters, c - (kept - h), c);
    }
    if (kept < 3) return ellipsis;
    std::size_t s = c - kept;
    // Moves the cut to a separator up to two characters further on, so up to two fewer than `kept`
    // remain: 7 kept of "holiday_photo" starts at "y" and moves on to give "…_photo".
    for (std::size_t i = s; i < std::min(s + 3, c); ++i) {
        if (isSeparator(characters[i])) {
            s = i;
            break;
        }
    }
    return ellipsis + concatenated(characters, s, c);
}

// Works greedily: each turn shortens one part as little as will do, or to its smallest form before
// the next turn picks again. When nothing is left to cut, the result can still be wider than
// `width`.
Fitted fit(std::string_view name, std::string_view extension, const Ranges& marked, double width,
           const Measure& measure) {
    std::vector<Segment> parts = segments(name, marked);
    const std::optional<Segment> suffix =
        extension.empty() ? std::nullopt : std::optional<Segment>(Segment{"." + std::string(extension), false});
    auto withSuffix = [&] {
        std::vector<Segment> all = parts;
        if (suffix) all.push_back(*suffix);
        return all;
    };
    auto fits = [&] { return measure(withSuffix()) <= width; };
    // A width of zero or less counts as no limit, and the full name comes back.
    if (width <= 0 || fits()) return joined(withSuffix());

    std::vector<std::vector<std::string>> original;
    original.reserve(parts.size());
    // Each cut starts from these full texts, so a part cut a second time does not collect a second
    // ellipsis.
    for (const auto& part : parts) original.push_back(NameShiftText::characters(part.text));
    struct Phase {
        bool marked;
        bool bare;
    };
    // The order of sacrifice: unmarked parts are shortened, then reduced to the ellipsis, and only
    // then are marked parts treated the same way.
    static constexpr std::array<Phase, 4> phases{{{false, false}, {false, true}, {true, false}, {true, true}}};
    std::array<std::vector<bool>, 4> done;
    for (auto& set : done) set.assign(parts.size(), false);

    for (;;) {
        std::optional<std::size_t> chosen;
        std::size_t phaseIndex = 0;
        for (; phaseIndex < phases.size() && !chosen; ++phaseIndex) {
            const Phase phase = phases[phaseIndex];
            std::size_t most = 0;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (parts[i].marked != phase.marked || done[phaseIndex][i]) continue;
                const std::size_t count = NameShiftText::characterCount(parts[i].text);
                // A cut has to be worth it: a lone character is not swapped for an ellipsis, and 7
                // or 4 characters are the fewest from which the smallest form (6 or 3 kept) still
                // drops one.
                const std::size_t minimum =
                    phase.bare ? 2 : (cutPosition(parts, i) == Cut::middle ? 7 : 4);
                if (count < minimum) continue;
                // The longest part goes first; among equals the earliest.
                if (!chosen || count > most) {
                    chosen = i;
                    most = count;
                }
            }
            // Leaves before the loop's increment, so phaseIndex still names the phase of the
            // chosen part.
            if (chosen) break;
        }
        if (!chosen) break;
        const Phase phase = phases[phaseIndex];
        const std::size_t index = *chosen;
        const Cut cut = cutPosition(parts, index);
        const long smallest = phase.bare ? 0 : (cut == Cut::middle ? 6 : 3);
        long lo = smallest;
        long hi = static_cast<long>(original[index].size()) - 1;
        std::optional<long> best;
        // Binary search for the most characters that fit. It relies on the measure not shrinking
        // as more are kept; a start cut's move to a separator respects that order.
        while (lo <= hi) {
            const long mid = (lo + hi) / 2;
            parts[index].text = shortened(original[index], static_cast<std::size_t>(mid), cut);
            if (fits()) {
                best = mid;
                lo = mid + 1;
            } else {
                hi = mid - 1;
            }
        }
        if (best) {
            parts[index].text = shortened(original[index], static_cast<std::size_t>(*best), cut);
            break;
        }
        parts[index].text = shortened(original[index], static_cast<std::size_t>(smallest), cut);
        done[phaseIndex][index] = true;
        if (fits()) break;
    }
    return joined(withSuffix());
}

// Each segment is measured by itself and the sum rounded up once, at the end.
double segmentWidth(const std::vector<Segment>& segments) {
    const QFont regular = QApplication::font();
    QFont semibold = regular;
    semibold.setWeight(QFont::DemiBold);
    const QFontMetricsF plain(regular);
    const QFontMetricsF bold(semibold);
    double width = 0;
    for (const auto& segment : segments)
        width += (segment.marked ? bold : plain).horizontalAdvance(QString::fromStdString(segment.text));
    return std::ceil(width);
}

double captionWidth(std::string_view text) {
    QFont caption = QApplication::font();
    // The floor keeps the point size positive for application fonts of 2 points or less.
    caption.setPointSizeF(std::max(1.0, caption.pointSizeF() - 2));
    return std::ceil(QFontMetricsF(caption).horizontalAdvance(QString::fromStdString(std::string(text))));
}

}  // namespace tarvello::NameShiftElision

namespace tarvello::NameShiftInvisibles {

std::optional<Found> kind(std::string_view character) {
    const std::u32string scalars = unicode::scalars(character);
    if (scalars.size() != 1) return std::nullopt;
    const char32_t scalar = scalars.front();
    // Tab, space and the no-break spaces must be tested before the category switch: theirs are
    // among the categories listed there, and they would come out as Kind::other.
    if (scalar == U'\t') return Found{Kind::tab, scalar};
    if (scalar == U' ') return Found{Kind::space, scalar};
    if (scalar == 0xA0 || scalar == 0x2007 || scalar == 0x202F) return Found{Kind::noBreakSpace, scalar};
    switch (QChar::category(scalar)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Control:
    case QChar::Other_Format: return Found{Kind::other, scalar};
    default: return std::nullopt;
    }
}

std::string symbol(Kind kind) {
    switch (kind) {
    case Kind::space: return "\u00B7";
    case Kind::noBreakSpace: return "\u237D";
    case Kind::tab: return "\u21E5";
    case Kind::other: return "\u25A1";
    }
    return {};
}

std::string revealed(std::string_view text) {
    std::string result;
    for (const auto& character : NameShiftText::characters(text)) {
        const auto found = kind(character);
        result += found ? symbol(found->kind) : character;
    }
    return result;
}

// Leading, trailing and double look at the plain space only. A name that is a single space gets
// both the leading and the trailing note.
std::vector<std::string> notes(std::string_view name) {
    const auto characters = NameShiftText::characters(name);
    if (characters.empty()) return {};
    std::vector<std::string> result;
    auto isSpace = [](const std::string& c) { return c == " "; };
    if (isSpace(characters.front())) result.push_back(localized("nameShift.invisible.leading"));
    if (isSpace(characters.back())) result.push_back(localized("nameShift.invisible.trailing"));
    if (name.find("  ") != std::string_view::npos) result.push_back(localized("nameShift.invisible.double"));
    bool noBreak = false;
    bool tab = false;
    std::vector<char32_t> others;
    for (const auto& character : characters) {
        const auto found = kind(character);
        if (!found) continue;
        if (found->kind == Kind::noBreakSpace) noBreak = true;
        if (found->kind == Kind::tab) tab = true;
        // Each other scalar is noted once, in order of first appearance.
        if (found->kind == Kind::other && std::find(others.begin(), others.end(), found->scalar) == others.end())
            others.push_back(found->scalar);
    }
    if (noBreak) result.push_back(localized("nameShift.invisible.noBreakSpace"));
    if (tab) result.push_back(localized("nameShift.invisible.tab"));
    for (const char32_t scalar : others) {
        char code[16];
        // At least four hex digits: 0x200B gives "200B" and 0x1D173 gives "1D173". A 32-bit value
        // needs eight at most, so the buffer suffices.
        std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(scalar));
        result.push_back(localizedFormat("nameShift.invisible.other.code", {std::string(code)}));
    }
    return result;
}

std::string legend() {
    const std::string gap = "   ";
    return symbol(Kind::space) + " " + localized("nameShift.invisible.space") + gap + symbol(Kind::noBreakSpace) + " " +
           localized("nameShift.invisible.noBreakSpace") + gap + symbol(Kind::tab) + " " +
           localized("nameShift.invisible.tab") + gap + symbol(Kind::other) + " " +
           localized("nameShift.invisible.other");
}

}  // namespace tarvello::NameShiftInvisibles
