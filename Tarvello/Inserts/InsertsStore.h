#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <optional>

#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/InsertsWorkspace.h"

namespace tarvello {

// The chain the insert store has persisted as active (the selected variant), or
// the disabled default chain when nothing can be read. Safe from any thread.
InsertsConfig persistedActiveInserts();

// Replaces where persistedActiveInserts reads from (a reader that finds nothing
// gives the disabled default chain); none reads "insert.config" and
// "insert.selection.v1" of the standard defaults.
void installPersistedInsertsReader(std::function<std::optional<InsertsConfig>()> reader);

// Whoever keeps the undo history of the insert store's changes.
class InsertsHistoryOwner {
public:
    // Records the workspace as it was before a change, then forgets the redo history.
    virtual void recordInsertsChange(const InsertsWorkspace& before, bool keepsLaterPluginState) = 0;
    virtual void removeInsertsUndoEntries() = 0;
    virtual void purgeNonAppleUnitsFromHistory() = 0;

protected:
    ~InsertsHistoryOwner() = default;
};

// The state of the inserts in one line.
struct InsertsStatusSummary {
    std::string text;
    // The inserts take effect: no blind comparison, and active slots.
    bool isActive = false;
    // Worth a mention in summaries: a blind comparison, or active slots.
    bool isNoteworthy = false;
    friend bool operator==(const InsertsStatusSummary&, const InsertsStatusSummary&) = default;
};

// The store of the insert chains, as far as the undo history works with it.
class InsertsStore {
public:
    // Set and cleared by the owner alone, which clears it before it goes away.
    InsertsHistoryOwner* historyOwner = nullptr;
    InsertsWorkspace workspace;
    // Whether an open editor is applying a preset; none when no editor host exists.
    std::function<bool()> isApplyingAnyPreset;
    // Takes the live state of open editors into the chains; none without editors.
    std::function<void(InsertsWorkspace&)> editorStates;
    // Tells the player and the persisted chain about a new workspace.
    std::function<void(const InsertsWorkspace&)> onWorkspaceApplied;
    // A blind comparison hides which chain plays: nothing may be exported meanwhile.
    bool isBlind = false;
    // Ends a running automatic A/B switching and returns to the chosen chain; none without a player.
    std::function<void()> stopAutomaticComparison;

    // The selected chain: B when chosen and present, else A.
    const InsertsConfig& config() const;
    InsertsStatusSummary statusSummary() const;

    // Called after the workspace or the blind comparison changed; the
    // observation lasts as long as the returned token.
    std::shared_ptr<void> observe(std::function<void()> observer);
    // Whoever sets `isBlind` calls this; the store's own changes call it themselves.
    void notifyChanged();

    void captureEditorStates();
    // With `keepsLaterPluginState`, slots present now and in `applied` keep the
    // plug-in state they have now.
    void applyHistoryWorkspace(InsertsWorkspace applied, bool keepsLaterPluginState);
    // Records the current workspace in the owner's history; the owner, or none.
    InsertsHistoryOwner* pushInsertsUndoEntry(bool keepsLaterPluginState);
    // The default single chain; the history forgets its insert steps.
    void reset();
    // Empties the slots of other manufacturers' units here and in the history;
    // the names of the units taken out.
    std::vector<std::string> purgeNonAppleUnits();

    // The workspace with the live state of open editors in its slots; the
    // stored workspace when no editor is open.
    InsertsWorkspace workspaceWithLiveStates() const;
    // Makes `chain` (cut or padded to six slots) the only chain, with new
    // identities; nothing happens without a chain. With `captureFirst` the
    // editor states are taken in and the workspace before becomes an undo step.
    void restoreWorkspace(const std::optional<InsertsConfig>& chain, bool captureFirst);
    // The same for a whole A/B workspace, whose chains get new identities.
    void applyPresetWorkspace(InsertsWorkspace applied, bool captureFirst);

private:
    void workspaceApplied();

    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

}  // namespace tarvello
