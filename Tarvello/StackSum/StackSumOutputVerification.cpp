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
#include "Tarvello/StackSum/StackSumEngine.h"

namespace tarvello::StackSumRenderer {

namespace {
[[noreturn]] void refuse(std::string message) { throw StackSumError::validationFailed(std::move(message)); }

void requireChannels(int found, int expected) {
    if (found != expected)
        refuse("Kanalzahl " + std::to_string(found) + " ≠ erwartet " + std::to_string(expected));
}

std::optional<MediaAsset> probed(const std::filesystem::path& path, const std::stop_token& stop) {
    try {
        return MediaAsset::probe(path, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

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

double durationOf(const std::optional<MediaAsset>& asset) {
    if (!asset || !asset->durationSeconds || !std::isfinite(*asset->durationSeconds)) return 0;
    return *asset->durationSeconds;
}
}  // namespace

void verifyOutput(const std::filesystem::path& output, OutputKind kind, const std::filesystem::path& main,
                  int expectedChannels, std::stop_token stop) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(output, ec);
    if (ec || size < 1) refuse("Ausgabedatei fehlt oder ist leer");

    const std::string extension = ascii::lowercased(output.extension().string());
    if (extension == ".mxf") {
        const std::optional<StreamTypes> types = probeStreamTypes(output, stop);
        if (!types) refuse("MXF-Ausgabe nicht lesbar");
        if (!types->hasAudio) refuse("Ausgabe ohne Audiospur");
        if (const auto audio = DNxAudioSource::open(output, stop)) requireChannels(audio->channels, expectedChannels);
        if (kind == OutputKind::video && !types->hasVideo) refuse("Video-Ausgabe ohne Bildspur");
        return;
    }

    const std::optional<MediaAsset> asset = probed(output, stop);
    const MediaTrack* sound = asset ? asset->firstTrack(TrackKind::audio) : nullptr;
    if (!sound) refuse("Ausgabe ohne Audiospur");
    if (sound->channels > 0) requireChannels(sound->channels, expectedChannels);
    if (kind == OutputKind::video) {
        if (!asset->firstTrack(TrackKind::video)) refuse("Video-Ausgabe ohne Bildspur");
        return;
    }
    if (!yieldsSamples(output, stop)) refuse("Ausgabe ohne dekodierbares Audio");

    const std::optional<MediaAsset> reference = probed(main, stop);
    if (!reference) return;
    const double expected = durationOf(reference);
    const double actual = durationOf(asset);
    if (expected > 0 && actual > 0 && std::fabs(actual - expected) > 0.75)
        refuse(formatLocalized("Dauer %.2f s weicht von Hauptspur %.2f s ab", {actual, expected}));
}

}  // namespace tarvello::StackSumRenderer
