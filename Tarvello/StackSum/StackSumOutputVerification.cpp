/*
 * Checks a written output in steps that go from cheap to costly: size on disk, streams and
 * channels, then for audio a trial decode and a length comparison with the main source. The first
 * failed check throws, so later steps can rely on what earlier ones found. MXF files take a
 * separate branch and video leaves before the decode. Read errors become plain "not found"
 * answers, while cancellation passes through unchanged.
 */
#include "Tarvello/StackSum/StackSumOutputVerification.h"

#include <cmath>
#include <optional>
#include <string>
#include <system_error>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Media/DNxMediaSources.h"
#include "Tarvello/Media/DNxProbes.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "Tarvello/StackSum/StackSumEngine.h"

namespace tarvello::StackSumRenderer {

namespace {
[[noreturn]] void refuse(std::string message) { throw StackSumError::validationFailed(std::move(message)); }

void requireChannels(int found, int expected) {
    if (found != expected)
        refuse(localizedFormat("stackSum.check.channels", {found, expected}));
}

// An unreadable file gives no asset, and the caller decides what that means: for the output it is
// a refusal, for the main source it only drops the length comparison.
std::optional<MediaAsset> probed(const std::filesystem::path& path, const std::stop_token& stop) {
    try {
        return MediaAsset::probe(path, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reading stops at the first chunk that holds frames, so this shows that decoding starts, not that
// the whole file decodes. An error before that counts as no samples.
bool yieldsSamples(const std::filesystem::path& path, const std::stop_token& stop) {
    try {
        SampleReaderOptions options;
        options.stop = stop;
        SampleReader reader(path, options);
        while (auto chunk = reader.nextChunk())
            if (chunk->frames > 0) return true;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
    return false;
}

// 0 stands for an unknown length, whether the asset, its duration or a finite value is lacking;
// verifyOutput skips the comparison on it.
double durationOf(const std::optional<MediaAsset>& asset) {
    if (!asset || !asset->durationSeconds || !std::isfinite(*asset->durationSeconds)) return 0;
    return *asset->durationSeconds;
}
}  // namespace

void verifyOutput(const std::filesystem::path& output, OutputKind kind, const std::filesystem::path& main,
                  int expectedChannels, std::stop_token stop) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(output, ec);
    // The error code is tested first because the size means nothing when the query failed.
    if (ec || size < 1) refuse(localized("stackSum.check.outputMissing"));

    const std::string extension = ascii::lowercased(output.extension().string());
    // The extension was lowercased, so ".MXF" lands here as well. The channel count is compared
    // only if the audio source opens.
    if (extension == ".mxf") {
        const std::optional<StreamTypes> types = probeStreamTypes(output, stop);
        if (!types) refuse(localized("stackSum.check.mxfUnreadable"));
        if (!types->hasAudio) refuse(localized("stackSum.check.noSound"));
        if (const auto audio = DNxAudioSource::open(output, stop)) requireChannels(audio->channels, expectedChannels);
        if (kind == OutputKind::video && !types->hasVideo) refuse(localized("stackSum.check.noPicture"));
        return;
    }

    const std::optional<MediaAsset> asset = probed(output, stop);
    const MediaTrack* sound = asset ? asset->firstTrack(TrackKind::audio) : nullptr;
    if (!sound) refuse(localized("stackSum.check.noSound"));
    // A count of 0 means the probe found none, so there is nothing to compare.
    if (sound->channels > 0) requireChannels(sound->channels, expectedChannels);
    if (kind == OutputKind::video) {
        if (!asset->firstTrack(TrackKind::video)) refuse(localized("stackSum.check.noPicture"));
        return;
    }
    if (!yieldsSamples(output, stop)) refuse(localized("stackSum.check.undecodable"));

    const std::optional<MediaAsset> reference = probed(main, stop);
    if (!reference) return;
    // The header's length is the starting value; it is replaced only for a PCM main track whose
    // file facts report a shortfall and a usable length.
    double expected = durationOf(reference);
    // A cut copy lasts the frames it holds, as every road reads it, not its header's length.
    if (const MediaTrack* track = reference->firstTrack(TrackKind::audio); track && track->isPCM)
        if (const auto facts = SoundFileFacts::find(main, stop); facts && facts->shortfall && facts->seconds())
            expected = *facts->seconds();
    // A stop that arrived during the lookups ends as a cancellation instead of a verdict on the
    // length.
    throwIfCancelled(stop);
    const double actual = durationOf(asset);
    // With 10 s expected, 10.75 s still passes and 10.8 s is refused. Either length being unknown
    // skips the test.
    if (expected > 0 && actual > 0 && std::fabs(actual - expected) > 0.75)
        refuse(localizedFormat("stackSum.check.duration", {actual, expected}));
}

}  // namespace tarvello::StackSumRenderer
