/*
 * Turns parsed JSON into typed values, throwing at the first mismatch. A decoder checks the
 * container with requireObject or requireArray, fetches fields with member, presentMember or
 * optionalMember, and hands each to a read function with a path built by join. No state is kept:
 * the path travels as an argument, purely for the error. Both fail functions throw, so the code
 * after a check may rely on the type it checked.
 */
#include "Platform/Coding/RecordDecoding.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "Platform/Crypto/Base64.h"
#include "Platform/Text/AsciiCase.h"

namespace tarvello::RecordDecoding {

using Kind = PlanDecodingError::Kind;

// At the document's root no dot is put in front; below it, "items" and index 3 give "items.3".
std::string join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string join(const std::string& path, std::size_t index) { return join(path, std::to_string(index)); }

void failTypeMismatch(const std::string& path, const char* expected, const json& found) {
    throw PlanDecodingError(Kind::typeMismatch, path,
                            std::string("Expected to decode ") + expected + " but found " + found.type_name() + ".");
}

void failCorrupted(const std::string& path, std::string description) {
    throw PlanDecodingError(Kind::dataCorrupted, path, std::move(description));
}

void requireObject(const json& value, const std::string& path) {
    if (!value.is_object()) failTypeMismatch(path, "a dictionary", value);
}

void requireArray(const json& value, const std::string& path) {
    if (!value.is_array()) failTypeMismatch(path, "an Array", value);
}

// On a value that is no object, find returns end(), so an array is reported here as a missing key;
// call requireObject first to get typeMismatch. The result refers into object and lives no longer
// than it.
const json& member(const json& object, std::string_view key, const std::string& path) {
    auto it = object.find(key);
    if (it == object.end())
        throw PlanDecodingError(Kind::keyNotFound, path, "No value associated with key \"" + std::string(key) + "\".");
    return *it;
}

const json& presentMember(const json& object, std::string_view key, const std::string& path) {
    const json& value = member(object, key, path);
    if (value.is_null())
        throw PlanDecodingError(Kind::valueNotFound, join(path, key),
                                "Cannot get value of key \"" + std::string(key) + "\" -- found null value instead.");
    return value;
}

const json* optionalMember(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

bool readBool(const json& value, const std::string& path) {
    if (!value.is_boolean()) failTypeMismatch(path, "a Bool", value);
    return value.get<bool>();
}

std::string readString(const json& value, const std::string& path) {
    if (!value.is_string()) failTypeMismatch(path, "a String", value);
    return value.get<std::string>();
}

double readDouble(const json& value, const std::string& path) {
    if (!value.is_number()) failTypeMismatch(path, "a Double", value);
    return value.get<double>();
}

std::int64_t readInt64(const json& value, const std::string& path) {
    // The parser stores non-negative integers as unsigned, and is_number_integer holds for those
    // too. Without this branch, 2^63 would go through get<std::int64_t> and come out negative.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            failCorrupted(path, "Number does not fit in Int64.");
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The upper bound is exclusive because 2^63 - 1 has no exact double, while -2^63 has one.
        // 3.0 reads as 3; 3.5 and NaN fail the trunc test, and infinity fails the range.
        if (std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) return static_cast<std::int64_t>(d);
        failCorrupted(path, "Number does not fit in Int64.");
    }
    failTypeMismatch(path, "an Int64", value);
}

std::uint64_t readUInt64(const json& value, const std::string& path) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Signed integers, floats and non-numbers remain; readInt64 refuses fractions and wrong types,
    // which leaves only the sign to check.
    const std::int64_t v = readInt64(value, path);
    if (v < 0) failCorrupted(path, "Number does not fit in UInt64.");
    return static_cast<std::uint64_t>(v);
}

std::string readUUID(const json& value, const std::string& path) {
    std::string text = readString(value, path);
    bool valid = text.size() == 36;
    for (std::size_t i = 0; valid && i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte can
        // be.
        valid = dash ? text[i] == '-' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    }
    if (!valid) failCorrupted(path, "Attempted to decode UUID from invalid UUID string.");
    return ascii::uppercased(text);
}

std::vector<std::uint8_t> readBase64(const json& value, const std::string& path) {
    auto bytes = base64Decode(readString(value, path));
    if (!bytes) failCorrupted(path, "Encountered Data is not valid Base64.");
    return std::move(*bytes);
}

}  // namespace tarvello::RecordDecoding
