/*
 * Answers questions about a media file before it is used as a source. The packet and stream
 * questions go through the C bridge with an interrupt made from the stop token, and a cancelled
 * return code becomes an exception in one place. The QuickTime and sound format questions instead
 * read a MediaAsset and take no stop token. No state is kept between calls, so they can be asked
 * in any order.
 */
#include "Tarvello/Media/DNxProbes.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"
#include "Tarvello/Bridges/FFmpeg/StopInterrupt.h"
#include "Tarvello/Media/DNxMuxError.h"

namespace tarvello {

namespace {
// Keeps a stop apart from ordinary failures: without it a cancelled read would be reported as an
// unreadable file or a missing tail.
int unlessCancelled(int rc) {
    if (rc == DNX_ERR_CANCELLED) throw CancellationError();
    return rc;
}
}  // namespace

std::optional<StreamTypes> probeStreamTypes(const std::filesystem::path& path, std::stop_token stop) {
    int video = 0, audio = 0;
    const dnx_interrupt interrupt = bridge::interruptFor(stop);
    if (unlessCancelled(dnx_probe_stream_types_cancellable(path.c_str(), &video, &audio, &interrupt)) < 0)
        return std::nullopt;
    return StreamTypes{video != 0, audio != 0};
}

bool audioTailPresent(const std::filesystem::path& path, double endSeconds, double toleranceSeconds,
                      std::stop_token stop) {
    const dnx_interrupt interrupt = bridge::interruptFor(stop);
    // Only the code 1 counts as a tail, so a failed read gives false just as a sound that ends too
    // early does.
    return unlessCancelled(dnx_probe_audio_tail_cancellable(path.c_str(), endSeconds, toleranceSeconds, &interrupt)) ==
           1;
}

std::optional<DNxPacketScan> scanDNxPackets(const std::filesystem::path& path, std::int64_t checkEvery,
                                            const std::function<void()>& onCheck, std::stop_token stop) {
    // Declared before the reader, so it outlives the handle that was opened with its address.
    const dnx_interrupt interrupt = bridge::interruptFor(stop);
    struct Reader {
        dnx_packet_reader* handle;
        ~Reader() { dnx_packets_close(handle); }
    } reader{dnx_packets_open_cancellable(path.c_str(), &interrupt)};
    // Opening gives no return code, so the token itself is asked whether a stop or the file was
    // the reason.
    if (!reader.handle) {
        throwIfCancelled(stop);
        return std::nullopt;
    }
    const int tbNum = dnx_packets_timebase_num(reader.handle);
    const int tbDen = dnx_packets_timebase_den(reader.handle);
    if (tbNum <= 0 || tbDen <= 0) return std::nullopt;
    const double timeBase = double(tbNum) / double(tbDen);
    // Zero and negative values become 1, which also keeps the modulo below from dividing by zero.
    const std::int64_t every = checkEvery < 2 ? 1 : checkEvery;

    const std::uint8_t* data = nullptr;
    std::int32_t size = 0;
    std::int64_t pts = 0, duration = 0;
    int rc = unlessCancelled(dnx_packets_next(reader.handle, &data, &size, &pts, &duration));
    // A file without a first packet gives none, not a scan with a count of 0.
    if (rc != 1 || !data) return std::nullopt;
    DNxPacketScan scan;
    double largestEnd = -INFINITY;
    while (rc == 1 && data && size > 0) {
        ++scan.packetCount;
        if (scan.packetCount % every == 0) {
            throwIfCancelled(stop);  // the reader closes as this unwinds
            if (onCheck) onCheck();
        }
        // The maximum is kept because the last packet read need not be the one that ends last. A
        // duration below 1 counts as one tick: at 1/25, pts 49 with duration 0 ends at 50/25 = 2
        // seconds.
        largestEnd = std::max(largestEnd, timeBase * (double(pts) + double(std::max<std::int64_t>(duration, 1))));
        rc = unlessCancelled(dnx_packets_next(reader.handle, &data, &size, &pts, &duration));
    }
    if (rc != 0) return std::nullopt;  // a read failure or an empty packet in the middle
    if (!std::isfinite(largestEnd) || largestEnd <= 0) return std::nullopt;
    scan.endSeconds = largestEnd;
    return scan;
}

namespace {
std::string probeExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return ascii::lowercased(extension);
}
}  // namespace

bool isDNxQuickTimeMovie(const std::filesystem::path& path) {
    if (probeExtension(path) == "mxf") return false;
    try {
        auto asset = MediaAsset::probe(path);
        // A substring test, so a container name that lists several formats passes when mov is
        // among them.
        if (asset.containerName.find("mov") == std::string::npos) return false;
        const MediaTrack* video = asset.firstTrack(TrackKind::video);
        return video && (video->fourCC == fourCharacterCode("AVdn") || video->fourCC == fourCharacterCode("AVdh"));
    } catch (const MediaError&) {
        return false;
    }
}

std::optional<MXFAudioTargetFormat> mxfAudioTargetFormat(const std::filesystem::path& path) {
    std::optional<MediaAsset> asset;
    // Only the probe is guarded; the MuxError thrown further down has to reach the caller.
    try {
        asset = MediaAsset::probe(path);
    } catch (const MediaError&) {
        return std::nullopt;
    }
    // The movie framework this stands for cannot load MXF sound tracks.
    if (asset->containerName == "mxf") return std::nullopt;
    const MediaTrack* track = asset->firstTrack(TrackKind::audio);
    if (!track) return std::nullopt;
    // With either value unknown both are dropped: six channels at rate 0 still give the assumed
    // stereo format.
    if (track->sampleRate <= 0 || track->channels <= 0) return MXFAudioTargetFormat{2, 48000, 24, true};
    const int channels = std::max(track->channels, 1);
    if (!track->isPCM) return MXFAudioTargetFormat{channels, 48000, 24, true};
    // Asked only after the PCM test, so a compressed track is not refused for its sample type or
    // depth.
    if (track->isFloat)
        throw MuxError::writerFailed(
            localizedFormat("error.video.audioBitDepthUnsupported", {localized("error.video.pcmFloat")}));
    if (track->bitsPerSample > 24)
        throw MuxError::writerFailed(localizedFormat(
            "error.video.audioBitDepthUnsupported",
            {localizedFormat("audio.bitDepth.value", {std::int64_t(track->bitsPerSample)})}));
    // The source's rate is not carried over: 16-bit sound at 44100 gives 48000 and 16 bits, 20-bit
    // sound gives 24.
    return MXFAudioTargetFormat{channels, 48000, track->bitsPerSample <= 16 ? 16 : 24, false};
}

}  // namespace tarvello
