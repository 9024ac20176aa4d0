#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace tarvello::ContentFingerprint {

// Bytes of one slice of the partial fingerprint.
inline constexpr std::int64_t fingerprintSliceBytes = 262144;

// SHA-256 (64 lower-case hex digits) over a tag, the given size and five slices
// spread over the file. Nothing when the file cannot be read or `stop` is requested.
std::optional<std::string> partialFingerprint(const std::filesystem::path& file, std::int64_t sizeBytes,
                                              std::stop_token stop = {});

// SHA-256 of the whole content, read in 1 MiB blocks.
std::optional<std::string> contentHash(const std::filesystem::path& file, std::stop_token stop = {});

}  // namespace tarvello::ContentFingerprint
