/*
 * Holds the learned rules in memory behind a mutex and mirrors them into the settings as encoded
 * bytes. A learned pair becomes a rule, the rule enters the list through record, and the returned
 * delta lets applyDelta play that step back or forth. Each change is made under the lock, which is
 * released before observers are told and the list is saved, because both of those take the same
 * mutex again. Loading goes through setRules, which notifies but does not write back.
 */
#include "Tarvello/Matching/DeduzEzuruLernspeicher.h"

#include <algorithm>
#include <set>
#include <string>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {

namespace {

// Created on first use, so it does not depend on the order in which other static objects are set
// up.
const Logger& lernspeicherLog() {
    static const Logger logger("DeduzEzuruLernspeicher");
    return logger;
}

// The rules of a stored value; none when it is no data or no readable list.
std::optional<std::vector<LearnedRule>> decodeStoredLearnedRules(const DefaultsValue& value) {
    // The lookup gives a null pointer when the stored value has another type, which counts as
    // unreadable.
    const auto* data = value.get<DefaultsData>();
    if (!data) return std::nullopt;
    return DeduzEzuruEngine::decodeLearnedRules(
        std::string_view(reinterpret_cast<const char*>(data->bytes.data()), data->bytes.size()));
}

// Rules stand oldest first, so the excess is cut from the front: with 203 rules and a limit of 200
// the first three go. They are copied to pushedOut, when given, before the erase destroys them.
void trimLearnedRulesToLimit(std::vector<LearnedRule>& rules, std::vector<LearnedRule>* pushedOut) {
    // Without this return the unsigned subtraction below would wrap around for a short list.
    if (rules.size() <= DeduzEzuruLernspeicher::maximaleRegeln) return;
    const auto excess = static_cast<std::ptrdiff_t>(rules.size() - DeduzEzuruLernspeicher::maximaleRegeln);
    if (pushedOut) pushedOut->insert(pushedOut->end(), rules.begin(), rules.begin() + excess);
    rules.erase(rules.begin(), rules.begin() + excess);
}

}  // namespace

DeduzEzuruLernspeicher::DeduzEzuruLernspeicher(std::shared_ptr<Defaults> defaults) : defaults_(std::move(defaults)) {
    load();
}

// The store is built, and its rules loaded, on the first call; later calls return the same object.
DeduzEzuruLernspeicher& DeduzEzuruLernspeicher::shared() {
    // The application's settings; a test run keeps its rules in its own suite.
    static DeduzEzuruLernspeicher store(TarvelloTestEnvironment::defaults());
    return store;
}

std::optional<DeduzEzuruLernspeicher::LernDelta> DeduzEzuruLernspeicher::learn(
    LearnedRule::Art art, const MatchURL& audioURL, const MatchURL& videoURL,
    std::chrono::system_clock::time_point date) {
    MatchItem audioItem;
    audioItem.url = audioURL;
    MatchItem videoItem;
    videoItem.url = videoURL;
    const FileProfile audio(audioItem);
    const FileProfile video(videoItem);
    if (audio.coreTokens.empty() || video.coreTokens.empty()) return std::nullopt;
    LearnedRule rule;
    rule.id = makeUUIDString();
    rule.art = art;
    rule.audioKern = audio.coreTokens;
    rule.videoKern = video.coreTokens;
    rule.ordner = DeduzEzuruEngine::learnedRuleFolder(videoURL);
    rule.audioName = audioURL.filename().string();
    rule.videoName = videoURL.filename().string();
    rule.gelerntAm = LearnedRule::referenceSeconds(date);
    rule.audioVersion = audio.version;
    rule.videoVersion = video.version;
    rule.audioSpotLength = audio.spotLength;
    rule.videoSpotLength = video.spotLength;
    rule.audioLanguage = audio.language;
    rule.videoLanguage = video.language;
    return record(std::move(rule));
}

DeduzEzuruLernspeicher::LernDelta DeduzEzuruLernspeicher::record(LearnedRule rule) {
    // Ids are stored upper-case; an undo finds the rule by the id it returns.
    rule.id = ascii::uppercased(rule.id);
    LernDelta delta;
    {
        const std::lock_guard lock(mutex_);
        // Copied after the id is upper-cased and before the rule is moved into the list, so the
        // delta carries the id that is stored.
        delta.hinzugefuegt = rule;
        // The walk runs front to back and erase returns the next element, so the replaced rules
        // are collected in their former order and none is skipped.
        for (auto it = rules_.begin(); it != rules_.end();) {
            if (it->hasSameKey(rule)) {
                delta.ersetzt.push_back(*it);
                it = rules_.erase(it);
            } else {
                ++it;
            }
        }
        rules_.push_back(std::move(rule));
        // The new rule stands last, so trimming from the front cannot push it out.
        trimLearnedRulesToLimit(rules_, &delta.verdraengt);
    }
    // Called after the lock's scope ends: changed and save lock the mutex themselves, and
    // std::mutex cannot be locked twice by one thread.
    changed();
    save();
    return delta;
}

void DeduzEzuruLernspeicher::applyDelta(const LernDelta& delta, bool reverse) {
    {
        const std::lock_guard lock(mutex_);
        if (reverse) {
            std::erase_if(rules_, [&](const LearnedRule& r) { return r.id == delta.hinzugefuegt.id; });
            // Rules whose id is already in the list are not added again, so a delta taken back
            // twice leaves no doubles.
            std::set<std::string> present;
            for (const auto& rule : rules_) present.insert(rule.id);
            for (const auto* list : {&delta.ersetzt, &delta.verdraengt})
                for (const auto& rule : *list)
                    if (!present.contains(rule.id)) rules_.push_back(rule);
            // The returned rules were appended at the end, yet trimming takes the front for the
            // oldest, so they must go back to their place by date.
            std::stable_sort(rules_.begin(), rules_.end(),
                             [](const LearnedRule& a, const LearnedRule& b) { return a.gelerntAm < b.gelerntAm; });
        } else {
            std::set<std::string> removed;
            for (const auto* list : {&delta.ersetzt, &delta.verdraengt})
                for (const auto& rule : *list) removed.insert(rule.id);
            std::erase_if(rules_, [&](const LearnedRule& r) { return removed.contains(r.id); });
            const bool present = std::any_of(rules_.begin(), rules_.end(), [&](const LearnedRule& r) {
                return r.id == delta.hinzugefuegt.id;
            });
            if (!present) rules_.push_back(delta.hinzugefuegt);
            // The list may have changed since the delta was recorded, so the limit is applied
            // anew.
            trimLearnedRulesToLimit(rules_, nullptr);
        }
    }
    changed();
    save();
}

std::vector<LearnedRule> DeduzEzuruLernspeicher::rules() const {
    const std::lock_guard lock(mutex_);
    return rules_;
}

void DeduzEzuruLernspeicher::setRules(std::vector<LearnedRule> rules) {
    {
        const std::lock_guard lock(mutex_);
        // An equal list returns before changed is reached, so observers are not called for
        // nothing.
        if (rules == rules_) {
            rules_ = std::move(rules);
            return;
        }
        rules_ = std::move(rules);
    }
    changed();
}

void DeduzEzuruLernspeicher::removeAllRules() {
    setRules({});
    save();
}

void DeduzEzuruLernspeicher::load() {
    if (!defaults_) return;
    std::optional<DefaultsValue> stored;
    try {
        // When reading throws, stored stays empty and the function ends at the next check with the
        // rules untouched.
        stored = defaults_->storedObject(storageKey);
    } catch (const std::exception& error) {
        lernspeicherLog().error(std::string("The learned matching rules cannot be loaded: ") + error.what());
    }
    if (!stored) return;
    auto decoded = decodeStoredLearnedRules(*stored);
    if (!decoded) {
        lernspeicherLog().error("The stored learned matching rules cannot be read; they stay stored as they are.");
        return;
    }
    setRules(std::move(*decoded));
}

void DeduzEzuruLernspeicher::save() {
    if (!defaults_) return;
    try {
        // rules() hands over a copy, so the lock is not held while the settings are written.
        write(rules());
    } catch (const std::exception& error) {
        // The rules stay in memory; the entry keeps what was stored last.
        lernspeicherLog().error(std::string("The learned matching rules cannot be saved: ") + error.what());
    }
}

void DeduzEzuruLernspeicher::write(const std::vector<LearnedRule>& rules) {
    // One unreadable element must not cost every rule the user taught: keep the
    // bytes aside before they are replaced.
    if (const auto stored = defaults_->storedObject(storageKey); stored && !decodeStoredLearnedRules(*stored)) {
        defaults_->set(unreadableStorageKey, *stored);
        lernspeicherLog().error("Unreadable learned matching rules are kept under " +
                                std::string(unreadableStorageKey) + " before the list is saved.");
    }
    // Checked after the step above, so an unreadable entry is kept aside even when the list is
    // empty and the entry is removed.
    if (rules.empty()) {
        defaults_->remove(storageKey);
        return;
    }
    const std::string encoded = DeduzEzuruEngine::encodeLearnedRules(rules);
    // Stored as data, not as a string: decodeStoredLearnedRules accepts nothing else.
    defaults_->set(storageKey, DefaultsData{std::vector<std::uint8_t>(encoded.begin(), encoded.end())});
}

void DeduzEzuruLernspeicher::setChangeCallback(std::function<void()> callback) {
    const std::lock_guard lock(mutex_);
    onChange_ = std::move(callback);
}

// The callback is copied under the lock and run without it, so it may call back into the store, or
// be replaced meanwhile, without a deadlock.
void DeduzEzuruLernspeicher::changed() {
    std::function<void()> callback;
    {
        const std::lock_guard lock(mutex_);
        callback = onChange_;
    }
    if (callback) callback();
}

}  // namespace tarvello
