#pragma once

#include <functional>
#include <utility>

namespace tarvello {

// Receives the change notifications of the observed properties of one object.
class ObservedOwner {
public:
    virtual void observedPropertyChanged(const char* name) = 0;

protected:
    ~ObservedOwner() = default;
};

// A stored property that tells its owner about writes. With equality, an equal
// assignment is stored silently; `alwaysNotify` types (no equality) notify on
// every assignment. In-place changes always notify. The hook runs after every
// assignment and in-place change, silent ones included.
template <class T, bool alwaysNotify = false>
class Observed {
public:
    Observed(ObservedOwner* owner, const char* name, T initial = T()) : owner_(owner), name_(name), value_(std::move(initial)) {}
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;

    const T& operator()() const { return value_; }
    const T& get() const { return value_; }
    const char* name() const { return name_; }

    void set(T value) {
        bool changed = true;
        if constexpr (!alwaysNotify) changed = !(value_ == value);
        value_ = std::move(value);
        if (changed) owner_->observedPropertyChanged(name_);
        if (hook_) hook_();
    }

    template <class Change>
    void modify(Change&& change) {
        std::forward<Change>(change)(value_);
        owner_->observedPropertyChanged(name_);
        if (hook_) hook_();
    }

    void setHook(std::function<void()> hook) { hook_ = std::move(hook); }

private:
    ObservedOwner* owner_;
    const char* name_;
    T value_;
    std::function<void()> hook_;
};

}  // namespace tarvello
