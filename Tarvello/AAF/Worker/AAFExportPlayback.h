#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "Tarvello/AAF/Export/AAFExportDocument.h"
#include "Tarvello/AAF/Preparation/AAFPreparedRenderPlan.h"
#include "Tarvello/AAF/Timeline/AAFTimeline.h"

// Whether a written AAF file plays as the import it was exported from played:
// the file's timeline, as the reader read it back, is prepared as an import
// prepares it, and the gain every media is heard at, on each side, is compared
// with the import's own preparation sample by sample (where the media's
// content plays at the same place, the two must add up to the same level,
// wherever the media there is not silent).
namespace tarvello::AAFExportPlayback {

// What the import played, and the categories the export keeps (all without a set).
struct Played {
    AAFPreparedRenderPlan plan;
    std::optional<std::set<AAFStemRole>> kept;
};

// The largest difference of level on one side that still counts as the same where a
// fade, crossfade or line moves it in a plan of compact ramps: those stand within
// their tolerance of every sample, and two of them cross at a crossfade.
inline constexpr double tolerance = 2 * AAFExportCurve::safetyRampTolerance;
// The same in a plan whose ramps take a point a sample: its fades and lines play the
// import's gain up to the rounding of their points to rationals of 32-bit terms.
inline constexpr double exactTolerance = 1e-6;
// Where no fade, crossfade or line moves the level on either side, the writer's
// levels are rationals of 32-bit terms: they play what the import did to well
// within this, and a level off by more is a level written wrong.
inline constexpr double steadyTolerance = 1e-6;
// Where the level differs, the difference it makes to a sample that counts as heard
// (a 24-bit step): a fade over silence plays silence.
inline constexpr double heardDifference = 1.0 / 8388608;

// `document` is the plan the writer wrote, `digests` the read-back digests by
// essence. Throws AAFExportVerification::PlaybackFailure at the first place
// that differs, AAFExportVerification::Failure where the file cannot be
// prepared. A plan whose media were converted (split or resampled) plays other
// samples by design and is not judged here.
void compare(const Played& played, const AAFExportDocument& document, const AAFTimeline& readBack,
             const std::map<std::string, std::string>& digests);

}  // namespace tarvello::AAFExportPlayback
