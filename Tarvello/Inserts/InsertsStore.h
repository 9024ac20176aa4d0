#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <optional>

#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/InsertsWorkspace.h"

namespace tarvello {

class Defaults;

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

// The store of the user's insert chains: chain A, an optional chain B for
// comparison, the A/B and blind comparison, the undo steps of every chain edit
// and the persisted workspace. Main thread only.
class InsertsStore {
public:
    static constexpr const char* advancedKey = "inserts.advancedEnabled";
    static constexpr const char* unreadableKey = "insert.config.unreadable";

    // A store that reads and writes nothing.
    InsertsStore();
    // Loads the workspace stored in `defaults` and persists every change there;
    // an unreadable stored workspace is kept under "insert.config.unreadable".
    explicit InsertsStore(std::shared_ptr<Defaults> defaults, InsertsPluginWindowHost* windowHost = nullptr);
    // The stored workspace, else the disabled default chain; an unreadable one
    // leaves its key (so the next start meets it no more) and sets `setAside`;
    // one the settings store will not move stays whole under its key, unflagged.
    static InsertsWorkspace loadWorkspace(Defaults& defaults, bool* setAside = nullptr);
    // Whether the stored workspace could not be read when the store was made,
    // told once, for the notice that says so.
    bool takeChainSetAside() { return std::exchange(chainSetAside_, false); }

    // Set and cleared by the owner alone, which clears it before it goes away.
    InsertsHistoryOwner* historyOwner = nullptr;
    InsertsWorkspace workspace;
    // Whether an open editor is applying a preset; none when no editor host exists.
    std::function<bool()> isApplyingAnyPreset;
    // Takes the live state of open editors into the chains; none without editors.
    std::function<void(InsertsWorkspace&)> editorStates;
    // The channels an installed unit takes in and gives out, none when not
    // known; and the channel counts of the material listed for delivery. The
    // application installs both.
    std::function<std::optional<std::uint32_t>(const AudioUnitID&)> unitChannels;
    std::function<std::vector<std::int64_t>()> listedMaterialChannels;
    // Whether a unit with these codes is installed and usable; true while
    // that is not known. The application installs it.
    std::function<bool(const AudioUnitID&)> unitInstalled;
    // The name of the first active slot of the chain in use whose unit is not
    // installed: a delivery through it would fail after the start.
    std::optional<std::string> uninstalledSlot() const;
    // An active slot of the chain in use whose unit cannot process material
    // with this many channels.
    struct ChannelLayoutProblem {
        std::string slotID;
        std::string name;
        std::int64_t materialChannels = 0;
        friend bool operator==(const ChannelLayoutProblem&, const ChannelLayoutProblem&) = default;
    };
    // Each such slot once, with the first count of `material` it cannot
    // process; nothing while the chain is off.
    std::vector<ChannelLayoutProblem> channelLayoutProblems(const std::vector<std::int64_t>& material) const;
    // The same for the listed material.
    std::vector<ChannelLayoutProblem> channelLayoutProblems() const;
    // The same for every slot that holds a unit, the chain and the slot on or
    // off: what the slots show, so that a chain switched on later holds no surprise.
    std::vector<ChannelLayoutProblem> slotChannelLayoutProblems() const;
    // Tells the player and the persisted chain about a new workspace.
    std::function<void(const InsertsWorkspace&)> onWorkspaceApplied;
    // A blind comparison hides which chain plays: nothing may be exported meanwhile.
    bool isBlind = false;
    bool blindSwapped = false;
    // Whether the player has both chains ready to compare; none without a player.
    std::function<bool()> isComparisonReady;
    // Grows whenever the workspace is replaced whole (history, reset, preset).
    std::int64_t configurationEpoch = 0;
    // Counts plug-in parameter and state changes; per chain id, the count at its last change.
    std::int64_t postInsertsPlayerParameterRevision = 0;
    std::map<std::string, std::int64_t> parameterRevisions;
    // The variant the user chose last; automatic and blind switching leave it.
    InsertsVariant deliberateVariant = InsertsVariant::a;
    // Asked before a keep: true when the player keeps the variant itself once
    // its chain is ready; none without a player.
    std::function<bool(InsertsVariant)> keepVariantWhenReady;
    // What the player says about the comparison (empty when there is nothing to say).
    std::string comparisonStatus;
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
    // Called when `unitInstalled` or `unitChannels` may answer anew (a plug-in
    // scan ended): whether the chain can run may have changed, the chain has
    // not, so only these observers are told.
    std::shared_ptr<void> observeUnits(std::function<void()> observer);
    void notifyUnitsChanged();

    bool advancedEnabled() const { return advancedEnabled_; }
    bool isRestoringState() const { return isRestoringState_; }
    const std::optional<std::string>& persistedRevision() const { return persistedRevision_; }
    // The variant the stored forms record: the deliberate one while it exists.
    InsertsVariant persistableVariant() const;
    // Writes the envelope when the persistable workspace differs from the stored one.
    void persist();
    // Writes only the selection record when the persistable variant changed.
    void persistSelectionIfNeeded();
    // Installs a whole workspace; from history, changed chains get new identities.
    void applyWorkspace(InsertsWorkspace applied, bool fromHistory);

    void setAdvancedEnabled(bool on);
    void selectVariant(InsertsVariant variant, bool userChoice);
    void automaticComparisonDidStop(bool restore);
    void createComparison();
    void copySelectedToOther();
    void keepVariant(InsertsVariant variant);
    void startBlindComparison();
    void endBlindComparison();
    // "A"/"B", or "X"/"Y" while the comparison is blind.
    std::string displayLabel(InsertsVariant variant) const;

    // Edits of the selected chain; each change is one undo step.
    void setEnabled(bool on);
    void clearSlot(std::size_t index);
    void toggleBypass(std::size_t index);
    void bypassAll();
    void clearAllSlots();
    // The selected chain replaced whole (a picked unit): one undo step when it differs.
    void setConfig(InsertsConfig chain);
    // Moves the slot at `from` to before `to` (0...6); whether the chain changed.
    bool moveSlot(std::size_t from, std::size_t to, bool recordUndo);
    // A state an editor saved for the slot with this id.
    void updateStateData(const std::optional<std::vector<std::uint8_t>>& data, const std::string& slotID);
    // A parameter changed in the slot's chain (the selected chain without a slot).
    // The first of a run of changes to one slot is an undo step that brings
    // back the slot's state from before it.
    void noteParameterChange(const std::optional<std::string>& slotID);
    void bumpParameterRevision(const std::string& chainID);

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
    // The same with the preset's own switch and slots (none: nothing happens).
    void restoreWorkspace(bool enabled, const std::optional<std::vector<AudioEffectSlotConfig>>& slots, bool recordUndo);
    // The same for a whole A/B workspace, whose chains get new identities.
    void applyPresetWorkspace(InsertsWorkspace applied, bool captureFirst);

private:
    bool chainSetAside_ = false;
    void workspaceApplied();
    // The selected chain replaced by `chain` after an edit: undo step, then the change.
    void editSelected(InsertsConfig chain, bool recordUndo = true);
    InsertsConfig& selectedChain();
    void recordParameterStep(const std::string& slotID);
    std::vector<ChannelLayoutProblem> layoutProblems(const std::vector<AudioEffectSlotConfig>& slots,
                                                     const std::vector<std::int64_t>& material) const;

    std::shared_ptr<Defaults> defaults_;
    InsertsPluginWindowHost* windowHost_ = nullptr;
    bool advancedEnabled_ = false;
    bool isRestoringState_ = false;
    std::optional<std::string> persistedRevision_;
    std::optional<InsertsWorkspace> persistedWorkspace_;
    std::optional<InsertsVariant> persistedSelection_;
    // The slot whose parameter changes the undo step on top already covers.
    std::optional<std::string> parameterStepSlot_;

    std::vector<std::weak_ptr<std::function<void()>>> observers_;
    std::vector<std::weak_ptr<std::function<void()>>> unitObservers_;
};

}  // namespace tarvello
