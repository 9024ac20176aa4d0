#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"

namespace tarvello {

// One import's sound analysis: each media file is opened once for its facts
// and each window read, resampled and scored once, however many events (and
// both the event probe and the temporal categories) ask for it. Events cut
// from one short source share their windows, so without it a feature-length
// project analysed the same seconds thousands of times.
class AAFAnalysisCache {
public:
    struct Media {
        double rate = 0;
        int channels = 0;
        std::int64_t length = 0;  // frames at the media's own rate
    };

    // The media's rate, channels and length, opened once. Throws
    // AAFStemRenderError unreadableEssence and CancellationError; a failure is
    // not kept, so the next asker meets it again.
    Media media(const std::filesystem::path& url, std::stop_token stop);

    // The answer under `key`: `compute` runs once for it, and whoever asks
    // meanwhile waits for that answer. A computation that throws leaves
    // nothing behind and its error goes to those waiting.
    LocalSemanticAnswer answer(const std::string& key, const std::function<LocalSemanticAnswer()>& compute);

private:
    mutable std::mutex lock_;
    std::map<std::filesystem::path, Media> media_;
    std::map<std::string, std::shared_future<LocalSemanticAnswer>> answers_;
};

}  // namespace tarvello
