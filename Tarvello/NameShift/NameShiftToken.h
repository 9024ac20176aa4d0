#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarvello {

struct NameShiftContext;

// A word between braces in a rule text or pattern that stands for a value of
// the named file. Texts are fixed: never localized.
class NameShiftToken {
public:
    enum Case : std::uint8_t {
        date,
        video,
        audio,
        loudness,
        format,
        dateISO,
        dateDots,
        length,
        lengthSeconds,
        lengthTimecode,
        time,
        timeCompact,
        timeDash,
        timeDots,
        timeSeconds,
        timeRounded,
        timeCompactRounded,
        timeDashRounded,
        timeDotsRounded,
        channels,
        numbering,
    };

    constexpr NameShiftToken(Case kind) : kind_(kind) {}
    constexpr Case kind() const { return kind_; }

    // The pattern word ("date-iso"); exact, case-sensitive in both directions.
    std::string_view rawValue() const;
    static std::optional<NameShiftToken> fromRawValue(std::string_view raw);
    // All 21 tokens, in declaration order.
    static const std::vector<NameShiftToken>& allCases();

    bool isLength() const;
    bool isTimeOfDay() const;
    bool isRoundedTime() const;
    // The length tokens and `channels`: their values need facts probed from the file.
    bool isMediaFact() const;
    // The rounded or unrounded form of a clock token; `timeSeconds` stays; none for the others.
    std::optional<NameShiftToken> withRounding(bool rounded) const;

    // The token's text in a context; none when the context lacks what it needs.
    std::optional<std::string> value(const NameShiftContext& context) const;
    // The clock text of a time-of-day token in the local time zone; none for other tokens.
    static std::optional<std::string> timeText(const NameShiftContext& context, NameShiftToken token,
                                               bool uses12HourClock);
    // "12.5s": seconds with up to two decimals.
    static std::string lengthText(double seconds);
    // "13s": whole seconds, never negative.
    static std::string lengthSecondsText(double seconds);
    // "01-23-12": timecode with leading zero hours dropped, parts joined by "-".
    static std::string lengthTimecodeText(double seconds, std::optional<double> frameRate,
                                          const NameShiftContext& context);

    friend constexpr bool operator==(NameShiftToken, NameShiftToken) = default;

private:
    Case kind_;
};

std::ostream& operator<<(std::ostream& stream, NameShiftToken token);

// A running number: the first file gets `start`, written with at least `width`
// digits (zero-padded).
struct NameShiftNumbering {
    std::int64_t start = 1;
    int width = 2;

    // A braced word of one to nine ASCII digits: its value and digit count.
    static std::optional<NameShiftNumbering> fromWord(std::string_view word);
    // start + sequence, zero-padded; a longer number is not cut.
    std::string value(std::int64_t sequence) const;
    // "{001}": parsed, it gives this numbering back.
    std::string patternText() const;
    // "001, 002, 003 …"
    std::string exampleText() const;

    friend bool operator==(const NameShiftNumbering&, const NameShiftNumbering&) = default;
};

}  // namespace tarvello
