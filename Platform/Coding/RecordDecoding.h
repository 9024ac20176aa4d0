#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Coding/PlanDecodingError.h"

// Strict readers for stored JSON records: each failure is a PlanDecodingError
// that names the member, so a damaged record says where it is damaged.
namespace tarvello::RecordDecoding {

using json = nlohmann::json;

std::string join(const std::string& path, std::string_view key);
std::string join(const std::string& path, std::size_t index);

[[noreturn]] void failTypeMismatch(const std::string& path, const char* expected, const json& found);
[[noreturn]] void failCorrupted(const std::string& path, std::string description);

void requireObject(const json& value, const std::string& path);
void requireArray(const json& value, const std::string& path);
// A required member (keyNotFound when missing).
const json& member(const json& object, std::string_view key, const std::string& path);
// A required member that must not be null either (valueNotFound when it is).
const json& presentMember(const json& object, std::string_view key, const std::string& path);
// An optional member: missing or null reads as none.
const json* optionalMember(const json& object, std::string_view key);

bool readBool(const json& value, const std::string& path);
std::string readString(const json& value, const std::string& path);
double readDouble(const json& value, const std::string& path);
// A whole number; a float that holds a whole number in range counts.
std::int64_t readInt64(const json& value, const std::string& path);
std::uint64_t readUInt64(const json& value, const std::string& path);
// A UUID in either case, returned in canonical upper case.
std::string readUUID(const json& value, const std::string& path);
// Base64 text of the standard alphabet with padding.
std::vector<std::uint8_t> readBase64(const json& value, const std::string& path);

// Raw values of an enumeration, kept as one table of (case, raw value).
template <typename E, std::size_t N>
using RawValues = std::array<std::pair<E, std::string_view>, N>;

template <typename E, std::size_t N>
std::string_view rawValueIn(const RawValues<E, N>& table, E value) {
    for (const auto& [candidate, raw] : table)
        if (candidate == value) return raw;
    return table.front().second;
}

// Exact, case-sensitive.
template <typename E, std::size_t N>
std::optional<E> caseIn(const RawValues<E, N>& table, std::string_view raw) {
    for (const auto& [candidate, name] : table)
        if (name == raw) return candidate;
    return std::nullopt;
}

}  // namespace tarvello::RecordDecoding
