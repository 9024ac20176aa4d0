#include "Tarvello/Inserts/InsertsHelperAnswer.h"

#include <array>
#include <cmath>
#include <new>
#include <utility>

#include "Platform/Coding/CBORBounds.h"

namespace tarvello {
namespace {

using json = nlohmann::json;

enum class FieldType { flag, text, integer, number, portValue, map, state, ports, presets, numbers, viewError, timing };

struct FieldRule {
    std::string_view name;
    FieldType type;
};

// Every field either helper sends, with its type; a name means the same in
// every answer.
constexpr std::array answerFields = {
    FieldRule{"ok", FieldType::flag},           FieldRule{"error", FieldType::text},
    FieldRule{"code", FieldType::integer},      FieldRule{"event", FieldType::text},
    FieldRule{"name", FieldType::text},         FieldRule{"uri", FieldType::text},
    FieldRule{"view", FieldType::text},         FieldRule{"symbol", FieldType::text},
    FieldRule{"reason", FieldType::text},       FieldRule{"lastStatus", FieldType::text},
    FieldRule{"inputs", FieldType::integer},    FieldRule{"outputs", FieldType::integer},
    FieldRule{"channels", FieldType::integer},  FieldRule{"width", FieldType::integer},
    FieldRule{"height", FieldType::integer},    FieldRule{"type", FieldType::integer},
    FieldRule{"subType", FieldType::integer},   FieldRule{"manufacturer", FieldType::integer},
    FieldRule{"renders", FieldType::integer},   FieldRule{"successes", FieldType::integer},
    FieldRule{"failures", FieldType::integer},  FieldRule{"reports", FieldType::integer},
    FieldRule{"sampleRate", FieldType::number}, FieldRule{"value", FieldType::portValue},
    FieldRule{"timeInput", FieldType::flag},    FieldRule{"selfTest", FieldType::flag},
    FieldRule{"state", FieldType::state},       FieldRule{"defaultState", FieldType::state},
    FieldRule{"ports", FieldType::ports},       FieldRule{"presets", FieldType::presets},
    FieldRule{"latencies", FieldType::numbers}, FieldRule{"viewError", FieldType::viewError},
    FieldRule{"timing", FieldType::timing},
};

// The fields of one control port in "ports", of one preset, and of the nested maps.
constexpr std::array portFields = {
    FieldRule{"index", FieldType::integer},     FieldRule{"symbol", FieldType::text},
    FieldRule{"name", FieldType::text},         FieldRule{"minimum", FieldType::portValue},
    FieldRule{"maximum", FieldType::portValue}, FieldRule{"default", FieldType::portValue},
    FieldRule{"value", FieldType::portValue},   FieldRule{"output", FieldType::flag},
    FieldRule{"toggled", FieldType::flag},      FieldRule{"integer", FieldType::flag},
    FieldRule{"unit", FieldType::text},
};
constexpr std::array presetFields = {FieldRule{"uri", FieldType::text}, FieldRule{"name", FieldType::text}};
constexpr std::array viewErrorFields = {FieldRule{"code", FieldType::integer}, FieldRule{"text", FieldType::text}};
constexpr std::array timingFields = {FieldRule{"tempo", FieldType::number}, FieldRule{"numerator", FieldType::integer},
                                     FieldRule{"denominator", FieldType::integer},
                                     FieldRule{"deliveries", FieldType::integer}};
constexpr std::array stateFields = {FieldRule{"uri", FieldType::text}, FieldRule{"ports", FieldType::map},
                                    FieldRule{"properties", FieldType::map}};

// What a reply to a request must hold for its reader.
struct RequiredFields {
    std::string_view op;
    std::array<std::string_view, 3> fields;
};
constexpr std::array requiredFields = {
    RequiredFields{"identify", {"type", "subType", "manufacturer"}},
    RequiredFields{"save", {"state"}},
    RequiredFields{"probe", {"latencies"}},
    RequiredFields{"latencies", {"latencies"}},
    RequiredFields{"preset", {"ports"}},
};

bool isInteger(const json& value) {
    return value.is_number_integer() && (value.is_number_unsigned() ? value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX) : true);
}

bool isPortValue(const json& value) {
    if (isInteger(value)) return true;
    return value.is_number_float() && std::isfinite(value.get<double>()) &&
           std::fabs(value.get<double>()) <= double(std::numeric_limits<float>::max());
}

template <std::size_t N>
bool fieldsHaveTheirTypes(const json& map, const std::array<FieldRule, N>& rules);

bool hasType(const json& value, FieldType type) {
    const auto all = [&](auto&& each) {
        if (!value.is_array()) return false;
        for (const auto& item : value)
            if (!each(item)) return false;
        return true;
    };
    switch (type) {
        case FieldType::flag: return value.is_boolean();
        case FieldType::text: return value.is_string();
        case FieldType::integer: return isInteger(value);
        case FieldType::number: return isInteger(value) || (value.is_number_float() && std::isfinite(value.get<double>()));
        case FieldType::portValue: return isPortValue(value);
        case FieldType::map: return value.is_object();
        case FieldType::state: {
            if (!fieldsHaveTheirTypes(value, stateFields)) return false;
            if (const auto ports = value.find("ports"); ports != value.end())
                for (const auto& [symbol, number] : ports->items())
                    if (!isPortValue(number)) return false;
            return true;
        }
        case FieldType::ports: return all([](const json& port) { return fieldsHaveTheirTypes(port, portFields); });
        case FieldType::presets: return all([](const json& preset) { return fieldsHaveTheirTypes(preset, presetFields); });
        case FieldType::numbers: return all([](const json& number) { return hasType(number, FieldType::number); });
        case FieldType::viewError: return fieldsHaveTheirTypes(value, viewErrorFields);
        case FieldType::timing: return fieldsHaveTheirTypes(value, timingFields);
    }
    return false;
}

template <std::size_t N>
bool fieldsHaveTheirTypes(const json& map, const std::array<FieldRule, N>& rules) {
    if (!map.is_object()) return false;
    for (const auto& rule : rules)
        if (const auto field = map.find(rule.name); field != map.end() && !hasType(*field, rule.type)) return false;
    return true;
}

const json* field(const json& answer, std::string_view key) {
    if (!answer.is_object()) return nullptr;
    const auto found = answer.find(key);
    return found == answer.end() ? nullptr : &*found;
}

}  // namespace

std::optional<json> decodeInsertsHelperAnswer(const std::vector<std::uint8_t>& message) {
    if (message.size() > insertsHelperAnswerBytes ||
        !cborWithinBounds(message, {insertsHelperAnswerNesting, insertsHelperAnswerItems}))
        return std::nullopt;
    try {
        return json::from_cbor(message);
    } catch (const json::exception&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

bool hasInsertsAnswerShape(const json& message, std::string_view op) {
    if (!fieldsHaveTheirTypes(message, answerFields)) return false;
    if (message.contains("event")) {
        const std::string kind = message["event"].get<std::string>();
        if (kind == "port") return message.contains("symbol") && message.contains("value");
        if (kind == "resize") return message.contains("width") && message.contains("height");
        return true;
    }
    if (!message.contains("ok")) return false;
    if (!message["ok"].get<bool>()) return true;
    for (const auto& rule : requiredFields)
        if (rule.op == op)
            for (const auto name : rule.fields)
                if (!name.empty() && !message.contains(name)) return false;
    return true;
}

InsertsHelperAnswer readInsertsHelperAnswer(const std::vector<std::uint8_t>& message, std::string_view op) {
    auto decoded = decodeInsertsHelperAnswer(message);
    if (!decoded || !hasInsertsAnswerShape(*decoded, op)) return {};
    using Kind = InsertsHelperAnswer::Kind;
    const Kind kind = decoded->contains("event") ? Kind::event : (*decoded)["ok"].get<bool>() ? Kind::reply : Kind::refusal;
    return {kind, std::move(*decoded)};
}

bool answerFlag(const json& answer, std::string_view key, bool fallback) {
    const json* value = field(answer, key);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

std::string answerText(const json& answer, std::string_view key, const std::string& fallback) {
    const json* value = field(answer, key);
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

double answerNumber(const json& answer, std::string_view key, double fallback) {
    const json* value = field(answer, key);
    return value && hasType(*value, FieldType::number) ? value->get<double>() : fallback;
}

std::optional<std::int64_t> answerInteger(const json& answer, std::string_view key) {
    const json* value = field(answer, key);
    if (!value || !isInteger(*value)) return std::nullopt;
    return value->is_number_unsigned() ? std::int64_t(value->get<std::uint64_t>()) : value->get<std::int64_t>();
}

std::optional<float> answerFloat(const json& answer, std::string_view key) {
    const json* value = field(answer, key);
    if (!value || !isPortValue(*value)) return std::nullopt;
    return float(value->get<double>());
}

json answerMap(const json& answer, std::string_view key) {
    const json* value = field(answer, key);
    return value && value->is_object() ? *value : json::object();
}

json answerList(const json& answer, std::string_view key) {
    const json* value = field(answer, key);
    return value && value->is_array() ? *value : json::array();
}

}  // namespace tarvello
