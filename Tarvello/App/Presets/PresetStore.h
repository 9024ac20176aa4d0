#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <QCoro/QCoroTask>
#include <QtCore/QObject>
#include <QtCore/QString>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/Model/ProcessingPreset.h"

class QMenuBar;

namespace tarvello {

class ProcessingSettings;

// The user's named presets and the custom standard, kept as JSON in the user
// defaults. Stored entries that cannot be read are copied into an archive key
// before anything is written over them, so nothing the user saved is lost.
// Main thread only.
class PresetStore : public QObject {
    Q_OBJECT
public:
    static constexpr const char* listKey = "presets.list";
    static constexpr const char* unreadableKey = "presets.unreadable";
    static constexpr const char* customStandardKey = "presets.customStandard";
    // A copy of a stored standard that could not be read, taken at load, so a
    // later save or reset of the standard cannot lose it.
    static constexpr const char* unreadableStandardKey = "presets.customStandard.unreadable";
    // The archive element standing in for stored data that is no JSON array.
    static constexpr const char* rawBase64Key = "tarvelloUnreadableRawBase64";

    explicit PresetStore(std::shared_ptr<Defaults> defaults, QObject* parent = nullptr);

    const std::vector<ProcessingPreset>& presets() const { return presets_; }
    const std::optional<ProcessingPreset>& customStandard() const { return customStandard_; }
    bool isNamingNewPreset() const { return isNamingNewPreset_; }
    void setIsNamingNewPreset(bool value);
    const std::string& pendingName() const { return pendingName_; }
    void setPendingName(std::string value);

    // Where the standard item of the menus lives; none without a menu bar.
    std::function<QMenuBar*()> mainMenu;

    void load();
    // The keys whose stored values were too large to read at load and went
    // aside, told once, for the notice that says so.
    std::vector<std::string> takeSetAsideKeys() { return std::exchange(setAsideKeys_, {}); }

    struct DecodedList {
        std::vector<ProcessingPreset> presets;
        std::vector<nlohmann::ordered_json> unreadable;
    };
    static DecodedList decodePresetList(const std::string& data);
    // Adds the entries not archived yet to "presets.unreadable".
    void loadUnreadable(const std::vector<nlohmann::ordered_json>& entries);

    // Stores the preset by name: over the preset of an equal name (letter case
    // aside), keeping its identity and place, else at the end.
    void savePresets(ProcessingPreset preset);
    void writePresetList();
    // Saves the settings under the trimmed `pendingName`, or under the next
    // numbered name when that is empty; the latest save of a name wins.
    QCoro::Task<> saveNewPreset(std::shared_ptr<ProcessingSettings> settings);
    QCoro::Task<ProcessingPreset> makeLivePreset(std::string name, std::shared_ptr<ProcessingSettings> settings);
    // The lowest numbered name no preset holds.
    std::string numberedName() const;
    // Removes the preset by identity and drops a waiting save of its name.
    void deletePreset(const ProcessingPreset& preset);
    // The settings become the custom standard; a later request wins.
    QCoro::Task<> setCurrentAsStandard(std::shared_ptr<ProcessingSettings> settings);
    // Back to the factory standard; a waiting standard request is dropped.
    void clearCustomStandard();
    void persistCustomStandard();
    void refreshMenuTitles();

    static bool namesEqual(const std::string& a, const std::string& b);

Q_SIGNALS:
    void propertyChanged(const QString& name);

private:
    std::vector<std::string> setAsideKeys_;
    std::shared_ptr<Defaults> defaults_;
    std::vector<ProcessingPreset> presets_;
    std::optional<ProcessingPreset> customStandard_;
    bool isNamingNewPreset_ = false;
    std::string pendingName_;
    // Named saves still capturing: token to name.
    std::map<std::string, std::string> pendingNamedSaves_;
    std::string standardSaveID_;
};

}  // namespace tarvello
