#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/AAF/AAFPreparedProjectReference.h"
#include "Tarvello/AAF/Timeline/AAFClipEvent.h"
#include "Tarvello/AAF/Timeline/AAFSourceEssence.h"

namespace tarvello::AAFLegacyCleanupRequalification {

inline constexpr const char* requalificationMessage =
    "legacy cleanup requires renewed import: exact full-source proof unavailable";

// Older manifests whose duplicate decisions lack the compared duration: every
// such decision is proven again, sample by sample over every channel, from the
// full source audio, and the manifest is given back with the durations filled
// in (in memory only). Nothing for a manifest that is not of that kind.
// Throws AAFStemRenderError invalidTimeline with the message above when a proof
// cannot be made, CancellationError when `isCancelled` says so, and the errors
// of the media checks unchanged.
std::optional<std::string> requalifiedManifest(const std::string& manifest, const AAFPreparedProjectReference& reference,
                                               const std::function<bool()>& isCancelled = {});

// The essence channels an event plays.
std::vector<std::int64_t> sourceChannels(const AAFClipEvent& event, const AAFSourceEssence& essence);

}  // namespace tarvello::AAFLegacyCleanupRequalification
