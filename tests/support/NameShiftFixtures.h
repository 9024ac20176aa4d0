#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Tarvello/NameShift/NameShiftActivation.h"
#include "Tarvello/NameShift/NameShiftContext.h"
#include "Tarvello/NameShift/NameShiftSpelling.h"
#include "support/LocalTime.h"

namespace tarvello::testing {

// A context with fixed display settings: 24-hour clock, region DE, adaptive timecode.
inline NameShiftContext fixedContext(std::chrono::system_clock::time_point date = localTime(2024, 3, 5, 9, 5, 7)) {
    NameShiftContext context;
    context.date = date;
    context.timeDisplayModeID = "adaptive";
    context.regionCode = "DE";
    context.uses12HourClock = false;
    return context;
}

// Fresh rules with one change.
inline NameShiftRules editRules(const std::function<void(NameShiftRules&)>& change) {
    NameShiftRules rules;
    change(rules);
    return rules;
}

inline NameShiftRules rebuildRules(std::string pattern) {
    NameShiftRules rules;
    rules.mode = NameShiftNamingMode::rebuild;
    rules.pattern = std::move(pattern);
    return rules;
}

// A spelling corrector over a fixed table; words not in it have no correction.
inline std::unique_ptr<NameShiftSpelling> tableSpelling(std::map<std::string, std::string> table) {
    return std::make_unique<NameShiftSpelling>([table = std::move(table)](const std::string& word) -> std::optional<std::string> {
        if (auto found = table.find(word); found != table.end()) return found->second;
        return std::nullopt;
    });
}

// Publishes an activation for one scope and takes it back afterwards.
class ScopedActivation {
public:
    explicit ScopedActivation(std::optional<NameShiftActivation::Snapshot> snapshot) {
        NameShiftActivation::publish(std::move(snapshot));
    }
    ~ScopedActivation() { NameShiftActivation::publish(std::nullopt); }
    ScopedActivation(const ScopedActivation&) = delete;
    ScopedActivation& operator=(const ScopedActivation&) = delete;
};

}  // namespace tarvello::testing
