/*
 * Holds the renaming settings in memory, keeps them in the settings store and hands the active
 * rules to NameShiftActivation. The constructor loads the stored values and falls back to defaults
 * where nothing usable is found. The setters for rules and scope change the field, write it,
 * publish and then tell the observer, so that both meet the new state. Profiles are saved copies
 * of the rules, with at most one selected by id. The on/off switch is neither loaded nor written.
 * sharedPostLock guards only the installed post, not the store's fields.
 */
#include "Tarvello/NameShift/NameShiftStore.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Platform/Coding/JSONNesting.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/NameShift/NameShiftActivation.h"
#include "Tarvello/NameShift/NameShiftText.h"

namespace tarvello {
namespace {

// A stored value that cannot be read or decoded goes aside under
// "<key>.unreadable" (the settings store remembers the key for the notice) and
// leaves its key, so that the next start meets it no more. The settings store
// refuses a value too large to read before decoding it; nesting is bounded
// before parsing: copying, comparing or writing a deeper document recurses
// once per level.
template <typename Decode>
auto storedValue(Defaults& defaults, std::string_view key, Decode decode)
    -> decltype(decode(std::declval<const nlohmann::json&>())) {
    const auto value = defaults.object(key);
    if (!value) return std::nullopt;
    const auto* data = value->get<DefaultsData>();
    if (!data) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(data->bytes.data()), data->bytes.size());
    // Too deep, not JSON, or refused by `decode`: each falls through to the set-aside below. The
    // parse reports an error as a discarded value instead of throwing.
    if (jsonNestingWithin(text)) {
        const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_discarded())
            if (auto decoded = decode(parsed)) return decoded;
    }
    try {
        defaults.setAside(key);
    } catch (const std::exception& error) {
        // The value stays where it is, whole; the next start falls back and tries again.
        Logger("nameShift").error("Gespeicherte Umbenennungseinstellung nicht lesbar und nicht beiseitegelegt, "
                                  "sie bleibt unter " + std::string(key) + ": " + error.what());
        return std::nullopt;
    }
    Logger("nameShift").error("Gespeicherte Umbenennungseinstellung nicht lesbar, beiseitegelegt unter " +
                              std::string(key) + std::string(Defaults::setAsideSuffix));
    return std::nullopt;
}

// Ids are compared as plain strings, so those read from the settings are brought to one case
// first.
std::string upperUUID(std::string text) {
    return ascii::uppercased(text);
}

// All or nothing: one faulty entry refuses the list, so that storedValue() sets it aside whole and
// a later save cannot silently drop that entry. An empty array is a valid list.
std::optional<std::vector<NameShiftProfile>> profilesFromJSON(const nlohmann::json& json) {
    if (!json.is_array()) return std::nullopt;
    std::vector<NameShiftProfile> profiles;
    for (const auto& element : json) {
        if (!element.is_object() || !element.contains("id") || !element.contains("name") || !element.contains("rules"))
            return std::nullopt;
        const auto& id = element["id"];
        const auto& name = element["name"];
        if (!id.is_string() || !isUUIDString(id.get<std::string>()) || !name.is_string()) return std::nullopt;
        auto rules = NameShiftRules::fromJSON(element["rules"]);
        if (!rules) return std::nullopt;
        profiles.push_back({upperUUID(id.get<std::string>()), name.get<std::string>(), *rules});
    }
    return profiles;
}

// White space alone gives an empty text, which uniqueProfileName() takes as no name.
std::string trimmedName(std::string_view name) {
    std::u32string scalars = unicode::scalars(name);
    std::size_t start = 0, end = scalars.size();
    while (start < end && unicode::isWhiteSpace(scalars[start])) ++start;
    while (end > start && unicode::isWhiteSpace(scalars[end - 1])) --end;
    return unicode::utf8(std::u32string_view(scalars).substr(start, end - start));
}

std::mutex sharedPostLock;
// Call with sharedPostLock held. Empty until installMainThreadPost() fills it.
NameShiftExistingFiles::Post& installedPost() {
    static NameShiftExistingFiles::Post post;
    return post;
}

}  // namespace

NameShiftStore::NameShiftStore(std::shared_ptr<Defaults> defaults, bool publishesActivation,
                               NameShiftExistingFiles::Post post)
    : defaults_(std::move(defaults)), publishesActivation_(publishesActivation) {
    if (auto rules = storedValue(*defaults_, rulesKey, &NameShiftRules::fromJSON))
        rules_ = std::move(*rules);
    if (auto profiles = storedValue(*defaults_, profilesKey, &profilesFromJSON))
        profiles_ = std::move(*profiles);
    // The selection and the scope are plain texts and do not go through storedValue(): an unusable
    // one is ignored here, not set aside.
    if (const auto text = defaults_->object(selectedProfileKey))
        if (const auto* id = text->get<std::string>(); id && isUUIDString(*id)) selectedProfileID_ = upperUUID(*id);
    if (const auto text = defaults_->object(scopeKey))
        if (const auto* raw = text->get<std::string>())
            if (auto scope = nameShiftScope(*raw)) scope_ = *scope;
    NameShiftExistingOptions options;
    if (auto stored = storedValue(*defaults_, existingOptionsKey, &NameShiftExistingOptions::fromJSON))
        options = std::move(*stored);
    // The callback holds the settings store weakly: it does not prolong its life, and a change
    // that arrives after its end is dropped.
    existingFiles_ = NameShiftExistingFiles::create(
        options, [weakDefaults = std::weak_ptr<Defaults>(defaults_)](const NameShiftExistingOptions& changed) {
            const auto defaults = weakDefaults.lock();
            if (!defaults) return;
            const std::string text = changed.toJSON().dump();
            defaults->set(existingOptionsKey, DefaultsData{{text.begin(), text.end()}});
        },
        std::move(post));
    // Needs both the profiles and the id loaded. An id without its profile is dropped in memory
    // only; its key stays until the selection is next saved.
    if (!selectedProfile()) selectedProfileID_.reset();
    // Comes after the storedValue() calls, so that keys set aside during this start are included.
    setAsideKeys_ = defaults_->takeSetAsideKeys(storedKeys());
    publishActivation();
}

// The constructor and reset() both go by this list: a key missing here would have its set-aside
// copy neither collected nor removed.
std::vector<std::string_view> NameShiftStore::storedKeys() {
    return {rulesKey, profilesKey, selectedProfileKey, scopeKey, existingOptionsKey};
}

NameShiftStore& NameShiftStore::shared() {
    // The post is looked up when used, so the application may install it after
    // the store was first reached; without one, results of file work are dropped.
    static NameShiftStore store(TarvelloTestEnvironment::defaults(), true, [](std::function<void()> work) {
        // Copied under the lock and called outside it, so a post that runs the work at once may
        // lead to another installation without a deadlock.
        NameShiftExistingFiles::Post post;
        {
            std::lock_guard guard(sharedPostLock);
            post = installedPost();
        }
        if (post) post(std::move(work));
    });
    return store;
}

void NameShiftStore::installMainThreadPost(NameShiftExistingFiles::Post post) {
    std::lock_guard guard(sharedPostLock);
    installedPost() = std::move(post);
}

void NameShiftStore::changed() {
    if (observer_) observer_();
}

// Publishes even when the value stays the same; the observer hears only of a real change.
void NameShiftStore::setEnabled(bool enabled) {
    const bool differs = enabled != isEnabled_;
    isEnabled_ = enabled;
    publishActivation();
    if (differs) changed();
}

// Texts compare canonically, so rules that differ only in accent composition are neither stored
// nor published. The field is set before publishActivation(), which reads it.
void NameShiftStore::setRules(const NameShiftRules& rules) {
    if (rules == rules_) return;
    rules_ = rules;
    saveJSON(rulesKey, rules_.toJSON());
    publishActivation();
    changed();
}

void NameShiftStore::setScope(NameShiftScope scope) {
    if (scope == scope_) return;
    scope_ = scope;
    defaults_->set(scopeKey, std::string(rawValue(scope_)));
    publishActivation();
    changed();
}

// The answer points into profiles_, so adding or erasing a profile can leave it dangling.
const NameShiftProfile* NameShiftStore::selectedProfile() const {
    if (!selectedProfileID_) return nullptr;
    const auto found = std::find_if(profiles_.begin(), profiles_.end(),
                                    [&](const auto& profile) { return profile.id == *selectedProfileID_; });
    return found == profiles_.end() ? nullptr : &*found;
}

bool NameShiftStore::isSelectedProfileModified() const {
    const auto* profile = selectedProfile();
    return profile && !(profile->rules == rules_);
}

// With the switch off and the scope existingFiles, this is true and previewRules() gives the
// rules, while activeRules() gives none: that scope does not depend on the switch, and its rules
// stay out of the published snapshot.
bool NameShiftStore::isInEffect() const { return isEnabled_ || scope_ == NameShiftScope::existingFiles; }

std::optional<NameShiftRules> NameShiftStore::activeRules() const {
    if (isEnabled_ && scope_ != NameShiftScope::existingFiles) return rules_;
    return std::nullopt;
}

std::optional<NameShiftRules> NameShiftStore::previewRules() const {
    if (scope_ == NameShiftScope::existingFiles) return rules_;
    return activeRules();
}

// Leaves out the scope and the profile list, which reset() does not change itself.
bool NameShiftStore::canReset() const {
    return isEnabled_ || !(rules_ == NameShiftRules{}) || selectedProfileID_.has_value() || existingFiles_->canReset();
}

// An empty answer means that the name is unusable. Case and accent composition do not tell names
// apart: with "Mix" and "mix 2" taken, " mix " becomes "mix 3". The number is added to the trimmed
// name, so a taken "Mix 2" gives "Mix 2 2". `excluding` lets a profile keep its own name.
std::string NameShiftStore::uniqueProfileName(std::string_view name, const std::optional<std::string>& excluding) const {
    const std::string trimmed = trimmedName(name);
    if (trimmed.empty()) return {};
    std::vector<std::string> taken;
    for (const auto& profile : profiles_)
        if (!excluding || profile.id != *excluding) taken.push_back(unicode::lowercased(profile.name));
    auto isTaken = [&](const std::string& candidate) {
        const std::string lower = unicode::lowercased(candidate);
        return std::any_of(taken.begin(), taken.end(),
                           [&](const std::string& other) { return NameShiftText::canonicallyEqual(lower, other); });
    };
    std::string candidate = trimmed;
    for (int n = 2; isTaken(candidate); ++n) candidate = trimmed + " " + std::to_string(n);
    return candidate;
}

// The new profile takes a copy of the current rules and becomes the selected one, so it starts out
// unmodified.
std::optional<NameShiftProfile> NameShiftStore::saveProfile(std::string_view name) {
    const std::string unique = uniqueProfileName(name);
    if (unique.empty()) return std::nullopt;
    NameShiftProfile profile{makeUUIDString(), unique, rules_};
    profiles_.push_back(profile);
    selectedProfileID_ = profile.id;
    saveProfiles();
    saveSelectedProfile();
    changed();
    return profile;
}

void NameShiftStore::renameProfile(const std::string& id, std::string_view name) {
    const auto found = std::find_if(profiles_.begin(), profiles_.end(), [&](const auto& p) { return p.id == id; });
    if (found == profiles_.end()) return;
    const std::string unique = uniqueProfileName(name, id);
    if (unique.empty()) return;
    // Compared byte for byte, so changing "mix" to "Mix" counts as a rename. An unchanged name
    // writes the list again but does not tell the observer.
    if (found->name == unique) return saveProfiles();
    found->name = unique;
    saveProfiles();
    changed();
}

// Copies the current rules into the profile, which ends its modified state; applyProfile() copies
// the other way.
void NameShiftStore::updateSelectedProfile() {
    if (!selectedProfileID_) return;
    const auto found = std::find_if(profiles_.begin(), profiles_.end(),
                                    [&](const auto& p) { return p.id == *selectedProfileID_; });
    if (found == profiles_.end()) return;
    found->rules = rules_;
    saveProfiles();
    changed();
}

void NameShiftStore::deleteProfile(const std::string& profileID) {
    // Copied first: the caller may hand in the id of an entry that the erase destroys.
    const std::string id = profileID;
    std::erase_if(profiles_, [&](const auto& profile) { return profile.id == id; });
    // Only the selection goes; the current rules stay, even if they came from the deleted profile.
    if (selectedProfileID_ == id) {
        selectedProfileID_.reset();
        saveSelectedProfile();
    }
    saveProfiles();
    changed();
}

void NameShiftStore::applyProfile(const std::string& id) {
    const auto found = std::find_if(profiles_.begin(), profiles_.end(), [&](const auto& p) { return p.id == id; });
    if (found == profiles_.end()) return;
    // Copied, since the observer called below may change profiles_ and so invalidate `found`.
    const NameShiftRules rules = found->rules;
    selectedProfileID_ = id;
    // setRules() is silent when the rules are equal, so the selection is announced separately. At
    // this call the observer meets the new selection with the old rules.
    changed();
    setRules(rules);
    saveSelectedProfile();
}

void NameShiftStore::reset() {
    setRules(NameShiftRules{});
    if (selectedProfileID_) {
        selectedProfileID_.reset();
        changed();
    }
    // Outside the test above, so that an id the constructor dropped in memory loses its stored key
    // too.
    saveSelectedProfile();
    setEnabled(false);
    existingFiles_->reset();
    // What was set aside as unreadable goes too: the reset starts the renaming afresh.
    for (const std::string_view key : storedKeys()) defaults_->remove(std::string(key) + std::string(Defaults::setAsideSuffix));
}

// Unlike reset(), leaves the switch, the existing-file options and the set-aside values alone.
void NameShiftStore::resetRulesAndSelection() {
    setRules(NameShiftRules{});
    if (selectedProfileID_) {
        selectedProfileID_.reset();
        changed();
    }
    saveSelectedProfile();
}

void NameShiftStore::saveSelectedProfile() {
    if (selectedProfileID_) defaults_->set(selectedProfileKey, *selectedProfileID_);
    else defaults_->remove(selectedProfileKey);
}

void NameShiftStore::saveProfiles() {
    // profilesFromJSON() needs these three keys in every entry; renaming one only here would get
    // the whole list set aside at the next start.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& profile : profiles_)
        list.push_back({{"id", profile.id}, {"name", profile.name}, {"rules", profile.rules.toJSON()}});
    saveJSON(profilesKey, list);
}

void NameShiftStore::saveJSON(std::string_view key, const nlohmann::json& value) {
    std::string text;
    // dump() throws on text that is not valid UTF-8. Encoding comes before the write, so a failure
    // cannot damage the stored value, while the field in memory keeps the new one.
    try {
        text = value.dump();
    } catch (const nlohmann::json::exception&) {
        return;  // not encodable: the stored value stays
    }
    defaults_->set(key, DefaultsData{{text.begin(), text.end()}});
}

// None is published while the switch is off or the scope is existingFiles. Otherwise the rules go
// out with a flag that is true for outputsAndSources and false for outputs.
void NameShiftStore::publishActivation() const {
    if (!publishesActivation_) return;
    if (const auto rules = activeRules())
        NameShiftActivation::publish(NameShiftActivation::Snapshot{*rules, scope_ == NameShiftScope::outputsAndSources});
    else
        NameShiftActivation::publish(std::nullopt);
}

}  // namespace tarvello
