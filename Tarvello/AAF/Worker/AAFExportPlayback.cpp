/*
 * Decides whether the read-back file plays like the import without mixing any audio. `compare`
 * turns both sides into events on the import's frame axis and files them in `Lines`, the import
 * with sign 1 and the file with sign -1, grouped by media channel and by offset between source and
 * program. Within a group equal playing cancels to zero. `firstDifference` sweeps the groups for
 * frames where the gains do not cancel, `firstHeard` reads the media there to see whether it
 * sounds, and the earliest such frame is thrown as a PlaybackFailure. Both sides must be added
 * before the sweep.
 */
#include "Tarvello/AAF/Worker/AAFExportPlayback.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Platform/Media/PlanarSoundFile.h"
#include "Tarvello/AAF/Export/AAFExportPlanBuilder.h"
#include "Tarvello/AAF/ExportPlan/AAFExportCategoryPieces.h"
#include "Tarvello/AAF/Preparation/AAFPreparationEngine.h"
#include "Tarvello/AAF/Render/AAFEventGain.h"
#include "Tarvello/Foundation/Output/AAFExportVerification.h"

namespace tarvello::AAFExportPlayback {

namespace {

using Segments = std::vector<std::pair<std::int64_t, AAFStemRole>>;

// The samples of one media channel heard at one place: events whose source
// lies at the same distance from the program, in import frames.
struct LineKey {
    // Content, not essence id, so the same media meets itself even where the two sides use
    // different ids.
    std::string digest;
    std::int64_t channel = -1;  // -1: the mean of every channel
    std::int64_t rateNumerator = 0;
    std::int64_t rateDenominator = 1;
    __int128 distance = 0;
    friend bool operator<(const LineKey& a, const LineKey& b) {
        return std::tie(a.digest, a.channel, a.rateNumerator, a.rateDenominator, a.distance) <
               std::tie(b.digest, b.channel, b.rateNumerator, b.rateDenominator, b.distance);
    }
};

struct Entry {
    double sign = 1;  // the import adds, the file takes away
    const AAFPlayedEvent* played = nullptr;
    AAFEventGain gain;
    std::int64_t start = 0;  // event frame 0, in import frames
    std::int64_t from = 0;   // the frames it is heard over, media that exists
    std::int64_t to = 0;
    // Half-open range where the gain stands still; empty if the level moves or is split by
    // category.
    std::int64_t steadyFrom = 0;
    std::int64_t steadyTo = 0;
    const Segments* segments = nullptr;  // the import's categories, where some are left out
    const std::optional<std::set<AAFStemRole>>* kept = nullptr;
    std::int64_t rate = 0;

    // The part of the level that falls to kept categories at event frame N: shares of 0.25 kept
    // and 0.75 left out give 0.25. Where `segments` is set, `kept` must hold a set, which
    // `compare` ensures by making segments only then.
    double weight(std::int64_t N) const {
        if (!segments) return 1;
        const AAFCategoryShares shares = AAFCategoryShares::at(*segments, played->frameCount, rate, N);
        double w = 0;
        for (std::size_t k = 0; k < shares.count; ++k)
            if ((*kept)->contains((*segments)[shares.segment[k]].second)) w += shares.weight[k];
        return w;
    }
};

struct Media {
    std::string digest;
    std::int64_t frames = 0;
    std::string path;
};

// Thrown where the two sides cannot be matched up at all, as opposed to a PlaybackFailure, which
// names a place that plays differently.
[[noreturn]] void unprepared() {
    throw AAFExportVerification::Failure(AAFExportVerification::FailureCase::unsupportedContent);
}

// Whether the plan's safety ramps are the compact ones of a project too large for a
// point a sample: the plan takes one kind or the other for every ramp, so one fade
// that is a compact ramp tells.
bool takesCompactRamps(const AAFExportDocument& document, std::int64_t rate) {
    using Shape = AAFExportCurve::SafetyFadeShape;
    std::map<std::int64_t, std::vector<AAFExportCurve>> compact;
    const auto isCompact = [&](const AAFExportDocument::Fade& fade) {
        if (fade.interpolation != AAFExportCurve::Interpolation::linear || fade.points.size() < 3 ||
            document.editRate < 1 || fade.length < 1)
            return false;
        // Fade lengths are in edit units and must come to whole samples: 5 units at 1000 a second
        // and 48000 Hz are 240.
        const __int128 samples = static_cast<__int128>(fade.length) * rate;
        if (samples % document.editRate != 0) return false;
        const auto n = static_cast<std::int64_t>(samples / document.editRate);
        // Five milliseconds rounded up is the longest ramp considered, 240 samples at 48000 Hz and
        // 221 at 44100. A ramp with a point for each sample has n + 1 points, so only fewer can
        // mean a compact one.
        if (n > (rate * 5 + 999) / 1000 || fade.points.size() >= static_cast<std::size_t>(n) + 1) return false;
        auto& ramps = compact[n];
        if (ramps.empty())
            for (const Shape shape : {Shape::raisedCosineIn, Shape::raisedCosineOut, Shape::quarterSineIn,
                                      Shape::quarterCosineOut})
                ramps.push_back(AAFExportCurve::safetyFade(shape, n, rate, true));
        return std::any_of(ramps.begin(), ramps.end(), [&](const AAFExportCurve& c) { return c.points == fade.points; });
    };
    for (const auto& track : document.tracks)
        for (const auto& clip : track.clips)
            if ((clip.fadeIn && isCompact(*clip.fadeIn)) || (clip.fadeOut && isCompact(*clip.fadeOut))) return true;
    return false;
}

class Lines {
public:
    // `moving`: the tolerance where a fade, crossfade or line moves the level.
    Lines(std::int64_t rate, double moving) : rate_(rate), moving_(moving) {}

    // Category segments that live as long as the lines.
    const Segments* keep(Segments segments) {
        segments_.push_back(std::move(segments));
        return &segments_.back();
    }

    // Adds one prepared event of a side, its first frame at `shift` import frames from its own.
    void add(double sign, const AAFPreparedRenderPlan::Event& prepared, const AAFPreparedRenderPlan& plan,
             const std::unordered_map<std::string, const AAFClipEvent*>& events,
             const std::unordered_map<std::string, const AAFTrackState*>& tracks,
             const std::unordered_map<std::string, const AAFSourceEssence*>& essences,
             const std::unordered_map<std::string, Media>& media, std::int64_t shift, const Segments* segments,
             const std::optional<std::set<AAFStemRole>>* kept) {
        const auto event = events.find(prepared.eventID);
        if (event == events.end()) unprepared();
        const AAFClipEvent& clip = *event->second;
        const auto track = tracks.find(clip.trackID);
        const auto essence = essences.find(clip.essenceID);
        if (track == tracks.end() || essence == essences.end()) unprepared();
        const auto found = media.find(clip.essenceID);
        const AAFRational sourceRate = essence->second->sampleRate;
        if (sourceRate.numerator() < 1) unprepared();
        const std::int64_t p = sourceRate.numerator(), q = sourceRate.denominator();

        played_.push_back(AAFPlayedEvent::of(prepared, clip, *track->second));
        const AAFPlayedEvent& placed = played_.back();
        Entry entry{sign, &placed, AAFEventGain(placed, plan.renderPlan)};
        entry.start = prepared.startFrame + shift;
        entry.rate = rate_;
        entry.segments = segments;
        entry.kept = kept;
        // Frames past the media's end (or before its start) play nothing on either side.
        const __int128 R = rate_;
        // Exclusive end in event frames, with the crossfade tail that sounds beyond the event's
        // own length.
        __int128 last = placed.frameCount + placed.crossfadeOutFrames;
        __int128 first = 0;
        if (found != media.end()) {
            // Source samples left, converted to import frames and rounded up, so frames that the
            // last sample reaches into still count: 44101 samples at 44100 Hz last to frame 48002
            // at 48000.
            const __int128 left = static_cast<__int128>(found->second.frames) - clip.sourceStartSample;
            last = std::min(last, left <= 0 ? __int128(0) : (left * R * q + p - 1) / p);
        }
        // A start before the media skips the frames without samples: -441 at 44100 Hz skips 480
        // frames at 48000.
        if (clip.sourceStartSample < 0) first = (static_cast<__int128>(-clip.sourceStartSample) * R * q + p - 1) / p;
        if (last <= first) return;
        entry.from = entry.start + static_cast<std::int64_t>(first);
        entry.to = entry.start + static_cast<std::int64_t>(last);
        // An empty steady range makes the sweep compare such an entry frame by frame.
        if (entry.gain.moves() || segments) {
            entry.steadyFrom = entry.steadyTo = entry.from;
        } else {
            entry.steadyFrom = std::clamp(entry.start + entry.gain.steadyStart(), entry.from, entry.to);
            // The minimum is taken before the start is added, so a very large steady end cannot
            // overflow, and the clamps keep from, steadyFrom, steadyTo and to in order.
            const std::int64_t end = entry.gain.steadyEnd() == std::numeric_limits<std::int64_t>::max()
                                         ? entry.to
                                         : entry.start + std::min<std::int64_t>(entry.gain.steadyEnd(), entry.to - entry.start);
            entry.steadyTo = std::clamp(end, entry.steadyFrom, entry.to);
        }
        LineKey key;
        // Media that is not in the export gets a key of its own, so the event finds no counterpart
        // with a digest and its gain stays uncancelled.
        key.digest = found == media.end() ? "unexported:" + clip.essenceID : found->second.digest;
        // Mono is always channel 0, whatever the clip says. A channel outside the essence, such as
        // 2 of a stereo pair, leaves -1 and so the mean.
        if (essence->second->channelCount == 1)
            key.channel = 0;
        else if (clip.sourceChannel && *clip.sourceChannel >= 0 && *clip.sourceChannel < essence->second->channelCount)
            key.channel = *clip.sourceChannel;
        key.rateNumerator = p;
        key.rateDenominator = q;
        // Source time minus program time, multiplied by p * R to stay an exact integer. With both
        // rates at 48000, an event at frame 1000 from sample 5000 and its second part at 1200 from
        // 5200 both give 4000 * 48000, so a split clip stays on one line. The products may need
        // more than 64 bits.
        key.distance = static_cast<__int128>(clip.sourceStartSample) * q * R - static_cast<__int128>(entry.start) * p;
        if (found != media.end()) paths_.emplace(key, found->second.path);
        lines_[key].push_back(std::move(entry));
    }

    // A null entry means that no difference was found.
    struct Difference {
        std::int64_t frame = std::numeric_limits<std::int64_t>::max();
        const Entry* entry = nullptr;
    };

    // The first import frame where some media is heard at another level on either side.
    Difference firstDifference() {
        Difference first;
        for (auto& [key, line] : lines_) {
            std::stable_sort(line.begin(), line.end(), [](const Entry& a, const Entry& b) { return a.from < b.from; });
            std::vector<std::int64_t> points;
            // Entries begin, end and change between steady and moving only at these points, so
            // within one interval the active set is fixed.
            for (const Entry& e : line) points.insert(points.end(), {e.from, e.to, e.steadyFrom, e.steadyTo});
            std::sort(points.begin(), points.end());
            points.erase(std::unique(points.begin(), points.end()), points.end());
            std::vector<const Entry*> active;
            std::size_t next = 0;
            // Nothing at or after a difference already found can be the first, so the sweep of
            // this line stops there.
            for (std::size_t p = 0; p + 1 < points.size() && points[p] < first.frame; ++p) {
                const std::int64_t a = points[p], b = points[p + 1];
                while (next < line.size() && line[next].from <= a) active.push_back(&line[next++]);
                std::erase_if(active, [a](const Entry* e) { return e->to <= a; });
                if (active.empty()) continue;
                // One entry that is not steady over the whole interval forces the comparison of
                // each frame.
                const bool steady = std::all_of(active.begin(), active.end(),
                                                [&](const Entry* e) { return e->steadyFrom <= a && b <= e->steadyTo; });
                // Where the level differs, what the media holds there decides: over
                // silence both play the same.
                std::vector<std::pair<std::int64_t, double>> differing;
                if (steady) {
                    // A step of level is heard within its first 20 s, or not at all here.
                    if (const double d = difference(active, a, steadyTolerance); d != 0)
                        for (std::int64_t J = a; J < std::min(b, a + (std::int64_t(1) << 20)); ++J) differing.emplace_back(J, d);
                } else {
                    for (std::int64_t J = a; J < b && J < first.frame; ++J)
                        if (const double d = difference(active, J, moving_); d != 0) differing.emplace_back(J, d);
                }
                if (differing.empty()) continue;
                if (const auto heard = firstHeard(key, active, differing); heard && *heard < first.frame) {
                    first.frame = *heard;
                    // An import entry is preferred for naming the track; the front one stays only
                    // where the file alone plays.
                    first.entry = active.front();
                    for (const Entry* e : active)
                        if (e->sign > 0) first.entry = e;
                }
            }
        }
        return first;
    }

private:
    // The larger difference of level of the two sides at J, or 0 within `within`.
    static double difference(const std::vector<const Entry*>& active, std::int64_t J, double within) {
        // The tolerance is absolute up to a gain of 1 and relative above it: with `within` at
        // 0.001 a gain of 2 may be off by 0.002.
        double left = 0, right = 0, scale = 1;
        for (const Entry* e : active) {
            if (J < e->from || J >= e->to) continue;
            const std::int64_t N = J - e->start;
            double l = 0, r = 0;
            e->gain.sides(N, l, r);
            const double w = e->sign * e->weight(N);
            // Sums rather than pairs are compared, so one import event at 0.5 is cancelled by two
            // of the file at 0.25 each.
            left += w * l;
            right += w * r;
            scale = std::max({scale, std::abs(l), std::abs(r)});
        }
        if (std::abs(left) <= within * scale && std::abs(right) <= within * scale) return 0;
        return std::max(std::abs(left), std::abs(right));
    }

    // The first of the frames (with their differences of level) where the media
    // sounds: the difference times its sample passes what a 24-bit file can tell.
    // Media that cannot be read counts as sounding.
    std::optional<std::int64_t> firstHeard(const LineKey& key, const std::vector<const Entry*>& active,
                                           const std::vector<std::pair<std::int64_t, double>>& differing) {
        const auto path = paths_.find(key);
        PlanarSoundFile* file = nullptr;
        if (path != paths_.end()) {
            // One open file serves the lines that share a path; a failed open leaves the slot
            // empty, to be tried again.
            auto& open = files_[path->second];
            try {
                if (!open) open = std::make_unique<PlanarSoundFile>(path->second);
                file = open.get();
            } catch (const std::exception&) {
                open.reset();
            }
        }
        // Also the case for unexported media, which has no path. `differing` must not be empty.
        if (!file) return differing.front().first;
        // The source sample under import frame J, on this line.
        const Entry& e = *active.front();
        const __int128 p = key.rateNumerator, q = key.rateDenominator, R = rate_;
        const auto sourceAt = [&](std::int64_t J) {
            // The position is rounded down: at 44100 Hz under 48000, event frame 1 is 0.91875 and
            // reads the start sample itself.
            return static_cast<std::int64_t>((static_cast<__int128>(e.played->event->sourceStartSample) * q * R +
                                              static_cast<__int128>(J - e.start) * p) / (q * R));
        };
        const int channels = file->channels();
        PlanarSoundFile::Block block;
        constexpr std::int64_t chunk = 65536;
        for (std::size_t i = 0; i < differing.size();) {
            const std::int64_t from = sourceAt(differing[i].first);
            // At most 65536 samples are read at a time, beginning at the next frame still
            // undecided, so long gaps between differing frames are passed over.
            const std::int64_t to = std::min<std::int64_t>(sourceAt(differing.back().first) + 1, from + chunk);
            std::int64_t got = 0;
            try {
                file->setFramePosition(from);
                got = to > from ? file->read(to - from, block) : 0;
            } catch (const std::exception&) {
                return differing[i].first;
            }
            const auto sample = [&](std::int64_t at) {
                const auto frame = static_cast<std::size_t>(at - from);
                const auto value = [&](int c) {
                    const auto channel = static_cast<std::size_t>(c);
                    // Integer samples are divided by 2^31 to share the scale of the float ones.
                    return block.form == PlanarSoundFile::SampleForm::float32
                               ? static_cast<double>(block.floats[channel][frame])
                               : block.ints[channel][frame] / 2147483648.0;
                };
                if (key.channel >= 0 && key.channel < channels) return value(static_cast<int>(key.channel));
                double sum = 0;
                for (int c = 0; c < channels; ++c) sum += value(c);
                return channels > 0 ? sum / channels : 0.0;
            };
            for (; i < differing.size(); ++i) {
                const std::int64_t at = sourceAt(differing[i].first);
                if (at >= from + got) break;
                if (at >= from && std::abs(differing[i].second * sample(at)) > heardDifference) return differing[i].first;
            }
            // An empty read leaves the inner loop at its first frame, so without this step the
            // outer loop would never end.
            if (got < 1 && i < differing.size()) ++i;  // past the media's end: nothing plays
        }
        return std::nullopt;
    }

    std::int64_t rate_;
    double moving_;
    // Deques, because entries hold pointers to their elements and adding at the end moves none of
    // them.
    std::deque<AAFPlayedEvent> played_;
    std::deque<Segments> segments_;
    std::map<LineKey, std::vector<Entry>> lines_;
    std::map<LineKey, std::string> paths_;
    std::map<std::string, std::unique_ptr<PlanarSoundFile>> files_;
};

// The pointers lead into `items`, which must outlive the map; of equal ids the first is kept.
template <class T>
std::unordered_map<std::string, const T*> byID(const std::vector<T>& items) {
    std::unordered_map<std::string, const T*> map;
    for (const T& item : items) map.emplace(item.id, &item);
    return map;
}

}  // namespace

void compare(const Played& played, const AAFExportDocument& document, const AAFTimeline& readBack,
             const std::map<std::string, std::string>& digests) {
    // Split or resampled media no longer shares channels, rate and content with the import's,
    // which the line keys rely on, so nothing is judged.
    if (document.mediaPreparation && (document.mediaPreparation->splitChannels || document.mediaPreparation->sampleRate))
        return;
    const AAFPreparedRenderPlan& imported = played.plan;

    // The media by the import's essence and by the file's essence.
    std::unordered_map<std::string, Media> importMedia, fileMedia;
    std::map<std::string, const AAFExportDocument::Media*> byDigest;
    for (const auto& m : document.media) {
        importMedia[m.id] = {m.version.sha256, m.frames, m.path};
        byDigest.emplace(m.version.sha256, &m);
    }
    AAFTimeline file = readBack;
    for (AAFSourceEssence& essence : file.essences) {
        const auto digest = digests.find(essence.id);
        if (digest == digests.end()) unprepared();
        const auto m = byDigest.find(digest->second);
        if (m == byDigest.end()) unprepared();
        essence.fileURL = m->second->path;
        fileMedia[essence.id] = {digest->second, m->second->frames, m->second->path};
    }

    // Each event of the file keeps the role of the import's events it stands for,
    // so that a stereo pair is heard as the import heard it.
    std::unordered_map<std::string, AAFStemRole> importRoles;
    for (const auto& e : imported.events) importRoles.emplace(e.eventID, e.role);
    std::map<std::string, AAFStemRole> roles;
    for (const AAFClipEvent& event : file.events) {
        // An event with no known source id stays `other`; otherwise the first id found decides.
        AAFStemRole role = AAFStemRole::other;
        for (const auto& id : event.exportSourceEventIDs.value_or(std::vector<std::string>{}))
            if (const auto found = importRoles.find(id); found != importRoles.end()) {
                role = found->second;
                break;
            }
        roles[event.id] = role;
    }
    AAFPreparedRenderPlan prepared;
    try {
        prepared = AAFPreparationEngine::prepare(file, roles, {}, {});
    } catch (const AAFStemRenderError&) {
        unprepared();
    }

    const std::int64_t rate = imported.renderPlan.targetSampleRate;
    // The label of the timecode frame the sample lies in.
    const auto placeOf = [&](std::int64_t frame) {
        const AAFProgramClock& clock = imported.timeline.clock;
        const AAFRational at = (imported.renderPlan.renderStart + AAFRational(frame, rate)) * clock.timecodeRate.exactRate;
        // Division drops the fraction toward zero, so negative values step down once more: -0.5
        // gives 0 and then -1. At 25 frames a second, frame 96000 of 48000 Hz from a render start
        // of 0 is label 50.
        std::int64_t label = at.numerator() / at.denominator();
        if (at.numerator() < 0 && at.numerator() % at.denominator() != 0) --label;
        const std::int64_t absolute = std::max<std::int64_t>(0, clock.timelineZero.absoluteFrameNumber() + label);
        return AAFTimecodeAddress::fromAbsoluteFrameNumber(absolute, clock.timecodeRate).description();
    };
    // Offset of the file's render start in import frames: half a second later at 48000 Hz gives
    // 24000. It has to be whole and the rates equal; otherwise the two frame grids do not coincide
    // and the render start is reported.
    const AAFRational shifted = (prepared.renderPlan.renderStart - imported.renderPlan.renderStart) * AAFRational(rate);
    if (prepared.renderPlan.targetSampleRate != rate || shifted.denominator() != 1) {
        const std::string track = imported.timeline.tracks.empty() ? "1" : AAFExportPlanBuilder::trackLabel(imported.timeline.tracks.front());
        throw AAFExportVerification::PlaybackFailure(placeOf(0), track);
    }
    const std::int64_t shift = shifted.numerator();

    // Compact ramps have fewer points than samples, so with them moving levels are held to
    // `tolerance` in place of `exactTolerance`.
    Lines lines(rate, takesCompactRamps(document, rate) ? tolerance : exactTolerance);
    {
        const auto events = byID(imported.timeline.events);
        const auto tracks = byID(imported.timeline.tracks);
        const auto essences = byID(imported.timeline.essences);
        for (const auto& e : imported.events) {
            const Segments* segments = nullptr;
            if (played.kept) {
                // Without category segments or routing, the event's own role decides whether it
                // counts.
                if (e.categorySegments.empty() || imported.categoryRouting.empty()) {
                    if (!played.kept->contains(e.role)) continue;
                } else {
                    // A change inside a fade is exported where the fade leaves room
                    // for it (any other plan refuses such an event).
                    std::optional<AAFPreparedRenderPlan::Event> smoothed;
                    if (const auto event = events.find(e.eventID); event != events.end())
                        smoothed = AAFExportPlanBuilder::smoothCategories(e, *event->second, rate);
                    Segments own;
                    bool any = false, all = true;
                    for (const auto& s : (smoothed ? *smoothed : e).categorySegments) {
                        own.emplace_back(s.frame, s.role);
                        const bool keeps = played.kept->contains(s.role);
                        any = any || keeps;
                        all = all && keeps;
                    }
                    // An event with no kept category is left out. With all of them kept it needs
                    // no segments, which leaves its weight at 1 and its steady range usable; only
                    // a mix stores them.
                    if (!any) continue;
                    if (!all) segments = lines.keep(std::move(own));
                }
            }
            lines.add(1, e, imported, events, tracks, essences, importMedia, 0, segments, &played.kept);
        }
    }
    {
        const auto events = byID(prepared.timeline.events);
        const auto tracks = byID(prepared.timeline.tracks);
        const auto essences = byID(prepared.timeline.essences);
        // The file's events are moved by `shift` and get no segments: their levels already have to
        // reflect any category left out of the export.
        for (const auto& e : prepared.events)
            lines.add(-1, e, prepared, events, tracks, essences, fileMedia, shift, nullptr, &played.kept);
    }
    const auto difference = lines.firstDifference();
    if (!difference.entry) return;
    throw AAFExportVerification::PlaybackFailure(placeOf(difference.frame), AAFExportPlanBuilder::trackLabel(*difference.entry->played->track));
}

}  // namespace tarvello::AAFExportPlayback
