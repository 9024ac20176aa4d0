/*
 * Marks timeline clips for cleanup when a name matches a mixdown pattern, when the audio is
 * silent, or when it repeats another clip. run takes the passes in that order, and an event
 * decided by one pass is left out of the later ones. The silence and duplicate passes pull mono
 * samples through AAFCleanupSampleSource, whose file-backed form here keeps a bounded set of sound
 * files open. A duplicate needs both containment in time (containedRange) and matching samples
 * (compareContent). Its decision carries the compared duration, so validateDuplicateProofs can
 * later test it against a timeline without reading media.
 */
#include "Tarvello/AAF/Preparation/AAFCleanupAnalysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <charconv>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/PlanarSoundFile.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/AAF/Preparation/AAFStereoPartners.h"
#include "Tarvello/AAF/Render/AAFRenderPlan.h"
#include "Tarvello/AAF/Render/AAFWholeWord.h"

namespace tarvello {

// Opens nothing yet: a file is opened by the first read that needs it, so a bad path shows up
// there and not here.
AAFCleanupFileSampleSource::AAFCleanupFileSampleSource(std::unordered_map<std::string, std::filesystem::path> urls)
    : urls_(std::move(urls)) {}

// Defined where PlanarSoundFile is a complete type, which destroying the unique_ptrs in open_
// requires.
AAFCleanupFileSampleSource::~AAFCleanupFileSampleSource() = default;

// Returns one channel, or the average of all channels, as floats. The result may be shorter than
// asked near the end of the file and is empty past it, so callers must check the size. The call
// moves the file position and reorders the open files without a lock, so one instance serves one
// thread at a time.
std::vector<float> AAFCleanupFileSampleSource::read(const std::string& essenceID, std::optional<std::int64_t> channel,
                                                    std::int64_t startFrame, std::int64_t frameCount) {
    // Comes before the lookup, so an empty request for an unknown essence returns empty and does
    // not throw MissingSource.
    if (frameCount < 1) return {};
    auto found = open_.find(essenceID);
    if (found != open_.end()) {
        // accessOrder_ runs from least to most recently used; moving the id to the back keeps a
        // file in steady use from being evicted.
        std::erase(accessOrder_, essenceID);
        accessOrder_.push_back(essenceID);
    } else {
        const auto url = urls_.find(essenceID);
        if (url == urls_.end()) throw AAFCleanupAnalysis::MissingSource(essenceID);
        // Evicts before opening, so the number of open files does not pass maximumOpenFiles even
        // for a moment.
        while (accessOrder_.size() >= maximumOpenFiles) {
            open_.erase(accessOrder_.front());
            accessOrder_.erase(accessOrder_.begin());
        }
        // If opening throws, neither open_ nor accessOrder_ has gained the id, so the two stay in
        // step.
        found = open_.emplace(essenceID, std::make_unique<PlanarSoundFile>(url->second)).first;
        accessOrder_.push_back(essenceID);
    }
    PlanarSoundFile& file = *found->second;
    if (startFrame >= file.length()) return {};
    const std::int64_t start = std::max<std::int64_t>(startFrame, 0);
    file.setFramePosition(start);
    PlanarSoundFile::Block block;
    const std::int64_t frames = file.read(std::min(file.length() - start, frameCount), block);
    const int channels = file.channels();
    auto sample = [&](int c, std::int64_t i) {
        // Integer samples are scaled by 2^31 to the float range: 1073741824 becomes 0.5 and the
        // lowest value becomes -1.0.
        return block.form == PlanarSoundFile::SampleForm::float32
                   ? block.floats[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)]
                   : static_cast<float>(block.ints[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] / 2147483648.0);
    };
    std::vector<float> mono(static_cast<std::size_t>(frames), 0.0f);
    // A channel number the file does not have falls through to the average of all channels instead
    // of failing.
    if (channel && *channel >= 0 && *channel < channels) {
        for (std::int64_t i = 0; i < frames; ++i) mono[static_cast<std::size_t>(i)] = sample(static_cast<int>(*channel), i);
    } else if (channels > 0) {
        // Equal weights that sum to 1 keep the mix within the range of its inputs: stereo samples
        // 0.5 and 0.25 give 0.375.
        const float weight = 1.0f / static_cast<float>(channels);
        for (int c = 0; c < channels; ++c)
            for (std::int64_t i = 0; i < frames; ++i) mono[static_cast<std::size_t>(i)] += sample(c, i) * weight;
    }
    return mono;
}

namespace AAFCleanupAnalysis {

// The base class is initialised before the member, so the message copies the id before it is moved
// from.
MissingSource::MissingSource(std::string essenceID)
    : std::runtime_error("cleanup source missing: " + essenceID), essenceID_(std::move(essenceID)) {}

namespace {

// Adds start and duration as exact fractions, 1/2 + 1/3 giving (3 + 2)/6, so that clips that meet
// exactly compare as equal. The cross products can exceed 64 bits, hence the 128-bit arithmetic.
AAFRational cleanupEventEnd(const AAFClipEvent& event) {
    const AAFRational& s = event.timelineStart;
    const AAFRational& d = event.duration;
    __int128 num = static_cast<__int128>(s.numerator()) * d.denominator() +
                   static_cast<__int128>(d.numerator()) * s.denominator();
    __int128 den = static_cast<__int128>(s.denominator()) * d.denominator();
    constexpr __int128 lo = std::numeric_limits<std::int64_t>::min();
    constexpr __int128 hi = std::numeric_limits<std::int64_t>::max();
    // The range test sees the unreduced fraction, so the approximate fallback may be taken even
    // where the reduced sum would have fitted.
    if (num < lo || num > hi || den > hi) return AAFRational::approximation(s.doubleValue() + d.doubleValue());
    return AAFRational(static_cast<std::int64_t>(num), static_cast<std::int64_t>(den));
}

// Rounds to the nearest whole sample frame: 0.5 s at 48000 Hz is 24000 frames.
std::int64_t framesOf(const AAFRational& seconds, const AAFRational& rate) { return (seconds * rate).roundedInt64(); }

// Full scale 1.0 gives 0 dB and 0.1 gives -20 dB. Zero gives minus infinity, which compares below
// any finite threshold, so digital silence and a perfect match need no special case.
double levelDBFS(double linear) {
    return linear > 0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

// The shortest text that reads back as the same double, "-100.0" for whole numbers.
std::string thresholdText(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    // The letters e and n catch exponents, "inf" and "nan", to which a ".0" must not be added;
    // "-60.5" already has its point and stays as it is.
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

// Last sort key of the duplicate pass: ids are compared in composed Unicode form instead of by
// their raw bytes.
std::string kindRank(const std::string& id) { return unicode::composed(id); }

// Only the duplicate pass supplies a compared duration. A duplicate decision built without one is
// rejected by validateDuplicateProofs.
AAFCleanupDecision cleanupDecision(AAFCleanupDecision::Kind kind, AAFCleanupPolicy::Disposition disposition,
                                   const AAFCleanupPolicy& policy, std::optional<AAFRational> compared = std::nullopt) {
    AAFCleanupDecision decision;
    decision.kind = std::move(kind);
    decision.disposition = disposition;
    decision.excludedFromStems = policy.applyToStems;
    decision.comparedDuration = compared;
    return decision;
}

}  // namespace

// run passes both the name and the pattern already lowercased.
bool matchesPattern(std::string_view name, std::string_view pattern) { return containsLetterBoundedWord(name, pattern); }

// Reads in chunks to bound memory: 150000 frames are asked for as 65536, 65536 and 18928. The
// result is linear, not in dB, and is 0 when the duration rounds to no frames or the source yields
// no samples.
float peakLevel(const AAFClipEvent& event, const AAFSourceEssence& essence, AAFCleanupSampleSource& source) {
    const std::int64_t frames = framesOf(event.duration, essence.sampleRate);
    float peak = 0;
    std::int64_t done = 0;
    while (done < frames) {
        const std::int64_t ask = std::min<std::int64_t>(65536, frames - done);
        const std::vector<float> samples =
            source.read(essence.id, event.sourceChannel, event.sourceStartSample + done, ask);
        // An empty read means the media ended before the event did. Without this exit done would
        // stop growing and the loop would not end.
        if (samples.empty()) break;
        for (float x : samples) peak = std::max(peak, std::abs(x));
        done += static_cast<std::int64_t>(samples.size());
    }
    return peak;
}

// Tests whether the candidate's whole length matches the audio the container plays at the same
// time. Returns nothing for a mismatch, and also when the clip is too short, a read comes up
// short, a sample is not finite, or there is nothing but near silence to compare.
std::optional<DuplicateMeasurement> compareContent(const AAFClipEvent& container, const AAFRational& rate,
                                                   const AAFClipEvent& candidate, const AAFCleanupPolicy& policy,
                                                   AAFCleanupSampleSource& source, double rangeStart,
                                                   double rangeEnd) {
    const std::int64_t n = framesOf(candidate.duration, rate);
    if (n < 64) return std::nullopt;
    // The exact comparison of doubles holds because containedRange derives its pair from the same
    // two values; any partial range is refused.
    if (rangeStart != candidate.timelineStart.doubleValue() || rangeEnd != cleanupEventEnd(candidate).doubleValue())
        return std::nullopt;
    const double r = rate.doubleValue();
    // Moves into the container's source by the time between the two starts. With a container at 10
    // s from source sample 1000 and a range from 12.5 s at 48000 Hz, startA is 1000 + 120000 =
    // 121000.
    const std::int64_t startA =
        container.sourceStartSample + std::llround(r * (rangeStart - container.timelineStart.doubleValue()));
    const std::int64_t startB =
        candidate.sourceStartSample + std::llround(r * (rangeStart - candidate.timelineStart.doubleValue()));
    // The number of samples over the limit that settles the 99th percentile test below. For n =
    // 1000 the index is trunc(989.01) = 989, so 11 samples over the limit fill positions 989 to
    // 999 and the test must fail, while 10 do not reach it.
    const std::int64_t allowance = n - static_cast<std::int64_t>(std::trunc(static_cast<double>(n - 1) * 0.99));
    const bool lsb = policy.metric == AAFCleanupPolicy::Metric::lsb;
    constexpr double kQuietBlock = 3.1622776601683795e-05;  // 10^-4.5, -90 dBFS
    double residualEnergy = 0;
    std::int64_t compared = 0;
    std::int64_t exceeding = 0;
    bool anyCounted = false;
    std::vector<std::int32_t> counts;
    for (std::int64_t position = 0; position < n;) {
        const std::int64_t length = std::min<std::int64_t>(4096, n - position);
        const std::vector<float> x = source.read(container.essenceID, container.sourceChannel, startA + position, length);
        const std::vector<float> y = source.read(candidate.essenceID, candidate.sourceChannel, startB + position, length);
        if (static_cast<std::int64_t>(x.size()) < length || static_cast<std::int64_t>(y.size()) < length)
            return std::nullopt;
        double peakX = 0, peakY = 0, eyy = 0, exy = 0;
        for (std::int64_t i = 0; i < length; ++i) {
            const double xi = x[static_cast<std::size_t>(i)];
            const double yi = y[static_cast<std::size_t>(i)];
            if (!std::isfinite(xi) || !std::isfinite(yi)) return std::nullopt;
            peakX = std::max(peakX, std::abs(xi));
            peakY = std::max(peakY, std::abs(yi));
            eyy += yi * yi;
            exy += xi * yi;
        }
        // Must come before the quiet test, since its continue would otherwise repeat the same
        // block forever.
        position += length;
        // Skipped only when both sides are quiet, so shared silence is not taken as proof of a
        // match. If one side alone is quiet, the block is compared and its difference counts.
        if (peakX < kQuietBlock && peakY < kQuietBlock) continue;
        anyCounted = true;
        double gain = 1;
        // Least-squares gain, worked out afresh for each block. If y is x at half level, exy / eyy
        // is 0.5 / 0.25 = 2 and the residual vanishes. The clamp limits the correction, so an
        // inverted copy, whose ratio is negative, gets 0.25 and still leaves a residual.
        if (policy.gainMatching && eyy > 0) gain = std::clamp(exy / eyy, 0.25, 4.0);
        for (std::int64_t i = 0; i < length; ++i) {
            const double residual =
                static_cast<double>(x[static_cast<std::size_t>(i)]) - gain * static_cast<double>(y[static_cast<std::size_t>(i)]);
            residualEnergy += residual * residual;
            if (lsb) {
                // Expresses the residual in steps of 2^-23 of full scale; the cap keeps an extreme
                // value within the int32 it is stored in.
                const double scaled = std::min(std::abs(residual) * 8388608.0, 2147483647.0);
                const auto count = static_cast<std::int32_t>(std::llround(scaled));
                counts.push_back(count);
                if (count > policy.lsbMaximumCounts) ++exceeding;
            }
        }
        compared += length;
        // Early exits that spare further reads. Both use n, which is at least the number of
        // samples compared, so they reject only what the final tests would reject as well.
        if (lsb && exceeding >= allowance) return std::nullopt;
        if (!lsb && levelDBFS(std::sqrt(residualEnergy / static_cast<double>(n))) > policy.rmsThresholdDBFS)
            return std::nullopt;
    }
    if (!anyCounted || compared == 0) return std::nullopt;
    // Divides by the samples actually compared, not by n, so skipped quiet blocks do not dilute
    // the residual.
    const double residualDBFS = levelDBFS(std::sqrt(residualEnergy / static_cast<double>(compared)));
    if (lsb) {
        std::sort(counts.begin(), counts.end());
        const std::size_t last = counts.size() - 1;
        // With 200 counts, last is 199 and the index is trunc(197.01) = 197, so the two largest
        // differences are ignored.
        const std::size_t index = std::min(last, static_cast<std::size_t>(std::trunc(static_cast<double>(last) * 0.99)));
        if (counts[index] > policy.lsbMaximumCounts) return std::nullopt;
    } else if (residualDBFS > policy.rmsThresholdDBFS) {
        return std::nullopt;
    }
    // Covered seconds leave out quiet blocks: 48000 frames at 48000 Hz with one quiet block of
    // 4096 give 43904 / 48000, about 0.91 s. The candidate's full duration is kept beside it for
    // the later proof check.
    return DuplicateMeasurement{residualDBFS, static_cast<double>(compared) / r, candidate.duration};
}

// The timeline is only read, and the lookup tables point into it. Cancellation is polled between
// events in the silence and duplicate passes and throws, so no partial result is returned.
Result run(const AAFTimeline& timeline, const AAFCleanupPolicy& policy, AAFCleanupSampleSource& source,
           const std::atomic<bool>& cancelled) {
    using Disposition = AAFCleanupPolicy::Disposition;
    Result result;
    if (!policy.isActive()) return result;
    std::unordered_map<std::string, const AAFSourceEssence*> essences;
    for (const AAFSourceEssence& essence : timeline.essences) essences.emplace(essence.id, &essence);
    std::unordered_map<std::string, const AAFTrackState*> tracks;
    for (const AAFTrackState& track : timeline.tracks) tracks.emplace(track.id, &track);
    std::vector<const AAFClipEvent*> considered;
    for (const AAFClipEvent& event : timeline.events)
        if (event.duration.numerator() > 0) considered.push_back(&event);
    auto throwIfStopped = [&] {
        if (cancelled.load()) throw CancellationError();
    };

    if (policy.mixdowns != Disposition::off) {
        std::vector<std::string> patterns;
        // Empty patterns are dropped, and the lowercased form is the one recorded in the decision.
        for (const std::string& pattern : policy.mixdownPatterns)
            if (std::string lower = unicode::lowercased(pattern); !lower.empty()) patterns.push_back(lower);
        for (const AAFClipEvent* event : considered) {
            std::vector<std::string> names;
            if (event->clipName) names.push_back(unicode::lowercased(*event->clipName));
            if (const auto e = essences.find(event->essenceID); e != essences.end() && e->second->sourceName)
                names.push_back(unicode::lowercased(*e->second->sourceName));
            if (const auto t = tracks.find(event->trackID); t != tracks.end() && t->second->name)
                names.push_back(unicode::lowercased(*t->second->name));
            // A lambda, so that return leaves both loops at the first hit. Patterns form the outer
            // loop, so policy order decides which one is reported when several match.
            [&] {
                for (const std::string& pattern : patterns)
                    for (const std::string& name : names)
                        if (matchesPattern(name, pattern)) {
                            result.decisions[event->id] =
                                cleanupDecision(AAFCleanupMixdown{pattern}, policy.mixdowns, policy);
                            return;
                        }
            }();
        }
    }

    std::size_t silentCount = 0;
    if (policy.silence != Disposition::off) {
        // Converts the limit to a linear peak once, so events are compared without logarithms: -60
        // dBFS becomes 0.001.
        const float threshold = static_cast<float>(std::pow(10.0, policy.silencePeakThresholdDBFS / 20.0));
        for (const AAFClipEvent* event : considered) {
            if (result.decisions.contains(event->id)) continue;
            throwIfStopped();
            const auto essence = essences.find(event->essenceID);
            // Without its essence there is no sample rate to count frames with, so the event stays
            // undecided.
            if (essence == essences.end()) continue;
            const float peak = peakLevel(*event, *essence->second, source);
            // A peak exactly at the threshold counts as silent.
            if (peak <= threshold) {
                ++silentCount;
                result.decisions[event->id] =
                    cleanupDecision(AAFCleanupSilent{levelDBFS(peak)}, policy.silence, policy);
            }
        }
    }

    std::optional<std::string> duplicateNote;
    if (policy.duplicates != Disposition::off) {
        std::vector<const AAFClipEvent*> candidates;
        // Muted clips are kept out of both roles; otherwise an audible clip could be marked as the
        // copy of one that is not heard.
        for (const AAFClipEvent* event : considered)
            if (!result.decisions.contains(event->id) && !event->clipMuted) candidates.push_back(event);
        std::unordered_map<std::string, std::string> partners;
        if (policy.channelMode == AAFCleanupPolicy::ChannelMode::stereo) {
            std::vector<AAFClipEvent> listed;
            for (const AAFClipEvent* event : candidates) listed.push_back(*event);
            AAFEssencesByID byID;
            for (const auto& [id, essence] : essences) byID.emplace(id, *essence);
            partners = AAFEventSemanticProbe::stereoPartners(listed, byID);
        }
        std::unordered_map<std::string, const AAFClipEvent*> candidateByID;
        for (const AAFClipEvent* event : candidates) candidateByID.emplace(event->id, event);
        // The order decides which of two matching clips is tried as the original: lower track
        // index, then earlier start, then channel, then id. The same clip on tracks 2 and 5 is
        // kept on track 2. Events whose track is not listed sort last.
        auto sortKey = [&](const AAFClipEvent* event) {
            const auto track = tracks.find(event->trackID);
            return std::make_tuple(track == tracks.end() ? std::numeric_limits<std::int64_t>::max() : track->second->index,
                                   event->timelineStart.doubleValue(), event->sourceChannel.value_or(-1),
                                   kindRank(event->id));
        };
        std::stable_sort(candidates.begin(), candidates.end(),
                         [&](const AAFClipEvent* a, const AAFClipEvent* b) { return sortKey(a) < sortKey(b); });

        std::unordered_map<std::string, std::string> duplicateOf;
        std::int64_t comparisons = 0;
        // Samples are compared index by index without resampling, so the rates must be equal. A
        // true result also guarantees that both essences exist, which the essences.at calls below
        // depend on.
        auto sameRate = [&](const AAFClipEvent& a, const AAFClipEvent& b) {
            const auto ea = essences.find(a.essenceID);
            const auto eb = essences.find(b.essenceID);
            return ea != essences.end() && eb != essences.end() && ea->second->sampleRate == eb->second->sampleRate;
        };
        auto record = [&](const AAFClipEvent& duplicate, const AAFClipEvent& original, const DuplicateMeasurement& m) {
            duplicateOf[duplicate.id] = original.id;
            result.decisions[duplicate.id] =
                cleanupDecision(AAFCleanupDuplicate{original.id, m.residualDBFS, m.coveredSeconds}, policy.duplicates,
                                policy, m.comparedDuration);
        };
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const AAFClipEvent& a = *candidates[i];
            // An event already found to be a copy is not tried as an original for others.
            if (duplicateOf.contains(a.id)) continue;
            throwIfStopped();
            for (std::size_t j = i + 1; j < candidates.size(); ++j) {
                const AAFClipEvent& b = *candidates[j];
                if (duplicateOf.contains(b.id) || !sameRate(a, b)) continue;
                const auto range = containedRange(a, b);
                if (!range) continue;
                const auto partnerA = partners.find(a.id);
                const auto partnerB = partners.find(b.id);
                const bool pairedA = partnerA != partners.end();
                const bool pairedB = partnerB != partners.end();
                // When stereo pairs exist, a paired leg is compared only with a paired leg of the
                // same channel role, and never with its own partner. Otherwise a pair with
                // identical left and right would have one side marked as a copy of the other.
                if (!partners.empty()) {
                    if (pairedA != pairedB) continue;
                    if (pairedA && (a.channelRole != b.channelRole || partnerA->second == b.id || partnerB->second == a.id))
                        continue;
                }
                // Counted before the outcome is known, so the note also includes comparisons that
                // found no match.
                ++comparisons;
                const auto& rate = essences.at(a.essenceID)->sampleRate;
                const auto measured = compareContent(a, rate, b, policy, source, range->first, range->second);
                if (!measured) continue;
                // For pairs, one matching leg is not enough: the partner legs must pass the same
                // containment, rate and content tests before either leg is recorded. This avoids
                // removing the left of a stereo clip while a differing right remains.
                const bool pairProof = !partners.empty() && pairedA && pairedB &&
                                       candidateByID.contains(partnerA->second) &&
                                       candidateByID.contains(partnerB->second);
                if (pairProof) {
                    const AAFClipEvent& a2 = *candidateByID.at(partnerA->second);
                    const AAFClipEvent& b2 = *candidateByID.at(partnerB->second);
                    const auto range2 = containedRange(a2, b2);
                    if (!range2 || !sameRate(a2, b2)) continue;
                    const auto measured2 = compareContent(a2, essences.at(a2.essenceID)->sampleRate, b2, policy,
                                                          source, range2->first, range2->second);
                    if (!measured2) continue;
                    record(b, a, *measured);
                    record(b2, a2, *measured2);
                } else {
                    record(b, a, *measured);
                }
            }
        }
        // Written whenever the duplicate pass ran, even with no comparisons, so the notes show the
        // mode and metric in use.
        duplicateNote = "cleanup: " + std::to_string(comparisons) + " content comparison(s), " +
                        std::to_string(duplicateOf.size()) + " duplicate leg(s), mode " +
                        std::string(rawValue(policy.channelMode)) + ", metric " + std::string(rawValue(policy.metric));
    }
    if (duplicateNote) result.notes.push_back(*duplicateNote);
    if (silentCount > 0)
        result.notes.push_back("cleanup: " + std::to_string(silentCount) + " silent clip(s) below " +
                               thresholdText(policy.silencePeakThresholdDBFS) + " dBFS");
    return result;
}

// Bounds are compared as exact fractions and may coincide. A container from 10 to 20 s holds a
// candidate from 12 to 15 s and yields (12, 15), while one from 15 to 21 s yields nothing.
std::optional<std::pair<double, double>> containedRange(const AAFClipEvent& container, const AAFClipEvent& candidate) {
    const AAFRational containerEnd = cleanupEventEnd(container);
    const AAFRational candidateEnd = cleanupEventEnd(candidate);
    if (candidate.timelineStart < container.timelineStart || candidateEnd > containerEnd) return std::nullopt;
    const double start = candidate.timelineStart.doubleValue();
    const double end = candidateEnd.doubleValue();
    // Rejects empty spans, including those whose ends become equal once converted to double.
    if (!(start < end)) return std::nullopt;
    return std::make_pair(start, end);
}

// Checks that each duplicate decision still fits this timeline: both events exist and differ, the
// copy has exactly the duration that was compared, and the original still spans it. A copy
// compared at 5 s and since trimmed to 4 s throws. Sample content is not compared again.
void validateDuplicateProofs(const AAFCleanupDecisions& decisions, const AAFTimeline& timeline) {
    std::unordered_map<std::string, const AAFClipEvent*> events;
    for (const AAFClipEvent& event : timeline.events) events.emplace(event.id, &event);
    for (const auto& [id, decision] : decisions) {
        const auto* duplicate = decision.duplicate();
        if (!duplicate) continue;
        const auto keyed = events.find(id);
        const auto original = events.find(duplicate->originalEventID);
        const bool holds = keyed != events.end() && original != events.end() && id != duplicate->originalEventID &&
                           decision.comparedDuration && *decision.comparedDuration == keyed->second->duration &&
                           containedRange(*original->second, *keyed->second).has_value();
        if (!holds) throw AAFStemRenderError::invalidTimeline("cleanup duplicate requires renewed full-source analysis");
    }
}

namespace {
// Copies out the decisions whose variant holds Kind. The event ids are the map's keys and are not
// part of the result.
template <typename Kind>
std::vector<AAFCleanupDecision> decisionsOfKind(const AAFCleanupDecisions& decisions) {
    std::vector<AAFCleanupDecision> found;
    for (const auto& [id, decision] : decisions)
        if (std::holds_alternative<Kind>(decision.kind)) found.push_back(decision);
    return found;
}
}  // namespace

std::vector<AAFCleanupDecision> duplicateDecisions(const AAFCleanupDecisions& d) { return decisionsOfKind<AAFCleanupDuplicate>(d); }
std::vector<AAFCleanupDecision> silentDecisions(const AAFCleanupDecisions& d) { return decisionsOfKind<AAFCleanupSilent>(d); }
std::vector<AAFCleanupDecision> mixdownDecisions(const AAFCleanupDecisions& d) { return decisionsOfKind<AAFCleanupMixdown>(d); }

}  // namespace AAFCleanupAnalysis
}  // namespace tarvello
