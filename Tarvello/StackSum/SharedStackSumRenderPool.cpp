#include "Tarvello/StackSum/SharedStackSumRenderPool.h"

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "Platform/Errors/Cancellation.h"

namespace tarvello {

namespace {
void deleteMixdown(const std::filesystem::path& url) {
    std::error_code ignored;
    std::filesystem::remove(url, ignored);
}
}  // namespace

struct SharedStackSumRenderPool::State {
    struct Waiter {
        Progress progress;
        bool resumed = false;
        std::optional<SharedStackSumMixdown> value;
        std::exception_ptr error;
    };
    using Outcome = std::variant<SharedStackSumMixdown, std::exception_ptr>;
    struct Entry {
        std::uint64_t runID = 0;
        std::stop_source stop;
        double progress = 0;
        std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters;
        std::optional<Outcome> result;
    };

    mutable std::mutex lock;
    std::condition_variable_any resumed;
    std::map<std::string, Entry> entries;
    std::uint64_t nextID = 1;
    std::size_t renders = 0;

    static void resume(Waiter& waiter, const Outcome& outcome) {
        waiter.resumed = true;
        if (const auto* value = std::get_if<SharedStackSumMixdown>(&outcome))
            waiter.value = *value;
        else
            waiter.error = std::get<std::exception_ptr>(outcome);
    }
    static void resumeCancelled(Waiter& waiter) {
        waiter.resumed = true;
        waiter.error = std::make_exception_ptr(CancellationError());
    }

    void updateProgress(const std::string& key, std::uint64_t runID, double value) {
        std::lock_guard guard(lock);
        const auto found = entries.find(key);
        if (found == entries.end() || found->second.runID != runID || found->second.result) return;
        if (std::isnan(value)) return;
        Entry& entry = found->second;
        // Reports may overtake each other; no waiter ever sees progress go back.
        entry.progress = std::max(entry.progress, std::clamp(value, 0.0, 1.0));
        for (auto& [id, waiter] : entry.waiters)
            if (waiter->progress) waiter->progress(entry.progress * 0.5);
    }

    void finish(const std::string& key, std::uint64_t runID, Outcome outcome) {
        {
            std::lock_guard guard(lock);
            const auto found = entries.find(key);
            if (found != entries.end() && found->second.runID == runID && !found->second.result) {
                Entry& entry = found->second;
                if (std::holds_alternative<SharedStackSumMixdown>(outcome)) entry.progress = 1.0;
                entry.result = std::move(outcome);
                for (auto& [id, waiter] : entry.waiters) resume(*waiter, *entry.result);
                entry.waiters.clear();
                resumed.notify_all();
                return;
            }
        }
        // Discarded meanwhile: nobody owns the file the render delivered.
        if (const auto* value = std::get_if<SharedStackSumMixdown>(&outcome)) deleteMixdown(value->url);
    }

    // Under the lock.
    void discardLocked(const std::string& key) {
        const auto found = entries.find(key);
        if (found == entries.end()) return;
        Entry entry = std::move(found->second);
        entries.erase(found);
        for (auto& [id, waiter] : entry.waiters) resumeCancelled(*waiter);
        resumed.notify_all();
        if (!entry.result)
            entry.stop.request_stop();  // the render's own end deletes what it delivers
        else if (const auto* value = std::get_if<SharedStackSumMixdown>(&*entry.result))
            deleteMixdown(value->url);
    }
};

SharedStackSumRenderPool::SharedStackSumRenderPool() : state_(std::make_shared<State>()) {}
SharedStackSumRenderPool::~SharedStackSumRenderPool() = default;

SharedStackSumRenderPool& SharedStackSumRenderPool::shared() {
    static SharedStackSumRenderPool pool;
    return pool;
}

SharedStackSumMixdown SharedStackSumRenderPool::mixdown(const std::string& key, Progress progress, Render render,
                                                        std::stop_token stop) {
    const std::shared_ptr<State> state = state_;
    std::unique_lock guard(state->lock);
    auto waiter = std::make_shared<State::Waiter>();
    waiter->progress = std::move(progress);
    const std::uint64_t waiterID = state->nextID++;

    auto found = state->entries.find(key);
    if (found != state->entries.end()) {
        State::Entry& entry = found->second;
        if (entry.result) {
            // A late joiner: the result at once, with the progress it stands at.
            if (waiter->progress) waiter->progress(entry.progress * 0.5);
            if (const auto* value = std::get_if<SharedStackSumMixdown>(&*entry.result)) return *value;
            std::rethrow_exception(std::get<std::exception_ptr>(*entry.result));
        }
        entry.waiters.emplace(waiterID, waiter);
        if (waiter->progress) waiter->progress(entry.progress * 0.5);
    } else {
        State::Entry entry;
        entry.runID = state->nextID++;
        entry.waiters.emplace(waiterID, waiter);
        const std::uint64_t runID = entry.runID;
        const std::stop_token renderStop = entry.stop.get_token();
        state->entries.emplace(key, std::move(entry));
        ++state->renders;
        std::thread([state, key, runID, render = std::move(render), renderStop] {
            State::Outcome outcome;
            try {
                outcome = render([state, key, runID](double value) { state->updateProgress(key, runID, value); },
                                 renderStop);
            } catch (...) {
                outcome = std::current_exception();
            }
            state->finish(key, runID, std::move(outcome));
        }).detach();
    }

    state->resumed.wait(guard, stop, [&] { return waiter->resumed; });
    if (!waiter->resumed) {
        // This waiter leaves alone; the last to leave takes the render with it.
        auto entry = state->entries.find(key);
        if (entry != state->entries.end()) {
            entry->second.waiters.erase(waiterID);
            if (entry->second.waiters.empty() && !entry->second.result) state->discardLocked(key);
        }
        throw CancellationError();
    }
    if (waiter->error) std::rethrow_exception(waiter->error);
    return *waiter->value;
}

void SharedStackSumRenderPool::discard(const std::string& key) {
    std::lock_guard guard(state_->lock);
    state_->discardLocked(key);
}

std::size_t SharedStackSumRenderPool::rendersStarted() const {
    std::lock_guard guard(state_->lock);
    return state_->renders;
}

bool SharedStackSumRenderPool::hasEntry(const std::string& key) const {
    std::lock_guard guard(state_->lock);
    return state_->entries.contains(key);
}

}  // namespace tarvello
