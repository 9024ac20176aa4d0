#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "Tarvello/Matching/DeduzEzuruLearnedRules.h"

namespace tarvello {

class Defaults;

using LearnedRule = DeduzEzuruEngine::LearnedRule;

// The store of matching corrections, kept in the user's settings. Every change
// it records comes back as a delta, so that an undo can take it back and a redo
// apply it again. Rules are kept oldest first.
class DeduzEzuruLernspeicher {
public:
    static constexpr std::size_t maximaleRegeln = 200;
    static constexpr std::string_view storageKey = "deduzEzuru.learnedRules";
    // Where a stored list that cannot be read is kept before a save replaces it.
    static constexpr std::string_view unreadableStorageKey = "deduzEzuru.learnedRules.unreadable";

    // The change of one recorded correction.
    struct LernDelta {
        LearnedRule hinzugefuegt;
        std::vector<LearnedRule> ersetzt;     // rules of the same key, in their former order
        std::vector<LearnedRule> verdraengt;  // the oldest, pushed out beyond the limit
        friend bool operator==(const LernDelta&, const LernDelta&) = default;
    };

    // A store over `defaults` that loads the stored rules at once; without
    // defaults it keeps the rules in memory only.
    explicit DeduzEzuruLernspeicher(std::shared_ptr<Defaults> defaults = nullptr);

    // The application's store, over the standard settings.
    static DeduzEzuruLernspeicher& shared();

    // Learns the user's decision on a pair from the two file names; nothing
    // (and no change) when either name has no core words. Saves.
    std::optional<LernDelta> learn(LearnedRule::Art art, const MatchURL& audioURL, const MatchURL& videoURL,
                                   std::chrono::system_clock::time_point date);
    // Adds a prepared rule, replacing the rules of its key, and pushes out the
    // oldest beyond the limit; saves.
    LernDelta record(LearnedRule rule);
    // Backwards: the added rule goes and what it replaced or pushed out comes
    // back, in date order. Forwards: the replaced and pushed-out rules go and
    // the added one returns, within the limit. Both save.
    void applyDelta(const LernDelta& delta, bool reverse);

    std::vector<LearnedRule> rules() const;
    // Replaces the list without saving; observers hear of it unless it is equal.
    void setRules(std::vector<LearnedRule> rules);
    // Forgets every rule and removes the stored entry.
    void removeAllRules();

    // Reads the stored list; an unreadable one leaves the rules as they are.
    void load();
    // Writes the list, or removes the entry when it is empty. A stored list that
    // cannot be read is first kept under `unreadableStorageKey`.
    void save();

    // Called, outside the store's lock, after every change of the list.
    void setChangeCallback(std::function<void()> callback);

private:
    void changed();
    void write(const std::vector<LearnedRule>& rules);

    const std::shared_ptr<Defaults> defaults_;
    mutable std::mutex mutex_;
    std::vector<LearnedRule> rules_;
    std::function<void()> onChange_;
};

}  // namespace tarvello
