#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tarvello/NameShift/NameShiftExistingFiles.h"
#include "Tarvello/NameShift/NameShiftRules.h"

namespace tarvello {

class Defaults;

struct NameShiftProfile {
    std::string id;  // a UUID, upper case
    std::string name;
    NameShiftRules rules;
    friend bool operator==(const NameShiftProfile&, const NameShiftProfile&) = default;
};

// Where the renaming settings live: the switch for outputs (never stored), the
// rules, the scope, the saved profiles and the existing files. Main thread
// only; every real change is written at once and, where it can change what
// jobs see, published as the activation snapshot.
class NameShiftStore {
public:
    static constexpr std::string_view rulesKey = "nameShift.rules.v1";
    static constexpr std::string_view scopeKey = "nameShift.scope.v1";
    static constexpr std::string_view existingOptionsKey = "nameShift.existingOptions.v1";
    static constexpr std::string_view selectedProfileKey = "nameShift.selectedProfile.v1";
    static constexpr std::string_view profilesKey = "nameShift.profiles.v1";
    // Every key the store reads.
    static std::vector<std::string_view> storedKeys();

    // Unreadable stored values fall back to the standard and stay stored until
    // rewritten; a copy of each goes aside under "<key>.unreadable".
    NameShiftStore(std::shared_ptr<Defaults> defaults, bool publishesActivation, NameShiftExistingFiles::Post post);

    // The one store of the application, on the application's settings; made on
    // first use with the main-thread post installed before.
    static NameShiftStore& shared();
    static void installMainThreadPost(NameShiftExistingFiles::Post post);

    bool isEnabled() const { return isEnabled_; }
    const NameShiftRules& rules() const { return rules_; }
    NameShiftScope scope() const { return scope_; }
    const std::vector<NameShiftProfile>& profiles() const { return profiles_; }
    const std::optional<std::string>& selectedProfileID() const { return selectedProfileID_; }
    NameShiftExistingFiles& existingFiles() const { return *existingFiles_; }
    // The keys whose stored values could not be read when the store was made
    // and were set aside, each given once, for the notice that says so.
    std::vector<std::string> takeSetAsideKeys() { return std::exchange(setAsideKeys_, {}); }

    void setEnabled(bool enabled);
    void setRules(const NameShiftRules& rules);
    void setScope(NameShiftScope scope);
    // Told of every real change of the switch, rules, scope, profiles and selection.
    void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

    const NameShiftProfile* selectedProfile() const;
    bool isSelectedProfileModified() const;
    bool isInEffect() const;
    std::optional<NameShiftRules> activeRules() const;
    std::optional<NameShiftRules> previewRules() const;
    bool canReset() const;

    std::optional<NameShiftProfile> saveProfile(std::string_view name);
    void renameProfile(const std::string& id, std::string_view name);
    void updateSelectedProfile();
    void deleteProfile(const std::string& id);
    void applyProfile(const std::string& id);
    void reset();
    // The reset of all preferences: fresh rules and no selection, nothing else.
    void resetRulesAndSelection();
    void saveSelectedProfile();
    std::string uniqueProfileName(std::string_view name, const std::optional<std::string>& excluding = std::nullopt) const;
    void publishActivation() const;

private:
    void saveProfiles();
    void saveJSON(std::string_view key, const nlohmann::json& value);
    void changed();

    bool isEnabled_ = false;
    NameShiftRules rules_;
    NameShiftScope scope_ = NameShiftScope::outputs;
    std::shared_ptr<NameShiftExistingFiles> existingFiles_;
    std::vector<NameShiftProfile> profiles_;
    std::optional<std::string> selectedProfileID_;
    std::shared_ptr<Defaults> defaults_;
    bool publishesActivation_ = false;
    std::function<void()> observer_;
    std::vector<std::string> setAsideKeys_;
};

}  // namespace tarvello
