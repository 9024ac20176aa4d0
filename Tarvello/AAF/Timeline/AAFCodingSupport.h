#pragma once

// Shared readers of the timeline model's JSON: the platform's strict record
// readers, plus optional members and lists of element types.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Coding/RecordDecoding.h"

namespace tarvello::AAFCoding {

using json = nlohmann::json;
using RecordDecoding::join;

// A list read element by element; each element's path carries its index.
template <typename T, typename Decode>
std::vector<T> decodeList(const json& value, const std::string& path, Decode decode) {
    RecordDecoding::requireArray(value, path);
    std::vector<T> list;
    list.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) list.push_back(decode(value[i], join(path, i)));
    return list;
}

// An optional member: missing or null is none.
template <typename T, typename Decode>
std::optional<T> decodeOptional(const json& object, std::string_view key, const std::string& path, Decode decode) {
    const json* value = RecordDecoding::optionalMember(object, key);
    if (!value) return std::nullopt;
    return decode(*value, join(path, key));
}

// A required member that must not be null.
template <typename Decode>
auto decodeRequired(const json& object, std::string_view key, const std::string& path, Decode decode) {
    return decode(RecordDecoding::presentMember(object, key, path), join(path, key));
}

inline std::string readString(const json& value, const std::string& path) { return RecordDecoding::readString(value, path); }
inline bool readBool(const json& value, const std::string& path) { return RecordDecoding::readBool(value, path); }
inline double readDouble(const json& value, const std::string& path) { return RecordDecoding::readDouble(value, path); }
inline std::int64_t readInt64(const json& value, const std::string& path) { return RecordDecoding::readInt64(value, path); }

// An enumeration stored by its text value; any other text is corrupt data.
template <typename E, std::size_t N>
E readEnum(const json& value, const std::string& path, const RecordDecoding::RawValues<E, N>& table,
           std::string_view typeName) {
    const std::string raw = RecordDecoding::readString(value, path);
    if (auto found = RecordDecoding::caseIn(table, raw)) return *found;
    RecordDecoding::failCorrupted(path, "Cannot initialize " + std::string(typeName) + " from invalid String value " + raw);
}

// A double that JSON can carry; NaN and infinity cannot be written.
void putDouble(json& object, std::string_view key, double value);

// A file URL with every byte outside the URL path characters percent-encoded;
// only absolute paths have one (std::domain_error otherwise).
std::string encodeTimelineURL(const std::filesystem::path& path);
// The path of a file URL; any other text is corrupt data ("Invalid URL string.").
std::filesystem::path decodeTimelineURL(const json& value, const std::string& path);

// Writes an optional member only when it holds a value.
template <typename T>
void putOptional(json& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = *value;
}

}  // namespace tarvello::AAFCoding
