/*
 * Separates audio of any length with a backend that takes one chunk at a time. Audio that fits in
 * a chunk goes through in one call; longer audio is cut into overlapping chunks, whose stems are
 * faded, summed by kind and divided by the summed weights. The fades alone need not add up to one,
 * so that division is what keeps the level even across the joins.
 */
#include "Tarvello/DudarEzedu/DudarEzeduChunkedSeparation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"

namespace tarvello {

// Needs frames > chunk and a positive hop. The last start is set back to end flush with the audio,
// so no chunk is short: 1100 frames, chunk 400 and hop 300 give 0, 300, 600, 700.
std::vector<std::int64_t> dudarEzeduChunkStarts(std::int64_t frames, std::int64_t chunk, std::int64_t hop) {
    std::vector<std::int64_t> starts{0};
    while (starts.back() + hop + chunk < frames) starts.push_back(starts.back() + hop);
    starts.push_back(frames - chunk);
    return starts;
}

std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer> separateInChunks(DudarEzeduBackend& backend,
                                                                      const DudarEzeduAudioBuffer& mixture,
                                                                      const std::function<void(double)>& progress,
                                                                      std::stop_token stop) {
    const auto& profile = backend.manifest().inferenceProfile;
    const std::int64_t chunk = profile.chunkSamples;
    const std::int64_t hop = profile.hopSamples();
    const std::int64_t n = mixture.frameCount();

    if (n <= chunk) {
        throwIfCancelled(stop);
        auto stems = backend.separateChunk(mixture, stop);
        if (progress) progress(1.0);
        for (auto& [kind, stem] : stems) stem = stem.fitted(n);
        return stems;
    }

    const auto starts = dudarEzeduChunkStarts(n, chunk, hop);
    const std::int64_t overlap = chunk - hop;
    std::vector<float> fade;
    // A fade needs two points, since the position is divided by c - 1. Over five points the linear
    // fade is 0, 0.25, 0.5, 0.75, 1 and the other one 0, 0.383, 0.707, 0.924, 1.
    if (overlap > 1) {
        const std::int64_t c = std::min(chunk, overlap);
        fade.resize(static_cast<std::size_t>(c));
        for (std::int64_t j = 0; j < c; ++j) {
            const double t = static_cast<double>(j) / static_cast<double>(c - 1);
            const double v = profile.crossfade == DudarEzeduInferenceProfile::Crossfade::linear
                                 ? t
                                 : std::sqrt((1.0 - std::cos(std::numbers::pi * t)) * 0.5);
            fade[j] = static_cast<float>(v);
        }
    }

    const std::size_t mixtureChannels = mixture.channels.size();
    std::map<DudarEzeduStemKind, std::vector<std::vector<float>>> sums;
    std::vector<float> weightSum(static_cast<std::size_t>(n), 0.0f);
    std::vector<float> w(static_cast<std::size_t>(chunk));
    for (std::size_t k = 0; k < starts.size(); ++k) {
        throwIfCancelled(stop);
        const std::int64_t s = starts[k];
        const auto outputs = backend.separateChunk(mixture.sliceChannels(s, chunk), stop);
        std::fill(w.begin(), w.end(), 1.0f);
        for (std::size_t j = 0; j < fade.size(); ++j) {
            // The outer ends stay at full weight: no neighbour covers them, and a fade would give
            // the first and last frame weight zero.
            if (k != 0) w[j] = fade[j];
            if (k + 1 != starts.size()) {
                float& tail = w[static_cast<std::size_t>(chunk) - 1 - j];
                tail = std::min(tail, fade[j]);
            }
        }
        for (const auto& [kind, stem] : outputs) {
            auto& sum = sums[kind];
            if (sum.empty()) sum.assign(mixtureChannels, std::vector<float>(static_cast<std::size_t>(n), 0.0f));
            for (std::size_t c = 0; c < std::min(mixtureChannels, stem.channels.size()); ++c) {
                const auto& out = stem.channels[c];
                const std::int64_t limit = std::min<std::int64_t>(chunk, static_cast<std::int64_t>(out.size()));
                for (std::int64_t l = 0; l < limit; ++l) sum[c][s + l] += out[l] * w[l];
            }
        }
        // Added once per chunk and shared by all kinds, so the backend has to return the same
        // kinds for each chunk.
        for (std::int64_t l = 0; l < chunk; ++l) weightSum[s + l] += w[l];
        if (progress) progress(static_cast<double>(k + 1) / static_cast<double>(starts.size()));
    }

    std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer> result;
    // In the example above, chunks 600 and 700 share 300 frames but fade over 100, so frames 800
    // to 899 have weight 2 and are halved here.
    for (auto& [kind, sum] : sums) {
        for (auto& channel : sum)
            for (std::int64_t i = 0; i < n; ++i) channel[i] = weightSum[i] > 1e-6f ? channel[i] / weightSum[i] : 0.0f;
        result.emplace(kind, DudarEzeduAudioBuffer{std::move(sum), mixture.sampleRate});
    }
    return result;
}

}  // namespace tarvello
