#include "Tarvello/Media/Multichannel/MehrkanalVorstufe.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include <unistd.h>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Multichannel/MehrkanalDownmix.h"

namespace tarvello::MehrkanalVorstufe {
namespace {

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) { return std::uint64_t(le32(p)) | (std::uint64_t(le32(p + 4)) << 32); }

// The frames a WAV header promises: its data chunk (or the RF64 size) over the
// block size. None when the header states no size (streamed files) or is unreadable.
std::optional<std::int64_t> wavHeaderFrames(const std::filesystem::path& path) {
    UniqueFd fd = openRegularFileForReading(path);
    auto lies = [&](std::uint64_t offset, unsigned char* into, std::size_t count) {
        return pread(fd.get(), into, count, off_t(offset)) == ssize_t(count);
    };
    unsigned char kopf[12];
    if (!lies(0, kopf, 12) || std::memcmp(kopf + 8, "WAVE", 4) != 0) return std::nullopt;
    const bool rf64 = std::memcmp(kopf, "RF64", 4) == 0 || std::memcmp(kopf, "BW64", 4) == 0;
    if (!rf64 && std::memcmp(kopf, "RIFF", 4) != 0) return std::nullopt;
    std::optional<std::uint64_t> ds64Daten;
    std::uint32_t blockAlign = 0;
    std::uint64_t at = 12;
    for (int i = 0; i < 10000; ++i) {
        unsigned char chunk[8];
        if (!lies(at, chunk, 8)) return std::nullopt;
        const std::uint32_t groesse = le32(chunk + 4);
        if (std::memcmp(chunk, "ds64", 4) == 0) {
            unsigned char werte[16];
            if (groesse < 16 || !lies(at + 8, werte, 16)) return std::nullopt;
            ds64Daten = le64(werte + 8);
        } else if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char format[14];
            if (groesse < 14 || !lies(at + 8, format, 14)) return std::nullopt;
            blockAlign = std::uint32_t(format[12]) | (std::uint32_t(format[13]) << 8);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            std::uint64_t daten = groesse;
            if (rf64 && groesse == 0xFFFFFFFFu) {
                if (!ds64Daten) return std::nullopt;
                daten = *ds64Daten;
            } else if (groesse == 0 || groesse == 0xFFFFFFFFu) {
                return std::nullopt;
            }
            if (blockAlign == 0) return std::nullopt;
            return std::int64_t(std::min<std::uint64_t>(daten / blockAlign, std::numeric_limits<std::int64_t>::max()));
        }
        at += 8 + std::uint64_t(groesse) + (groesse & 1);
    }
    return std::nullopt;
}

// The length the file's header promises for a PCM track, where it states one
// exactly: the WAV data size, else the container's duration in ticks of one frame.
std::optional<std::int64_t> angekuendigteFrames(const MediaAsset& asset, const MediaTrack& track) {
    if (!track.isPCM) return std::nullopt;
    if (asset.containerName == "wav") {
        try {
            return wavHeaderFrames(asset.path);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (track.durationSeconds && track.timeBaseNum == 1 && track.timeBaseDen == track.sampleRate &&
        *track.durationSeconds >= 0 && *track.durationSeconds < 1e12)
        return std::int64_t(std::llround(*track.durationSeconds * track.sampleRate));
    return std::nullopt;
}

Ergebnis durchreichen(const std::filesystem::path& source) { return Ergebnis{source, false, std::nullopt, std::nullopt}; }

std::string format1(const char* muster, double wert) {
    char text[64];
    std::snprintf(text, sizeof text, muster, wert);
    return text;
}

Ergebnis vorbereiten(const std::filesystem::path& source, const DownmixEinstellungen& settings,
                     const std::stop_token* stop) {
    std::optional<MediaAsset> asset;
    try {
        openRegularFileForReading(source);
        asset = MediaAsset::probe(source);
    } catch (const std::exception&) {
        return durchreichen(source);  // not a file whose sound can be read
    }
    const MediaTrack* track = asset->firstTrack(TrackKind::audio);
    if (!track || track->channels <= 2 || track->sampleRate <= 0) return durchreichen(source);

    const auto [belegung, erkannt] = Kanalbelegung::erkenne(*track);

    std::int64_t frames = 0;
    if (stop) throwIfCancelled(*stop);
    try {
        frames = countAudioFrames(source, track->index);
    } catch (const MediaError&) {
        throw AudioExportError::failed(localized("error.audioReadFailed"));
    }
    if (stop) throwIfCancelled(*stop);
    // A header that promises more than the file holds makes the passes come up short.
    if (auto versprochen = angekuendigteFrames(*asset, *track); versprochen && *versprochen > frames)
        frames = *versprochen;
    if (frames < 1) return durchreichen(source);
    if (std::uint64_t(frames) > (0xFFFFFFFFull - 50) / 8) throw AudioExportError::fileTooLarge();

    std::filesystem::path arbeitsdatei;
    try {
        arbeitsdatei = TarvelloTemporaryWorkspace::directory() / ("tarvello-downmix-" + makeUUIDString() + ".wav");
    } catch (const std::exception&) {
        throw AudioExportError::cannotCreateWriter();
    }
    Ergebnis ergebnis{arbeitsdatei, true, std::nullopt, arbeitsdatei};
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
