/*
 * Holds the workspace of insert chains, a and an optional b, and keeps the settings store in step
 * with it. Most edits follow one path: editor states are captured into the workspace, an undo
 * entry is recorded, a changed copy is put in place, and workspaceApplied() persists it, runs the
 * applied hook and tells the observers. Moving only the selection skips that path and writes at
 * most a small selection value tied to the envelope's revision. The variant being heard and the
 * one the user chose are tracked apart, so automatic and blind comparisons can switch chains
 * without changing what is stored. Envelope and selection are read together under the persistence
 * lock.
 */
#include "Tarvello/Inserts/InsertsStore.h"

#include "Tarvello/Inserts/InsertsPluginWindowHost.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/Inserts/AudioUnitHostServices.h"
#include "Tarvello/Inserts/AudioUnitState.h"
#include "Tarvello/Inserts/InsertsPersistence.h"

namespace tarvello {
namespace {

std::mutex readerMutex;
// Being a function-local static, the reader exists from the first call on, whatever the order of
// static initialization. Use the returned reference only with readerMutex held.
std::function<std::optional<InsertsConfig>()>& installedReader() {
    static std::function<std::optional<InsertsConfig>()> reader;
    return reader;
}

}  // namespace

// An installed reader replaces the standard settings entirely: if it returns nothing or throws,
// the result is the default chain, not what the standard settings hold.
InsertsConfig persistedActiveInserts() {
    std::function<std::optional<InsertsConfig>()> reader;
    {
        const std::lock_guard lock(readerMutex);
        // Copied under the lock but called after it is released, so a slow reader blocks nobody
        // and a reader may itself install another without deadlock.
        reader = installedReader();
    }
    if (!reader) return InsertsLivePersistence::persistedActive(*Defaults::standard());
    try {
        if (auto chain = reader()) return *chain;
    } catch (...) {
        // Unreadable stored data falls back to the default chain.
    }
    return InsertsConfig::defaultChain();
}

// Installing an empty function brings persistedActiveInserts() back to the standard settings.
void installPersistedInsertsReader(std::function<std::optional<InsertsConfig>()> reader) {
    const std::lock_guard lock(readerMutex);
    installedReader() = std::move(reader);
}

namespace {

const Logger& appLog() {
    static const Logger log("app");
    return log;
}

InsertsWorkspace defaultWorkspace() {
    InsertsWorkspace fresh;
    fresh.a = InsertsConfig::defaultChain();
    fresh.aID = makeUUIDString();
    fresh.bID = makeUUIDString();
    return fresh.normalized();
}

// Missing and unreadable data both give no revision, which makes the next persist() write a whole
// envelope.
std::optional<std::string> storedRevision(const std::optional<std::vector<std::uint8_t>>& data) {
    if (!data) return std::nullopt;
    try {
        return InsertsWorkspaceEnvelope::decode(*data).documentRevision;
    } catch (...) {
        return std::nullopt;
    }
}

bool fairCoin() {
    static std::random_device source;
    return std::bernoulli_distribution(0.5)(source);
}

}  // namespace

InsertsStore::InsertsStore() = default;

// The window host is held as a plain pointer and captured by the hooks below, so it must outlive
// every use of them.
InsertsStore::InsertsStore(std::shared_ptr<Defaults> defaults, InsertsPluginWindowHost* windowHost)
    : defaults_(std::move(defaults)), windowHost_(windowHost) {
    workspace = loadWorkspace(*defaults_, &chainSetAside_);
    // A stored chain too large to read was set aside by the settings store itself.
    if (!defaults_->takeSetAsideKeys({InsertsLivePersistence::configKey, InsertsLivePersistence::selectionKey}).empty())
        chainSetAside_ = true;
    advancedEnabled_ = defaults_->boolean(advancedKey);
    std::optional<std::vector<std::uint8_t>> stored;
    {
        const std::lock_guard lock(InsertsLivePersistence::lock());
        // Read again after loadWorkspace(), which may have moved an unreadable envelope away; the
        // revision must describe what is stored now.
        stored = InsertsLivePersistence::readPersistedData(*defaults_).first;
    }
    persistedRevision_ = storedRevision(stored);
    // Only a readable envelope counts as a baseline. Without one persistedWorkspace_ stays empty,
    // and the first persist() writes even if the workspace has not changed since loading.
    if (persistedRevision_) {
        persistedWorkspace_ = workspace;
        persistedSelection_ = workspace.selected;
    }
    deliberateVariant = workspace.selected;
    if (windowHost_) {
        // Open editors speak for their slots: their live states are what a render should hear.
        editorStates = [host = windowHost_](InsertsWorkspace& live) {
            live.a = host->renderSnapshot(live.a);
            if (live.b) live.b = host->renderSnapshot(*live.b);
        };
        isApplyingAnyPreset = [host = windowHost_] { return host->isApplyingAnyPreset(); };
    }
}

std::vector<InsertsStore::ChannelLayoutProblem> InsertsStore::channelLayoutProblems(
    const std::vector<std::int64_t>& material) const {
    return layoutProblems(config().activeSlots(), material);
}

// Covers every slot that holds a component, whatever its bypass state, whereas
// channelLayoutProblems() asks only about the chain's active slots.
std::vector<InsertsStore::ChannelLayoutProblem> InsertsStore::slotChannelLayoutProblems() const {
    std::vector<AudioEffectSlotConfig> occupied;
    for (const auto& slot : config().slots)
        if (slot.component) occupied.push_back(slot);
    return layoutProblems(occupied, listedMaterialChannels ? listedMaterialChannels() : std::vector<std::int64_t>{});
}

// Gives at most one problem per slot, naming the first channel count it refuses. With material {1,
// 2, 6} and a unit of unknown layout, 1 and 2 pass and 6 is reported. Empty material gives no
// problems. Slots passed in must hold a component, since it is read directly.
std::vector<InsertsStore::ChannelLayoutProblem> InsertsStore::layoutProblems(
    const std::vector<AudioEffectSlotConfig>& slots, const std::vector<std::int64_t>& material) const {
    std::vector<ChannelLayoutProblem> problems;
    for (const AudioEffectSlotConfig& slot : slots) {
        // With no hook, or a hook that does not know the unit, the count stays empty and only the
        // limit to one or two channels applies.
        const std::optional<std::uint32_t> channels = unitChannels ? unitChannels(*slot.component) : std::nullopt;
        // The same test a render prepares each unit with: only mono and stereo
        // are hosted, and a unit takes as many channels as it gives.
        const auto refuses = [&](std::int64_t count) {
            if (count != 1 && count != 2) return true;
            if (!channels) return false;
            const AudioUnitChannelInfo info{1, 1, {int(*channels), int(*channels)}};
            return !supportsChannelConfiguration(count, count, info);
        };
        const auto refused = std::find_if(material.begin(), material.end(), refuses);
        if (refused != material.end()) problems.push_back({slot.id, slot.name, *refused});
    }
    return problems;
}

// Returns the first active slot whose unit is not installed. An unnamed slot yields "Audio Unit",
// so a hit never comes back as empty text; without the hook nothing can be checked and nothing is
// reported.
std::optional<std::string> InsertsStore::uninstalledSlot() const {
    if (!unitInstalled) return std::nullopt;
    for (const AudioEffectSlotConfig& slot : config().activeSlots())
        if (slot.component && !unitInstalled(*slot.component)) return slot.name.empty() ? std::string("Audio Unit") : slot.name;
    return std::nullopt;
}

std::vector<InsertsStore::ChannelLayoutProblem> InsertsStore::channelLayoutProblems() const {
    return channelLayoutProblems(listedMaterialChannels ? listedMaterialChannels() : std::vector<std::int64_t>{});
}

// Always returns a usable workspace: the stored one, or the default when nothing is stored or
// decoding fails. The setAside pointer may be null, and its target is set only once the unreadable
// value has left its key.
InsertsWorkspace InsertsStore::loadWorkspace(Defaults& defaults, bool* setAside) {
    std::optional<std::vector<std::uint8_t>> config, selection;
    {
        const std::lock_guard lock(InsertsLivePersistence::lock());
        // Both values are read in one hold, matching the single hold in persist(), so the
        // selection cannot come from a different moment than the envelope.
        std::tie(config, selection) = InsertsLivePersistence::readPersistedData(defaults);
    }
    if (!config) return defaultWorkspace();
    try {
        return workspaceFromEnvelope(InsertsWorkspaceEnvelope::decode(*config), selection);
    } catch (const std::exception& error) {
        // The user's chains are kept aside, never lost: the first unreadable
        // copy stays until someone looks at it. The key is cleared either way,
        // so that the next start meets it no more.
        try {
            if (!defaults.hasStoredValue(unreadableKey)) defaults.setAside(InsertsLivePersistence::configKey);
            else defaults.remove(InsertsLivePersistence::configKey);
        } catch (const std::exception& moveError) {
            // The store would not take the move (busy past its wait, a full disk):
            // the value stays whole under its key, the chain starts switched off
            // and the next start tries again.
            appLog().error("Inserts-Konfiguration nicht lesbar (" + std::to_string(config->size()) +
                           " Byte) und nicht beiseitegelegt, sie bleibt unter " +
                           std::string(InsertsLivePersistence::configKey) + ", Kette startet aus: " +
                           logPrivate(error.what()) + "; " + moveError.what());
            return defaultWorkspace();
        }
        if (setAside) *setAside = true;
        appLog().error("Inserts-Konfiguration nicht lesbar (" + std::to_string(config->size()) +
                       " Byte) — Roh-Blob unter " + unreadableKey + " gesichert, Kette startet aus: " +
                       logPrivate(error.what()));
        return defaultWorkspace();
    }
}

const InsertsConfig& InsertsStore::config() const { return workspace.selectedConfig(); }

// The writable counterpart of config(), falling back to a when b is selected but absent. Whoever
// writes through it must call workspaceApplied() afterwards, or the change is neither stored nor
// announced.
InsertsConfig& InsertsStore::selectedChain() {
    return workspace.selected == InsertsVariant::b && workspace.b ? *workspace.b : workspace.a;
}

InsertsStatusSummary InsertsStore::statusSummary() const {
    // During a blind comparison nothing is taken from the chain, because its status could tell the
    // two variants apart.
    if (isBlind) return {localized("inserts.compare.blindActive"), false, true};
    const bool active = config().hasActiveSlots();
    return {config().statusText(), active, active};
}

namespace {

using StoreObservers = std::vector<std::weak_ptr<std::function<void()>>>;

// The list keeps only a weak reference; the returned token is the owner. Dropping the token ends
// the observation, so a caller that ignores the result is never called.
std::shared_ptr<void> addStoreObserver(StoreObservers& observers, std::function<void()> observer) {
    auto shared = std::make_shared<std::function<void()>>(std::move(observer));
    observers.push_back(shared);
    return shared;
}

// Walks a copy, since an observer that adds another would reallocate the list in mid-loop. One
// added during the round is first called in the next, and one whose token is dropped by an earlier
// observer is skipped. Locking keeps the function alive while it runs.
void tellStoreObservers(StoreObservers& observers) {
    std::erase_if(observers, [](const auto& weak) { return weak.expired(); });
    auto current = observers;  // an observer may observe in turn
    for (const auto& weak : current)
        if (auto observer = weak.lock()) (*observer)();
}

}  // namespace

std::shared_ptr<void> InsertsStore::observe(std::function<void()> observer) {
    return addStoreObserver(observers_, std::move(observer));
}

void InsertsStore::notifyChanged() { tellStoreObservers(observers_); }

std::shared_ptr<void> InsertsStore::observeUnits(std::function<void()> observer) {
    return addStoreObserver(unitObservers_, std::move(observer));
}

void InsertsStore::notifyUnitsChanged() { tellStoreObservers(unitObservers_); }

// The common end of every content change. Persisting comes first, so the hook and the observers
// run after the attempt to store the workspace.
void InsertsStore::workspaceApplied() {
    persist();
    if (onWorkspaceApplied) onWorkspaceApplied(workspace);
    notifyChanged();
}

// A deliberate choice of b holds only while b exists; after that the current selection stands in
// for it.
InsertsVariant InsertsStore::persistableVariant() const {
    return deliberateVariant == InsertsVariant::b && !workspace.b ? workspace.selected : deliberateVariant;
}

// Does nothing without a settings store or when the stored workspace is already equal. Each write
// gets a new revision, so a selection saved for an earlier envelope cannot be taken for this
// one's.
void InsertsStore::persist() {
    if (!defaults_) return;
    const InsertsVariant variant = persistableVariant();
    InsertsWorkspace stored = workspace;
    // The user's choice is stored, not the variant just being heard: if the user chose a and a
    // comparison is playing b, a is written.
    stored.selected = variant;
    if (persistedWorkspace_ && *persistedWorkspace_ == stored) return;
    const std::string revision = makeUUIDString();
    std::vector<std::uint8_t> bytes;
    try {
        bytes = InsertsWorkspaceEnvelope::of(stored, revision).encoded();
    } catch (const std::exception&) {
        // The stored data and the persisted fields stay as they were, so the next change tries to
        // write again.
        return;
    }
    {
        // One hold for both, so a render never reads the new envelope beside an old selection.
        const std::lock_guard lock(InsertsLivePersistence::lock());
        defaults_->set(InsertsLivePersistence::configKey, DefaultsData{std::move(bytes)});
        // The envelope already carries the selection, and a leftover value would belong to the
        // previous revision.
        defaults_->remove(InsertsLivePersistence::selectionKey);
    }
    persistedRevision_ = revision;
    persistedWorkspace_ = std::move(stored);
    persistedSelection_ = variant;
}

// Saves a moved selection without encoding the whole workspace again. The saved value names the
// envelope's revision; where there is none yet, the full persist() is needed.
void InsertsStore::persistSelectionIfNeeded() {
    if (!defaults_) return;
    const InsertsVariant variant = persistableVariant();
    if (persistedSelection_ == variant) return;
    if (!persistedRevision_) return persist();
    InsertsLivePersistence::saveSelection(variant, *persistedRevision_, *defaults_);
    persistedSelection_ = variant;
}

// Puts a whole workspace in place. From history it also raises the configuration epoch and gives
// changed chains new IDs; other callers do this themselves where they need it. The open parameter
// step is closed, so the next parameter change records its own undo step.
void InsertsStore::applyWorkspace(InsertsWorkspace applied, bool fromHistory) {
    parameterStepSlot_.reset();
    // The former value is put back at the end rather than false, because applyPresetWorkspace()
    // holds the flag set around its call.
    const bool wasRestoring = isRestoringState_;
    if (fromHistory) {
        isRestoringState_ = true;
        ++configurationEpoch;
        // A chain that changed gets an identity no cache or revision knows yet.
        const auto same = [](const InsertsConfig& x, const InsertsConfig& y) {
            return x.enabled == y.enabled && x.slots == y.slots;
        };
        // Only chains that differ in their enabled flag or slots get a new ID. An undo that
        // touches b alone gives b a fresh one, while a keeps the ID it came with. Chain b also
        // counts as changed when it appears or disappears.
        if (!same(applied.a, workspace.a)) applied.aID = makeUUIDString();
        if (applied.b.has_value() != workspace.b.has_value() || (applied.b && !same(*applied.b, *workspace.b)))
            applied.bID = makeUUIDString();
    }
    const InsertsVariant before = workspace.selected;
    workspace = applied.normalized();
    // Compared after normalized(), so a selection changed by normalizing counts as well. A
    // selection that arrives with a workspace is treated as the user's choice.
    if (workspace.selected != before) deliberateVariant = workspace.selected;
    else if (deliberateVariant == InsertsVariant::b && !workspace.b) deliberateVariant = workspace.selected;
    // Revisions of chain IDs that are no longer in use are dropped; otherwise the map would grow
    // with each newly made ID.
    std::erase_if(parameterRevisions, [&](const auto& entry) {
        return entry.first != workspace.aID && !(workspace.b && entry.first == workspace.bID);
    });
    workspaceApplied();
    isRestoringState_ = wasRestoring;
}

// Brings the open editors' live plug-in states into the workspace. Edits call this before they
// copy config(), since a copy taken earlier would carry the old states and write them back.
// Without the editorStates hook, or with equivalent states, nothing is applied or announced.
void InsertsStore::captureEditorStates() {
    InsertsWorkspace snapshot = workspace;
    if (editorStates) editorStates(snapshot);
    bool anyChange = false;
    const auto compare = [&](const InsertsConfig& now, InsertsConfig& captured, const std::string& chainID) {
        bool changed = false;
        for (std::size_t i = 0; i < now.slots.size() && i < captured.slots.size(); ++i) {
            // An equivalent re-encoding of the same state is no change.
            if (audioUnitStatesEqual(now.slots[i].stateData, captured.slots[i].stateData))
                captured.slots[i].stateData = now.slots[i].stateData;
            else
                changed = true;
        }
        if (changed) bumpParameterRevision(chainID);
        anyChange = anyChange || changed;
    };
    compare(workspace.a, snapshot.a, workspace.aID);
    if (workspace.b && snapshot.b) compare(*workspace.b, *snapshot.b, workspace.bID);
    if (!anyChange) return;
    workspace = std::move(snapshot);
    workspaceApplied();
}

// Applies an undo or redo entry. With keepsLaterPluginState, undoing a bypass, for example, leaves
// the parameter changes made since then in place. The blind comparison ends first, while the
// workspace it refers to is still there.
void InsertsStore::applyHistoryWorkspace(InsertsWorkspace applied, bool keepsLaterPluginState) {
    endBlindComparison();
    if (keepsLaterPluginState) {
        // The pointers lead into workspace and are valid only until applyWorkspace() replaces it.
        // If both chains hold the same slot ID, emplace keeps the entry from a.
        std::map<std::string, const AudioEffectSlotConfig*> current;
        for (const auto& slot : workspace.a.slots) current.emplace(slot.id, &slot);
        if (workspace.b)
            for (const auto& slot : workspace.b->slots) current.emplace(slot.id, &slot);
        // Only a plug-in still in its slot keeps the state it has now.
        const auto carry = [&](InsertsConfig& chain) {
            for (auto& slot : chain.slots) {
                const auto now = current.find(slot.id);
                if (slot.component && now != current.end() && now->second->component == slot.component)
                    slot.stateData = now->second->stateData;
            }
        };
        carry(applied.a);
        if (applied.b) carry(*applied.b);
    }
    applyWorkspace(std::move(applied), true);
}

// Records the workspace as it is now, so it must be called before the change. It also closes the
// open parameter step, so that later parameter changes are not merged into one from before this
// entry. Returns null when there is no history owner.
InsertsHistoryOwner* InsertsStore::pushInsertsUndoEntry(bool keepsLaterPluginState) {
    parameterStepSlot_.reset();
    if (historyOwner) historyOwner->recordInsertsChange(workspace, keepsLaterPluginState);
    return historyOwner;
}

// The undo entries go first, so no later undo can bring back the chains from before the reset. The
// epoch is raised here because applyWorkspace() does that only for history.
void InsertsStore::reset() {
    if (historyOwner) historyOwner->removeInsertsUndoEntries();
    endBlindComparison();
    ++configurationEpoch;
    applyWorkspace(defaultWorkspace(), false);
}

// The history is purged even if the current workspace held no such unit, since an older entry may
// still have one that an undo would bring back.
std::vector<std::string> InsertsStore::purgeNonAppleUnits() {
    captureEditorStates();
    auto [purged, removed] = workspace.purgeNonAppleUnits();
    if (!removed.empty()) applyWorkspace(std::move(purged), false);
    if (historyOwner) historyOwner->purgeNonAppleUnitsFromHistory();
    return removed;
}

// The states go into a copy only: nothing is stored, no revision moves and no observer is told.
InsertsWorkspace InsertsStore::workspaceWithLiveStates() const {
    InsertsWorkspace live = workspace;
    if (editorStates) editorStates(live);
    return live;
}

void InsertsStore::restoreWorkspace(const std::optional<InsertsConfig>& chain, bool captureFirst) {
    if (!chain) return;
    restoreWorkspace(chain->enabled, chain->slots, captureFirst);
}

// Only chain a is filled, so applying the result replaces a comparison as well. Empty slots mean
// there is nothing to restore and leave everything unchanged.
void InsertsStore::restoreWorkspace(bool enabled, const std::optional<std::vector<AudioEffectSlotConfig>>& slots,
                                    bool recordUndo) {
    if (!slots) return;
    InsertsWorkspace applied;
    applied.a.enabled = enabled;
    applied.a.slots = *slots;
    applyPresetWorkspace(std::move(applied), recordUndo);
}

// The capture goes before the undo entry, so undo returns to what the editors held and not to
// older stored states. Both chains get new IDs even if their content is equal, so nothing kept
// under the old IDs matches.
void InsertsStore::applyPresetWorkspace(InsertsWorkspace applied, bool captureFirst) {
    if (captureFirst) {
        captureEditorStates();
        pushInsertsUndoEntry(false);
    }
    if (stopAutomaticComparison) stopAutomaticComparison();
    endBlindComparison();
    // Set across applyWorkspace(), so the applied hook and the observers can see that this is a
    // restore.
    isRestoringState_ = true;
    ++configurationEpoch;
    applied.aID = makeUUIDString();
    applied.bID = makeUUIDString();
    applyWorkspace(std::move(applied), false);
    isRestoringState_ = false;
}

void InsertsStore::setAdvancedEnabled(bool on) {
    if (advancedEnabled_ == on) return;
    captureEditorStates();
    advancedEnabled_ = on;
    if (defaults_) defaults_->set(advancedKey, on);
    endBlindComparison();
    notifyChanged();
}

// Choosing b without a chain b is ignored. With userChoice false, as in the blind comparison, only
// the audible selection moves; deliberateVariant and the stored selection stay.
void InsertsStore::selectVariant(InsertsVariant variant, bool userChoice) {
    if (variant == InsertsVariant::b && !workspace.b) return;
    if (userChoice) {
        // Stopping goes before the assignment: should it lead to automaticComparisonDidStop(),
        // that sets deliberateVariant too and would overwrite the new choice.
        if (stopAutomaticComparison) stopAutomaticComparison();
        deliberateVariant = variant;
    }
    if (variant != workspace.selected) {
        workspace.selected = variant;
        // Only the selection moved: nothing to write back or persist here.
        if (onWorkspaceApplied) onWorkspaceApplied(workspace);
        notifyChanged();
    }
    if (userChoice) persistSelectionIfNeeded();
}

// If the user chose a and the comparison stops on b, restore goes back to a; without restore, b
// becomes the deliberate choice and is saved.
void InsertsStore::automaticComparisonDidStop(bool restore) {
    if (restore && workspace.selected != persistableVariant()) selectVariant(persistableVariant(), false);
    deliberateVariant = workspace.selected;
    persistSelectionIfNeeded();
}

void InsertsStore::createComparison() {
    if (!advancedEnabled_ || workspace.b || isBlind || (isApplyingAnyPreset && isApplyingAnyPreset())) return;
    captureEditorStates();
    pushInsertsUndoEntry(true);
    InsertsWorkspace applied = workspace;
    // Chain b is filled and a selected before the copy, so that a is the source and b the target.
    // Afterwards b is selected, and further edits go to the new variant.
    applied.b = applied.a;
    applied.selected = InsertsVariant::a;
    applied = applied.copySelectedToOther();
    applied.selected = InsertsVariant::b;
    applyWorkspace(std::move(applied), false);
}

void InsertsStore::copySelectedToOther() {
    if (!workspace.b || isBlind || (isApplyingAnyPreset && isApplyingAnyPreset())) return;
    captureEditorStates();
    pushInsertsUndoEntry(true);
    applyWorkspace(workspace.copySelectedToOther(), false);
}

void InsertsStore::keepVariant(InsertsVariant variant) {
    if (!workspace.b || (isApplyingAnyPreset && isApplyingAnyPreset())) return;
    // The hook may take the task over. If it returns true, nothing more happens here, not even an
    // undo entry.
    if (keepVariantWhenReady && keepVariantWhenReady(variant)) return;
    captureEditorStates();
    pushInsertsUndoEntry(true);
    endBlindComparison();
    applyWorkspace(workspace.keepOnly(variant), false);
}

void InsertsStore::startBlindComparison() {
    if (!advancedEnabled_ || !workspace.b || !isComparisonReady || !isComparisonReady()) return;
    captureEditorStates();
    if (stopAutomaticComparison) stopAutomaticComparison();
    // Two independent draws: this one decides which variant is labelled X, the one below which is
    // heard first. Neither the label nor the starting order therefore reveals the variant.
    blindSwapped = fairCoin();
    isBlind = true;
    notifyChanged();
    selectVariant(fairCoin() ? InsertsVariant::b : InsertsVariant::a, false);
}

// The variant heard at the end becomes the deliberate one and is saved. Callers about to replace
// the workspace may call this at any time; it does nothing unless a blind comparison is running.
void InsertsStore::endBlindComparison() {
    if (!isBlind) return;
    isBlind = false;
    deliberateVariant = workspace.selected;
    persistSelectionIfNeeded();
    notifyChanged();
}

std::string InsertsStore::displayLabel(InsertsVariant variant) const {
    // Unswapped, a gives true != false and reads X, while b reads Y. Swapped, a gives true != true
    // and reads Y, while b reads X.
    if (isBlind) return ((variant == InsertsVariant::a) != blindSwapped) ? "X" : "Y";
    return variant == InsertsVariant::a ? "A" : "B";
}

// Replaces the selected chain. An equal chain returns before the undo entry, so edits without
// effect leave no empty undo step. The entry must precede the assignment, because it records the
// current workspace.
void InsertsStore::editSelected(InsertsConfig chain, bool recordUndo) {
    if (chain == config()) return;
    if (recordUndo) pushInsertsUndoEntry(true);
    selectedChain() = std::move(chain);
    workspaceApplied();
}

void InsertsStore::setConfig(InsertsConfig chain) { editSelected(std::move(chain)); }

void InsertsStore::setEnabled(bool on) {
    if (config().enabled == on) return;
    captureEditorStates();
    InsertsConfig chain = config();
    chain.enabled = on;
    editSelected(std::move(chain));
}

void InsertsStore::clearSlot(std::size_t index) {
    captureEditorStates();
    InsertsConfig chain = config();
    // An index past the end leaves the copy unchanged, and editSelected() then drops it without an
    // undo step. The same holds for toggleBypass().
    if (index < chain.slots.size()) chain.slots[index] = AudioEffectSlotConfig::emptySlot();
    editSelected(std::move(chain));
}

void InsertsStore::toggleBypass(std::size_t index) {
    captureEditorStates();
    InsertsConfig chain = config();
    if (index < chain.slots.size()) chain.slots[index].bypassed = !chain.slots[index].bypassed;
    editSelected(std::move(chain));
}

void InsertsStore::bypassAll() {
    captureEditorStates();
    InsertsConfig chain = config();
    for (auto& slot : chain.slots)
        if (slot.component) slot.bypassed = true;
    editSelected(std::move(chain));
}

void InsertsStore::clearAllSlots() {
    captureEditorStates();
    InsertsConfig chain = config();
    for (auto& slot : chain.slots)
        if (slot.component) slot = AudioEffectSlotConfig::emptySlot();
    editSelected(std::move(chain));
}

// Here `to` is an insertion point in the chain before removal, from 0 to its size. Moving 0 to 2
// in [P, Q, R] first leaves [Q, R], then inserts at 2 - 1 = 1 and gives [Q, P, R]. The points
// `from` and `from` + 1 both mean the slot stays where it is.
bool InsertsStore::moveSlot(std::size_t from, std::size_t to, bool recordUndo) {
    captureEditorStates();
    InsertsConfig chain = config();
    if (from < chain.slots.size() && to <= chain.slots.size() && to != from && to != from + 1) {
        AudioEffectSlotConfig moved = std::move(chain.slots[from]);
        chain.slots.erase(chain.slots.begin() + std::ptrdiff_t(from));
        chain.slots.insert(chain.slots.begin() + std::ptrdiff_t(to > from ? to - 1 : to), std::move(moved));
    }
    // Also catches a move between equal slots, which changes nothing. The result tells the caller
    // whether the order really changed.
    if (chain == config()) return false;
    editSelected(std::move(chain), recordUndo);
    return true;
}

// Looks for the slot in the selected chain first, then in a, then in b, so the selected chain wins
// if both hold the ID. No undo entry is recorded.
void InsertsStore::updateStateData(const std::optional<std::vector<std::uint8_t>>& data, const std::string& slotID) {
    const auto holds = [&](InsertsConfig& chain) -> AudioEffectSlotConfig* {
        const auto found = std::find_if(chain.slots.begin(), chain.slots.end(), [&](const auto& s) { return s.id == slotID; });
        return found == chain.slots.end() ? nullptr : &*found;
    };
    if (auto* slot = holds(selectedChain())) {
        if (audioUnitStatesEqual(slot->stateData, data)) return;
        slot->stateData = data;
        return workspaceApplied();
    }
    AudioEffectSlotConfig* other = holds(workspace.a);
    if (!other && workspace.b) other = holds(*workspace.b);
    if (!other) return persist();
    other->stateData = data;
    workspaceApplied();
}

// Without a slot ID the selected chain's revision is raised, but no undo step is recorded, as
// there is no slot to take back. An ID found in neither chain is ignored.
void InsertsStore::noteParameterChange(const std::optional<std::string>& slotID) {
    const auto holds = [&](const InsertsConfig& chain) {
        return std::any_of(chain.slots.begin(), chain.slots.end(), [&](const auto& s) { return s.id == *slotID; });
    };
    if (!slotID) return bumpParameterRevision(workspace.variantID(workspace.selected == InsertsVariant::b && workspace.b
                                                                      ? InsertsVariant::b
                                                                      : InsertsVariant::a));
    if (holds(workspace.a)) {
        recordParameterStep(*slotID);
        return bumpParameterRevision(workspace.aID);
    }
    if (workspace.b && holds(*workspace.b)) {
        recordParameterStep(*slotID);
        bumpParameterRevision(workspace.bID);
    }
}

// Undo after a parameter change takes back that change, not the step before
// it. The step holds the workspace with the open editors' states, but the
// changed slot with the state the store still has (its editor holds the new one).
void InsertsStore::recordParameterStep(const std::string& slotID) {
    // Successive changes to the same slot share one step until another slot changes or an edit
    // resets parameterStepSlot_. Changes to P, P, Q, P record three steps.
    if (!historyOwner || parameterStepSlot_ == slotID) return;
    InsertsWorkspace before = workspace;
    if (editorStates) editorStates(before);
    const auto keepStored = [&](const InsertsConfig& stored, InsertsConfig& chain) {
        for (std::size_t i = 0; i < chain.slots.size() && i < stored.slots.size(); ++i)
            if (chain.slots[i].id == slotID) chain.slots[i].stateData = stored.slots[i].stateData;
    };
    keepStored(workspace.a, before.a);
    if (workspace.b && before.b) keepStored(*workspace.b, *before.b);
    // Passed as false because keeping later plug-in states would put the changed parameter
    // straight back on undo.
    historyOwner->recordInsertsChange(before, false);
    parameterStepSlot_ = slotID;
}

// One counter serves both chains, so no two changes share a number: with the counter at 4, a
// change in a gives a 5 and a following one in b gives b 6.
void InsertsStore::bumpParameterRevision(const std::string& chainID) {
    ++postInsertsPlayerParameterRevision;
    parameterRevisions[chainID] = postInsertsPlayerParameterRevision;
    notifyChanged();
}

}  // namespace tarvello
