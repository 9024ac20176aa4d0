#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QSize>

#include <nlohmann/json.hpp>

#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Inserts/InsertsEditorPreparation.h"

class QSocketNotifier;
class QTimer;

namespace tarvello {

class AudioUnitEditorWindow;
class InsertsEditorHelper;
class InsertsPluginWindowHost;
class InsertsStore;

// The plug-in editor windows of the insert chains, one per occupied slot at
// most, keyed by the slot's id. Each open editor is an editor helper process
// (its own instance of the unit, the unit's UI, the idle heartbeat) shown in
// an AudioUnitEditorWindow. Edits reach the store 1.5 s after the last one, on
// close and at termination; renders read the live state through the registry
// (InsertsPluginWindowHost). A helper that dies leaves its window open with a
// placeholder. Main thread only.
class InsertsEditorWindowHost : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds saveDelay{1500};
    static constexpr std::chrono::milliseconds openLimit{30000};
    static constexpr std::chrono::milliseconds revealFallbackDelay{500};

    // `registry` is the shared host for the application, one of its own for
    // the self-test; `store` takes the saved states and must outlive the host.
    InsertsEditorWindowHost(InsertsPluginWindowHost& registry, InsertsStore& store, QObject* parent = nullptr);
    ~InsertsEditorWindowHost() override;

    // Opens the slot's editor, or brings the open one to the front. The unit
    // loads in its helper off the main thread (at most 30 s); the window
    // follows once it is there, or openFailed says why not. False for a slot
    // without a unit.
    bool openEditor(const AudioEffectSlotConfig& slot);
    bool isPendingOpen(const std::string& slotID) const;
    // Abandons an open still under way; its helper ends when it answers.
    void cancelPendingOpen(const std::string& slotID);
    // Hides the window at once; with `maySave` the unit's state goes into the
    // store first. Nothing for a slot without an editor.
    void closeEditor(const std::string& slotID, bool maySave);
    void closeAll(bool maySave);
    // Writes the state of every editor into the store (at termination).
    void saveAllOnTermination();

    AudioUnitEditorWindow* window(const std::string& slotID) const;
    bool isOpen(const std::string& slotID) const;
    bool isRemoteInvalidated(const std::string& slotID) const;
    bool isApplyingPreset(const std::string& slotID) const;
    pid_t helperPID(const std::string& slotID) const;
    // The editor's view kind: "x11", "gtk2", "external" (the plug-in's own
    // window beside the generic view) or "generic".
    std::string viewKind(const std::string& slotID) const;
    // The format of the editor's idle renders; none without them.
    std::optional<InsertsEditorFormat> idleRenderFormat(const std::string& slotID) const;
    // A render or audition unit plays the slot: its editor is read-only.
    bool isRenderReadOnly(const std::string& slotID) const;
    // The window is shown at its final size (it starts invisible).
    bool isRevealed(const std::string& slotID) const;
    // The size the unit's UI last reported in any editor of this host.
    std::optional<QSize> lastKnownPluginSize(const AudioUnitID& component) const;

    // Applies a factory preset (-1: back to the state before the first one).
    bool applyPreset(const std::string& slotID, int index);
    // The unit's state read now, as stored bytes.
    std::optional<std::vector<std::uint8_t>> readState(const std::string& slotID);

Q_SIGNALS:
    // The unit of an open editor changed a parameter (after the store was told).
    void parameterChanged(const QString& slotID);
    void stateSaved(const QString& slotID);
    void editorOpened(const QString& slotID);
    // The user-facing text of a failed open.
    void openFailed(const QString& slotID, const QString& message);

private:
    struct Entry;
    struct Loaded;
    void finishOpen(const std::string& slotID, const std::string& requestID, std::shared_ptr<Loaded> loaded);
    void drainEvents(const std::string& slotID);
    void invalidate(const std::string& slotID);
    void saveNow(const std::string& slotID);
    void portEdited(const std::string& slotID, const std::string& symbol, float value);
    void applyPluginSize(const std::string& slotID, QSize size);
    void revealFallback(const std::string& slotID);
    void reveal(const std::string& slotID);
    static std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> componentKey(const AudioUnitID& unit) {
        return {unit.type, unit.subType, unit.manufacturer};
    }
    void livePortEdited(const std::string& slotID, const std::string& symbol, float value);
    std::optional<std::vector<std::uint8_t>> readAuditionState(const std::string& slotID);
    void noteChange(const std::string& slotID);

    void setHeartbeat(const std::string& slotID);
    // A render or an audition holds the editors of its slots: read-only and
    // without idle renders until it ends (an audition: until it is retired).
    void sessionsChanged();
    bool isHeldByRender(const std::string& slotID) const;
    // The store's chain changed: editors of slots that no longer hold their
    // unit close unsaved; a stored state that changed reaches the editor.
    void reconcile(bool restoring);
    bool eventFilter(QObject* watched, QEvent* event) override;

    InsertsPluginWindowHost& registry_;
    InsertsStore& store_;
    std::shared_ptr<void> renderObservation_;
    std::shared_ptr<void> storeObservation_;
    bool reconcileQueued_ = false;
    bool reconcileRestoring_ = false;
    std::map<std::string, std::unique_ptr<Entry>> entries_;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, QSize> lastKnownPluginSizes_;
    struct PendingOpen {
        AudioEffectSlotConfig slot;  // as asked for
        std::string requestID;
    };
    std::map<std::string, PendingOpen> pendingOpens_;
};

}  // namespace tarvello
