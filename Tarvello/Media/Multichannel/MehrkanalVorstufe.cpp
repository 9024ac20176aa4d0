#include "Tarvello/Media/Multichannel/MehrkanalVorstufe.h"

#include <cmath>
#include <cstdio>
#include <system_error>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/SourceCompleteness.h"
#include "Tarvello/Media/Multichannel/MehrkanalDownmix.h"
#include "Tarvello/Media/SoundFileFacts.h"

namespace tarvello::MehrkanalVorstufe {
namespace {

// The length the file's header promises for a PCM track, where it states one
// exactly: the WAV data size, else the container's duration in ticks of one frame.
std::optional<std::int64_t> angekuendigteFrames(const MediaAsset& asset, const MediaTrack& track) {
    if (!track.isPCM) return std::nullopt;
    if (asset.containerName == "wav") return wavHeaderFrames(asset.path);
    if (track.durationSeconds && track.timeBaseNum == 1 && track.timeBaseDen == track.sampleRate &&
        *track.durationSeconds >= 0 && *track.durationSeconds < 1e12)
        return std::int64_t(std::llround(*track.durationSeconds * track.sampleRate));
    return std::nullopt;
}

Ergebnis durchreichen(const std::filesystem::path& source) {
    return Ergebnis{source, false, std::nullopt, std::nullopt, std::nullopt};
}

std::string format1(const char* muster, double wert) {
    char text[64];
    plainSnprintf(text, sizeof text, muster, wert);
    return text;
}

Ergebnis vorbereiten(const std::filesystem::path& source, const DownmixEinstellungen& settings,
                     const std::stop_token* stop) {
    // The layout is the file's fact, as the intake and the measurement read
    // it; a reading of it under way elsewhere is awaited until the job stops.
    const auto facts = SoundFileFacts::find(source, stop ? *stop : std::stop_token());
    if (stop) throwIfCancelled(*stop);
    if (!facts) return durchreichen(source);  // not a file whose sound can be read
    const MediaTrack* track = facts->track ? &*facts->track : nullptr;
    // Plain mono and stereo pass; every other layout is folded by its
    // positions, one or two channels at positions of their own too.
    if (!track || !facts->faltet() || track->sampleRate <= 0) return durchreichen(source);

    const Kanalbelegung& belegung = facts->belegung;
    const bool erkannt = facts->belegungErkannt;

    if (stop) throwIfCancelled(*stop);
    // Its length is the file's fact too, the frames a decoder delivers; a
    // movie's sound is counted here.
    std::int64_t frames = 0;
    try {
        frames = facts->frames ? *facts->frames
                               : countAudioFrames(source, track->index, stop ? *stop : std::stop_token());
    } catch (const MediaError&) {
        throw AudioExportError::failed(localized("error.audioReadFailed"));
    }
    // A header that promises more than the file holds makes the passes come up
    // short; a copy cut short of its header, as its facts found it, is read in
    // the whole frames it holds.
    if (auto versprochen = angekuendigteFrames(facts->asset, *track);
        !facts->shortfall && versprochen && *versprochen > frames)
        frames = *versprochen;
    if (frames < 1) return durchreichen(source);
    if (std::uint64_t(frames) > (0xFFFFFFFFull - 50) / 8) throw AudioExportError::fileTooLarge();

    std::filesystem::path arbeitsdatei;
    try {
        arbeitsdatei = TarvelloTemporaryWorkspace::directory() / ("tarvello-downmix-" + makeUUIDString() + ".wav");
    } catch (const std::exception&) {
        throw AudioExportError::cannotCreateWriter();
    }
    Ergebnis ergebnis{arbeitsdatei, true, std::nullopt, arbeitsdatei, *track};
    try {
        ergebnis.bericht = stop ? MehrkanalDownmix::downmixFile(source, arbeitsdatei, belegung, track->channels, frames,
                                                                settings, track->sampleRate, *stop, track->index)
                                : MehrkanalDownmix::downmixFileSync(source, arbeitsdatei, belegung, track->channels,
                                                                    frames, settings, track->sampleRate, track->index);
    } catch (...) {
        ergebnis.removeTemporaryFile();
        throw;
    }
    DownmixBericht& bericht = *ergebnis.bericht;
    if (!erkannt)
        bericht.hinweise.insert(bericht.hinweise.begin(),
                                localizedFormat("downmix.note.layoutAssumed", {belegung.displayName()}));
    if (belegung.plaetze() && belegung.kanalzahl() < track->channels)
        bericht.hinweise.insert(bericht.hinweise.begin(),
                                localizedFormat("downmix.note.channelsLeftOut",
                                                {belegung.displayName(), belegung.kanalzahl() + 1,
                                                 std::int64_t(track->channels)}));
    if (stop)
        Logger("app").info("DOWNMIX " + belegung.displayName() + " → Stereo · Quelle " +
                           format1("%.1f", bericht.quelleLUFS) + " LUFS · Mix " + format1("%.1f", bericht.rohMixLUFS) +
                           " LUFS · Angleich " + format1("%+.1f", bericht.angleichDB) + " dB · Schutz " +
                           format1("%.1f", bericht.uebersteuerungsschutzDB) + " dB");
    return ergebnis;
}

}  // namespace

void Ergebnis::removeTemporaryFile() const {
    if (!temporaer) return;
    std::error_code ignored;
    std::filesystem::remove(*temporaer, ignored);
}

Ergebnis prepare(const std::filesystem::path& source, const DownmixEinstellungen& settings, std::stop_token stop) {
    return vorbereiten(source, settings, &stop);
}

Ergebnis prepareSync(const std::filesystem::path& source, const DownmixEinstellungen& settings) {
    return vorbereiten(source, settings, nullptr);
}

}  // namespace tarvello::MehrkanalVorstufe
