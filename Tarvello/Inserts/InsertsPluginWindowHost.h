#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/Inserts/InsertsConfig.h"

namespace tarvello {

struct InsertsHostedUnit;
class InsertsStore;

// One slot of a running render tied to the unit that renders it.
struct AudioUnitLiveRenderBinding {
    std::string slotID;
    AudioUnitID component;
    const InsertsHostedUnit* unit = nullptr;  // valid while the session lasts
    std::string name;
};

// The one host of the plug-in editor windows. It hands out render snapshots
// and admits one live-render session at a time, so that open editors can show
// what an export renders. Safe from any thread; observers run on the thread
// that begins or finishes a session, outside the host's lock.
class InsertsPluginWindowHost {
public:
    static constexpr const char* willRenderNotification = "TarvelloExportWillRenderInserts";
    static constexpr const char* didFinishNotification = "TarvelloExportDidFinishInserts";
    static constexpr const char* configurationFailedNotification = "TarvelloAuditionConfigurationFailed";

    static InsertsPluginWindowHost& shared();
    // A host of its own (the self-test's), apart from the shared one.
    InsertsPluginWindowHost() = default;
    ~InsertsPluginWindowHost();
    InsertsPluginWindowHost(const InsertsPluginWindowHost&) = delete;
    InsertsPluginWindowHost& operator=(const InsertsPluginWindowHost&) = delete;

    // What the editor windows tell the host of one open editor. Each reader
    // is called outside the host's lock and may be called from any thread.
    struct OpenEditor {
        AudioUnitID component;
        std::string title;
        // The instance's state as stored bytes, none when it cannot be read.
        std::function<std::optional<std::vector<std::uint8_t>>()> readState;
        // A preset or state is being applied: the stored state stands meanwhile.
        std::function<bool()> isApplyingPreset;
        // The editor's instance has gone (its helper ended).
        std::function<bool()> isInvalidated;
        // Its window is shown.
        std::function<bool()> isVisible;
    };
    // Registers the editor of a slot (replacing an earlier one); it counts
    // until unregistered.
    void registerEditor(const std::string& slotID, OpenEditor editor);
    void unregisterEditor(const std::string& slotID);
    // An open of the slot's editor is under way (or no longer).
    void setPendingOpen(const std::string& slotID, bool pending);

    // The chain with each slot's stored state replaced by the live state of
    // the open editor of the same unit; editors applying a preset, and dead
    // ones, leave the stored state.
    // An audition's unit speaks for its slot before any editor: the active
    // audition's while its bindings match the store's chain.
    // The player leaves its own audition's units out (`withAuditionUnits`
    // false): they already play what they hold, and asking them would wait
    // on their helper from the main thread.
    InsertsConfig renderSnapshot(const InsertsConfig& chain, bool withAuditionUnits = true) const;
    // The same for a render about to start, off the main thread: also the unit
    // of an audition that ended but is not yet retired, where the slot is
    // still what it played.
    InsertsConfig captureRenderConfiguration(const InsertsConfig& chain) const;
    bool hasOpenEditor() const;
    bool hasVisibleEditorOrPendingOpen() const;
    bool isApplyingAnyPreset() const;
    // The slot's open editor is applying a preset or state.
    bool isApplyingPreset(const std::string& slotID) const;

    static constexpr const char* auditionConfigurationFailedNotification = "TarvelloAuditionConfigurationFailed";

    // Posts "TarvelloExportWillRenderInserts"; an audition still active ends
    // first (it retires). When no export is active, begins one for these
    // bindings (of two for one slot the first counts) and returns its id, else none.
    std::optional<std::string> beginLiveRenderSession(std::vector<AudioUnitLiveRenderBinding> bindings);
    // The player's audition of `store`'s chain: none while any session is
    // active. Of two bindings for one slot the first counts.
    std::optional<std::string> beginAuditionSession(std::vector<AudioUnitLiveRenderBinding> bindings, InsertsStore& store);
    // The audition's slots rebuilt: only for the active audition of this
    // store; of two bindings for one slot the last counts.
    void updateAuditionBindings(std::vector<AudioUnitLiveRenderBinding> bindings, const std::string& auditionID,
                                InsertsStore& store);
    // Ends the active session with this id. An export clears the flag and
    // posts "TarvelloExportDidFinishInserts"; an audition starts retiring: its
    // editors stay locked until `retireAuditionSession`. Any other id changes nothing.
    void finishLiveRenderSession(const std::string& sessionID);
    // Reads the ended audition's units (they must still run) into its store,
    // where the slot still holds what the audition played and the store was
    // not restored since; then the audition's editors are released. Main thread.
    void retireAuditionSession(const std::string& auditionID);
    bool isExportRenderActive() const;
    // The bindings of the active session; empty without one.
    std::vector<AudioUnitLiveRenderBinding> liveRenderBindings() const;
    // The active session's binding of the slot when it plays `component`.
    std::optional<AudioUnitLiveRenderBinding> liveBinding(const std::string& slotID, const AudioUnitID& component) const;
    // The active audition's binding of the slot when it plays `component` and
    // no restore into it is under way: the unit the user hears and may edit.
    std::optional<AudioUnitLiveRenderBinding> editableAuditionBinding(const std::string& slotID,
                                                                      const AudioUnitID& component) const;
    // An audition that ended and has not yet been retired still holds the slot.
    bool isAuditionCommitPending(const std::string& slotID) const;
    std::optional<std::string> lastAuditionID() const;
    std::uint64_t restoreGeneration() const;
    // True while the slot's open editor applies a preset or state, or while a
    // state is being restored into the slot's audition unit.
    bool isStateMutationPending(const std::string& slotID) const;

    // The active session when it is an audition: its id and bindings.
    std::optional<std::string> auditionSessionID() const;
    std::vector<AudioUnitLiveRenderBinding> auditionBindings() const;
    // Posts "TarvelloAuditionConfigurationFailed": restoring the audition's
    // plug-in states failed, with the error's description when there is one.
    void postAuditionConfigurationFailed(const std::optional<std::string>& message);
    // Hears those failures with their text for as long as the token lives, on the posting thread.
    std::shared_ptr<void> observeConfigurationFailures(std::function<void(const std::optional<std::string>&)> observer);

    // The store applied a chain (`restoring`: replaced whole, as by undo or a
    // preset). Without a player, the audition units of slots without an open
    // editor then take the restored states themselves (the default state
    // where a slot has none), off the calling thread.
    void reconcileEditors(const InsertsConfig& chain, InsertsStore& store, bool restoring, bool storeHasPlayer);
    // Waits until no restore into an audition unit is under way, at most `limit`.
    bool waitForClosedSlotRestores(std::chrono::milliseconds limit) const;
    // The text of the last failed restore into an audition unit.
    std::string lastAuditionConfigurationFailure() const;

    // Hears the notifications by name for as long as the token lives.
    std::shared_ptr<void> observe(std::function<void(const std::string& notification)> observer);
    // Hears every change of the sessions (begin, rebinding, end, retirement),
    // for as long as the token lives.
    std::shared_ptr<void> observeSessions(std::function<void()> observer);

    struct ActiveLiveRenderSession {
        std::string id;
        std::map<std::string, AudioUnitLiveRenderBinding> bindingsBySlotID;
        InsertsStore* auditionStore = nullptr;  // none for an export
        std::int64_t configurationEpoch = 0;
        std::optional<InsertsConfig> retirementConfig;
        std::uint64_t retirementRestoreGeneration = 0;
        bool isDraining = false;
        std::map<std::string, std::uint64_t> closedRestoreGenerations;
        std::set<std::string> closedRestorePending;
        std::set<std::string> failedRestoreSlots;
    };

private:
    std::optional<AudioUnitLiveRenderBinding> auditionBinding(const AudioEffectSlotConfig& slot, bool withRetiring) const;
    void post(const std::string& notification);
    void postSessionsChanged();
    void finishLocked(const std::string& sessionID, bool& exportEnded);
    void scheduleClosedSlotRestore(const AudioUnitLiveRenderBinding& binding,
                                   const std::optional<std::vector<std::uint8_t>>& state,
                                   const std::shared_ptr<ActiveLiveRenderSession>& session);

    mutable std::mutex mutex_;
    mutable std::condition_variable restoresDone_;
    std::shared_ptr<ActiveLiveRenderSession> session_;
    std::map<std::string, std::shared_ptr<ActiveLiveRenderSession>> retiringAuditions_;
    std::optional<std::string> lastAuditionID_;
    std::uint64_t restoreGeneration_ = 0;
    std::string lastFailure_;
    int restoreThreads_ = 0;
    std::vector<std::weak_ptr<std::function<void()>>> sessionObservers_;
    std::vector<std::weak_ptr<std::function<void(const std::optional<std::string>&)>>> failureObservers_;
    std::map<std::string, OpenEditor> editors_;
    std::set<std::string> pendingOpens_;
    std::vector<std::weak_ptr<std::function<void(const std::string&)>>> observers_;
};

}  // namespace tarvello
