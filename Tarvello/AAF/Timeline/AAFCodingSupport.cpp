/*
 * Holds the guarded conversions for numbers and paths: what JSON or a file URL cannot express
 * throws on writing, and text that is no file URL is reported as corrupt on reading.
 */
#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"

#include <cmath>
#include <stdexcept>

#include "Platform/Files/FileURL.h"

namespace tarvello::AAFCoding {

void putDouble(json& object, std::string_view key, double value) {
    // nlohmann would write null for NaN and infinity, which reads back as absent.
    if (!std::isfinite(value))
        throw std::domain_error("Unable to encode a non-finite number in JSON (key \"" + std::string(key) + "\").");
    object[std::string(key)] = value;
}

std::string encodeTimelineURL(const std::filesystem::path& path) {
    if (!path.is_absolute()) throw std::domain_error("Unable to encode a relative path as a file URL.");
    return fileURLString(path);
}

std::filesystem::path decodeTimelineURL(const json& value, const std::string& path) {
    auto decoded = pathFromFileURL(RecordDecoding::readString(value, path));
    // failCorrupted must not return, since the next line takes the path out of `decoded`.
    if (!decoded) RecordDecoding::failCorrupted(path, "Invalid URL string.");
    return std::move(*decoded);
}

}  // namespace tarvello::AAFCoding
