#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvello {

// A coded value that is missing, of the wrong type or not one of the raw values.
class VadeziDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raw values of an enumeration, in declaration order; specialised per type.
template <class E>
struct VadeziRawValues;

template <class E>
concept VadeziRawEnum = requires { VadeziRawValues<E>::table; };

template <VadeziRawEnum E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [e, text] : VadeziRawValues<E>::table)
        if (e == value) return text;
    return {};
}

// Exact, case-sensitive match; nothing for any other text.
template <VadeziRawEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& [e, raw] : VadeziRawValues<E>::table)
        if (raw == text) return e;
    return std::nullopt;
}

template <VadeziRawEnum E>
std::vector<E> allCases() {
    std::vector<E> cases;
    for (const auto& entry : VadeziRawValues<E>::table) cases.push_back(entry.first);
    return cases;
}

// Coded form: the raw value as a JSON string.
template <VadeziRawEnum E>
std::string encodeRawValue(E value) {
    return std::string(rawValue(value));
}

// Throws VadeziDecodingError for anything but one of the raw values.
template <VadeziRawEnum E>
E decodeRawValue(const nlohmann::json& coded) {
    if (!coded.is_string()) throw VadeziDecodingError("expected a string");
    const auto& text = coded.get_ref<const std::string&>();
    auto decoded = fromRawValue<E>(text);
    if (!decoded) throw VadeziDecodingError("unknown value \"" + text + "\"");
    return *decoded;
}

enum class VadeziChannel {
    left,
    right,
    center,
    lfe,
    leftSideSurround,
    rightSideSurround,
    leftRearSurround,
    rightRearSurround,
};

template <>
struct VadeziRawValues<VadeziChannel> {
    static constexpr std::array<std::pair<VadeziChannel, std::string_view>, 8> table{{
        {VadeziChannel::left, "left"},
        {VadeziChannel::right, "right"},
        {VadeziChannel::center, "center"},
        {VadeziChannel::lfe, "lfe"},
        {VadeziChannel::leftSideSurround, "leftSideSurround"},
        {VadeziChannel::rightSideSurround, "rightSideSurround"},
        {VadeziChannel::leftRearSurround, "leftRearSurround"},
        {VadeziChannel::rightRearSurround, "rightRearSurround"},
    }};
};

// Channel weights of integrated loudness after ITU-R BS.1770.
struct BS1770Kanalgewicht {
    static constexpr double front = 1.0;
    static constexpr double lfe = 0.0;
    static constexpr double seitlicherSurround = 1.41;
    static constexpr double hintererSurround = 1.41;
};

// The weight by which the channel's mean square enters integrated loudness.
double loudnessWeight(VadeziChannel channel);

enum class VadeziLayout { fiveOne, sevenOne };

template <>
struct VadeziRawValues<VadeziLayout> {
    static constexpr std::array<std::pair<VadeziLayout, std::string_view>, 2> table{{
        {VadeziLayout::fiveOne, "fiveOne"},
        {VadeziLayout::sevenOne, "sevenOne"},
    }};
};

// The layout's channels in render, measure, write and report order.
const std::vector<VadeziChannel>& channels(VadeziLayout layout);

}  // namespace tarvello
