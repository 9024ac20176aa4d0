#pragma once

#include <string>
#include <vector>

#include "Tarvello/AAF/Timeline/AAFClipEvent.h"

namespace tarvello::AAFEventSemanticProbe {

// The events of each multichannel clip of more than two channels (a 5.1 clip
// split into mono events), as ids in input order, clips in the order of their
// first event. Such a clip belongs to one stem, whole: its channels are
// classified together. Two-channel clips are stereo pairs (stereoPartners).
std::vector<std::vector<std::string>> multichannelClips(const std::vector<AAFClipEvent>& events);

}  // namespace tarvello::AAFEventSemanticProbe
