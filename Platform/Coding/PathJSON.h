#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Base64.h"
#include "Platform/Text/UTF8Repair.h"

// File names are bytes here, while stored JSON holds UTF-8 text only. A path
// whose bytes are not UTF-8 is stored as readable text (each stray byte as
// U+FFFD) beside its bytes in Base64 under the key + "Bytes"; a reader that
// knows no such member still finds the text.
namespace tarvello::PathJSON {

std::string bytesKey(std::string_view key);

template <class Json>
void put(Json& object, std::string_view key, std::string_view pathBytes) {
    if (isValidUTF8(pathBytes)) {
        object[std::string(key)] = std::string(pathBytes);
        return;
    }
    object[std::string(key)] = repairedUTF8(pathBytes);
    object[bytesKey(key)] = base64Encode(pathBytes);
}

// The bytes stored under `key`: those of the bytes member when it holds
// Base64, else the text; nothing when neither is there.
template <class Json>
std::optional<std::string> get(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    if (const auto bytes = object.find(bytesKey(key)); bytes != object.end() && bytes->is_string()) {
        std::string decoded;
        if (base64DecodeInto(bytes->template get_ref<const std::string&>(), decoded)) return decoded;
    }
    const auto text = object.find(std::string(key));
    if (text == object.end() || !text->is_string()) return std::nullopt;
    return text->template get<std::string>();
}

template <class Json>
void putOptional(Json& object, std::string_view key, const std::optional<std::string>& pathBytes) {
    if (pathBytes) put(object, key, *pathBytes);
}

// For a member a checking decoder has already read as `text`: the bytes it
// stands for.
template <class Json>
std::string bytesOr(const Json& object, std::string_view key, std::string text) {
    if (auto bytes = get(object, key)) return std::move(*bytes);
    return text;
}

template <class Json>
std::optional<std::string> bytesOr(const Json& object, std::string_view key, std::optional<std::string> text) {
    if (!text) return text;
    return bytesOr(object, key, std::move(*text));
}

}  // namespace tarvello::PathJSON
