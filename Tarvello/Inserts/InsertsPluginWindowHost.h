#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/Inserts/InsertsConfig.h"

namespace tarvello {

struct InsertsHostedUnit;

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

    static InsertsPluginWindowHost& shared();

    // The chain with each slot's stored state replaced by the live state of an
    // open editor; no editor is open before the editor windows exist, so the
    // stored states stand.
    InsertsConfig renderSnapshot(const InsertsConfig& chain) const;
    bool hasOpenEditor() const;

    // Posts "TarvelloExportWillRenderInserts"; when no other session is
    // active, begins one for these bindings and returns its id, else none.
    std::optional<std::string> beginLiveRenderSession(std::vector<AudioUnitLiveRenderBinding> bindings);
    // Ends the session with this id and posts "TarvelloExportDidFinishInserts";
    // any other id changes nothing.
    void finishLiveRenderSession(const std::string& sessionID);
    bool isExportRenderActive() const;
    // The bindings of the active session; empty without one.
    std::vector<AudioUnitLiveRenderBinding> liveRenderBindings() const;

    // Hears both notifications by name for as long as the token lives.
    std::shared_ptr<void> observe(std::function<void(const std::string& notification)> observer);

private:
    InsertsPluginWindowHost() = default;
    void post(const std::string& notification);

    struct Session {
        std::string id;
        std::vector<AudioUnitLiveRenderBinding> bindings;
    };
    mutable std::mutex mutex_;
    std::optional<Session> session_;
    std::vector<std::weak_ptr<std::function<void(const std::string&)>>> observers_;
};

}  // namespace tarvello
