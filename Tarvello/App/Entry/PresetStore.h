#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QUuid>

#include "Platform/Defaults/Defaults.h"

namespace tarvello {

// The named processing presets as far as the application object needs them:
// made empty, then loaded. Entries are kept as stored, readable or not, so
// nothing the user saved is lost before the presets menu exists.
class PresetStore {
public:
    static constexpr const char* listKey = "presets.list";
    static constexpr const char* unreadableKey = "presets.unreadable";
    static constexpr const char* customStandardKey = "presets.customStandard";

    explicit PresetStore(std::shared_ptr<Defaults> defaults);

    std::vector<DefaultsValue> presets;
    std::optional<DefaultsValue> customStandard;
    std::vector<DefaultsValue> unreadable;
    bool isNamingNewPreset = false;
    std::string pendingName;
    std::map<std::string, std::string> pendingNamedSaves;
    QUuid standardSaveID = QUuid::createUuid();

    void load();

private:
    std::shared_ptr<Defaults> defaults_;
};

}  // namespace tarvello
