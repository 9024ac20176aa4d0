#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarvello {

// One correction the user taught matching; rules are kept oldest first.
struct LearnedRule {
    std::string id;
    std::string beschreibung;
    std::chrono::system_clock::time_point erstellt{};
    friend bool operator==(const LearnedRule&, const LearnedRule&) = default;
};

// The store of matching corrections. Every change it records comes back as a
// delta, so that an undo can take it back and a redo apply it again.
class DeduzEzuruLernspeicher {
public:
    static constexpr std::size_t maximaleRegeln = 200;

    // The change of one recorded correction.
    struct LernDelta {
        LearnedRule hinzugefuegt;
        std::vector<LearnedRule> ersetzt;
        std::vector<LearnedRule> verdraengt;
        friend bool operator==(const LernDelta&, const LernDelta&) = default;
    };

    static DeduzEzuruLernspeicher& shared();

    // Adds the rule, replacing rules with its id, and pushes out the oldest
    // beyond the limit; saves.
    LernDelta record(LearnedRule rule);
    // Backwards: the added rule goes and what it replaced or pushed out comes
    // back. Forwards: the replaced and pushed-out rules go and the added one
    // returns. Both keep the newest rules within the limit and save.
    void applyDelta(const LernDelta& delta, bool reverse);

    std::vector<LearnedRule> rules() const;
    void setRules(std::vector<LearnedRule> rules);
    // Forgets every rule and saves the empty list.
    void removeAllRules();
    // Called with the rules after every change; none keeps them in memory only.
    void setSaver(std::function<void(const std::vector<LearnedRule>&)> saver);

private:
    void sortAndTrimLocked(std::vector<LearnedRule>* pushedOut);
    void saveLocked();

    mutable std::mutex mutex_;
    std::vector<LearnedRule> rules_;
    std::function<void(const std::vector<LearnedRule>&)> saver_;
};

}  // namespace tarvello
