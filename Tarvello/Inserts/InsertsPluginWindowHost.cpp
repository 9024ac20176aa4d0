#include "Tarvello/Inserts/InsertsPluginWindowHost.h"

#include "Platform/Files/FileOps.h"

namespace tarvello {

InsertsPluginWindowHost& InsertsPluginWindowHost::shared() {
    static InsertsPluginWindowHost host;
    return host;
}

InsertsConfig InsertsPluginWindowHost::renderSnapshot(const InsertsConfig& chain) const { return chain; }

bool InsertsPluginWindowHost::hasOpenEditor() const { return false; }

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
