#include "Tarvello/Inserts/AudioUnitState.h"

#include <cstdlib>
#include <limits>
#include <memory>

#include <plist/plist.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Inserts/InsertsHostError.h"

namespace tarvello {
namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

// Null where the value cannot be a property list.
plist_t plistFromState(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean: return plist_new_bool(value.get<bool>() ? 1 : 0);
        case nlohmann::json::value_t::number_integer: return plist_new_uint(std::uint64_t(value.get<std::int64_t>()));
        case nlohmann::json::value_t::number_unsigned: return plist_new_uint(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return plist_new_real(value.get<double>());
        case nlohmann::json::value_t::string: return plist_new_string(value.get_ref<const std::string&>().c_str());
        case nlohmann::json::value_t::binary: {
            const auto& bytes = value.get_binary();
            return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        case nlohmann::json::value_t::array: {
            PlistHandle array(plist_new_array());
            for (const auto& item : value) {
                plist_t element = plistFromState(item);
                if (!element) return nullptr;
                plist_array_append_item(array.get(), element);
            }
            return array.release();
        }
        case nlohmann::json::value_t::object: {
            PlistHandle dictionary(plist_new_dict());
            for (const auto& [key, item] : value.items()) {
                plist_t element = plistFromState(item);
                if (!element) return nullptr;
                plist_dict_set_item(dictionary.get(), key.c_str(), element);
            }
            return dictionary.release();
        }
        default: return nullptr;
    }
}

std::optional<nlohmann::json> stateFromPlist(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t v = 0;
            plist_get_bool_val(node, &v);
            return nlohmann::json(v != 0);
        }
        case PLIST_UINT: {
            std::uint64_t v = 0;
            plist_get_uint_val(node, &v);
            // Binary plists keep signed 64-bit integers; the library hands them out unsigned.
            return nlohmann::json(std::int64_t(v));
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return nlohmann::json(v);
        }
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            nlohmann::json out = text ? std::string(text) : std::string();
            std::free(text);
            return out;
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            std::uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
            nlohmann::json out = nlohmann::json::binary(std::vector<std::uint8_t>(begin, begin + (bytes ? length : 0)));
            std::free(bytes);
            return out;
        }
        case PLIST_ARRAY: {
            nlohmann::json out = nlohmann::json::array();
            for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
                auto item = stateFromPlist(plist_array_get_item(node, i));
                if (!item) return std::nullopt;
                out.push_back(std::move(*item));
            }
            return out;
        }
        case PLIST_DICT: {
            nlohmann::json out = nlohmann::json::object();
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iterator, &key, &item);
                if (!key) break;
                auto value = item ? stateFromPlist(item) : std::nullopt;
                const std::string name = key;
                std::free(key);
                if (!value) {
                    std::free(iterator);
                    return std::nullopt;
                }
                out[name] = std::move(*value);
            }
            std::free(iterator);
            return out;
        }
        default: return std::nullopt;  // dates, UIDs and keys have no place in a state here
    }
}

}  // namespace

std::optional<AudioUnitStateData> serializeAudioUnitState(const std::optional<AudioUnitStateDictionary>& state) {
    if (!state || !state->is_object()) return std::nullopt;
    PlistHandle root(plistFromState(*state));
    if (!root) return std::nullopt;
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root.get(), &bytes, &length);
    if (!bytes) return std::nullopt;
    AudioUnitStateData data(reinterpret_cast<std::uint8_t*>(bytes), reinterpret_cast<std::uint8_t*>(bytes) + length);
    plist_to_bin_free(bytes);
    return data;
}

std::optional<AudioUnitStateDictionary> decodeAudioUnitState(const AudioUnitStateData& data) {
    if (data.size() < 8 || data.size() > std::numeric_limits<std::uint32_t>::max() ||
        std::string_view(reinterpret_cast<const char*>(data.data()), 8) != "bplist00")
        return std::nullopt;
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(data.data()), std::uint32_t(data.size()), &node);
    if (!node) return std::nullopt;
    PlistHandle root(node);
    if (plist_get_node_type(node) != PLIST_DICT) return std::nullopt;
    return stateFromPlist(node);
}

bool audioUnitStatesEqual(const std::optional<AudioUnitStateData>& left, const std::optional<AudioUnitStateData>& right) {
    if (!left && !right) return true;
    if (!left || !right) return false;
    if (*left == *right) return true;
    const auto l = decodeAudioUnitState(*left);
    if (!l) return false;
    const auto r = decodeAudioUnitState(*right);
    return r && *l == *r;
}

void throwInvalidAudioUnitState(const std::string& displayName) {
    throw InsertsHostError::invalidState(displayName + ": " + localized("inserts.compare.stateInvalid"));
}

}  // namespace tarvello
