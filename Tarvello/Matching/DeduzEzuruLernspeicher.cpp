#include "Tarvello/Matching/DeduzEzuruLernspeicher.h"

#include <algorithm>

namespace tarvello {

DeduzEzuruLernspeicher& DeduzEzuruLernspeicher::shared() {
    static DeduzEzuruLernspeicher store;
    return store;
}

void DeduzEzuruLernspeicher::sortAndTrimLocked(std::vector<LearnedRule>* pushedOut) {
    std::stable_sort(rules_.begin(), rules_.end(),
                     [](const LearnedRule& a, const LearnedRule& b) { return a.erstellt < b.erstellt; });
    if (rules_.size() <= maximaleRegeln) return;
    const auto excess = static_cast<std::ptrdiff_t>(rules_.size() - maximaleRegeln);
    if (pushedOut) pushedOut->insert(pushedOut->end(), rules_.begin(), rules_.begin() + excess);
    rules_.erase(rules_.begin(), rules_.begin() + excess);
}

void DeduzEzuruLernspeicher::saveLocked() {
    if (saver_) saver_(rules_);
}

DeduzEzuruLernspeicher::LernDelta DeduzEzuruLernspeicher::record(LearnedRule rule) {
    const std::lock_guard lock(mutex_);
    LernDelta delta;
    delta.hinzugefuegt = rule;
    for (auto it = rules_.begin(); it != rules_.end();) {
        if (it->id == rule.id) {
            delta.ersetzt.push_back(*it);
            it = rules_.erase(it);
        } else {
            ++it;
        }
    }
    rules_.push_back(std::move(rule));
    sortAndTrimLocked(&delta.verdraengt);
    saveLocked();
    return delta;
}

void DeduzEzuruLernspeicher::applyDelta(const LernDelta& delta, bool reverse) {
    const std::lock_guard lock(mutex_);
    auto has = [&](const std::string& id) {
        return std::any_of(rules_.begin(), rules_.end(), [&](const LearnedRule& r) { return r.id == id; });
    };
    if (reverse) {
        std::erase_if(rules_, [&](const LearnedRule& r) { return r.id == delta.hinzugefuegt.id; });
        for (const auto* list : {&delta.ersetzt, &delta.verdraengt})
            for (const auto& rule : *list)
                if (!has(rule.id)) rules_.push_back(rule);
    } else {
        auto removed = [&](const LearnedRule& r) {
            auto named = [&](const LearnedRule& o) { return o.id == r.id; };
            return std::any_of(delta.ersetzt.begin(), delta.ersetzt.end(), named) ||
                   std::any_of(delta.verdraengt.begin(), delta.verdraengt.end(), named);
        };
        std::erase_if(rules_, removed);
        if (!has(delta.hinzugefuegt.id)) rules_.push_back(delta.hinzugefuegt);
    }
    sortAndTrimLocked(nullptr);
    saveLocked();
}

std::vector<LearnedRule> DeduzEzuruLernspeicher::rules() const {
    const std::lock_guard lock(mutex_);
    return rules_;
}

void DeduzEzuruLernspeicher::setRules(std::vector<LearnedRule> rules) {
    const std::lock_guard lock(mutex_);
    rules_ = std::move(rules);
    sortAndTrimLocked(nullptr);
}

void DeduzEzuruLernspeicher::removeAllRules() {
    const std::lock_guard lock(mutex_);
    rules_.clear();
    saveLocked();
}

void DeduzEzuruLernspeicher::setSaver(std::function<void(const std::vector<LearnedRule>&)> saver) {
    const std::lock_guard lock(mutex_);
    saver_ = std::move(saver);
}

}  // namespace tarvello
