#pragma once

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
    InsertsConfig renderSnapshot(const InsertsConfig& chain) const;
    bool hasOpenEditor() const;
    bool hasVisibleEditorOrPendingOpen() const;
    bool isApplyingAnyPreset() const;
    // The slot's open editor is applying a preset or state.
    bool isApplyingPreset(const std::string& slotID) const;

    // Posts "TarvelloExportWillRenderInserts"; when no other session is
    // active, begins one for these bindings and returns its id, else none.
    std::optional<std::string> beginLiveRenderSession(std::vector<AudioUnitLiveRenderBinding> bindings);
    // Ends the session with this id and posts "TarvelloExportDidFinishInserts";
    // any other id changes nothing.
    void finishLiveRenderSession(const std::string& sessionID);
    bool isExportRenderActive() const;
    // The bindings of the active session; empty without one.
    std::vector<AudioUnitLiveRenderBinding> liveRenderBindings() const;

    // The player's audition session: the live units of its chains, for the
    // open editors of the same slots. It is no export: it posts nothing and
    // leaves isExportRenderActive false, and an export begins its own session
    // over it (the player then steps aside). Begins only while no other
    // live-render session is active; gives the new session's id.
    std::optional<std::string> beginAuditionSession(std::vector<AudioUnitLiveRenderBinding> bindings,
                                                    const std::shared_ptr<InsertsStore>& store);
    // New bindings for the audition session with this id and store; any other changes nothing.
    void updateAuditionBindings(std::vector<AudioUnitLiveRenderBinding> bindings, const std::string& sessionID,
                                const std::shared_ptr<InsertsStore>& store);
    // Ends the audition session with this id at once; any other id changes nothing.
    void finishAuditionSession(const std::string& sessionID);
    // After the audition's engine is gone: nothing of that session stays.
    void retireAuditionSession(const std::string& sessionID);
    // The bindings of the audition session; empty without one.
    std::vector<AudioUnitLiveRenderBinding> auditionBindings() const;
    std::optional<std::string> auditionSessionID() const;

    // Posts "TarvelloAuditionConfigurationFailed": restoring the audition's
    // plug-in states failed, with the error's description when there is one.
    void postAuditionConfigurationFailed(const std::optional<std::string>& message);
    // Hears those failures for as long as the token lives, on the posting thread.
    std::shared_ptr<void> observeConfigurationFailures(std::function<void(const std::optional<std::string>&)> observer);

    // Hears both notifications by name for as long as the token lives.
    std::shared_ptr<void> observe(std::function<void(const std::string& notification)> observer);

private:
    void post(const std::string& notification);

    struct Session {
        std::string id;
        std::vector<AudioUnitLiveRenderBinding> bindings;
    };
    mutable std::mutex mutex_;
    std::optional<Session> session_;
    struct AuditionSession {
        std::string id;
        std::vector<AudioUnitLiveRenderBinding> bindings;
        std::weak_ptr<InsertsStore> store;
    };
    std::optional<AuditionSession> auditionSession_;
    std::vector<std::weak_ptr<std::function<void(const std::optional<std::string>&)>>> failureObservers_;
    std::map<std::string, OpenEditor> editors_;
    std::set<std::string> pendingOpens_;
    std::vector<std::weak_ptr<std::function<void(const std::string&)>>> observers_;
};

}  // namespace tarvello
