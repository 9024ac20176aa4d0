/*
 * Splits a clip whose category changes over time into successive clips, one for each category
 * segment, that overlap in short crossfades. Each change gets a window in target-rate frames; the
 * windows become ranges in edit units, and each range then gets its fades, gain curve and source
 * position. The count of pieces goes through the same windows and ranges without building clips,
 * so both must keep the same rules. Smoothing works on the segments themselves: it chooses
 * boundaries with the event's fades in view and returns a changed copy.
 */
#include "Tarvello/AAF/ExportPlan/AAFExportCategoryPieces.h"

#include <algorithm>

#include "Tarvello/AAF/Render/AAFTemporalCategoryBoundaries.h"

namespace tarvello::AAFExportPlanBuilder {

namespace {

// The fields frame and start are the same instant in two units, and end is exclusive. Neighbours
// overlap: a piece ends where the window after it ends, while the next begins where that window
// begins.
struct Piece {
    std::int64_t frame = 0;  // target-rate frame where it begins
    std::int64_t start = 0;  // edit units from the clip's start
    std::int64_t end = 0;
};

// f target-rate frames in edit units, exactly.
std::int64_t pieceUnits(std::int64_t frames, std::int64_t targetRate, std::int64_t editRate) {
    return AAFExportCoordinates::exactQuotient(frames, targetRate, editRate);
}

// Needs count - 1 windows. With both rates at 48000, a length of 4800 and one window from 880 to
// 1120, the pieces are 0 to 1120 and 880 to 4800.
std::vector<Piece> categoryPieces(const std::vector<std::pair<std::int64_t, std::int64_t>>& windows, std::size_t count,
                                  std::int64_t length, std::int64_t targetRate, std::int64_t editRate) {
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < count; ++i) {
        Piece piece;
        if (i > 0) {
            piece.frame = windows[i - 1].first;
            piece.start = pieceUnits(windows[i - 1].first, targetRate, editRate);
        }
        piece.end = i + 1 < count ? pieceUnits(windows[i].second, targetRate, editRate) : length;
        pieces.push_back(piece);
    }
    return pieces;
}

AAFExportDocument::Fade boundaryFade(std::int64_t length, bool fadingIn) {
    const AAFExportRational zero = AAFExportRational::make(0, 1), one = AAFExportRational::make(1, 1);
    AAFExportDocument::Fade fade;
    fade.length = length;
    fade.interpolation = AAFExportCurve::Interpolation::linear;
    // The two directions mirror each other, so across a shared window the gains of the outgoing
    // and incoming piece add up to 1 at each moment.
    fade.points = {{zero, fadingIn ? zero : one}, {one, fadingIn ? one : zero}};
    return fade;
}

// Frames of a fade at `rate`, rounded up.
std::int64_t fadeFrames(const AAFRational& duration, std::int64_t rate) {
    // The product is taken in 128 bits so that a large numerator cannot overflow. A third of a
    // second at rate 1000 gives 333 and a remainder, so 334. Division already truncates a negative
    // value upwards, hence the test for n > 0.
    const __int128 n = static_cast<__int128>(duration.numerator()) * rate;
    const __int128 d = duration.denominator();
    __int128 q = n / d;
    if (n % d != 0 && n > 0) ++q;
    return static_cast<std::int64_t>(q);
}

}  // namespace

std::vector<std::pair<std::int64_t, std::int64_t>> boundaryWindows(const AAFPreparedRenderPlan::Event& prepared,
                                                                   std::int64_t rate) {
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
    const auto& segments = prepared.categorySegments;
    if (segments.size() < 2) return windows;
    // 2.5 ms each side, truncated.
    const std::int64_t cap = static_cast<std::int64_t>(static_cast<__int128>(rate) * 5 / 2000);
    for (std::size_t k = 1; k < segments.size(); ++k) {
        const std::int64_t here = segments[k].frame;
        const std::int64_t prev = segments[k - 1].frame;
        const std::int64_t next = k + 1 < segments.size() ? segments[k + 1].frame : prepared.frameCount;
        // Takes at most half the way to the nearer neighbour, so adjacent windows can touch but
        // not overlap. At 48000 the cap is 120 frames: changes 100 frames apart get 50 on each
        // side, distant ones 120.
        std::int64_t half = std::min(std::min(here - prev, next - here) / 2, cap);
        // Segments out of order would give a negative half. The window then becomes empty, which
        // later means a plain cut without fades.
        if (half < 0) half = 0;
        windows.emplace_back(here - half, here + half);
    }
    return windows;
}

std::vector<RoleClip> splitAtCategories(const AAFExportDocument::Clip& clip, const AAFClipEvent& event,
                                        const AAFPreparedRenderPlan::Event& prepared,
                                        const AAFExportMediaAccess::Source& source, std::int64_t editRate,
                                        std::int64_t targetRate, int& crossfadeSides) {
    // Frames of the prepared event are used below as times within the clip event, so the two
    // lengths must agree exactly.
    if (AAFRational(prepared.frameCount, targetRate) != event.duration)
        throw Failure(Code::temporalRoutingNotQualified, event.id);
    const auto windows = boundaryWindows(prepared, targetRate);
    const std::size_t n = prepared.categorySegments.size();
    const auto pieces = categoryPieces(windows, n, clip.length, targetRate, editRate);
    const std::int64_t clipFadeIn = clip.fadeIn ? clip.fadeIn->length : 0;
    const std::int64_t clipFadeOut = clip.fadeOut ? clip.fadeOut->length : 0;

    std::vector<RoleClip> result;
    for (std::size_t i = 0; i < n; ++i) {
        const Piece& piece = pieces[i];
        // A piece with no length in edit units is skipped, but ids are made from i, so their
        // numbers can have gaps.
        if (piece.start >= piece.end) continue;
        const std::int64_t length = piece.end - piece.start;
        const AAFRational t(piece.frame, targetRate);
        // The piece must begin on a whole source sample. From 48000 to 44100, frame 160 is sample
        // 147 and passes; frame 100 would be sample 91.875 and is refused.
        if ((static_cast<__int128>(piece.frame) * source.sampleRate) % targetRate != 0)
            throw Failure(Code::temporalRoutingNotQualified, event.id);

        std::optional<AAFExportDocument::Fade> fadeIn, fadeOut;
        // The clip's own fades stay on its outer edges, and inner edges get a fade as wide as the
        // window. The counter is added to, not reset, and a complete crossfade adds 2, one from
        // each piece.
        if (i == 0) {
            fadeIn = clip.fadeIn;
        } else if (const auto& w = windows[i - 1]; w.second > w.first) {
            ++crossfadeSides;
            fadeIn = boundaryFade(pieceUnits(w.second - w.first, targetRate, editRate), true);
        }
        if (i + 1 == n) {
            fadeOut = clip.fadeOut;
        } else if (const auto& w = windows[i]; w.second > w.first) {
            ++crossfadeSides;
            fadeOut = boundaryFade(pieceUnits(w.second - w.first, targetRate, editRate), false);
        }

        // A crossfade must not reach into the clip's own fades. With a fade in of 1000 units, a
        // later piece starting at 880 is refused and one starting at 1000 passes.
        if (i >= 1 && piece.start < clipFadeIn) throw Failure(Code::categoryChangeInsideFadeNotQualified, event.id);
        if (i + 1 < n && piece.end > clip.length - clipFadeOut)
            throw Failure(Code::categoryChangeInsideFadeNotQualified, event.id);
        const std::int64_t fades = (fadeIn ? fadeIn->length : 0) + (fadeOut ? fadeOut->length : 0);
        if (fades > length)
            throw Failure(i == 0 || i + 1 == n ? Code::categoryChangeInsideFadeNotQualified
                                               : Code::overlappingFadesNotQualified,
                          event.id);

        std::optional<AAFExportCurve> automation;
        // The gain curve is cut to the piece's own span, from t for the piece's length. Any
        // standard exception on the way becomes a refusal that names the event.
        if (event.clipGainAutomation) {
            try {
                automation = AAFExportCurve::writtenAsPlayed(
                    *event.clipGainAutomation, prepared.frameCount, [&](const AAFAutomationEnvelope& played) {
                        const auto restricted =
                            AAFExportCurve::restrictedEnvelope(played, event.duration, t, AAFRational(length, editRate));
                        return AAFExportCurve::from(restricted.interpolation, restricted.points);
                    });
            } catch (const std::exception&) {
                throw Failure(Code::automationOwnerNotQualified, event.id);
            }
        }

        // Starts from a copy, so whatever is not set below stays as in the whole clip.
        AAFExportDocument::Clip part = clip;
        part.id = clip.id + "-category-" + std::to_string(i);
        part.start = AAFExportCoordinates::exactQuotient(AAFExportCoordinates::exactSum(event.timelineStart, t), editRate);
        part.length = length;
        // The same offset t moves the timeline start and the source start, and the right side's
        // too, so each piece plays the material it played before the split.
        part.sourceStart =
            AAFExportCoordinates::exactQuotient(AAFExportCoordinates::exactSum(AAFRational(clip.sourceStart, editRate), t), editRate);
        if (part.right)
            part.right->sourceStart = AAFExportCoordinates::exactQuotient(
                AAFExportCoordinates::exactSum(AAFRational(clip.right->sourceStart, editRate), t), editRate);
        part.fadeIn = fadeIn;
        part.fadeOut = fadeOut;
        part.automation = automation;
        result.push_back({prepared.categorySegments[i].role, std::move(part)});
    }
    return result;
}

int categoryPieceCount(const AAFClipEvent& event, const AAFPreparedRenderPlan::Event* prepared,
                       const std::set<std::string>& excluded,
                       const std::unordered_map<std::string, AAFExportMediaAccess::Source>& sources,
                       std::int64_t targetRate, std::int64_t editRate) {
    if (excluded.contains(event.id)) return 0;
    const auto source = sources.find(event.essenceID);
    std::int64_t available = 0;
    if (source != sources.end()) {
        // What the source still holds after the event's start; with nothing left the event counts
        // no pieces, even when it has categories.
        available = source->second.frames - event.sourceStartSample;
        if (available < 1) return 0;
    }
    if (!prepared || prepared->categorySegments.size() < 2) return 1;
    // The length includes the crossfade that runs past the event, cut to what the source holds.
    // One second plus 480 frames at 48000 needs 48480 samples; if only 48200 remain, those set the
    // length. It affects only the last piece's end.
    AAFRational extended = AAFExportCoordinates::exactSum(event.duration, AAFRational(prepared->crossfadeOutFrames, targetRate));
    if (source != sources.end() && available < (extended * AAFRational(source->second.sampleRate)).roundedInt64())
        extended = AAFRational(available, source->second.sampleRate);
    const std::int64_t lengthUnits = AAFExportCoordinates::exactQuotient(extended, editRate);
    const auto pieces = categoryPieces(boundaryWindows(*prepared, targetRate), prepared->categorySegments.size(),
                                       lengthUnits, targetRate, editRate);
    // The same test by which splitAtCategories skips empty pieces.
    return static_cast<int>(std::count_if(pieces.begin(), pieces.end(), [](const Piece& p) { return p.start < p.end; }));
}

// An empty result means that the prepared event can be used as it is; the event passed in is not
// changed.
std::optional<AAFPreparedRenderPlan::Event> smoothCategories(const AAFPreparedRenderPlan::Event& prepared,
                                                             const AAFClipEvent& event, std::int64_t rate) {
    const auto& segments = prepared.categorySegments;
    if (segments.size() < 2 || rate < 1) return std::nullopt;
    // 5 ms, halves away from zero.
    const std::int64_t margin = static_cast<std::int64_t>((static_cast<__int128>(rate) * 5 + 500) / 1000);
    // An explicit fade decides alone, even when shorter; without one, the longer of the safety
    // fade and the crossfade counts.
    const std::int64_t head = event.fadeIn ? fadeFrames(event.fadeIn->duration, rate)
                                           : std::max(prepared.safetyFadeInFrames, prepared.crossfadeInFrames);
    const std::int64_t tail = event.fadeOut ? fadeFrames(event.fadeOut->duration, rate)
                                            : std::max(prepared.safetyFadeOutFrames, prepared.crossfadeOutFrames);
    const std::int64_t end = prepared.frameCount + prepared.crossfadeOutFrames;
    // The margin of 5 ms is twice what boundaryWindows takes on one side, so a boundary within
    // these limits keeps its window clear of the fades. At 48000, a head of 480 frames gives 480 +
    // 240 = 720.
    const std::int64_t lower = head > 0 ? head + margin : 0;
    const std::int64_t upper = tail > 0 ? end - tail - margin : end;

    std::vector<std::int64_t> frames;
    std::vector<AAFStemRole> roles;
    for (const auto& segment : segments) {
        frames.push_back(segment.frame);
        roles.push_back(segment.role);
    }
    std::vector<AAFPreparedRenderPlan::CategoryBoundary> smoothed;
    // The result holds two separate indices, one into the frames and one into the roles, so a
    // boundary can take its role from another segment.
    for (const auto& [start, role] : AAFTemporalCategories::selectFrameBoundaries(frames, roles, lower, upper))
        smoothed.push_back({frames[start], roles[role]});
    if (smoothed == segments) return std::nullopt;
    AAFPreparedRenderPlan::Event changed = prepared;
    changed.categorySegments = std::move(smoothed);
    return changed;
}

}  // namespace tarvello::AAFExportPlanBuilder
