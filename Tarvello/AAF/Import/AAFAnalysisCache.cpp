#include "Tarvello/AAF/Import/AAFAnalysisCache.h"

#include <cmath>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/AAF/Import/AAFEventSemanticProbe.h"
#include "Tarvello/AAF/Render/AAFRenderPlan.h"

namespace tarvello {

AAFAnalysisCache::Media AAFAnalysisCache::media(const std::filesystem::path& url, std::stop_token stop) {
    {
        std::lock_guard guard(lock_);
        if (const auto found = media_.find(url); found != media_.end()) return found->second;
    }
    Media facts;
    try {
        SampleReaderOptions options;
        options.stop = stop;
        SampleReader reader(url, options);
        facts = {double(reader.sampleRate()), reader.channels(), AAFEventSemanticProbe::frameLength(reader)};
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        throw AAFStemRenderError::unreadableEssence(url.filename().string(), error.what());
    }
    std::lock_guard guard(lock_);
    return media_.emplace(url, facts).first->second;
}

LocalSemanticAnswer AAFAnalysisCache::answer(const std::string& key, const std::function<LocalSemanticAnswer()>& compute) {
    std::promise<LocalSemanticAnswer> promise;
    std::shared_future<LocalSemanticAnswer> pending;
    {
        std::lock_guard guard(lock_);
        if (const auto found = answers_.find(key); found != answers_.end()) {
            pending = found->second;
        } else {
            answers_.emplace(key, promise.get_future().share());
        }
    }
    if (pending.valid()) return pending.get();
    try {
        LocalSemanticAnswer made = compute();
        promise.set_value(made);
        return made;
    } catch (...) {
        {
            std::lock_guard guard(lock_);
            answers_.erase(key);
        }
        promise.set_exception(std::current_exception());
        throw;
    }
}

}  // namespace tarvello
