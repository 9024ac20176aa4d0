#include "Tarvello/Inserts/InsertsPluginWindowHost.h"

#include <algorithm>
#include <thread>

#include "Platform/Files/FileOps.h"
#include "Platform/Log/Log.h"
#include "Tarvello/Inserts/AudioUnitState.h"
#include "Tarvello/Inserts/InsertsHelperAnswer.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "Tarvello/Inserts/InsertsStore.h"

namespace tarvello {

InsertsPluginWindowHost::~InsertsPluginWindowHost() {
    // Restores into audition units use the host to the end.
    std::unique_lock lock(mutex_);
    restoresDone_.wait(lock, [&] { return restoreThreads_ == 0; });
}

InsertsPluginWindowHost& InsertsPluginWindowHost::shared() {
    static InsertsPluginWindowHost host;
    return host;
}

void InsertsPluginWindowHost::registerEditor(const std::string& slotID, OpenEditor editor) {
    const std::lock_guard lock(mutex_);
    editors_[slotID] = std::move(editor);
}

void InsertsPluginWindowHost::unregisterEditor(const std::string& slotID) {
    const std::lock_guard lock(mutex_);
    editors_.erase(slotID);
}

void InsertsPluginWindowHost::setPendingOpen(const std::string& slotID, bool pending) {
    const std::lock_guard lock(mutex_);
    if (pending)
        pendingOpens_.insert(slotID);
    else
        pendingOpens_.erase(slotID);
}

namespace {
std::optional<std::vector<std::uint8_t>> readUnitState(const AudioUnitLiveRenderBinding& binding);
}

InsertsConfig InsertsPluginWindowHost::renderSnapshot(const InsertsConfig& chain, bool withAuditionUnits) const {
    std::map<std::string, OpenEditor> editors;
    {
        const std::lock_guard lock(mutex_);
        editors = editors_;
    }
    InsertsConfig snapshot = chain;
    for (auto& slot : snapshot.slots) {
        if (!slot.component) continue;
        // An auditioned unit holds what the user hears; one whose restore is
        // under way holds nothing certain, and the stored state stands.
        if (const auto binding = withAuditionUnits ? auditionBinding(slot, false) : std::nullopt)
            if (!isApplyingPreset(slot.id))
                if (auto state = readUnitState(*binding)) {
                    slot.stateData = std::move(*state);
                    continue;
                }
        const auto found = editors.find(slot.id);
        if (found == editors.end() || !(found->second.component == *slot.component)) continue;
        const OpenEditor& editor = found->second;
        if (editor.isInvalidated && editor.isInvalidated()) {
            static const Logger log("app");
            log.info("Render-Schnappschuss: '" + editor.title + "' ungültig — gespeicherter Zustand gilt.");
            continue;
        }
        if (editor.isApplyingPreset && editor.isApplyingPreset()) continue;
        if (!editor.readState) continue;
        if (auto state = editor.readState()) slot.stateData = std::move(*state);
    }
    return snapshot;
}

std::optional<AudioUnitLiveRenderBinding> InsertsPluginWindowHost::auditionBinding(const AudioEffectSlotConfig& slot,
                                                                                   bool withRetiring) const {
    if (!slot.component) return std::nullopt;
    const std::lock_guard lock(mutex_);
    // The active audition, while its bindings still match the store's chain.
    if (session_ && session_->auditionStore && session_->configurationEpoch == session_->auditionStore->configurationEpoch) {
        const auto found = session_->bindingsBySlotID.find(slot.id);
        if (found != session_->bindingsBySlotID.end()) {
            if (!withRetiring && session_->closedRestorePending.count(slot.id)) return std::nullopt;
            if (found->second.component == *slot.component) return found->second;
            return std::nullopt;
        }
    }
    if (!withRetiring || !lastAuditionID_) return std::nullopt;
    // The audition that just ended still holds what was heard, as long as the
    // slot is what it played and no restore has come between.
    const auto retiring = retiringAuditions_.find(*lastAuditionID_);
    if (retiring == retiringAuditions_.end()) return std::nullopt;
    const ActiveLiveRenderSession& ended = *retiring->second;
    if (ended.retirementRestoreGeneration != restoreGeneration_ || ended.failedRestoreSlots.count(slot.id) ||
        ended.closedRestorePending.count(slot.id) || !ended.retirementConfig)
        return std::nullopt;
    const auto found = ended.bindingsBySlotID.find(slot.id);
    if (found == ended.bindingsBySlotID.end() || !(found->second.component == *slot.component)) return std::nullopt;
    for (const auto& played : ended.retirementConfig->slots)
        if (played.id == slot.id && played.component && *played.component == *slot.component)
            return audioUnitStatesEqual(played.stateData, slot.stateData) ? std::optional(found->second) : std::nullopt;
    return std::nullopt;
}

InsertsConfig InsertsPluginWindowHost::captureRenderConfiguration(const InsertsConfig& chain) const {
    InsertsConfig captured = renderSnapshot(chain);
    for (std::size_t i = 0; i < chain.slots.size(); ++i) {
        const auto binding = auditionBinding(chain.slots[i], true);
        if (!binding) continue;
        bool active = false;
        {
            const std::lock_guard lock(mutex_);
            active = session_ && session_->bindingsBySlotID.count(chain.slots[i].id);
        }
        if (active) continue;  // the snapshot has read it already
        if (auto state = readUnitState(*binding)) captured.slots[i].stateData = std::move(*state);
    }
    return captured;
}

bool InsertsPluginWindowHost::hasOpenEditor() const {
    const std::lock_guard lock(mutex_);
    return !editors_.empty() || !pendingOpens_.empty();
}

bool InsertsPluginWindowHost::hasVisibleEditorOrPendingOpen() const {
    std::vector<std::function<bool()>> visible;
    {
        const std::lock_guard lock(mutex_);
        if (!pendingOpens_.empty()) return true;
        for (const auto& [id, editor] : editors_)
            if (editor.isVisible) visible.push_back(editor.isVisible);
    }
    return std::any_of(visible.begin(), visible.end(), [](const auto& shown) { return shown(); });
}

bool InsertsPluginWindowHost::isApplyingPreset(const std::string& slotID) const {
    std::function<bool()> applying;
    {
        const std::lock_guard lock(mutex_);
        if (auto it = editors_.find(slotID); it != editors_.end()) applying = it->second.isApplyingPreset;
    }
    return applying && applying();
}

bool InsertsPluginWindowHost::isApplyingAnyPreset() const {
    std::vector<std::function<bool()>> applying;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [id, editor] : editors_)
            if (editor.isApplyingPreset) applying.push_back(editor.isApplyingPreset);
    }
    return std::any_of(applying.begin(), applying.end(), [](const auto& busy) { return busy(); });
}

namespace {

const Logger& sessionLog() {
    static const Logger log("app");
    return log;
}

std::map<std::string, AudioUnitLiveRenderBinding> bindingsBySlot(std::vector<AudioUnitLiveRenderBinding> bindings,
                                                                  bool lastWins) {
    std::map<std::string, AudioUnitLiveRenderBinding> bySlot;
    for (auto& binding : bindings) {
        if (lastWins)
            bySlot[binding.slotID] = std::move(binding);
        else
            bySlot.try_emplace(binding.slotID, std::move(binding));
    }
    return bySlot;
}

// Chain A's slots, then chain B's: the first with this id and unit.
const AudioEffectSlotConfig* findSlot(const InsertsWorkspace& workspace, const std::string& slotID,
                                      const std::optional<AudioUnitID>& component) {
    for (const auto* chain : {&workspace.a, workspace.b ? &*workspace.b : nullptr}) {
        if (!chain) continue;
        for (const auto& slot : chain->slots)
            if (slot.id == slotID) {
                if (!component || (slot.component && *slot.component == *component)) return &slot;
                break;
            }
    }
    return nullptr;
}

std::optional<std::vector<std::uint8_t>> readUnitState(const AudioUnitLiveRenderBinding& binding) {
    if (!binding.unit || !binding.unit->helper) return std::nullopt;
    try {
        const auto answer = binding.unit->helper->call({{"op", "save"}, {"index", binding.unit->index}},
                                                       insertsHelperLimits().call);
        return serializeAudioUnitState(answerMap(answer, "state"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The state a fresh instance of the unit starts with.
std::optional<std::vector<std::uint8_t>> defaultUnitState(const AudioUnitLiveRenderBinding& binding) {
    InsertsRenderHelper helper(48000, 2, 512);
    InsertsHostedUnit fresh = instantiate(helper, binding.component, binding.name, insertsHelperLimits().instantiation);
    return captureAudioUnitState(fresh);
}

}  // namespace

std::optional<std::string> InsertsPluginWindowHost::beginLiveRenderSession(std::vector<AudioUnitLiveRenderBinding> bindings) {
    post(willRenderNotification);
    {
        const std::lock_guard lock(mutex_);
        if (session_ && session_->auditionStore) {
            bool exportEnded = false;
            finishLocked(session_->id, exportEnded);
        }
        if (session_) return std::nullopt;
        session_ = std::make_shared<ActiveLiveRenderSession>();
        session_->id = makeUUIDString();
        session_->bindingsBySlotID = bindingsBySlot(std::move(bindings), false);
    }
    const std::string id = session_->id;
    postSessionsChanged();
    return id;
}

std::optional<std::string> InsertsPluginWindowHost::beginAuditionSession(std::vector<AudioUnitLiveRenderBinding> bindings,
                                                                        InsertsStore& store) {
    std::string id;
    {
        const std::lock_guard lock(mutex_);
        if (session_) return std::nullopt;
        session_ = std::make_shared<ActiveLiveRenderSession>();
        session_->id = id = makeUUIDString();
        session_->bindingsBySlotID = bindingsBySlot(std::move(bindings), false);
        session_->auditionStore = &store;
        session_->configurationEpoch = store.configurationEpoch;
        lastAuditionID_ = id;
    }
    postSessionsChanged();
    return id;
}

void InsertsPluginWindowHost::updateAuditionBindings(std::vector<AudioUnitLiveRenderBinding> bindings,
                                                     const std::string& auditionID, InsertsStore& store) {
    {
        const std::lock_guard lock(mutex_);
        if (!session_ || session_->id != auditionID || session_->auditionStore != &store) return;
        session_->bindingsBySlotID = bindingsBySlot(std::move(bindings), true);
        session_->configurationEpoch = store.configurationEpoch;
    }
    postSessionsChanged();
}

void InsertsPluginWindowHost::finishLocked(const std::string& sessionID, bool& exportEnded) {
    if (!session_ || session_->id != sessionID) return;
    if (InsertsStore* store = session_->auditionStore) {
        // What the store held when the audition ended: the retirement writes
        // back only into slots the user left alone since.
        InsertsConfig config;
        config.enabled = store->config().enabled;
        config.slots = store->workspace.a.slots;
        if (store->workspace.b)
            config.slots.insert(config.slots.end(), store->workspace.b->slots.begin(), store->workspace.b->slots.end());
        session_->retirementConfig = std::move(config);
        session_->retirementRestoreGeneration = restoreGeneration_;
        retiringAuditions_[session_->id] = session_;
    } else {
        exportEnded = true;
    }
    session_.reset();
}

void InsertsPluginWindowHost::finishLiveRenderSession(const std::string& sessionID) {
    bool exportEnded = false;
    bool ended = false;
    {
        const std::lock_guard lock(mutex_);
        ended = session_ && session_->id == sessionID;
        finishLocked(sessionID, exportEnded);
    }
    if (!ended) return;
    postSessionsChanged();
    if (exportEnded) post(didFinishNotification);
}

void InsertsPluginWindowHost::retireAuditionSession(const std::string& auditionID) {
    finishLiveRenderSession(auditionID);
    std::shared_ptr<ActiveLiveRenderSession> session;
    {
        const std::lock_guard lock(mutex_);
        const auto found = retiringAuditions_.find(auditionID);
        if (found == retiringAuditions_.end() || found->second->isDraining || !found->second->auditionStore ||
            !found->second->retirementConfig)
            return;
        session = found->second;
        session->isDraining = true;
    }
    // Restores still under way reach the units before they are read.
    {
        std::unique_lock lock(mutex_);
        restoresDone_.wait_for(lock, insertsHelperLimits().instantiation + std::chrono::seconds(5),
                               [&] { return session->closedRestorePending.empty(); });
    }
    std::map<std::string, std::vector<std::uint8_t>> states;
    for (const auto& [slotID, binding] : session->bindingsBySlotID) {
        bool failed = false;
        {
            const std::lock_guard lock(mutex_);
            failed = session->failedRestoreSlots.count(slotID) > 0;
        }
        // A unit whose last restore failed does not hold the chain's state.
        if (failed) continue;
        if (auto state = readUnitState(binding)) states[slotID] = std::move(*state);
    }
    bool current = false;
    {
        const std::lock_guard lock(mutex_);
        // A newer audition, or a chain restored after this one ended, wins.
        current = lastAuditionID_ == auditionID && restoreGeneration_ == session->retirementRestoreGeneration;
    }
    if (current) {
        InsertsStore& store = *session->auditionStore;
        for (const auto& [slotID, data] : states) {
            const auto binding = session->bindingsBySlotID.find(slotID);
            if (binding == session->bindingsBySlotID.end()) continue;
            const AudioEffectSlotConfig* played = nullptr;
            for (const auto& slot : session->retirementConfig->slots)
                if (slot.id == slotID && slot.component && *slot.component == binding->second.component) {
                    played = &slot;
                    break;
                }
            if (!played) continue;
            const AudioEffectSlotConfig* now = findSlot(store.workspace, slotID, played->component);
            // The user changed the slot after the audition ended: that change stays.
            if (!now || !audioUnitStatesEqual(now->stateData, played->stateData)) continue;
            store.updateStateData(data, slotID);
        }
    }
    {
        const std::lock_guard lock(mutex_);
        retiringAuditions_.erase(auditionID);
    }
    postSessionsChanged();
}

bool InsertsPluginWindowHost::isExportRenderActive() const {
    const std::lock_guard lock(mutex_);
    return session_ && !session_->auditionStore;
}

std::vector<AudioUnitLiveRenderBinding> InsertsPluginWindowHost::liveRenderBindings() const {
    const std::lock_guard lock(mutex_);
    std::vector<AudioUnitLiveRenderBinding> bindings;
    if (session_)
        for (const auto& [slotID, binding] : session_->bindingsBySlotID) bindings.push_back(binding);
    return bindings;
}

std::optional<AudioUnitLiveRenderBinding> InsertsPluginWindowHost::liveBinding(const std::string& slotID,
                                                                               const AudioUnitID& component) const {
    const std::lock_guard lock(mutex_);
    if (!session_) return std::nullopt;
    const auto found = session_->bindingsBySlotID.find(slotID);
    if (found == session_->bindingsBySlotID.end() || !(found->second.component == component)) return std::nullopt;
    return found->second;
}

std::optional<AudioUnitLiveRenderBinding> InsertsPluginWindowHost::editableAuditionBinding(
    const std::string& slotID, const AudioUnitID& component) const {
    const std::lock_guard lock(mutex_);
    if (!session_ || !session_->auditionStore || session_->closedRestorePending.count(slotID)) return std::nullopt;
    const auto found = session_->bindingsBySlotID.find(slotID);
    if (found == session_->bindingsBySlotID.end() || !(found->second.component == component)) return std::nullopt;
    return found->second;
}

bool InsertsPluginWindowHost::isAuditionCommitPending(const std::string& slotID) const {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, session] : retiringAuditions_)
        if (session->bindingsBySlotID.count(slotID)) return true;
    return false;
}

std::optional<std::string> InsertsPluginWindowHost::lastAuditionID() const {
    const std::lock_guard lock(mutex_);
    return lastAuditionID_;
}

std::uint64_t InsertsPluginWindowHost::restoreGeneration() const {
    const std::lock_guard lock(mutex_);
    return restoreGeneration_;
}

bool InsertsPluginWindowHost::isStateMutationPending(const std::string& slotID) const {
    if (isApplyingPreset(slotID)) return true;
    const std::lock_guard lock(mutex_);
    return session_ && session_->closedRestorePending.count(slotID) > 0;
}

void InsertsPluginWindowHost::reconcileEditors(const InsertsConfig& chain, InsertsStore& store, bool restoring,
                                               bool storeHasPlayer) {
    if (!restoring) return;
    std::shared_ptr<ActiveLiveRenderSession> session;
    std::set<std::string> editorSlots;
    {
        const std::lock_guard lock(mutex_);
        ++restoreGeneration_;
        if (storeHasPlayer || !session_ || session_->auditionStore != &store) return;
        // Its bindings stay valid for renders: the units follow the store below.
        session_->configurationEpoch = store.configurationEpoch;
        session = session_;
        for (const auto& [slotID, editor] : editors_) editorSlots.insert(slotID);
    }
    // The chain as applied: the store's workspace with `chain` as its selected chain.
    InsertsWorkspace applied = store.workspace;
    if (applied.selected == InsertsWorkspace::Variante::b && applied.b)
        applied.b = chain;
    else
        applied.a = chain;
    for (const auto& [slotID, binding] : session->bindingsBySlotID) {
        // Open editors take the restored state themselves.
        if (editorSlots.count(slotID)) continue;
        if (const AudioEffectSlotConfig* slot = findSlot(applied, slotID, binding.component))
            scheduleClosedSlotRestore(binding, slot->stateData, session);
    }
}

void InsertsPluginWindowHost::scheduleClosedSlotRestore(const AudioUnitLiveRenderBinding& binding,
                                                        const std::optional<std::vector<std::uint8_t>>& state,
                                                        const std::shared_ptr<ActiveLiveRenderSession>& session) {
    std::uint64_t token = 0;
    {
        const std::lock_guard lock(mutex_);
        token = ++session->closedRestoreGenerations[binding.slotID];
        session->closedRestorePending.insert(binding.slotID);
        session->failedRestoreSlots.erase(binding.slotID);
    }
    {
        const std::lock_guard lock(mutex_);
        ++restoreThreads_;
    }
    // A newer restore of the same slot makes an older one stale before it writes anything.
    std::thread([this, binding, state, weak = std::weak_ptr(session), token] {
        std::string failure;
        try {
            std::optional<std::vector<std::uint8_t>> applied = state;
            if (!applied) applied = defaultUnitState(binding);
            const auto live = weak.lock();
            bool current = false;
            if (live) {
                const std::lock_guard lock(mutex_);
                current = live->closedRestoreGenerations[binding.slotID] == token &&
                          (session_ == live || retiringAuditions_.count(live->id));
            }
            if (current && applied) {
                if (!binding.unit || !binding.unit->helper) throw std::runtime_error(binding.name + ": no unit");
                restoreAudioUnitState(*applied, *const_cast<InsertsHostedUnit*>(binding.unit), binding.name);
            }
        } catch (const std::exception& error) {
            failure = error.what();
        }
        const auto finish = [&] {
            const auto live = weak.lock();
            if (!live) return;
            bool report = false;
            {
                const std::lock_guard lock(mutex_);
                // A newer restore of the slot owns the bookkeeping.
                if (live->closedRestoreGenerations[binding.slotID] != token) return;
                if (!failure.empty()) {
                    live->failedRestoreSlots.insert(binding.slotID);
                    lastFailure_ = failure;
                    report = session_ == live;
                }
            }
            if (!failure.empty()) sessionLog().error("Audition preset restore failed: " + logPrivate(failure));
            // The player hears of the failure before the slot counts as settled.
            if (report) postAuditionConfigurationFailed(failure);
            {
                const std::lock_guard lock(mutex_);
                if (live->closedRestoreGenerations[binding.slotID] == token) live->closedRestorePending.erase(binding.slotID);
            }
            restoresDone_.notify_all();
            postSessionsChanged();
        };
        finish();
        const std::lock_guard lock(mutex_);
        --restoreThreads_;
        restoresDone_.notify_all();
    }).detach();
}

bool InsertsPluginWindowHost::waitForClosedSlotRestores(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return restoresDone_.wait_for(lock, limit, [&] {
        if (session_ && !session_->closedRestorePending.empty()) return false;
        for (const auto& [id, session] : retiringAuditions_)
            if (!session->closedRestorePending.empty()) return false;
        return true;
    });
}

std::string InsertsPluginWindowHost::lastAuditionConfigurationFailure() const {
    const std::lock_guard lock(mutex_);
    return lastFailure_;
}

std::shared_ptr<void> InsertsPluginWindowHost::observeSessions(std::function<void()> observer) {
    auto held = std::make_shared<std::function<void()>>(std::move(observer));
    const std::lock_guard lock(mutex_);
    sessionObservers_.push_back(held);
    return held;
}

void InsertsPluginWindowHost::postSessionsChanged() {
    std::vector<std::shared_ptr<std::function<void()>>> current;
    {
        const std::lock_guard lock(mutex_);
        std::erase_if(sessionObservers_, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : sessionObservers_)
            if (auto observer = weak.lock()) current.push_back(std::move(observer));
    }
    for (const auto& observer : current) (*observer)();
}

std::vector<AudioUnitLiveRenderBinding> InsertsPluginWindowHost::auditionBindings() const {
    const std::lock_guard lock(mutex_);
    std::vector<AudioUnitLiveRenderBinding> bindings;
    if (!session_ || !session_->auditionStore) return bindings;
    for (const auto& [slot, binding] : session_->bindingsBySlotID) bindings.push_back(binding);
    return bindings;
}

std::optional<std::string> InsertsPluginWindowHost::auditionSessionID() const {
    const std::lock_guard lock(mutex_);
    if (!session_ || !session_->auditionStore) return std::nullopt;
    return session_->id;
}

void InsertsPluginWindowHost::postAuditionConfigurationFailed(const std::optional<std::string>& message) {
    post(auditionConfigurationFailedNotification);
    std::vector<std::shared_ptr<std::function<void(const std::optional<std::string>&)>>> current;
    {
        const std::lock_guard lock(mutex_);
        std::erase_if(failureObservers_, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : failureObservers_)
            if (auto observer = weak.lock()) current.push_back(std::move(observer));
    }
    for (const auto& observer : current) (*observer)(message);
}

std::shared_ptr<void> InsertsPluginWindowHost::observeConfigurationFailures(
    std::function<void(const std::optional<std::string>&)> observer) {
    auto held = std::make_shared<std::function<void(const std::optional<std::string>&)>>(std::move(observer));
    const std::lock_guard lock(mutex_);
    failureObservers_.push_back(held);
    return held;
}

std::shared_ptr<void> InsertsPluginWindowHost::observe(std::function<void(const std::string&)> observer) {
    auto held = std::make_shared<std::function<void(const std::string&)>>(std::move(observer));
    const std::lock_guard lock(mutex_);
    observers_.push_back(held);
    return held;
}

void InsertsPluginWindowHost::post(const std::string& notification) {
    std::vector<std::shared_ptr<std::function<void(const std::string&)>>> current;
    {
        const std::lock_guard lock(mutex_);
        std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : observers_)
            if (auto observer = weak.lock()) current.push_back(std::move(observer));
    }
    for (const auto& observer : current) (*observer)(notification);
}

}  // namespace tarvello
