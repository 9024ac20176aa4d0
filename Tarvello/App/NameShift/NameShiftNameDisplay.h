#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How the renaming views show a file name: fitted into a width with the
// changed parts kept visible as long as possible, and with invisible
// characters drawn as marks. Offsets count characters (grapheme clusters).
namespace tarvello::NameShiftElision {

struct Segment {
    std::string text;
    bool marked = false;
    friend bool operator==(const Segment&, const Segment&) = default;
};

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;  // half-open
using Measure = std::function<double(const std::vector<Segment>&)>;

struct Fitted {
    std::string text;
    Ranges marked;
    friend bool operator==(const Fitted&, const Fitted&) = default;
};

enum class Cut { middle, start };

std::vector<Segment> segments(std::string_view name, const Ranges& marked);
Fitted joined(const std::vector<Segment>& segments);
// Where the segment at `index` gives up characters.
Cut cutPosition(const std::vector<Segment>& segments, std::size_t index);
std::string shortened(const std::vector<std::string>& characters, std::size_t kept, Cut cut);

// `name` without its extension; the extension (may be empty) is never shortened.
Fitted fit(std::string_view name, std::string_view extension, const Ranges& marked, double width,
           const Measure& measure);

// The widths the rows measure with: marked runs semibold, in the application
// font; captions in the small font. Whole points, rounded up.
double segmentWidth(const std::vector<Segment>& segments);
double captionWidth(std::string_view text);

}  // namespace tarvello::NameShiftElision

namespace tarvello::NameShiftInvisibles {

enum class Kind { space, noBreakSpace, tab, other };

struct Found {
    Kind kind;
    char32_t scalar;
};

// None for a visible character and for one of several scalars.
std::optional<Found> kind(std::string_view character);
std::string symbol(Kind kind);
// Each invisible character becomes one visible mark, so offsets stay valid.
std::string revealed(std::string_view text);
std::vector<std::string> notes(std::string_view name);
std::string legend();

}  // namespace tarvello::NameShiftInvisibles
