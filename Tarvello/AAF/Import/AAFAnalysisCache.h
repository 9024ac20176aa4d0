#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"

namespace tarvello {

// One import's sound analysis: each media file is opened once for its facts,
// each stretch of it read and resampled to the model's rate once, and each
// window scored once, however many events (and both the event probe and the
// temporal categories) ask for it. Events cut from one short source share
// their windows, and windows around events of one source overlap, so without
// it a feature-length project resampled the same seconds thousands of times.
class AAFAnalysisCache {
public:
    struct Media {
        double rate = 0;
        int channels = 0;
        std::int64_t length = 0;  // frames at the media's own rate
    };
    struct ModelRateSamples {
        std::vector<float> samples;  // at LocalAudioFeatureExtractor::modelSampleRate
        std::int64_t frames = 0;     // frames of the media they stand for
    };

    // Samples a block of the decoded or the resampled media holds (about 1 s).
    static constexpr std::int64_t blockSamples = 32768;
    // Media resampled with more kernel positions than this are resampled a
    // window at a time from their decoded blocks (44.1 kHz has 441).
    static constexpr std::int64_t mostPositions = 8;
    // The most the blocks hold beside each other, in bytes; the least
    // recently asked go first.
    static constexpr std::size_t defaultSampleBound = std::size_t(64) << 20;

    explicit AAFAnalysisCache(std::size_t sampleBound = defaultSampleBound) : sampleBound_(sampleBound) {}

    // The media's rate, channels and length, opened once. Throws
    // AAFStemRenderError unreadableEssence and CancellationError; a failure is
    // not kept, so the next asker meets it again.
    Media media(const std::filesystem::path& url, std::stop_token stop);
    // The same, the media layer's errors as they are.
    Media facts(const std::filesystem::path& url, std::stop_token stop);

    // `count` frames of the media from `start` made mono as
    // AAFEventSemanticProbe::readMono makes them (that channel, or the mean of
    // all when it is absent or out of range) and resampled to the model's rate
    // as LocalAudioFeatureExtractor::resample() resamples them, to the bit,
    // but without reading or resampling them again: the media is decoded once
    // a block at a time, and resampled once for each position of a window
    // among the resampler's kernels (three at 48 kHz), each window taking all
    // but its edges from it. Fewer frames at the media's end; none from a
    // start outside it. Throws the media layer's errors and CancellationError.
    ModelRateSamples modelRateSamples(const std::filesystem::path& url, std::optional<std::int64_t> channel,
                                      std::int64_t start, std::int64_t count, std::stop_token stop);

    // The answer under `key`: `compute` runs once for it, and whoever asks
    // meanwhile waits for that answer. A computation that throws leaves
    // nothing behind and its error goes to those waiting.
    LocalSemanticAnswer answer(const std::string& key, const std::function<LocalSemanticAnswer()>& compute);

    // Lets the decoded and resampled media go (the answers stay): the analysis is over.
    void releaseSamples();
    // Bytes the blocks hold now.
    std::size_t sampleBytes() const;
    // Samples resampled in all (windows' edges and blocks made again after
    // they went counted again).
    std::int64_t samplesMade() const;

private:
    using Samples = std::shared_ptr<const std::vector<float>>;
    // media, channel, what (decoded: -1, else the position resampled from), block
    using BlockKey = std::tuple<std::filesystem::path, std::int64_t, std::int64_t, std::int64_t>;
    struct Block {
        std::shared_future<Samples> samples;
        std::size_t bytes = 0;  // 0 while it is being made
        std::list<BlockKey>::iterator age;
    };
    struct Source {
        Media facts;
        std::shared_ptr<const LocalAudioFeatureExtractor::Resampling> resampling;
        std::int64_t end = 0;  // frames the media decodes to, as far as known
    };
    static constexpr std::int64_t decoded = -1;

    Source source(const std::filesystem::path& url, std::stop_token stop);
    // Blocks [first, last] of one signal of the media's channel, each made once.
    std::vector<Samples> blocks(const std::filesystem::path& url, const Source& source, std::int64_t channel,
                                std::int64_t what, std::int64_t first, std::int64_t last, std::stop_token stop);
    std::vector<std::vector<float>> makeBlocks(const std::filesystem::path& url, const Source& source,
                                               std::int64_t channel, std::int64_t what, std::int64_t first,
                                               std::int64_t last, std::stop_token stop);
    // Decoded frames [lower, upper) within the media (fewer at its end).
    std::vector<float> decodedFrames(const std::filesystem::path& url, const Source& source, std::int64_t channel,
                                     std::int64_t lower, std::int64_t upper, std::stop_token stop);
    // Samples [first, first + count) of one signal, from its blocks.
    std::vector<float> span(const std::filesystem::path& url, const Source& source, std::int64_t channel,
                            std::int64_t what, std::int64_t first, std::int64_t count, std::stop_token stop);
    void keepLocked(const BlockKey& key, std::size_t bytes);

    const std::size_t sampleBound_;
    mutable std::mutex lock_;
    std::map<std::filesystem::path, Media> media_;
    std::map<std::filesystem::path, Source> sources_;
    std::map<BlockKey, Block> blocks_;
    std::list<BlockKey> ages_;  // oldest first
    std::size_t sampleBytes_ = 0;
    std::int64_t samplesMade_ = 0;
    std::map<std::string, std::shared_future<LocalSemanticAnswer>> answers_;
};

}  // namespace tarvello
