#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"

#include <array>
#include <charconv>
#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>

namespace tarvello {

namespace LocalIntelligenceRuntime {

std::string timeText(double seconds) {
    if (!std::isfinite(seconds)) return "-1.0";
    // Plain digits between 1e-4 and 2^53, an exponent beyond, as doubles are usually described.
    const double magnitude = std::fabs(seconds);
    const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0);
    std::array<char, 400> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds,
                                            plain ? std::chars_format::fixed : std::chars_format::scientific);
    if (error != std::errc()) return "-1.0";
    std::string text(buffer.data(), end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string cacheKey(const std::filesystem::path& file, std::string_view prefix) {
    std::string path = file.lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();

    std::string size = "-1";
    std::string time = "-1.0";
    // Size and time from one status request: both or neither.
    struct ::statx status {};
    if (!path.empty() && ::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME, &status) == 0 &&
        (status.stx_mask & (STATX_SIZE | STATX_MTIME)) == (STATX_SIZE | STATX_MTIME)) {
        size = std::to_string(status.stx_size);
        time = timeText(static_cast<double>(status.stx_mtime.tv_sec) +
                        static_cast<double>(status.stx_mtime.tv_nsec) / 1e9);
    }
    std::string key(prefix);
    key += '|';
    key += path;
    key += '|';
    key += size;
    key += '|';
    key += time;
    return key;
}

std::optional<FileSemanticEvidence> fileSemanticEvidence(const std::filesystem::path&, std::stop_token) {
    return std::nullopt;
}

}  // namespace LocalIntelligenceRuntime

namespace SlateOCRProbe {

bool isActive() { return false; }

std::optional<VisualSlateEvidence> probe(const std::filesystem::path&, std::stop_token) { return std::nullopt; }

}  // namespace SlateOCRProbe

}  // namespace tarvello
