#include "Tarvello/Media/Export/PlanResolution.h"

#include <algorithm>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/OpenAudioWriter.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "Tarvello/Media/StackSumConformError.h"

namespace tarvello::AudioExporter {
namespace {

// The first sound track of a stack file; MediaError when there is none.
MediaTrack stackTrack(const std::filesystem::path& path, const std::stop_token& stop) {
    MediaAsset asset = MediaAsset::probe(path, stop);
    const MediaTrack* track = asset.firstTrack(TrackKind::audio);
    if (!track) throw MediaError(MediaError::Case::noTrack, path.string());
    if (track->channels != 1 && track->channels != 2)
        throw StackSumConformError::unsupportedChannelCount(track->channels);
    return *track;
}

}  // namespace

StackFormat probeStackFormat(const std::filesystem::path& main,
                             const std::vector<std::filesystem::path>& additionalTracks, std::stop_token stop) {
    const MediaTrack first = stackTrack(main, stop);
    bool stereo = first.channels == 2;
    for (const auto& path : additionalTracks) stereo = stackTrack(path, stop).channels == 2 || stereo;
    return StackFormat{double(first.sampleRate), stereo ? 2 : 1};
}

AudioConversionPlan planWithEffectiveBitrate(const AudioConversionPlan& plan, const std::filesystem::path& source,
                                             const std::optional<std::vector<std::filesystem::path>>& additionalTracks,
                                             std::stop_token stop) {
    using Kind = AudioConversionPlan::Codec::Kind;
    const Kind kind = plan.codec.kind;
    if (kind != Kind::mp3 && kind != Kind::oggVorbis && kind != Kind::opus && kind != Kind::aac) return plan;
    double rate = 0;
    int channels = 0;
    if (additionalTracks) {
        const StackFormat format =
            runOnMediaIOLane(stop, [&] { return probeStackFormat(source, *additionalTracks, stop); });
        rate = format.sampleRate;
        channels = format.channels;
    } else {
        const auto facts = SoundFileFacts::known(source);
        const MediaAsset asset = facts ? facts->asset : MediaAsset::probe(source, stop);
        const MediaTrack* track = asset.firstTrack(TrackKind::audio);
        if (!track) throw AudioExportError::noAudioTrack();
        if (track->sampleRate <= 0 || track->channels <= 0) throw AudioExportError::cannotCreateReader();
        rate = track->sampleRate;
        channels = std::min(track->channels, 2);
    }
    return applyEncoderBitrateToSuffix(plan, channels, rate, stop);
}

}  // namespace tarvello::AudioExporter
