#include "Tarvello/Inserts/InsertsPluginWindowHost.h"

#include <algorithm>

#include "Platform/Files/FileOps.h"
#include "Platform/Log/Log.h"

namespace tarvello {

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

InsertsConfig InsertsPluginWindowHost::renderSnapshot(const InsertsConfig& chain) const {
    std::map<std::string, OpenEditor> editors;
    {
        const std::lock_guard lock(mutex_);
        editors = editors_;
    }
    InsertsConfig snapshot = chain;
    for (auto& slot : snapshot.slots) {
        if (!slot.component) continue;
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

std::optional<std::string> InsertsPluginWindowHost::beginLiveRenderSession(std::vector<AudioUnitLiveRenderBinding> bindings) {
    post(willRenderNotification);
    const std::lock_guard lock(mutex_);
    if (session_) return std::nullopt;
    session_ = Session{makeUUIDString(), std::move(bindings)};
    return session_->id;
}

void InsertsPluginWindowHost::finishLiveRenderSession(const std::string& sessionID) {
    {
        const std::lock_guard lock(mutex_);
        if (!session_ || session_->id != sessionID) return;
        session_.reset();
    }
    post(didFinishNotification);
}

bool InsertsPluginWindowHost::isExportRenderActive() const {
    const std::lock_guard lock(mutex_);
    return session_.has_value();
}

std::vector<AudioUnitLiveRenderBinding> InsertsPluginWindowHost::liveRenderBindings() const {
    const std::lock_guard lock(mutex_);
    return session_ ? session_->bindings : std::vector<AudioUnitLiveRenderBinding>{};
}

std::optional<std::string> InsertsPluginWindowHost::beginAuditionSession(
    std::vector<AudioUnitLiveRenderBinding> bindings, const std::shared_ptr<InsertsStore>& store) {
    const std::lock_guard lock(mutex_);
    if (session_ || auditionSession_) return std::nullopt;
    auditionSession_ = AuditionSession{makeUUIDString(), std::move(bindings), store};
    return auditionSession_->id;
}

void InsertsPluginWindowHost::updateAuditionBindings(std::vector<AudioUnitLiveRenderBinding> bindings,
                                                     const std::string& sessionID,
                                                     const std::shared_ptr<InsertsStore>& store) {
    const std::lock_guard lock(mutex_);
    if (!auditionSession_ || auditionSession_->id != sessionID || auditionSession_->store.lock() != store) return;
    auditionSession_->bindings = std::move(bindings);
}

void InsertsPluginWindowHost::finishAuditionSession(const std::string& sessionID) {
    const std::lock_guard lock(mutex_);
    if (auditionSession_ && auditionSession_->id == sessionID) auditionSession_.reset();
}

void InsertsPluginWindowHost::retireAuditionSession(const std::string& sessionID) { finishAuditionSession(sessionID); }

std::vector<AudioUnitLiveRenderBinding> InsertsPluginWindowHost::auditionBindings() const {
    const std::lock_guard lock(mutex_);
    return auditionSession_ ? auditionSession_->bindings : std::vector<AudioUnitLiveRenderBinding>{};
}

std::optional<std::string> InsertsPluginWindowHost::auditionSessionID() const {
    const std::lock_guard lock(mutex_);
    return auditionSession_ ? std::optional<std::string>(auditionSession_->id) : std::nullopt;
}

void InsertsPluginWindowHost::postAuditionConfigurationFailed(const std::optional<std::string>& message) {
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
