#include "Tarvello/Inserts/AudioUnitScan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <elf.h>
#include <lilv/lilv.h>
#include <lv2/core/lv2.h>

#include "Platform/Coding/RecordDecoding.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/LocalizedStandard.h"
#include "Tarvello/Inserts/AudioUnitHostServices.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
#include "Tarvello/Inserts/LilvPluginFacts.h"

namespace tarvello::AudioUnitScan {
namespace {

const Logger& appLog() {
    static const Logger log("app");
    return log;
}

std::uint16_t hostMachine() {
#if defined(__x86_64__)
    return EM_X86_64;
#elif defined(__aarch64__)
    return EM_AARCH64;
#elif defined(__i386__)
    return EM_386;
#elif defined(__arm__)
    return EM_ARM;
#elif defined(__riscv)
    return EM_RISCV;
#elif defined(__powerpc64__)
    return EM_PPC64;
#else
    return EM_NONE;
#endif
}

std::uint32_t versionOf(LilvWorld* world, const LilvPlugin* plugin) {
    const auto number = [&](const char* predicate) -> std::uint32_t {
        LilvNode* property = lilv_new_uri(world, predicate);
        LilvNodes* values = lilv_plugin_get_value(plugin, property);
        lilv_node_free(property);
        std::uint32_t result = 0;
        if (values && lilv_nodes_size(values) > 0) {
            const LilvNode* value = lilv_nodes_get_first(values);
            if (lilv_node_is_int(value) && lilv_node_as_int(value) > 0)
                result = std::uint32_t(std::min(lilv_node_as_int(value), 0xFFFF));
        }
        lilv_nodes_free(values);
        return result;
    };
    return number(LV2_CORE__minorVersion) << 16 | number(LV2_CORE__microVersion);
}

std::string binaryPath(const LilvPlugin* plugin) {
    const LilvNode* library = lilv_plugin_get_library_uri(plugin);
    if (!library) return {};
    char* path = lilv_file_uri_parse(lilv_node_as_uri(library), nullptr);
    std::string text = path ? path : "";
    lilv_free(path);
    return text;
}

}  // namespace

bool builtInOnly(const Defaults& defaults) {
    const auto value = defaults.object(appleOnlyKey);
    if (!value) return true;
    const bool* flag = value->get<bool>();
    return flag ? *flag : true;
}

bool binaryMatchesHost(const std::string& binary) {
    std::ifstream file(binary, std::ios::binary);
    unsigned char header[20] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return true;
    if (std::memcmp(header, ELFMAG, SELFMAG) != 0) return true;
    const bool little = header[EI_DATA] == ELFDATA2LSB;
    const std::uint16_t machine = little ? std::uint16_t(header[18] | header[19] << 8) : std::uint16_t(header[18] << 8 | header[19]);
    const int hostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    return machine == hostMachine() && header[EI_CLASS] == hostClass;
}

ScanResult scanComponents(const Defaults& defaults, std::stop_token stop) {
    const bool onlyOwn = builtInOnly(defaults);
    std::unique_ptr<LilvWorld, void (*)(LilvWorld*)> world(LilvPluginFacts::openWorld(), lilv_world_free);
    ScanResult result;
    std::vector<DiscoveredAudioUnit> found;
    std::unordered_map<std::string, std::string> owners;  // identity key -> URI
    const LilvPlugins* all = lilv_world_get_all_plugins(world.get());
    // Each plug-in's data is read once; effects come before music effects.
    struct Eligible {
        LilvPluginFacts::Facts facts;
        const LilvPlugin* plugin;
        std::uint32_t channels;
    };
    std::vector<Eligible> eligible;
    LILV_FOREACH (plugins, i, all) {
        // Each plug-in's data is a read of its own: a stopped scan ends between them.
        if (stop.stop_requested()) return {};
        const LilvPlugin* plugin = lilv_plugins_get(all, i);
        // The manufacturer needs the maintainer's data: the built-ins need none.
        if (onlyOwn && !InsertsUnitIdentity::builtinUnit(lilv_node_as_uri(lilv_plugin_get_uri(plugin)))) continue;
        const auto audio = LilvPluginFacts::mainAudio(world.get(), plugin);
        if (audio.inputs != audio.outputs || audio.inputs < 1 || audio.inputs > 2) continue;
        eligible.push_back({LilvPluginFacts::identify(world.get(), plugin), plugin, audio.inputs});
    }
    std::stable_partition(eligible.begin(), eligible.end(),
                          [](const auto& entry) { return entry.facts.type == InsertsUnitIdentity::effectType; });
    for (const auto& [facts, plugin, channels] : eligible) {
        DiscoveredAudioUnit unit;
        unit.componentType = facts.type;
        unit.componentSubType = facts.subType;
        unit.componentManufacturer = facts.manufacturer;
        unit.version = versionOf(world.get(), plugin);
        unit.name = facts.name;
        unit.manufacturerName = facts.maintainer;
        unit.typeName = facts.className;
        unit.uri = facts.uri;
        unit.channels = channels;
        const auto [owner, isNew] = owners.emplace(unit.identityKey(), facts.uri);
        if (!isNew) {
            // Two plug-ins cannot share one identity: the one listed first keeps it.
            RefusedPlugin refused{facts.uri, owner->second,
                                  localizedFormat("inserts.validation.codesTaken", {owner->second})};
            appLog().error("INSERTS Plug-in abgelehnt, Codes schon vergeben: " + logPrivate(facts.uri));
            result.refused.push_back(std::move(refused));
            continue;
        }
        if (!binaryMatchesHost(binaryPath(plugin))) {
            unit.validationStatus = AudioUnitValidationStatus::incompatibleArchitecture;
            unit.validationMessage = localized("inserts.validation.appleSiliconRequired");
        }
        found.push_back(std::move(unit));
    }
    result.units = normalizeUnits(found);
    result.signature = installedSignature(result.units);
    return result;
}

ScanResult scanComponents() { return scanComponents(*Defaults::standard()); }

std::vector<DiscoveredAudioUnit> normalizeUnits(const std::vector<DiscoveredAudioUnit>& units) {
    std::vector<DiscoveredAudioUnit> kept;
    std::unordered_set<std::string> seen;
    for (const auto& unit : units)
        if (seen.insert(unit.identityKey()).second) kept.push_back(unit);
    std::vector<std::string> keys;
    for (const auto& unit : kept) keys.push_back(unit.identityKey());
    std::vector<std::size_t> order(kept.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        if (const int c = unicode::localizedStandardCompare(kept[x].manufacturerName, kept[y].manufacturerName)) return c < 0;
        if (const int c = unicode::localizedStandardCompare(kept[x].name, kept[y].name)) return c < 0;
        return keys[x] < keys[y];
    });
    std::vector<DiscoveredAudioUnit> sorted;
    sorted.reserve(kept.size());
    for (const std::size_t i : order) sorted.push_back(std::move(kept[i]));
    return sorted;
}

std::string installedSignature(const std::vector<DiscoveredAudioUnit>& units) {
    std::vector<std::string> entries;
    for (const auto& unit : units)
        entries.push_back(std::to_string(unit.componentType) + ":" + std::to_string(unit.componentSubType) + ":" +
                          std::to_string(unit.componentManufacturer) + ":" + std::to_string(unit.version));
    std::sort(entries.begin(), entries.end());
    std::string signature = std::to_string(units.size()) + "|";
    for (std::size_t i = 0; i < entries.size(); ++i) signature += (i ? "," : "") + entries[i];
    return signature;
}

std::string encodeCache(const Cache& cache) {
    nlohmann::ordered_json coded;
    coded["signature"] = cache.signature;
    coded["units"] = nlohmann::ordered_json::array();
    for (const auto& unit : cache.units) coded["units"].push_back(encodeDiscoveredAudioUnit(unit));
    if (cache.hostFailureRecoveryVersion) coded["hostFailureRecoveryVersion"] = *cache.hostFailureRecoveryVersion;
    return coded.dump();
}

std::optional<Cache> decodeCache(std::string_view bytes) {
    try {
        const auto coded = nlohmann::json::parse(bytes);
        using namespace RecordDecoding;
        requireObject(coded, "");
        Cache cache;
        cache.signature = readString(member(coded, "signature", ""), "signature");
        const auto& units = member(coded, "units", "");
        requireArray(units, "units");
        for (std::size_t i = 0; i < units.size(); ++i)
            cache.units.push_back(decodeDiscoveredAudioUnit(units[i], join("units", i)));
        if (const auto* version = optionalMember(coded, "hostFailureRecoveryVersion"))
            cache.hostFailureRecoveryVersion = readInt64(*version, "hostFailureRecoveryVersion");
        return cache;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Cache> loadCache(Defaults& defaults) {
    const auto stored = defaults.data(cacheKey);
    if (!stored) return std::nullopt;
    auto cache = decodeCache(std::string_view(reinterpret_cast<const char*>(stored->bytes.data()), stored->bytes.size()));
    if (!cache || cache->hostFailureRecoveryVersion) return cache;
    // Earlier versions recorded units as failed for the platform's
    // initialization status; those get another chance.
    for (auto& unit : cache->units)
        if (unit.validationStatus == AudioUnitValidationStatus::failed && unit.validationMessage &&
            unit.validationMessage->find("10875") != std::string::npos) {
            unit.validationStatus = AudioUnitValidationStatus::notChecked;
            unit.validationMessage.reset();
        }
    saveCache(defaults, cache->signature, cache->units);
    cache->hostFailureRecoveryVersion = 1;
    return cache;
}

void saveCache(Defaults& defaults, const std::string& signature, const std::vector<DiscoveredAudioUnit>& units) {
    const std::string bytes = encodeCache({signature, units, 1});
    defaults.set(cacheKey, DefaultsData{std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

void saveCache(Defaults& defaults, const std::vector<DiscoveredAudioUnit>& units) {
    saveCache(defaults, installedSignature(units), units);
}

namespace {

std::unordered_map<std::string, const DiscoveredAudioUnit*> oldStates(const std::vector<DiscoveredAudioUnit>& old) {
    std::unordered_map<std::string, const DiscoveredAudioUnit*> table;
    for (const auto& unit : old) table.emplace(unit.identityKey(), &unit);
    return table;
}

}  // namespace

// A signature check carries states exactly as a first scan does.
std::vector<DiscoveredAudioUnit> mergeSignatureCheck(const std::vector<DiscoveredAudioUnit>& scanned,
                                                     const std::vector<DiscoveredAudioUnit>& old) {
    return mergeScan(scanned, old, false);
}

std::vector<DiscoveredAudioUnit> mergeScan(const std::vector<DiscoveredAudioUnit>& scanned,
                                           const std::vector<DiscoveredAudioUnit>& old, bool reset) {
    const auto table = oldStates(old);
    std::vector<DiscoveredAudioUnit> merged = scanned;
    for (auto& unit : merged) {
        const auto found = table.find(unit.identityKey());
        if (found == table.end() || found->second->version != unit.version ||
            unit.validationStatus == AudioUnitValidationStatus::incompatibleArchitecture)
            continue;
        const auto& before = *found->second;
        if (!reset || before.validationStatus == AudioUnitValidationStatus::manuallyDisabled) {
            unit.validationStatus = before.validationStatus;
            unit.validationMessage = before.validationMessage;
        } else {
            unit.validationStatus = AudioUnitValidationStatus::notChecked;
            unit.validationMessage.reset();
        }
    }
    return merged;
}

bool applyValidationResult(std::vector<DiscoveredAudioUnit>& units, const DiscoveredAudioUnit& result,
                           const std::optional<std::string>& revision,
                           const std::map<std::string, std::string>& revisions) {
    const std::string key = result.identityKey();
    const auto unit = std::find_if(units.begin(), units.end(), [&](const auto& u) { return u.identityKey() == key; });
    if (unit == units.end() || unit->version != result.version) return false;
    const auto stored = revisions.find(key);
    const std::optional<std::string> current =
        stored == revisions.end() ? std::nullopt : std::optional<std::string>(stored->second);
    if (current != revision || unit->validationStatus == AudioUnitValidationStatus::manuallyDisabled) return false;
    unit->validationStatus = result.validationStatus;
    unit->validationMessage = result.validationMessage;
    return true;
}

bool isInstallLocationFailure(const std::exception& error) {
    const auto* failure = dynamic_cast<const AudioUnitLoadFailure*>(&error);
    return failure && failure->installationLocation() && failure->underlying().domain == "NSOSStatusErrorDomain" &&
           failure->underlying().code == AudioUnitLoadFailure::failedInitializationStatus;
}

DiscoveredAudioUnit probeUnit(const DiscoveredAudioUnit& unit, std::chrono::milliseconds timeout, std::stop_token stop) {
    if (unit.validationStatus == AudioUnitValidationStatus::incompatibleArchitecture) return unit;
    DiscoveredAudioUnit result = unit;
    try {
        InsertsRenderHelper helper(48000, 2, 512, stop);
        // Only proof of loadability: the instance goes with the helper.
        instantiate(helper, unit.id(), unit.name, timeout, stop, unit.uri);
        result.validationStatus = AudioUnitValidationStatus::validated;
        result.validationMessage.reset();
    } catch (const CancellationError&) {
        return unit;
    } catch (const AudioUnitLoadFailure& failure) {
        if (stop.stop_requested()) return unit;
        result.validationStatus = isInstallLocationFailure(failure) ? AudioUnitValidationStatus::notChecked : AudioUnitValidationStatus::failed;
        result.validationMessage = failure.what();
    } catch (const std::exception& error) {
        if (stop.stop_requested()) return unit;
        result.validationStatus = AudioUnitValidationStatus::failed;
        result.validationMessage = error.what();
    }
    return result;
}

}  // namespace tarvello::AudioUnitScan
