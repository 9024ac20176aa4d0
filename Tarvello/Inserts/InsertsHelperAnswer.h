#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvello {

// What an answer of a plug-in helper (render or editor) may be. The helpers run
// third-party plug-in code, so their answers are bounded before anything
// decodes them: the deepest legitimate answer (a state in its reply) nests a
// handful of levels, the largest carries a plug-in's state properties.
inline constexpr std::size_t insertsHelperAnswerBytes = 64 * 1024 * 1024;
inline constexpr int insertsHelperAnswerNesting = 32;
inline constexpr std::size_t insertsHelperAnswerItems = 1 << 20;

// The answer as a value; none when it is over the bounds or no CBOR, which the
// caller treats alike: the helper is ended.
std::optional<nlohmann::json> decodeInsertsHelperAnswer(const std::vector<std::uint8_t>& message);

// Whether a decoded message has the shape the protocol gives it: a map whose
// fields (the protocol names each one, for both helpers alike) have their
// types, "ok" a flag or "event" a name, and a reply to `op` with the fields
// its reader cannot do without. Fields the protocol does not name pass.
bool hasInsertsAnswerShape(const nlohmann::json& message, std::string_view op);

// One message of a helper as the caller takes it. Anything that is not a
// reply, a refusal or an event is unreadable, and the helper is ended.
struct InsertsHelperAnswer {
    enum class Kind { reply, refusal, event, unreadable };
    Kind kind = Kind::unreadable;
    nlohmann::json value;
};
InsertsHelperAnswer readInsertsHelperAnswer(const std::vector<std::uint8_t>& message, std::string_view op);

// Fields of an answer, read without throwing: the fallback where the field is
// missing or of another type (a number out of the type's range included).
bool answerFlag(const nlohmann::json& answer, std::string_view key, bool fallback = false);
std::string answerText(const nlohmann::json& answer, std::string_view key, const std::string& fallback = {});
double answerNumber(const nlohmann::json& answer, std::string_view key, double fallback = 0);
std::optional<std::int64_t> answerInteger(const nlohmann::json& answer, std::string_view key);
template <class T>
T answerInteger(const nlohmann::json& answer, std::string_view key, T fallback) {
    const auto value = answerInteger(answer, key);
    if (!value) return fallback;
    // The unsigned fields (four-character codes) travel above INT64_MAX only when wrong.
    if (*value < std::int64_t(std::numeric_limits<T>::min()) ||
        (*value > 0 && std::uint64_t(*value) > std::uint64_t(std::numeric_limits<T>::max())))
        return fallback;
    return T(*value);
}
// A port's value, which the plug-in holds as a float: finite, within a float's range.
std::optional<float> answerFloat(const nlohmann::json& answer, std::string_view key);
// The field when it is a map (an array), else an empty one.
nlohmann::json answerMap(const nlohmann::json& answer, std::string_view key);
nlohmann::json answerList(const nlohmann::json& answer, std::string_view key);

}  // namespace tarvello
