#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Tarvello/Jobs/Manager/Job.h"
#include "Tarvello/Media/MediaFile.h"

namespace tarvello::testing {

inline std::vector<std::filesystem::path> urls(const std::vector<MediaFile>& files) {
    std::vector<std::filesystem::path> out;
    for (const auto& file : files) out.push_back(file.url());
    return out;
}

// A job over the given sources that has reached `state`; `more` fills in the rest of its spec.
inline JobPtr jobOf(std::optional<std::filesystem::path> audio, std::optional<std::filesystem::path> video, JobState state,
                    std::function<void(JobSpec&)> more = {}) {
    JobSpec spec;
    spec.displayName = "job";
    spec.sourceAudioURL = std::move(audio);
    spec.sourceVideoURL = std::move(video);
    spec.outputURL = "/nonexistent/out.wav";
    if (more) more(spec);
    auto job = std::make_shared<Job>(std::move(spec));
    job->setState(std::move(state));
    return job;
}

}  // namespace tarvello::testing
