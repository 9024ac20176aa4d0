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
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds);
    if (error != std::errc()) return "-1.0";
    std::string text(buffer.data(), end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string cacheKey(const std::filesystem::path& file, std::string_view prefix) {
    std::filesystem::path standardized = file.lexically_normal();
    std::string path = standardized.string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();

    std::string size = "-1";
    std::string time = "-1.0";
    // Size and time from one status request: both or neither.
    struct ::statx status {};
    if (!file.empty() && ::statx(AT_FDCWD, file.c_str(), 0, STATX_SIZE | STATX_MTIME, &status) == 0 &&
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
