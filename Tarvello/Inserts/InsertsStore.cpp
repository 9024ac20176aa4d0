#include "Tarvello/Inserts/InsertsStore.h"

#include <mutex>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Inserts/InsertsPersistence.h"

namespace tarvello {
namespace {

std::mutex readerMutex;
std::function<std::optional<InsertsConfig>()>& installedReader() {
    static std::function<std::optional<InsertsConfig>()> reader;
    return reader;
}

}  // namespace

InsertsConfig persistedActiveInserts() {
    std::function<std::optional<InsertsConfig>()> reader;
    {
        const std::lock_guard lock(readerMutex);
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

void installPersistedInsertsReader(std::function<std::optional<InsertsConfig>()> reader) {
    const std::lock_guard lock(readerMutex);
    installedReader() = std::move(reader);
}

const InsertsConfig& InsertsStore::config() const {
    return workspace.selected == InsertsWorkspace::Variante::b && workspace.b ? *workspace.b : workspace.a;
}

InsertsStatusSummary InsertsStore::statusSummary() const {
    if (isBlind) return {localized("inserts.compare.blindActive"), false, true};
    const bool active = config().hasActiveSlots();
    return {config().statusText(), active, active};
}

std::shared_ptr<void> InsertsStore::observe(std::function<void()> observer) {
    auto shared = std::make_shared<std::function<void()>>(std::move(observer));
    observers_.push_back(shared);
    return shared;
}

void InsertsStore::notifyChanged() {
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    auto current = observers_;  // an observer may observe in turn
    for (const auto& weak : current)
        if (auto observer = weak.lock()) (*observer)();
}

void InsertsStore::workspaceApplied() {
    if (onWorkspaceApplied) onWorkspaceApplied(workspace);
    notifyChanged();
}

void InsertsStore::captureEditorStates() {
    if (editorStates) editorStates(workspace);
}

void InsertsStore::applyHistoryWorkspace(InsertsWorkspace applied, bool keepsLaterPluginState) {
    if (keepsLaterPluginState) {
        std::vector<const AudioEffectSlotConfig*> current;
        for (const auto& slot : workspace.a.slots) current.push_back(&slot);
        if (workspace.b)
            for (const auto& slot : workspace.b->slots) current.push_back(&slot);
        auto carry = [&](InsertsConfig& chain) {
            for (auto& slot : chain.slots)
                for (const auto* now : current)
                    if (now->id == slot.id) {
                        slot.stateData = now->stateData;
                        break;
                    }
        };
        carry(applied.a);
        if (applied.b) carry(*applied.b);
    }
    workspace = std::move(applied);
    workspaceApplied();
}

InsertsHistoryOwner* InsertsStore::pushInsertsUndoEntry(bool keepsLaterPluginState) {
    if (historyOwner) historyOwner->recordInsertsChange(workspace, keepsLaterPluginState);
    return historyOwner;
}

void InsertsStore::reset() {
    InsertsWorkspace fresh;
    fresh.a.slots = InsertsConfig::defaultSlots();
    workspace = std::move(fresh);
    workspaceApplied();
    if (historyOwner) historyOwner->removeInsertsUndoEntries();
}

std::vector<std::string> InsertsStore::purgeNonAppleUnits() {
    auto [purged, removed] = workspace.purgeNonAppleUnits();
    if (removed.empty()) return removed;
    workspace = std::move(purged);
    workspaceApplied();
    if (historyOwner) historyOwner->purgeNonAppleUnitsFromHistory();
    return removed;
}

InsertsWorkspace InsertsStore::workspaceWithLiveStates() const {
    InsertsWorkspace live = workspace;
    if (editorStates) editorStates(live);
    return live;
}

namespace {

void fitToSlotCount(InsertsConfig& chain) {
    if (chain.slots.size() > InsertsConfig::slotCount) chain.slots.resize(InsertsConfig::slotCount);
    while (chain.slots.size() < InsertsConfig::slotCount) chain.slots.push_back(AudioEffectSlotConfig::emptySlot());
}

}  // namespace

void InsertsStore::restoreWorkspace(const std::optional<InsertsConfig>& chain, bool captureFirst) {
    if (!chain) return;
    InsertsWorkspace applied;
    applied.a = *chain;
    applyPresetWorkspace(std::move(applied), captureFirst);
}

void InsertsStore::applyPresetWorkspace(InsertsWorkspace applied, bool captureFirst) {
    if (captureFirst) {
        captureEditorStates();
        pushInsertsUndoEntry(false);
    }
    if (stopAutomaticComparison) stopAutomaticComparison();
    isBlind = false;
    fitToSlotCount(applied.a);
    if (applied.b) fitToSlotCount(*applied.b);
    applied.aID = makeUUIDString();
    applied.bID = makeUUIDString();
    workspace = std::move(applied);
    workspaceApplied();
}

}  // namespace tarvello
