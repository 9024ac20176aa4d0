/*
 * Turns a timeline into a prepared render plan without rendering audio. prepare filters and checks
 * the events, places them on whole frames in start order, and keeps the working state in
 * PreparationState objects that the later steps change in place. resolveSeams sets safety fades
 * and crossfades, the stereo pass sets pan overrides, and joinAcrossTracks then needs both
 * results, so that order matters. Source files are opened just to compare samples at seams and to
 * measure what lies beyond an event; one that cannot be opened counts as no match and no spare
 * material.
 */
#include "Tarvello/AAF/Preparation/AAFPreparationEngine.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include "Platform/Media/PlanarSoundFile.h"
#include "Tarvello/AAF/Preparation/AAFCleanupAnalysis.h"
#include "Tarvello/AAF/Preparation/AAFStereoPartners.h"
#include "Tarvello/AAF/Render/AAFEventGain.h"

namespace tarvello::AAFPreparationEngine {
namespace fs = std::filesystem;

namespace {

// A's last source sample + 1, in samples of its essence; none on overflow.
std::optional<std::int64_t> sourceEndOf(const AAFClipEvent& event, const AAFSourceEssence& essence) {
    // The duration is in seconds and the start in source samples: 2 s at 48000 Hz from sample 1000
    // ends at 97000.
    const std::int64_t length = (event.duration * essence.sampleRate).roundedInt64();
    std::int64_t end = 0;
    if (__builtin_add_overflow(event.sourceStartSample, length, &end)) return std::nullopt;
    return end;
}

const AAFSourceEssence* essenceOf(const AAFClipEvent& event, const AAFEssencesByID& essences) {
    const auto found = essences.find(event.essenceID);
    return found == essences.end() ? nullptr : &found->second;
}

// Brings both storage forms to the same float scale, so samples from files of different forms can
// be compared. Integers are divided by 2^31: 1073741824 becomes 0.5.
float seamSampleAt(const PlanarSoundFile::Block& block, std::size_t channel, std::size_t frame) {
    return block.form == PlanarSoundFile::SampleForm::float32
               ? block.floats[channel][frame]
               : static_cast<float>(block.ints[channel][frame] / 2147483648.0);
}

}  // namespace

OpenAudioFiles::OpenAudioFiles() = default;
OpenAudioFiles::~OpenAudioFiles() = default;

// Returns a pointer owned by the cache, or null when the file cannot be opened. The pointer is
// valid until a later open evicts its file, so callers finish with one file before opening the
// next.
PlanarSoundFile* OpenAudioFiles::open(const fs::path& url) {
    const std::string key = url.string();
    if (const auto found = files_.find(key); found != files_.end()) return found->second.get();
    std::unique_ptr<PlanarSoundFile> file;
    try {
        // The file is built before anything is evicted, so a failed open costs no cached file. The
        // failure itself is not remembered, and the next call for the path tries again.
        file = std::make_unique<PlanarSoundFile>(url);
    } catch (const std::exception&) {
        return nullptr;
    }
    // Evicts in the order of opening; a hit above does not renew a file's place. order_ and files_
    // must hold the same keys, so both are changed together.
    while (order_.size() >= maximumOpenFiles) {
        files_.erase(order_.front());
        order_.erase(order_.begin());
    }
    order_.push_back(key);
    return files_.emplace(key, std::move(file)).first->second.get();
}

// The longest automatic fade, 5 ms in target frames: 240 at 48000 Hz. A rate that is zero,
// negative or not finite gives 0, which makes resolveSeams do nothing.
std::int64_t fadeCap(double targetSampleRate) {
    const double cap = std::round(targetSampleRate * 0.005);
    if (!std::isfinite(cap) || cap <= 0) return 0;
    // 9.0e18 lies just below the largest int64, which keeps the conversion from double defined.
    return static_cast<std::int64_t>(std::min(cap, 9.0e18));
}

namespace {

// The level an event plays on at past its end (its curve's last value, a fade in that
// ends there having reached it), and the level it starts at; none where a fade runs
// over that edge still.
std::optional<double> levelPastEnd(const AAFClipEvent& e) {
    // A fade in as long as the event has reached full level at its end and is allowed; a 2 s fade
    // in on a 1 s event is still rising there, so there is no level to compare.
    if (e.fadeOut || (e.fadeIn && e.fadeIn->duration > e.duration)) return std::nullopt;
    return e.fixedClipGain * (e.clipGainAutomation ? e.clipGainAutomation->value(1) : 1);
}
std::optional<double> levelAtStart(const AAFClipEvent& e) {
    // A fade out that spans the whole event already shapes its first frame, so equal lengths are
    // excluded here too.
    if (e.fadeIn || (e.fadeOut && e.fadeOut->duration >= e.duration)) return std::nullopt;
    return e.fixedClipGain * (e.clipGainAutomation ? e.clipGainAutomation->value(0) : 1);
}

}  // namespace

// Tells whether b goes on with exactly the samples that would follow a. The order of arguments
// matters, and no file is opened. If a ends at source sample 97000, b has to start at 97000; 97001
// fails.
bool isSourceContinuous(const AAFClipEvent& a, const AAFClipEvent& b, const AAFEssencesByID& essences) {
    if (a.essenceID != b.essenceID || a.channelRole != b.channelRole || a.sourceChannel != b.sourceChannel) return false;
    // A level curve over either plays on across the seam where it meets the other's level.
    const auto past = levelPastEnd(a), from = levelAtStart(b);
    // The tolerance absorbs rounding between a curve's end value and a fixed gain. It is 1e-9 up
    // to level 1 and grows with the level above that, so 2e-9 at level 2.
    if (!past || !from || a.clipMuted != b.clipMuted || std::abs(*past - *from) > 1e-9 * std::max(1.0, std::abs(*past)))
        return false;
    const AAFSourceEssence* essence = essenceOf(a, essences);
    if (!essence) return false;
    const auto end = sourceEndOf(a, *essence);
    return end && *end == b.sourceStartSample;
}

// Reads count mono samples at the start of an event's source range or right before its end, as a
// copy that stays valid when the cache closes the file. Any obstacle gives no value, which
// isWaveformContinuous takes as not continuous.
std::optional<std::vector<float>> edgeSamples(const PreparationState& state, EdgeSide side, int count,
                                              const AAFSourceEssence& essence, OpenAudioFiles& files) {
    if (!essence.fileURL) return std::nullopt;
    PlanarSoundFile* file = files.open(*essence.fileURL);
    if (!file) return std::nullopt;
    std::int64_t position = state.event.sourceStartSample;
    if (side == EdgeSide::end) {
        const auto end = sourceEndOf(state.event, essence);
        if (!end) return std::nullopt;
        position = *end - count;
    }
    std::int64_t last = 0;
    // The whole window must lie inside the file. An end at source sample 2 with a count of 4 gives
    // position -2 and is refused, not shortened.
    if (position < 0 || __builtin_add_overflow(position, count, &last) || file->length() < last) return std::nullopt;
    PlanarSoundFile::Block block;
    try {
        file->setFramePosition(position);
        if (file->read(count, block) != count) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const int channels = file->channels();
    if (channels < 1) return std::nullopt;
    std::vector<float> mono(static_cast<std::size_t>(count), 0.0f);
    const auto channel = state.event.sourceChannel;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        // An event bound to one channel is judged by that channel. Without a valid channel the
        // mean is used: in a stereo file 0.4 and 0.2 give 0.3.
        if (channel && *channel >= 0 && *channel < channels) {
            mono[i] = seamSampleAt(block, static_cast<std::size_t>(*channel), i);
        } else {
            const float share = 1.0f / static_cast<float>(channels);
            for (int c = 0; c < channels; ++c) mono[i] += seamSampleAt(block, static_cast<std::size_t>(c), i) * share;
        }
    }
    return mono;
}

// A second chance for seams that isSourceContinuous rejects, such as the same sound in two files:
// it compares the step across the seam with the steps on both sides of it. Gains must be equal and
// free of curves, because one factor is applied to both sides.
bool isWaveformContinuous(const PreparationState& a, const PreparationState& b, const AAFEssencesByID& essences,
                          OpenAudioFiles& files) {
    if (a.event.fixedClipGain != b.event.fixedClipGain || a.event.clipGainAutomation || b.event.clipGainAutomation)
        return false;
    const AAFSourceEssence* essenceA = essenceOf(a.event, essences);
    const AAFSourceEssence* essenceB = essenceOf(b.event, essences);
    if (!essenceA || !essenceB) return false;
    const auto x = edgeSamples(a, EdgeSide::end, 4, *essenceA, files);
    if (!x) return false;
    const auto y = edgeSamples(b, EdgeSide::start, 4, *essenceB, files);
    if (!y) return false;
    const double g = a.event.fixedClipGain;
    auto step = [g](float from, float to) { return g * static_cast<double>(std::fabs(to - from)); };
    const double jump = step((*x)[3], (*y)[0]);
    // The floor keeps a seam in digital silence continuous: there the jump is 0 and the inner
    // steps are 0, and 0 < 0 would fail.
    double largest = 1e-6;
    for (const double inside : {step((*x)[0], (*x)[1]), step((*x)[1], (*x)[2]), step((*x)[2], (*x)[3]),
                                step((*y)[0], (*y)[1]), step((*y)[1], (*y)[2]), step((*y)[2], (*y)[3])})
        if (!std::isnan(inside)) largest = std::max(largest, inside);
    // Both limits must hold. With a largest inner step of 0.002 a jump of 0.005 passes and 0.007
    // fails; with an inner step of 0.01 a jump of 0.02 fails on the absolute limit. A NaN jump
    // fails both comparisons.
    return jump < 0.01 && jump < 3 * largest;
}

// How many target frames of source material remain in the file after the event's end, which is
// what a crossfade plays on with. Unknown essence, file, rate or end gives 0 and so rules a
// crossfade out.
std::int64_t tailHandleFrames(const PreparationState& state, const AAFEssencesByID& essences, OpenAudioFiles& files,
                              double targetSampleRate) {
    if (essences.empty()) return 0;
    const AAFSourceEssence* essence = essenceOf(state.event, essences);
    if (!essence || !essence->fileURL) return 0;
    const double sourceRate = essence->sampleRate.doubleValue();
    if (!(sourceRate > 0)) return 0;
    PlanarSoundFile* file = files.open(*essence->fileURL);
    if (!file) return 0;
    const auto end = sourceEndOf(state.event, *essence);
    if (!end) return 0;
    const double left = std::max(0.0, static_cast<double>(file->length()) - static_cast<double>(*end));
    // Truncated so that no partial frame is promised. With 44100 samples left at 44100 Hz and a
    // 48000 Hz target, the handle is 48000 frames.
    const double handle = std::trunc(targetSampleRate * left / sourceRate);
    if (!std::isfinite(handle)) return 0;
    return static_cast<std::int64_t>(std::min(handle, 9.0e18));
}

// Decides for each edge between safety fade, crossfade and no fade. Safety fades are set first as
// the fallback, seams are then collected per track and matched between stereo partners, and the
// outcome is written to the states at the end. sorted must be in start order, since neighbours in
// it are treated as neighbours in time.
void resolveSeams(const std::vector<PreparationState*>& sorted, const AAFEssencesByID& essences,
                  const std::unordered_map<std::string, std::string>& partners, double targetSampleRate) {
    using Behandlung = Naht::Behandlung;
    const std::int64_t cap = fadeCap(targetSampleRate);
    if (cap <= 0) return;
    for (PreparationState* state : sorted) {
        // Half the event at most, so the two fades cannot overlap: 100 frames at 48000 Hz get 50
        // and 50 instead of 240 each. An edge that has a fade of its own gets no safety fade.
        const std::int64_t half = state->frameCount / 2;
        if (!state->event.fadeIn) state->safetyFadeInFrames = std::min(half, cap);
        if (!state->event.fadeOut) state->safetyFadeOutFrames = std::min(half, cap);
    }

    OpenAudioFiles files;
    std::map<std::string, std::vector<PreparationState*>> byTrack;
    for (PreparationState* state : sorted) byTrack[state->event.trackID].push_back(state);
    std::vector<std::unique_ptr<Naht>> seams;
    // The handle is measured on first use and kept in the seam, because the partner loop below may
    // ask for it repeatedly and the file may have been closed since.
    auto handleOf = [&](Naht& seam) {
        if (!seam.handle) seam.handle = tailHandleFrames(*seam.vorher, essences, files, targetSampleRate);
        return *seam.handle;
    };
    for (auto& [track, group] : byTrack) {
        // Where an event's media plays on, at its level, in one that starts where it ends, the two
        // meet there, though another channel or another side of a dissolve starts between them.
        std::multimap<std::int64_t, PreparationState*> byEnd;
        // Indexed by end frame, since the event that continues a need not be next to it in the
        // group. With L1 and R1 followed by L2 and R2 on one track, the neighbours are R1 and L2,
        // while the media plays on from L1 to L2 and from R1 to R2.
        for (PreparationState* a : group)
            if (std::int64_t end = 0; !__builtin_add_overflow(a->startFrame, a->frameCount, &end) && !a->event.fadeOut)
                byEnd.emplace(end, a);
        std::unordered_set<const PreparationState*> playsOn, playedOn;
        for (PreparationState* b : group) {
            if (b->event.fadeIn) continue;
            const auto [from, to] = byEnd.equal_range(b->startFrame);
            for (auto at = from; at != to; ++at) {
                PreparationState* a = at->second;
                // An event may play on into one successor, and the break below gives b one
                // predecessor. Together with the skip in the next loop, each event ends at most
                // one seam and starts at most one, which the lookup tables further down rely on.
                if (a == b || playsOn.contains(a) || !isSourceContinuous(a->event, b->event, essences)) continue;
                auto seam = std::make_unique<Naht>();
                seam->vorher = a;
                seam->nachher = b;
                seam->crossfadeFrames = std::min(b->frameCount, cap);
                seam->behandlung = Behandlung::stetig;
                seams.push_back(std::move(seam));
                playsOn.insert(a);
                playedOn.insert(b);
                break;
            }
        }
        // The remaining seams: direct neighbours that touch to the frame and were not joined
        // above.
        for (std::size_t i = 1; i < group.size(); ++i) {
            PreparationState& a = *group[i - 1];
            PreparationState& b = *group[i];
            std::int64_t end = 0;
            if (__builtin_add_overflow(a.startFrame, a.frameCount, &end) || end != b.startFrame || a.event.fadeOut ||
                b.event.fadeIn || playsOn.contains(&a) || playedOn.contains(&b))
                continue;
            auto seam = std::make_unique<Naht>();
            seam->vorher = &a;
            seam->nachher = &b;
            seam->crossfadeFrames = std::min(b.frameCount, cap);
            // The source test comes first because it needs no file access. A crossfade is
            // considered last and needs at least 16 frames and as much material after a's end:
            // with a length of 240, a handle of 200 is not enough.
            if (isSourceContinuous(a.event, b.event, essences) || isWaveformContinuous(a, b, essences, files))
                seam->behandlung = Behandlung::stetig;
            else if (seam->crossfadeFrames >= 16 && handleOf(*seam) >= seam->crossfadeFrames)
                seam->behandlung = Behandlung::crossfade;
            seams.push_back(std::move(seam));
        }
    }

    // Stereo partners have to be treated alike at a shared edge, or the two sides would fade
    // differently for a moment.
    if (!partners.empty() && !seams.empty()) {
        std::unordered_map<const PreparationState*, Naht*> asLater;
        std::unordered_map<const PreparationState*, Naht*> asEarlier;
        for (auto& seam : seams) {
            asLater.emplace(seam->nachher, seam.get());
            asEarlier.emplace(seam->vorher, seam.get());
        }
        std::unordered_map<std::string, PreparationState*> byID;
        for (PreparationState* state : sorted) byID.emplace(state->event.id, state);
        std::vector<std::pair<PreparationState*, PreparationState*>> pairs;
        for (PreparationState* state : sorted) {
            const auto partner = partners.find(state->event.id);
            // The id comparison takes a pair once when both partners name each other.
            if (partner == partners.end() || !(state->event.id < partner->second)) continue;
            const auto other = byID.find(partner->second);
            if (other == byID.end()) continue;
            // Partners that differ in start or length do not share both edges and are left as they
            // are.
            if (other->second->startFrame == state->startFrame && other->second->frameCount == state->frameCount)
                pairs.emplace_back(state, other->second);
        }
        // A pair can crossfade together if both lengths are equal and each side has the material
        // for it.
        auto fits = [&](Naht& seam, std::int64_t length) {
            return seam.crossfadeFrames == length && seam.crossfadeFrames >= 16 && handleOf(seam) >= seam.crossfadeFrames;
        };
        // Repeats until a round changes nothing. A seam joins two events, so changing it for one
        // pair also changes an edge of the neighbouring pair, which may then have to follow.
        for (bool changed = true; changed;) {
            changed = false;
            for (auto& [s, t] : pairs) {
                for (const EdgeSide side : {EdgeSide::start, EdgeSide::end}) {
                    if (side == EdgeSide::start && (s->event.fadeIn || t->event.fadeIn)) continue;
                    if (side == EdgeSide::end && (s->event.fadeOut || t->event.fadeOut)) continue;
                    auto& table = side == EdgeSide::start ? asLater : asEarlier;
                    const auto foundS = table.find(s);
                    const auto foundT = table.find(t);
                    Naht* seamS = foundS == table.end() ? nullptr : foundS->second;
                    Naht* seamT = foundT == table.end() ? nullptr : foundT->second;
                    if (!seamS && !seamT) continue;
                    // Media that plays on needs no softening whatever its partner does: faded
                    // for its partner's edge it would dip, crossfaded with itself it would swell.
                    if ((seamS && seamS->behandlung == Behandlung::stetig) || (seamT && seamT->behandlung == Behandlung::stetig))
                        continue;
                    // Stays in force when just one partner has a seam here. If the left side would
                    // crossfade and the right side starts after a gap, the left goes back to its
                    // safety fade to match.
                    Behandlung target = Behandlung::sicherheitsblenden;
                    if (seamS && seamT) {
                        // Compares by the order of the values in Behandlung, so reordering that
                        // enum changes the outcome.
                        target = std::max(seamS->behandlung, seamT->behandlung);
                        // Lengths of 240 and 100 do not fit together, so both sides fall back to
                        // safety fades.
                        if (target == Behandlung::crossfade &&
                            !(fits(*seamS, seamT->crossfadeFrames) && fits(*seamT, seamS->crossfadeFrames)))
                            target = Behandlung::sicherheitsblenden;
                    }
                    for (Naht* seam : {seamS, seamT}) {
                        if (!seam || seam->behandlung == target) continue;
                        seam->behandlung = target;
                        changed = true;
                    }
                }
            }
        }
    }

    // The states are changed after the loop has settled, so they receive final treatments. A seam
    // left at sicherheitsblenden keeps the safety fades set at the top.
    for (const auto& seam : seams) {
        switch (seam->behandlung) {
            case Behandlung::stetig:
                seam->vorher->safetyFadeOutFrames = 0;
                seam->nachher->safetyFadeInFrames = 0;
                break;
            // The crossfade takes over both edges, and a safety fade left in place would lower the
            // level a second time.
            case Behandlung::crossfade:
                seam->vorher->crossfadeOutFrames = seam->crossfadeFrames;
                seam->nachher->crossfadeInFrames = seam->crossfadeFrames;
                seam->vorher->safetyFadeOutFrames = 0;
                seam->nachher->safetyFadeInFrames = 0;
                break;
            case Behandlung::sicherheitsblenden: break;
        }
    }
}

namespace {

// Media that plays on, at its level and on its sides, in an event of another track
// that starts where it ends (the same media, or another whose samples run on) is heard
// without an edge there, as on one track: softened on both tracks it dips (a cut moved
// to another track, or a change of category an export writes on two tracks).
void joinAcrossTracks(const std::vector<PreparationState*>& sorted, const AAFEssencesByID& essences,
                      const AAFRenderPlan& renderPlan) {
    // True for an edge shaped by a safety fade alone. Own fades, crossfades and edges already
    // cleared by resolveSeams do not qualify, so they stay as they are.
    const auto softened = [](const PreparationState& s, bool out) {
        return out ? !s.event.fadeOut && s.crossfadeOutFrames == 0 && s.safetyFadeOutFrames > 0
                   : !s.event.fadeIn && s.crossfadeInFrames == 0 && s.safetyFadeInFrames > 0;
    };
    // The gain of each side where `s` starts (or, played on, would go on past its end), unsoftened.
    const auto sidesAt = [&](const PreparationState& s, bool end) {
        // A temporary event without any fades, so the gain shows level and pan alone. panOverride
        // is copied in, which is why the stereo pass must have run before.
        AAFPreparedRenderPlan::Event unsoftened;
        unsoftened.startFrame = s.startFrame;
        unsoftened.frameCount = s.frameCount;
        unsoftened.panOverride = s.panOverride;
        const AAFPlayedEvent played = AAFPlayedEvent::of(unsoftened, s.event, s.track);
        std::pair<double, double> sides;
        AAFEventGain(played, renderPlan).sides(end ? s.frameCount : 0, sides.first, sides.second);
        return sides;
    };
    const auto same = [](double x, double y) { return std::abs(x - y) <= 1e-9 * std::max(1.0, std::abs(x)); };
    std::multimap<std::int64_t, PreparationState*> byStart;
    // Filled once, before any fade is cleared, so an event that has been joined stays in the
    // index; joined keeps it from being used twice.
    for (PreparationState* b : sorted)
        if (softened(*b, false)) byStart.emplace(b->startFrame, b);
    std::unordered_set<const PreparationState*> joined;
    OpenAudioFiles files;
    for (PreparationState* a : sorted) {
        std::int64_t end = 0;
        if (!softened(*a, true) || __builtin_add_overflow(a->startFrame, a->frameCount, &end)) continue;
        const auto [from, to] = byStart.equal_range(end);
        for (auto at = from; at != to; ++at) {
            PreparationState* b = at->second;
            // Seams on one track were settled by resolveSeams. Different mute states rule a join
            // out, since the sound would not carry on from one track to the other.
            if (joined.contains(b) || b->event.trackID == a->event.trackID || a->track.muted != b->track.muted ||
                a->event.clipMuted != b->event.clipMuted)
                continue;
            // Left and right must both match. If a plays at 0.7 and 0.7 and b, on a track panned
            // left, at 1 and 0, the edge stays softened.
            const auto past = sidesAt(*a, true), start = sidesAt(*b, false);
            if (!same(past.first, start.first) || !same(past.second, start.second)) continue;
            // Other media whose samples run on meet as they would on one track.
            if (!isSourceContinuous(a->event, b->event, essences) && !isWaveformContinuous(*a, *b, essences, files))
                continue;
            a->safetyFadeOutFrames = 0;
            b->safetyFadeInFrames = 0;
            joined.insert(b);
            break;
        }
    }
}

}  // namespace

// Leaves by an exception when a duplicate proof no longer holds, or when an event to be rendered
// lacks a track, a file, a role or valid category intervals; otherwise it returns a complete plan.
AAFPreparedRenderPlan prepare(const AAFTimeline& timeline, const std::map<std::string, AAFStemRole>& roles,
                              const std::map<std::string, std::vector<AAFCategorySegment>>& routing,
                              const AAFCleanupDecisions& cleanup) {
    // Runs before anything relies on the cleanup, because a decision made on an earlier state of
    // the timeline could leave out the wrong event.
    AAFCleanupAnalysis::validateDuplicateProofs(cleanup, timeline);
    const AAFRenderPlan renderPlan = AAFRenderPlan::derive(timeline, true);
    std::vector<std::string> notes{renderPlan.targetRateReason};

    AAFEssencesByID essences;
    for (const AAFSourceEssence& essence : timeline.essences) essences.emplace(essence.id, essence);
    std::unordered_map<std::string, const AAFTrackState*> tracks;
    // These pointers refer into timeline.tracks and hold for the duration of the call.
    for (const AAFTrackState& track : timeline.tracks) tracks.emplace(track.id, &track);

    const AAFRational rate(renderPlan.targetSampleRate);
    auto frame = [&](const AAFRational& offset) { return (offset * rate).roundedInt64(); };
    std::int64_t skipped = 0;
    std::vector<std::unique_ptr<PreparationState>> owned;
    for (const AAFClipEvent& event : timeline.events) {
        // Inaudible and excluded events are skipped ahead of the checks below, so a muted event
        // without a role or file does not stop the preparation.
        if (!timeline.isEventAudible(event)) {
            ++skipped;
            continue;
        }
        if (const auto decision = cleanup.find(event.id); decision != cleanup.end() && decision->second.excludedFromStems) {
            ++skipped;
            continue;
        }
        const auto track = tracks.find(event.trackID);
        if (track == tracks.end()) throw AAFStemRenderError::invalidTimeline("event " + event.id + " has no track");
        const auto essence = essences.find(event.essenceID);
        if (essence == essences.end() || !essence->second.fileURL)
            throw AAFStemRenderError::missingEssence(event.essenceID);
        // A role passed in wins over the event's own decision, even if it is unclassified, in
        // which case the check below rejects the event.
        std::optional<AAFStemRole> role;
        if (const auto decided = roles.find(event.id); decided != roles.end())
            role = decided->second;
        else if (event.semanticDecision)
            role = event.semanticDecision->role;
        if (!role || *role == AAFStemRole::unclassified)
            throw AAFStemRenderError::invalidTimeline("event " + event.id + " is unclassified");
        const std::vector<AAFCategorySegment>* segments = nullptr;
        if (const auto entry = routing.find(event.id); entry != routing.end()) {
            segments = &entry->second;
            // Intervals must start at zero, rise strictly and begin inside the event, so that
            // every moment has one role. For a 10 s event, starts 0, 4, 7 are valid; 0, 4, 4 and
            // 0, 10 are not.
            bool valid = !segments->empty() && segments->front().start == AAFRational::zero;
            for (std::size_t s = 0; valid && s < segments->size(); ++s) {
                const AAFCategorySegment& segment = (*segments)[s];
                valid = segment.start >= AAFRational::zero && segment.start < event.duration &&
                        segment.decision.role != AAFStemRole::unclassified &&
                        (s == 0 || (*segments)[s - 1].start < segment.start);
            }
            if (!valid) throw AAFStemRenderError::invalidTimeline("invalid category intervals for " + event.id);
        }
        const AAFRational offset = event.timelineStart - renderPlan.renderStart;
        const std::int64_t startFrame = frame(offset);
        // Rounds the end and subtracts instead of rounding the duration, so touching events share
        // a frame. Starting at frame 10.4 and lasting 5.4, an event covers 10 to 16, and a
        // successor at 15.8 starts at 16. Rounding 5.4 to 5 would leave a gap and hide the seam.
        const std::int64_t frameCount = frame(offset + event.duration) - startFrame;
        // An event from frame 10.1 to 10.4 rounds to an empty range and cannot be rendered.
        if (frameCount < 1) {
            ++skipped;
            continue;
        }
        auto state = std::make_unique<PreparationState>();
        state->event = event;
        state->track = *track->second;
        state->essence = essence->second;
        state->fileURL = *essence->second.fileURL;
        state->role = *role;
        state->startFrame = startFrame;
        state->frameCount = frameCount;
        // Interval starts are rounded on the timeline and then made relative to the event, so they
        // follow the same frame grid as its edges. The first one comes out as 0.
        if (segments)
            for (const AAFCategorySegment& segment : *segments)
                state->categorySegments.emplace_back(frame(offset + segment.start) - startFrame, segment.decision.role);
        owned.push_back(std::move(state));
    }

    // Plain pointers for ordering; owned keeps the states alive, and the steps below change them
    // through these pointers.
    std::vector<PreparationState*> sorted;
    for (const auto& state : owned) sorted.push_back(state.get());
    // Stable, so events that start together keep their timeline order and the plan does not vary
    // between runs.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PreparationState* a, const PreparationState* b) { return a->startFrame < b->startFrame; });
    std::unordered_map<std::string, PreparationState*> byID;
    for (PreparationState* state : sorted) byID.emplace(state->event.id, state);
    std::vector<AAFClipEvent> sortedEvents;
    for (const PreparationState* state : sorted) sortedEvents.push_back(state->event);
    // Partners are sought among the events that remain, so a skipped channel cannot be half of a
    // pair.
    const auto partners = AAFEventSemanticProbe::stereoPartners(sortedEvents, essences);

    resolveSeams(sorted, essences, partners, static_cast<double>(renderPlan.targetSampleRate));

    using Disposition = AAFPreparedRenderPlan::StereoDecision::Disposition;
    std::vector<AAFPreparedRenderPlan::StereoDecision> decisions;
    std::int64_t pairs = 0, hardPanned = 0, undetermined = 0, conflicts = 0, overriding = 0;
    std::unordered_set<std::string> handled;
    // A pan fixed on the clip goes before the track's; no value means that neither is set.
    auto effectivePan = [](const PreparationState& state) -> std::optional<double> {
        if (state.event.fixedClipPan) return state.event.fixedClipPan;
        return state.track.fixedPan;
    };
    for (PreparationState* s : sorted) {
        const auto partner = partners.find(s->event.id);
        if (partner == partners.end()) continue;
        const auto found = byID.find(partner->second);
        if (found == byID.end() || handled.contains(s->event.id)) continue;
        PreparationState* p = found->second;
        // Both ids are marked, so the pair is neither counted nor decided again when the loop
        // reaches the partner.
        handled.insert(s->event.id);
        handled.insert(p->event.id);
        ++pairs;
        // Channels that go to different stems are not forced left and right; they keep their
        // panning and the conflict is recorded.
        if (s->role != p->role) {
            ++conflicts;
            decisions.push_back({{s->event.id, p->event.id}, Disposition::roleConflict});
            continue;
        }
        const auto panS = effectivePan(*s);
        const auto panP = effectivePan(*p);
        const auto orientation = AAFStereoPairCandidate::orient(s->event, p->event, essences, panS, panP);
        if (!orientation) {
            ++undetermined;
            decisions.push_back({{s->event.id, p->event.id}, Disposition::undetermined});
            continue;
        }
        // 0 is hard left and 1 hard right. The sides come from the orientation, not from the order
        // of s and p, so the override may go to either of them.
        byID.at(orientation->leftEventID)->panOverride = 0.0;
        byID.at(orientation->rightEventID)->panOverride = 1.0;
        ++hardPanned;
        auto notHard = [](const std::optional<double>& pan) { return pan && *pan != 0.0 && *pan != 1.0; };
        auto automated = [](const PreparationState& state) {
            return state.event.clipPanAutomation.has_value() || state.track.panAutomation.has_value();
        };
        // Counted for the note alone: the override applies all the same. A pan of 0.5 counts,
        // while 0, 1 or no pan does not, unless a pan curve exists.
        if (notHard(panS) || notHard(panP) || automated(*s) || automated(*p)) ++overriding;
        decisions.push_back({{orientation->leftEventID, orientation->rightEventID}, Disposition::monoLeftRight});
    }
    // The hard-panned, undetermined and conflicting pairs add up to the total, while the
    // overriding ones are a subset of the hard-panned. Counts of zero are left out of the text.
    if (pairs > 0) {
        std::string note = std::to_string(pairs) + " stereo pair(s): " + std::to_string(hardPanned) + " hard-panned L/R";
        if (undetermined > 0) note += ", " + std::to_string(undetermined) + " with undetermined orientation kept track panning";
        if (conflicts > 0) note += ", " + std::to_string(conflicts) + " with conflicting stem roles left unpanned";
        if (overriding > 0) note += ", " + std::to_string(overriding) + " overriding non-hard track/clip panning";
        notes.push_back(std::move(note));
    }

    // Must follow the stereo pass, because it compares the gain of each side including the
    // overrides, and resolveSeams, whose remaining safety fades it clears.
    joinAcrossTracks(sorted, essences, renderPlan);

    AAFPreparedRenderPlan plan;
    plan.schemaVersion = 2;
    plan.timeline = timeline;
    plan.renderPlan = renderPlan;
    plan.categoryRouting = routing;
    // Events are written in start order with the fades as the steps above left them.
    for (const PreparationState* state : sorted) {
        AAFPreparedRenderPlan::Event event;
        event.eventID = state->event.id;
        event.role = state->role;
        event.startFrame = state->startFrame;
        event.frameCount = state->frameCount;
        for (const auto& [at, role] : state->categorySegments) event.categorySegments.push_back({at, role});
        event.safetyFadeInFrames = state->safetyFadeInFrames;
        event.safetyFadeOutFrames = state->safetyFadeOutFrames;
        event.crossfadeInFrames = state->crossfadeInFrames;
        event.crossfadeOutFrames = state->crossfadeOutFrames;
        event.panOverride = state->panOverride;
        plan.events.push_back(std::move(event));
    }
    // Counts events that are inaudible, excluded by the cleanup or shorter than a frame after
    // rounding.
    plan.skippedEvents = skipped;
    plan.notes = std::move(notes);
    plan.stereoDecisions = std::move(decisions);
    // Left unset without decisions, so a plan prepared with no cleanup differs from one that
    // carries some.
    if (!cleanup.empty()) plan.cleanupDecisions = cleanup;
    return plan;
}

}  // namespace tarvello::AAFPreparationEngine
