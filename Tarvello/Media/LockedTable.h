#pragma once

#include <map>
#include <mutex>
#include <optional>

namespace tarvello {

// A process-wide table whose lock is held for exactly one access and never
// while anything else runs.
template <class Key, class Value>
class LockedTable {
public:
    void set(const Key& key, Value value) {
        std::lock_guard guard(lock_);
        entries_[key] = std::move(value);
    }
    std::optional<Value> find(const Key& key) const {
        std::lock_guard guard(lock_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    void erase(const Key& key) {
        std::lock_guard guard(lock_);
        entries_.erase(key);
    }
    void clear() {
        std::lock_guard guard(lock_);
        entries_.clear();
    }
    std::map<Key, Value> snapshot() const {
        std::lock_guard guard(lock_);
        return entries_;
    }

private:
    mutable std::mutex lock_;
    std::map<Key, Value> entries_;
};

}  // namespace tarvello
