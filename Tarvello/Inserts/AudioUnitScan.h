#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarvello/Inserts/DiscoveredAudioUnit.h"

namespace tarvello {

class Defaults;

// The scanner's work that needs no main thread: the scan of the installed
// plug-ins, the installed-set signature, the scan cache and the merges of a
// new scan with the statuses known so far.
namespace AudioUnitScan {

inline constexpr const char* cacheKey = "insert.auCache.v4";
inline constexpr const char* appleOnlyKey = "routing.appleAudioUnitsOnly";

// Whether the scan keeps only the program's own plug-ins: the setting is
// missing, not a Boolean, or true.
bool builtInOnly(const Defaults& defaults);

// A plug-in the scan left out because another one already has its codes.
struct RefusedPlugin {
    std::string uri;
    std::string takenBy;
    std::string message;
    friend bool operator==(const RefusedPlugin&, const RefusedPlugin&) = default;
};

struct ScanResult {
    std::vector<DiscoveredAudioUnit> units;  // normalized
    std::string signature;
    std::vector<RefusedPlugin> refused;
};

// Reads the plug-in path (the program's own plug-ins, then LV2_PATH or the
// default path) without running plug-in code, and describes every plug-in
// with equal main audio inputs and outputs, one or two. With
// "routing.appleAudioUnitsOnly" of `defaults` missing, not a Boolean or true,
// only the program's own plug-ins are kept. Stopped, it ends before the next
// plug-in's data is read, with nothing found.
ScanResult scanComponents(const Defaults& defaults, std::stop_token stop = {});
ScanResult scanComponents();

// Duplicates (by identity key) dropped, the first kept; then ordered by maker,
// name (both in the user's collation, case ignored) and identity key.
std::vector<DiscoveredAudioUnit> normalizeUnits(const std::vector<DiscoveredAudioUnit>& units);
// "<count>|" and the sorted "type:subtype:manufacturer:version" entries joined by ",".
std::string installedSignature(const std::vector<DiscoveredAudioUnit>& units);

// Whether the ELF file at `binary` is built for this processor; true when it
// cannot be read as ELF (the probe then finds out).
bool binaryMatchesHost(const std::string& binary);

struct Cache {
    std::string signature;
    std::vector<DiscoveredAudioUnit> units;
    std::optional<std::int64_t> hostFailureRecoveryVersion;
    friend bool operator==(const Cache&, const Cache&) = default;
};
std::string encodeCache(const Cache& cache);
// None for anything that is not a whole, valid document.
std::optional<Cache> decodeCache(std::string_view bytes);
// The stored cache, migrated (and written back) when it predates the recovery
// version; none when missing or unreadable, which leaves the stored value alone.
std::optional<Cache> loadCache(Defaults& defaults);
// Stores the list with the given signature and recovery version 1.
void saveCache(Defaults& defaults, const std::string& signature, const std::vector<DiscoveredAudioUnit>& units);
void saveCache(Defaults& defaults, const std::vector<DiscoveredAudioUnit>& units);

// A signature check's merge: unchanged units (same identity and version, not
// now incompatible) keep status and message.
std::vector<DiscoveredAudioUnit> mergeSignatureCheck(const std::vector<DiscoveredAudioUnit>& scanned,
                                                     const std::vector<DiscoveredAudioUnit>& old);
// A full scan's merge; with `reset` only manual disables survive.
std::vector<DiscoveredAudioUnit> mergeScan(const std::vector<DiscoveredAudioUnit>& scanned,
                                           const std::vector<DiscoveredAudioUnit>& old, bool reset);

// Whether a validation result taken at `revision` may be written: the unit is
// there with the result's version, its revision is unchanged and it is not
// manually disabled. Writes status and message when it may.
bool applyValidationResult(std::vector<DiscoveredAudioUnit>& units, const DiscoveredAudioUnit& result,
                           const std::optional<std::string>& revision,
                           const std::map<std::string, std::string>& revisions);

// A load failure that only the program's own install location caused.
bool isInstallLocationFailure(const std::exception& error);

// Loads the unit in a helper within `timeout` and releases it: validated, or
// failed with the error's text; an install-location failure stays notChecked;
// a cancelled probe and an incompatible unit come back unchanged.
DiscoveredAudioUnit probeUnit(const DiscoveredAudioUnit& unit, std::chrono::milliseconds timeout,
                              std::stop_token stop = {});

}  // namespace AudioUnitScan
}  // namespace tarvello
