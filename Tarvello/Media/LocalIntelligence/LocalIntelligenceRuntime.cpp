/*
 * Scores audio files for six kinds of content with an on-device model and remembers the window
 * scores by key. A file request looks in the cache first; on a miss it picks 10-second windows,
 * reads them as mono, turns each into a tensor, predicts and stores the result. The file summary
 * folds up to three windows into one set of scores, while the adaptive timeline walks the whole
 * programme in batches of eight, each cached by itself. One non-recursive mutex guards model and
 * cache: the "Locked" helpers expect it held, the methods that lock must be entered without it,
 * and files are read outside it.
 */
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/SampleReader.h"

namespace tarvello {

namespace {

const Logger& runtimeLog() {
    static const Logger log("app");
    return log;
}

// NaN compares false with both bounds, so it is turned into 0 before the clamp; no NaN leaves this
// function.
double clampedScore(double s) { return std::isnan(s) ? 0.0 : std::clamp(s, 0.0, 1.0); }

// Rounds halves away from zero, so 1.25 s at 22050 Hz (27562.5) gives 27563 frames. The floor of 1
// keeps a hop positive, which the loop in timelineWindowStarts needs in order to advance.
std::int64_t roundedFrames(double value) { return std::max<std::int64_t>(1, std::llround(value)); }

}  // namespace

// The share of the maximum lets a short but clear event survive the averaging. Speech of 0.2 and
// 0.8 in two windows gives 0.65 × 0.5 + 0.35 × 0.8 = 0.605. A NaN in one window makes the sum NaN,
// and that score then comes out as 0 for the whole list.
std::optional<LocalAudioSemanticScores> aggregateSemanticEvidence(const std::vector<LocalAudioSemanticEvidence>& list) {
    if (list.empty()) return std::nullopt;
    auto combine = [&](double LocalAudioSemanticScores::*score) {
        double sum = 0;
        double top = -std::numeric_limits<double>::infinity();
        for (const auto& e : list) {
            sum += e.scores.*score;
            top = std::max(top, e.scores.*score);
        }
        return clampedScore(0.65 * sum / double(list.size()) + 0.35 * top);
    };
    LocalAudioSemanticScores scores;
    for (auto member : {&LocalAudioSemanticScores::speech, &LocalAudioSemanticScores::singing,
                        &LocalAudioSemanticScores::music, &LocalAudioSemanticScores::effects,
                        &LocalAudioSemanticScores::ambience, &LocalAudioSemanticScores::percussion})
        scores.*member = combine(member);
    return scores;
}

// The fingerprint is read from the already built model box, so semanticModel_ must stay declared
// before fingerprint_ in the class. It is taken once and stays the same for the life of the
// runtime, as do the keys built from it.
LocalIntelligenceRuntime::LocalIntelligenceRuntime(std::filesystem::path resources)
    : semanticModel_(std::string(LocalIntelligenceResources::audioModelManifest), std::move(resources)),
      fingerprint_(modelFingerprintOf(semanticModel_.cachedManifest())) {}

// Built on the first call; the language guarantees a single construction even when several threads
// arrive together.
LocalIntelligenceRuntime& LocalIntelligenceRuntime::shared() {
    static LocalIntelligenceRuntime runtime(Bundle::resourceDirectory());
    return runtime;
}

// The caller must hold executor_. Without a manifest the answer is false, the same as for a shadow
// model.
bool LocalIntelligenceRuntime::isActiveLocked() const {
    const auto& manifest = semanticModel_.cachedManifest();
    return manifest && manifest->shippingMode == LocalIntelligenceModelManifest::ShippingMode::active;
}

// Only the audio model needs the lock; the other two sources answer at once, even during a
// prediction. For the audio model a manifest is not enough: the model itself has to load, so this
// call can take as long as loading does.
bool LocalIntelligenceRuntime::isAvailable(LocalIntelligenceSource source) {
    switch (source) {
        case LocalIntelligenceSource::visionOCR:
            return true;
        case LocalIntelligenceSource::deterministicFallback:
            return false;
        case LocalIntelligenceSource::efficientATMN04:
            break;
    }
    std::lock_guard lock(executor_);
    if (!semanticModel_.cachedManifest()) return false;
    return semanticModel_.loadModel() != nullptr;
}

// Returns a copy, so the caller can go on using the list after the lock is released and the entry
// has been evicted. Without a manifest nothing is found, even if a list was stored under the key.
LocalSemanticAnswer LocalIntelligenceRuntime::cachedSemanticEvidence(const std::string& key) {
    std::lock_guard lock(executor_);
    if (!semanticModel_.cachedManifest()) return {};
    const auto it = semanticCache_.find(key);
    if (it == semanticCache_.end()) return {};
    return {it->second, isActiveLocked()};
}

void LocalIntelligenceRuntime::storeSemanticEvidence(const std::string& key, std::vector<LocalAudioSemanticEvidence> list) {
    std::lock_guard lock(executor_);
    storeLocked(key, std::move(list));
}

// The caller must hold executor_. Eviction follows the order of first insertion: neither a lookup
// nor an overwrite moves a key back, so the 513th distinct key drops the one that was stored
// first.
void LocalIntelligenceRuntime::storeLocked(const std::string& key, std::vector<LocalAudioSemanticEvidence> list) {
    // Must run before the assignment below, which creates the entry. This keeps each key in the
    // order queue exactly once, matching the map.
    if (!semanticCache_.contains(key)) semanticCacheOrder_.push_back(key);
    semanticCache_[key] = std::move(list);
    while (semanticCacheOrder_.size() > cacheLimit) {
        semanticCache_.erase(semanticCacheOrder_.front());
        semanticCacheOrder_.pop_front();
    }
}

// A shape of {2, 3} needs exactly six values. A dimension of 0 is allowed and then fits only an
// empty list of values.
LocalMLTensor LocalIntelligenceRuntime::makeMultiArray(const std::vector<float>& values,
                                                      const std::vector<std::int64_t>& shape) {
    if (shape.empty()) throw LocalIntelligenceRuntimeError();
    std::int64_t product = 1;
    for (std::int64_t dimension : shape) {
        if (dimension < 0) throw LocalIntelligenceRuntimeError();
        // Tests by division before multiplying, because signed overflow is undefined. Zero is
        // excluded first, since it would be the divisor.
        if (dimension != 0 && product > std::numeric_limits<std::int64_t>::max() / dimension)
            throw LocalIntelligenceRuntimeError();
        product *= dimension;
    }
    if (product != std::int64_t(values.size())) throw LocalIntelligenceRuntimeError();
    return LocalMLTensor{values, shape};
}

// Runs one batch and stores its result, shadow results included. One tensor with a bad shape fails
// the whole batch, whereas an empty prediction only drops its own window, so the list can be
// shorter than the input.
LocalSemanticAnswer LocalIntelligenceRuntime::inferSemanticEvidence(const std::vector<LocalTimedMLTensor>& tensors,
                                                                    const std::string& key, std::stop_token stop) {
    // Held through loading, prediction and storing. That is what limits the runtime to one
    // prediction at a time.
    std::lock_guard lock(executor_);
    if (!semanticModel_.cachedManifest()) return {};
    // Callers have usually looked already, but without keeping the lock. Another thread may have
    // stored the same key since, and this second look saves a repeated prediction.
    if (const auto it = semanticCache_.find(key); it != semanticCache_.end()) return {it->second, isActiveLocked()};
    const auto model = semanticModel_.loadModel();
    if (!model) return {};
    std::vector<LocalAudioSemanticEvidence> list;
    try {
        throwIfCancelled(stop);
        // The model's input is fed by name; a model without it cannot be asked.
        if (model->inputName() != modelInputName) throw InferenceModelError("Modell hat keine Eingabe log_mel");
        std::vector<LocalMLTensor> batch;
        batch.reserve(tensors.size());
        for (const auto& timed : tensors) batch.push_back(makeMultiArray(timed.tensor.values, timed.tensor.shape));
        const auto predictions = model->predict(batch);
        // A stop that came during the prediction discards the result here, before it can be
        // stored.
        throwIfCancelled(stop);
        // A prediction without logits leaves its window out.
        const bool hasLogits = model->outputName() == modelOutputName;
        for (std::size_t i = 0; hasLogits && i < std::min(tensors.size(), predictions.size()); ++i) {
            if (predictions[i].empty()) continue;
            const std::vector<double> logits(predictions[i].begin(), predictions[i].end());
            // The time range comes from the tensor with the same index, so predictions have to be
            // in the order of the batch.
            list.push_back(LocalAudioFeatureExtractor::evidence(logits, tensors[i].range.lower, tensors[i].range.upper));
        }
    } catch (const CancellationError&) {
        // Passed on so that a stop reaches the caller as a stop and is not logged as a failed
        // inference.
        throw;
    } catch (const std::exception& error) {
        runtimeLog().error(std::string("EfficientAT-Inferenz fehlgeschlagen: ") + error.what());
        return {};
    }
    // An empty result is not stored, so a later call with the same key tries the model again.
    if (list.empty()) return {};
    const bool active = isActiveLocked();
    // Uses the helper without a lock, since locking executor_ a second time on this thread would
    // be undefined. The list is copied into the cache here and moved to the caller below.
    storeLocked(key, list);
    if (!active) runtimeLog().debug("EfficientAT Shadow-Ergebnis berechnet; Produktionspfad bleibt deterministisch.");
    return {std::move(list), active};
}

// The length is derived from the track's duration, not counted: 2.5 s at 48000 Hz gives 120000
// frames. A missing duration counts as 0 and leads to no answer, as does any exception from the
// reader.
std::optional<AudioFileInfo> LocalIntelligenceRuntime::audioFileInfo(const std::filesystem::path& file) {
    try {
        SampleReader reader(file);
        const MediaTrack& track = reader.track();
        const double rate = double(reader.sampleRate());
        const double seconds = track.durationSeconds.value_or(0);
        // Written as a negated comparison so that a NaN rate or duration is rejected too.
        if (!(rate > 0) || reader.channels() <= 0 || !(seconds > 0) || !std::isfinite(seconds)) return std::nullopt;
        const auto length = std::llround(seconds * rate);
        if (length <= 0) return std::nullopt;
        return AudioFileInfo{rate, length};
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<LocalTimedMLTensor> LocalIntelligenceRuntime::windowTensors(const std::filesystem::path& file,
                                                                        const std::vector<std::int64_t>& starts,
                                                                        std::int64_t frameCount, double sampleRate,
                                                                        std::stop_token stop) {
    const auto info = audioFileInfo(file);
    if (!info) return {};
    return readWindows(file, info->length, starts, frameCount, sampleRate, stop);
}

// One reader serves all the windows and is moved by seeking. On a stop the windows read so far are
// returned without an exception, so callers that need the full set must check the token or the
// count afterwards.
std::vector<LocalTimedMLTensor> LocalIntelligenceRuntime::readWindows(const std::filesystem::path& file,
                                                                      std::int64_t length,
                                                                      const std::vector<std::int64_t>& starts,
                                                                      std::int64_t frameCount, double sampleRate,
                                                                      std::stop_token stop) {
    std::vector<LocalTimedMLTensor> tensors;
    std::unique_ptr<SampleReader> reader;
    try {
        SampleReaderOptions options;
        options.stop = stop;
        reader = std::make_unique<SampleReader>(file, options);
    } catch (...) {
        return tensors;
    }
    const int channels = reader->channels();
    if (channels <= 0) return tensors;
    // Equal weight per channel keeps the mix within the range of the input: stereo samples 0.5 and
    // 0.25 give 0.375.
    const float share = 1.0f / float(channels);
    for (std::int64_t h : starts) {
        if (stop.stop_requested()) break;
        try {
            // Keeps the seek inside the file: a negative start becomes 0 and one past the end
            // becomes the last frame. With a length of 0 the count below is 0 and the window is
            // skipped.
            const std::int64_t position = std::min(std::max<std::int64_t>(0, h), std::max<std::int64_t>(0, length - 1));
            const std::int64_t n = std::min(length - position, frameCount);
            if (n <= 0) continue;
            reader->seekToFrame(position);
            std::vector<float> mono;
            mono.reserve(std::size_t(n));
            while (std::int64_t(mono.size()) < n) {
                auto chunk = reader->nextChunk();
                // The length is computed from the duration, so the data may end earlier. What was
                // read up to then still counts as a window, only a shorter one.
                if (!chunk) break;
                // A chunk can reach past the window; its surplus frames are dropped, and the next
                // window seeks anew.
                for (std::int64_t f = 0; f < chunk->frames && std::int64_t(mono.size()) < n; ++f) {
                    float sum = 0;
                    for (int c = 0; c < channels; ++c) sum += chunk->samples[std::size_t(f * channels + c)] * share;
                    mono.push_back(sum);
                }
            }
            if (mono.empty()) continue;
            auto features = LocalAudioFeatureExtractor::windowedFeatures(mono, sampleRate);
            if (features.empty()) continue;
            LocalTimedMLTensor first = std::move(features.front());
            // The extractor sees only this window's samples, so its range is replaced by the
            // position in the file. A start of 96000 with 480000 samples at 48000 Hz becomes 2 s
            // to 12 s.
            first.range = {double(h) / sampleRate, double(h) / sampleRate + double(mono.size()) / sampleRate};
            tensors.push_back(std::move(first));
        } catch (const CancellationError&) {
            break;
        } catch (...) {
            // A window that cannot be read is left out; the reader may be spent, so start a new one.
            try {
                SampleReaderOptions options;
                options.stop = stop;
                reader = std::make_unique<SampleReader>(file, options);
            } catch (...) {
                break;
            }
        }
    }
    return tensors;
}

// At 48000 Hz, a 60-second file has a span of 2400000 frames and gets starts 0, 1200000 and
// 2400000. A file of 10 seconds or less gets only 0.
std::vector<std::int64_t> LocalIntelligenceRuntime::summaryWindowStarts(std::int64_t length, double sampleRate) {
    const std::int64_t window = roundedFrames(sampleRate * 10);
    const std::int64_t span = length - window;
    std::vector<std::int64_t> starts;
    for (double f : span > 0 ? std::vector<double>{0, 0.5, 1} : std::vector<double>{0}) {
        const std::int64_t start = std::llround(f * double(std::max<std::int64_t>(0, span)));
        // Very small spans round to equal starts: a span of 1 yields 0, 1 and 1, and the repeated
        // 1 is left out.
        if (starts.empty() || starts.back() != start) starts.push_back(start);
    }
    return starts;
}

// The last start is the span itself, so the final window ends with the file. For 13 s at 48000 Hz
// the hop is 60000 and the span 144000, which gives 0, 60000, 120000 and 144000; the last step is
// shorter than the hop.
std::optional<std::vector<std::int64_t>> LocalIntelligenceRuntime::timelineWindowStarts(std::int64_t length,
                                                                                      double sampleRate,
                                                                                      std::size_t* needed) {
    const std::int64_t window = roundedFrames(sampleRate * 10);
    const std::int64_t hopFrames = roundedFrames(sampleRate * 1.25);
    const std::int64_t span = length - window;
    std::vector<std::int64_t> starts;
    // A programme no longer than one window needs a single start; `needed` is left untouched on
    // this path.
    if (span < 1) return std::vector<std::int64_t>{0};
    for (std::int64_t g = 0; std::ssize(starts) < timelineWindowCap; g += hopFrames) {
        starts.push_back(g);
        if (g + hopFrames >= span) {
            if (std::ssize(starts) < timelineWindowCap && starts.back() != span) starts.push_back(span);
            break;
        }
    }
    if (needed) *needed = starts.size();
    // The span is missing from the end only if the cap was reached first. An answer that left the
    // end of the programme uncovered is refused altogether.
    if (starts.back() != span) return std::nullopt;
    return starts;
}

// A cached list is answered before the model is asked for, so a hit needs no loading. Shadow
// scores are returned as well, marked by isActive, which the caller has to honour.
std::optional<FileSemanticEvidence> LocalIntelligenceRuntime::fileSemanticEvidence(const std::filesystem::path& file,
                                                                                  const std::optional<std::string>& key,
                                                                                  std::stop_token stop) {
    // The fingerprint is part of the key, so scores from a model with another fingerprint are not
    // reused. A key passed in is used exactly as given.
    const std::string fileKey = key ? *key : cacheKey(file, std::string(fileSummaryPrefix) + "|model=" + fingerprint_);
    const auto hit = cachedSemanticEvidence(fileKey);
    if (hit.evidence) {
        const auto aggregate = aggregateSemanticEvidence(*hit.evidence);
        if (!aggregate) return std::nullopt;
        return FileSemanticEvidence{*aggregate, hit.isActive};
    }
    if (!isAvailable(LocalIntelligenceSource::efficientATMN04)) return std::nullopt;
    const auto info = audioFileInfo(file);
    if (!info) return std::nullopt;
    const std::int64_t window = roundedFrames(info->sampleRate * 10);
    const auto starts = summaryWindowStarts(info->length, info->sampleRate);
    const auto tensors = readWindows(file, info->length, starts, window, info->sampleRate, stop);
    // readWindows ends quietly on a stop. Without this check, a summary made from only some of the
    // windows could be stored under the file's key.
    throwIfCancelled(stop);
    if (tensors.empty()) return std::nullopt;
    const auto answer = inferSemanticEvidence(tensors, fileKey, stop);
    if (!answer.evidence || answer.evidence->empty()) return std::nullopt;
    const auto aggregate = aggregateSemanticEvidence(*answer.evidence);
    if (!aggregate) return std::nullopt;
    return FileSemanticEvidence{*aggregate, answer.isActive};
}

// Turns a stop into an empty answer, so callers cannot tell it from a file without scores.
std::optional<FileSemanticEvidence> LocalIntelligenceRuntime::fileSemanticEvidence(const std::filesystem::path& file,
                                                                                  std::stop_token stop) {
    try {
        return shared().fileSemanticEvidence(file, std::nullopt, std::move(stop));
    } catch (const CancellationError&) {
        return std::nullopt;
    }
}

// Returns a complete timeline or none. Each finished batch stays cached under its own key, so a
// run repeated after a stop can pick up the batches still held there.
std::optional<VadeziSemanticTimeline> LocalIntelligenceRuntime::vadeziAdaptiveEvidence(
    const std::filesystem::path& file, const std::function<void(double, VadeziUpmixPhase)>& progress,
    std::stop_token stop) {
    {
        // Checked before any reading, in a scope of its own: the lock has to be free again when
        // inferSemanticEvidence takes it further down.
        std::lock_guard lock(executor_);
        if (!semanticModel_.cachedManifest() || !semanticModel_.loadModel()) return std::nullopt;
    }
    const auto info = audioFileInfo(file);
    if (!info) return std::nullopt;
    const std::int64_t window = roundedFrames(info->sampleRate * 10);
    std::size_t needed = 0;
    const auto listed = timelineWindowStarts(info->length, info->sampleRate, &needed);
    if (!listed) {
        runtimeLog().error("Vadezi Adaptive: Programm ueberschreitet den Fenster-Deckel (" + std::to_string(needed) +
                           " Fenster) — Render faellt auf Parametric zurueck.");
        return std::nullopt;
    }
    const std::vector<std::int64_t>& starts = *listed;
    const std::string fileKey = cacheKey(file, std::string(timelinePrefix) + "|model=" + fingerprint_);
    auto incomplete = [](std::size_t got, std::size_t wanted) {
        runtimeLog().error("Vadezi Adaptive: unvollstaendige Batch-Evidenz (" + std::to_string(got) + "/" +
                           std::to_string(wanted) + ") — Render faellt auf Parametric zurueck.");
    };
    std::vector<LocalAudioSemanticEvidence> all;
    const std::size_t total = starts.size();
    for (std::size_t first = 0; first < total;) {
        throwIfCancelled(stop);
        // Eight windows at most per batch: 20 windows run as 0-7, 8-15 and 16-19. A stop is
        // noticed at least between batches.
        const std::size_t end = std::min(first + 8, total);
        const std::vector<std::int64_t> batch(starts.begin() + std::ptrdiff_t(first), starts.begin() + std::ptrdiff_t(end));
        // Names the batch by its first index and its first and last start frames, so other window
        // positions lead to other keys.
        const std::string batchKey = fileKey + "|batch=" + std::to_string(first) + "|" + std::to_string(batch.front()) +
                                     "-" + std::to_string(batch.back());
        std::optional<std::vector<LocalAudioSemanticEvidence>> found;
        {
            std::lock_guard lock(executor_);
            const auto it = semanticCache_.find(batchKey);
            if (semanticModel_.cachedManifest() && it != semanticCache_.end()) {
                if (!isActiveLocked()) return std::nullopt;
                // inferSemanticEvidence also stores a list from which a window was left out, so a
                // cached batch can be short. It is refused just like a fresh one.
                if (it->second.size() != batch.size()) {
                    incomplete(it->second.size(), batch.size());
                    return std::nullopt;
                }
                found = it->second;
            }
        }
        if (!found) {
            const auto tensors = readWindows(file, info->length, batch, window, info->sampleRate, stop);
            throwIfCancelled(stop);
            // Unreadable windows are simply absent from the result, so comparing the counts is
            // what reveals a gap.
            if (tensors.size() < batch.size()) {
                runtimeLog().error("Vadezi Adaptive: Leseluecke bei Fenster " + std::to_string(first) + "-" +
                                   std::to_string(end) + " — Render faellt auf Parametric zurueck.");
                return std::nullopt;
            }
            const auto answer = inferSemanticEvidence(tensors, batchKey, stop);
            if (!answer.evidence || !answer.isActive) return std::nullopt;
            if (answer.evidence->size() != batch.size()) {
                incomplete(answer.evidence->size(), batch.size());
                return std::nullopt;
            }
            found = answer.evidence;
        }
        all.insert(all.end(), found->begin(), found->end());
        // This analysis fills the first 18 percent of the progress scale: with 20 windows, the
        // first batch reports 8/20 × 0.18 = 0.072 and the last 0.18. The callback runs on the
        // calling thread with the lock released.
        if (progress) progress(double(end) / double(total) * 0.18, VadeziUpmixPhase::analyzing);
        first = end;
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.range.lower < b.range.lower; });
    VadeziSemanticTimeline timeline;
    timeline.duration = double(info->length) / info->sampleRate;
    for (const auto& e : all) {
        VadeziSemanticTimelinePoint point;
        // Each point sits in the middle of its window, so a window from 2 s to 12 s is placed at 7
        // s.
        point.centerTime = (e.range.lower + e.range.upper) / 2;
        // The values are passed by position, so their order has to match the order that
        // VadeziSemanticEvidence expects.
        point.evidence = VadeziSemanticEvidence{clampedScore(e.scores.speech),  clampedScore(e.scores.singing),
                          clampedScore(e.scores.music),   clampedScore(e.scores.effects),
                          clampedScore(e.scores.ambience), clampedScore(e.scores.percussion)};
        timeline.points.push_back(point);
    }
    return timeline;
}

std::string LocalIntelligenceRuntime::timeText(double seconds) {
    if (!std::isfinite(seconds)) return "-1.0";
    // Plain digits between 1e-4 and 2^53, an exponent beyond, as doubles are usually described.
    const double magnitude = std::fabs(seconds);
    const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0);
    std::array<char, 400> buffer{};
    // Without a precision, to_chars writes the fewest digits that still read back as the same
    // double in the chosen format.
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds,
                                            plain ? std::chars_format::fixed : std::chars_format::scientific);
    if (error != std::errc()) return "-1.0";
    std::string text(buffer.data(), end);
    // Whole numbers come out without a point, so 1000 becomes "1000.0"; a text such as "1e-05"
    // already has an exponent and stays as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// A changed size or modification time gives a new key, so old entries are no longer found and
// leave the cache only by eviction.
std::string LocalIntelligenceRuntime::cacheKey(const std::filesystem::path& file, std::string_view prefix) {
    // Works on the text alone: "/a/b/../c.wav" becomes "/a/c.wav" without touching the disk.
    // Symbolic links are not resolved, and a relative path stays relative.
    std::string path = file.lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();

    std::string size = "-1";
    std::string time = "-1.0";
    // Size and time from one status request: both or neither.
    struct ::statx status {};
    // statx may succeed without filling every requested field, so the returned mask is checked
    // too. With flags of 0 it follows a symbolic link and describes its target.
    if (!path.empty() && ::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME, &status) == 0 &&
        (status.stx_mask & (STATX_SIZE | STATX_MTIME)) == (STATX_SIZE | STATX_MTIME)) {
        size = std::to_string(status.stx_size);
        // Seconds and nanoseconds are joined in one double: 1000 s and 250000000 ns are written as
        // "1000.25".
        time = timeText(static_cast<double>(status.stx_mtime.tv_sec) +
                        static_cast<double>(status.stx_mtime.tv_nsec) / 1e9);
    }
    std::string key(prefix);
    key += '|';
    key += path;
    key += '|';
    key += size;
    key += '|';
    key += time;
    return key;
}

}  // namespace tarvello
