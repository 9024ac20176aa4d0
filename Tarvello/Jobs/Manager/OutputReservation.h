#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

namespace tarvello {

// An output name that was free when planned, with the companion folder some
// outputs need beside them, and the keys that reserve both.
struct PreparedOutputReservation {
    std::filesystem::path url;
    std::optional<std::filesystem::path> companion;
    std::set<std::string> keys;
    bool operator==(const PreparedOutputReservation&) const = default;
};

namespace OutputReservation {

// Whether the volume holding `folder` tells names apart by case: nothing when
// that cannot be found out.
using CaseSensitivityProbe = std::function<std::optional<bool>(const std::filesystem::path& folder)>;

// statfs: vfat, exfat, ntfs3 and cifs/smb fold case; ext4 and f2fs folders
// with the casefold flag fold; other file systems are case-sensitive.
std::optional<bool> volumeIsCaseSensitive(const std::filesystem::path& folder);
// Tests inject a volume; an empty probe restores the real one.
void setCaseSensitivityProbe(CaseSensitivityProbe probe);

// The key of a location however it is written: standardized, links resolved,
// NFD; case-folded unless the volume is known to be case-sensitive.
std::string outputPathKey(const std::filesystem::path& url);

// The companion folder of an output: "<base> Audio Files", or with web-safe
// names "<base>_Audio_Files".
std::optional<std::filesystem::path> companionFolderURL(const std::filesystem::path& url, bool reserveCompanion,
                                                        bool webSafe);

// Finds a free name next to `url` against existing files and the reserved keys:
// "Mix.wav", then "Mix 2.wav" and on up to 9999, then the stem and a UUID.
// Blocking; throws CancellationError when stopped or `isCancelled` says so.
PreparedOutputReservation plan(const std::filesystem::path& url, bool reserveCompanion, bool webSafe,
                               const std::set<std::string>& reservedKeys, const std::function<bool()>& isCancelled,
                               std::stop_token stop = {});

}  // namespace OutputReservation
}  // namespace tarvello
