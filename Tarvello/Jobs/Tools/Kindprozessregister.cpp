/*
 * Keeps track of the child processes registered with it, so that they can be ended together. A
 * registered child stays listed until its reap observer removes it or terminateAll takes the whole
 * list. terminateAll asks the running ones to end, polls until they are gone or the timeout
 * passes, and forces the rest with SIGKILL. The state, guarded by its lock, is shared with the
 * observers; calls that may reap a child are made without that lock, because the observer takes
 * it.
 */
#include "Tarvello/Jobs/Tools/Kindprozessregister.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Platform/Log/Log.h"

namespace tarvello {

// Installed before main, so that engine code started by the job system finds it.
[[maybe_unused]] const bool kindprozessregisterInstalled = (Kindprozessregister::shared(), true);

// Held by a shared pointer so that a reap observer can refer to it weakly and do nothing once the
// registry is gone.
struct Kindprozessregister::State {
    mutable std::mutex lock;
    std::map<const ChildProcess*, std::shared_ptr<ChildProcess>> eintraege;
    std::map<const ChildProcess*, pid_t> gruppen;
    // Registered children reaped since the last terminateAll.
    std::int64_t reaped = 0;
    // Entries at which registration looks for ended children that nobody reaped.
    std::size_t sweepAt = 64;
};

Kindprozessregister::Kindprozessregister() : state_(std::make_shared<State>()) {}
Kindprozessregister::~Kindprozessregister() = default;

Kindprozessregister& Kindprozessregister::shared() {
    static Kindprozessregister* registry = [] {
        auto* made = new Kindprozessregister();  // lives as long as the process
        ChildRegistry::install(made);
        return made;
    }();
    return *registry;
}

void Kindprozessregister::registerChild(const std::shared_ptr<ChildProcess>& task) {
    if (!task) return;
    const pid_t group = ::getpgid(task->pid());
    const ChildProcess* key = task.get();
    bool sweep = false;
    {
        std::lock_guard guard(state_->lock);
        state_->eintraege[key] = task;
        // Only a child that leads its own group is signalled as a group; a group shared with this
        // process would carry the signal to the application itself. A failed getpgid gives -1 and
        // records no group.
        if (group > 1 && group == task->pid() && group != ::getpgrp())
            state_->gruppen[key] = group;
        else
            state_->gruppen.erase(key);
        sweep = state_->eintraege.size() >= state_->sweepAt;
    }
    std::weak_ptr<State> weak = state_;
    const bool watching = task->setReapObserver([weak, key] {
        if (auto state = weak.lock()) {
            std::lock_guard guard(state->lock);
            // Counts only while the entry is listed, so a child that terminateAll took or that was
            // removed before is not counted twice.
            if (state->eintraege.erase(key) > 0) ++state->reaped;
            state->gruppen.erase(key);
        }
    });
    if (!watching) {
        // Reaped before it could be watched.
        std::lock_guard guard(state_->lock);
        if (state_->eintraege.erase(key) > 0) ++state_->reaped;
        state_->gruppen.erase(key);
    }
    if (sweep) sweepEnded();
}

// Children whose owners dropped them without waiting are reaped here, so the
// registry never grows with ended children.
void Kindprozessregister::sweepEnded() {
    std::vector<std::shared_ptr<ChildProcess>> tasks;
    {
        std::lock_guard guard(state_->lock);
        for (const auto& [key, task] : state_->eintraege) tasks.push_back(task);
    }
    // The result is unused; the call is what lets an ended child be reaped, and its observer needs
    // the lock released above.
    for (const auto& task : tasks) task->isRunning();
    tasks.clear();
    std::lock_guard guard(state_->lock);
    // The next sweep waits until the list has doubled: 50 survivors set the mark to 100, while 10
    // leave it at 64.
    state_->sweepAt = std::max<std::size_t>(64, state_->eintraege.size() * 2);
}

std::size_t Kindprozessregister::count() const {
    std::lock_guard guard(state_->lock);
    return state_->eintraege.size();
}

Kindprozessregister::Bilanz Kindprozessregister::terminateAll(double timeout) {
    std::vector<std::shared_ptr<ChildProcess>> tasks;
    std::map<const ChildProcess*, pid_t> groups;
    Bilanz bilanz;
    {
        std::lock_guard guard(state_->lock);
        // Taken out under the lock, so children registered from here on belong to the next call,
        // and the observers of these no longer count them.
        for (auto& [key, task] : state_->eintraege) tasks.push_back(std::move(task));
        state_->eintraege.clear();
        groups.swap(state_->gruppen);
        bilanz.bereitsBeendet = state_->reaped;
        state_->reaped = 0;
        state_->sweepAt = 64;
    }

    std::vector<std::shared_ptr<ChildProcess>> signalled;
    std::vector<pid_t> signalledGroups;
    for (const auto& task : tasks) {
        if (!task->isRunning()) {
            ++bilanz.bereitsBeendet;
            continue;
        }
        if (auto group = groups.find(task.get()); group != groups.end()) {
            ::kill(-group->second, SIGTERM);
            signalledGroups.push_back(group->second);
        } else {
            task->terminate();
        }
        ++bilanz.benachrichtigt;
        signalled.push_back(task);
    }

    if (!signalled.empty()) {
        using Clock = std::chrono::steady_clock;
        // A negative timeout counts as zero: the children are then checked and, if still running,
        // forced without a pause.
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(std::max(0.0, timeout)));
        for (;;) {
            const bool anyRunning =
                std::any_of(signalled.begin(), signalled.end(), [](const auto& task) { return task->isRunning(); });
            if (!anyRunning || Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::microseconds(20'000));
        }
        for (const auto& task : signalled)
            if (task->isRunning()) {
                task->signal(SIGKILL);
                ++bilanz.erzwungen;
            }
        // Grandchildren stay reachable through the group after their leader ended.
        for (pid_t group : signalledGroups)
            if (::kill(-group, 0) == 0) ::kill(-group, SIGKILL);
    }

    if (bilanz.benachrichtigt != 0 || bilanz.bereitsBeendet != 0 || bilanz.erzwungen != 0)
        Logger("processing")
            .info("Beenden: " + std::to_string(bilanz.benachrichtigt) + " Werkzeugprozess(e) mit SIGTERM benachrichtigt, " +
                  std::to_string(bilanz.erzwungen) + " per SIGKILL erzwungen, " +
                  std::to_string(bilanz.bereitsBeendet) + " bereits beendet");
    return bilanz;
}

}  // namespace tarvello
