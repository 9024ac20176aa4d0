#pragma once

#include <optional>

#include "Platform/Media/AudioResampler.h"
#include "Platform/Media/MediaAsset.h"

namespace tarvello::AudioExporter {

// How a track of more than two channels is read as stereo: the standard Lo/Ro
// fold of the downmix settings on the track's recognised layout (centre and
// surrounds at their set levels, rear pair folded into the surrounds, wide
// pair into the fronts, LFE only when the settings carry it). A layout
// without named places keeps its first two channels as left and right. None
// when the track has at most `outputs` channels, or for a mono output.
std::optional<ChannelMatrix> stereoReadMatrix(const MediaTrack& track, int outputs);

}  // namespace tarvello::AudioExporter
