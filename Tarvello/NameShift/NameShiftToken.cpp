#include "Tarvello/NameShift/NameShiftToken.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tarvello {
namespace {

constexpr std::array<std::string_view, 21> tokenWords = {
    "date",       "video",       "audio",      "loudness",    "format",      "date-iso",     "date-dots",
    "length",     "length-s",    "length-tc",  "time",        "time-hhmm",   "time-hh-mm",   "time-hh.mm",
    "time-hhmmss", "time-5",     "time-hhmm-5", "time-hh-mm-5", "time-hh.mm-5", "channels",   "01",
};

std::string zeroPadded(std::int64_t value, int width) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%0*lld", std::clamp(width, 1, 40), static_cast<long long>(value));
    return buffer;
}

}  // namespace

std::string_view NameShiftToken::rawValue() const { return tokenWords[kind_]; }

std::optional<NameShiftToken> NameShiftToken::fromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < tokenWords.size(); ++i)
        if (tokenWords[i] == raw) return NameShiftToken(static_cast<Case>(i));
    return std::nullopt;
}

const std::vector<NameShiftToken>& NameShiftToken::allCases() {
    static const std::vector<NameShiftToken> all = [] {
        std::vector<NameShiftToken> tokens;
        for (std::size_t i = 0; i < tokenWords.size(); ++i) tokens.emplace_back(static_cast<Case>(i));
        return tokens;
    }();
    return all;
}

bool NameShiftToken::isLength() const { return kind_ == length || kind_ == lengthSeconds || kind_ == lengthTimecode; }
bool NameShiftToken::isTimeOfDay() const { return kind_ >= time && kind_ <= timeDotsRounded; }
bool NameShiftToken::isRoundedTime() const { return kind_ >= timeRounded && kind_ <= timeDotsRounded; }
bool NameShiftToken::isMediaFact() const { return isLength() || kind_ == channels; }

std::optional<NameShiftToken> NameShiftToken::withRounding(bool rounded) const {
    switch (kind_) {
    case time:
    case timeRounded: return rounded ? timeRounded : time;
    case timeCompact:
    case timeCompactRounded: return rounded ? timeCompactRounded : timeCompact;
    case timeDash:
    case timeDashRounded: return rounded ? timeDashRounded : timeDash;
    case timeDots:
    case timeDotsRounded: return rounded ? timeDotsRounded : timeDots;
    case timeSeconds: return timeSeconds;
    default: return std::nullopt;
    }
}

std::ostream& operator<<(std::ostream& stream, NameShiftToken token) { return stream << "{" << token.rawValue() << "}"; }

std::optional<NameShiftNumbering> NameShiftNumbering::fromWord(std::string_view word) {
    if (word.empty() || word.size() > 9) return std::nullopt;
    if (!std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::int64_t start = 0;
    for (char c : word) start = start * 10 + (c - '0');
    return NameShiftNumbering{start, static_cast<int>(word.size())};
}

std::string NameShiftNumbering::value(std::int64_t sequence) const {
    std::int64_t number = 0;
    // A sum past the integer range stays at its end rather than wrapping.
    if (__builtin_add_overflow(start, sequence, &number)) number = sequence > 0 ? INT64_MAX : INT64_MIN;
    return zeroPadded(number, width);
}

std::string NameShiftNumbering::patternText() const { return "{" + zeroPadded(start, width) + "}"; }

std::string NameShiftNumbering::exampleText() const {
    return value(0) + ", " + value(1) + ", " + value(2) + " \u2026";
}

}  // namespace tarvello
